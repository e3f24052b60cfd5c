// The sandbox's shared state, every member behind one lock.
#include "devservices/sandbox_state.h"

#include <algorithm>
#include <chrono>

namespace sandbox {

void State::setTokens(std::optional<std::string> gre, std::optional<std::string> padron) {
    std::lock_guard lock(mu_);
    if (gre) gre_ = *gre;
    if (padron) padron_ = *padron;
}

std::string State::greToken() const {
    std::lock_guard lock(mu_);
    return gre_;
}

std::string State::padronToken() const {
    std::lock_guard lock(mu_);
    return padron_;
}

void State::setAnswer(const std::string& document, Json answer) {
    std::lock_guard lock(mu_);
    answers_[document] = std::move(answer);
}

std::optional<Json> State::answer(const std::string& document) const {
    std::lock_guard lock(mu_);
    auto it = answers_.find(document);
    if (it == answers_.end()) return std::nullopt;
    return it->second;
}

void State::setFailure(const std::string& target, Failure f) {
    std::lock_guard lock(mu_);
    failures_[target] = std::move(f);
}

std::optional<Failure> State::failure(const std::string& document, const std::string& route) const {
    std::lock_guard lock(mu_);
    if (!document.empty())
        if (auto it = failures_.find(document); it != failures_.end()) return it->second;
    if (auto it = failures_.find(route); it != failures_.end()) return it->second;
    return std::nullopt;
}

std::string State::newTicket(Ticket t) {
    std::lock_guard lock(mu_);
    auto stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch()).count();
    std::string id = std::to_string(stamp) + "-" + std::to_string(nextTicket_++);
    tickets_[id] = std::move(t);
    return id;
}

State::Emision State::issue(Ticket t, bool holds, bool repeatOk) {
    const std::string clave = t.ruc + "|" + t.serie + "-" + t.correlativo;
    {
        std::lock_guard lock(mu_);
        if (!repeatOk && held_.contains(clave)) return {"", true};
    }
    Emision e{newTicket(t), false};
    std::lock_guard lock(mu_);
    if (holds) held_.try_emplace(clave, e.ticket);
    return e;
}

Json State::tickets() const {
    std::lock_guard lock(mu_);
    Json out = Json::array();
    for (const auto& [id, t] : tickets_) out.push_back({{"ticket", id}, {"guia", t.serie + "-" + t.correlativo}});
    return out;
}

std::optional<Ticket> State::queryTicket(const std::string& ticket) {
    std::lock_guard lock(mu_);
    auto it = tickets_.find(ticket);
    if (it == tickets_.end()) return std::nullopt;
    ++it->second.queries;
    return it->second;
}

void State::record(LogEntry e) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(e));
}

Json State::log() const {
    std::lock_guard lock(mu_);
    Json out = Json::array();
    for (const auto& e : log_) {
        out.push_back({{"method", e.method},
                       {"path", e.path},
                       {"query", e.query},
                       {"user_agent", e.userAgent},
                       {"authorization", e.authorization},
                       {"accept", e.accept},
                       {"content_type", e.contentType},
                       {"body", e.body},
                       {"remote_port", e.remotePort}});
    }
    return out;
}

void State::reset() {
    std::lock_guard lock(mu_);
    answers_.clear();
    failures_.clear();
    tickets_.clear();
    held_.clear();
    log_.clear();
}

Failure failureFromJson(const Json& j) {
    Failure f;
    if (!j.is_object()) return f;
    auto num = [&](const char* k) { return j.contains(k) && j[k].is_number() ? j[k].get<int>() : 0; };
    auto flag = [&](const char* k) { return j.contains(k) && j[k].is_boolean() && j[k].get<bool>(); };
    auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
    f.status = num("status");
    f.invalidJSON = flag("invalid_json");
    f.otherDocument = text("other_document");
    f.delayMs = num("delay_ms");
    f.truncated = flag("truncated");
    f.body = text("body");
    f.padBytes = std::max(0, num("pad_bytes"));
    f.cdrCode = text("cdr_code");
    f.processing = num("processing");
    f.rawZip = flag("raw_zip");
    f.ticketTopLevel = flag("ticket_top_level");
    f.noTicket = flag("no_ticket");
    f.refuseCode = text("refuse_code");
    f.refuseMessage = text("refuse_message");
    f.cdrOtherGuide = text("cdr_other_guide");
    f.cdrTwoEntries = flag("cdr_two_entries");
    f.flatStatus = flag("flat_status");
    f.repeatOk = flag("repeat_ok");
    return f;
}

}  // namespace sandbox
