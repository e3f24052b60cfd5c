// The sandbox's routes. Every outside-service request is logged; control requests are not.
#include "devservices/sandbox_routes.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "devservices/despatch_docs.h"
#include "devservices/zip_build.h"

namespace sandbox {

namespace {

namespace fs = std::filesystem;

constexpr size_t kLoggedBodyLimit = 64 * 1024;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The presented credential: a bearer header, else the query parameter the public service also takes.
std::string presentedToken(const httplib::Request& req) {
    std::string auth = req.get_header_value("Authorization");
    if (auth.rfind("Bearer ", 0) == 0) return auth.substr(7);
    if (!auth.empty()) return auth;
    return req.get_param_value("token");
}

// An empty expected token means the service was started without one: any credential passes.
std::string authState(const httplib::Request& req, const std::string& expected) {
    std::string got = presentedToken(req);
    if (got.empty()) return "absent";
    if (expected.empty() || got == expected) return "matched";
    return "mismatch";
}

// The query as sent, with the value of a token parameter masked so the log never holds a secret.
std::string maskedQuery(const httplib::Request& req) {
    size_t q = req.target.find('?');
    if (q == std::string::npos) return "";
    std::string raw = req.target.substr(q + 1), out;
    size_t start = 0;
    while (start <= raw.size()) {
        size_t amp = raw.find('&', start);
        std::string part = raw.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (part.rfind("token=", 0) == 0) part = "token=***";
        if (!out.empty()) out += "&";
        out += part;
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

void record(State& state, const httplib::Request& req, const std::string& expectedToken) {
    LogEntry e;
    e.method = req.method;
    e.path = req.path;
    e.query = maskedQuery(req);
    e.userAgent = req.get_header_value("User-Agent");
    e.authorization = authState(req, expectedToken);
    e.accept = req.get_header_value("Accept");
    e.contentType = req.get_header_value("Content-Type");
    e.body = req.body.substr(0, kLoggedBodyLimit);
    e.remotePort = req.remote_port;
    state.record(std::move(e));
}

void sendJSON(httplib::Response& res, int status, const Json& j) {
    res.status = status;
    res.set_content(j.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// Applies the spoiling of a failure to an answer about to go out; returns true when it answered.
void deliver(httplib::Response& res, const std::optional<Failure>& f, int status, std::string body,
             const std::string& contentType) {
    if (f && f->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f->delayMs));
    if (f && f->status > 0) {
        status = f->status;
        body = Json{{"success", false}, {"message", "Error simulado " + std::to_string(f->status)}}.dump();
    }
    if (f && f->invalidJSON) body = "{\"success\": tru";
    if (f && !f->body.empty()) body = f->body;
    if (f && f->padBytes > 0) body.insert(0, static_cast<size_t>(f->padBytes), ' ');
    res.status = status;
    if (f && f->truncated && body.size() > 1) {
        // Announces the whole length, sends half and then fails the stream: the client sees a cut body.
        auto shared = std::make_shared<std::string>(std::move(body));
        res.set_content_provider(shared->size(), contentType,
                                 [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                     size_t half = shared->size() / 2;
                                     if (offset >= half) return false;
                                     sink.write(shared->data() + offset, half - offset);
                                     return true;
                                 });
        return;
    }
    res.set_content(body, contentType);
}

// Rewrites the document keys of an answer (flat or under "data") to another number.
void renameDocument(Json& answer, const std::string& other) {
    Json* target = &answer;
    if (answer.is_object() && answer.contains("data") && answer["data"].is_object()) target = &answer["data"];
    if (!target->is_object()) return;
    bool any = false;
    for (const char* k : {"ruc", "dni", "numeroDocumento", "numero_documento"}) {
        if (target->contains(k)) {
            (*target)[k] = other;
            any = true;
        }
    }
    if (!any) (*target)[other.size() == 8 ? "dni" : "ruc"] = other;
}

void handleLookup(State& state, const Fixtures& fx, const std::string& kind, const httplib::Request& req,
                  httplib::Response& res) {
    std::string doc = req.matches[1];
    record(state, req, state.padronToken());
    if (authState(req, state.padronToken()) != "matched")
        return sendJSON(res, 401, {{"success", false}, {"message", "Token inválido o ausente"}});
    std::optional<Failure> f = state.failure(doc, kind);
    std::optional<Json> answer = state.answer(doc);
    if (!answer) {
        std::string text = readFile(fs::path(fx.dir) / kind / (doc + ".json"));
        if (!text.empty()) {
            Json j = Json::parse(text, nullptr, false);
            if (!j.is_discarded()) answer = std::move(j);
        }
    }
    if (!answer && !(f && f->status > 0)) {
        if (f && f->delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(f->delayMs));
        return sendJSON(res, 404, {{"success", false}, {"message", "No se encontraron resultados."}});
    }
    Json body = answer ? *answer : Json::object();
    if (f && !f->otherDocument.empty()) renameDocument(body, f->otherDocument);
    deliver(res, f, 200, body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

bool despatchAuthorized(State& state, const httplib::Request& req, httplib::Response& res) {
    record(state, req, state.greToken());
    if (authState(req, state.greToken()) == "matched") return true;
    sendJSON(res, 401, {{"message", "Unauthenticated."}});
    return false;
}

// The guide a despatch JSON names, as "T001-12" (correlativo without its leading zeros).
std::string guideOf(const Json& d) {
    std::string c = textOf(d, "correlativo");
    size_t nz = c.find_first_not_of('0');
    c = nz == std::string::npos ? "0" : c.substr(nz);
    return textOf(d, "serie") + "-" + c;
}

// A scripted answer for one guide on one route, else the route's own.
std::optional<Failure> despatchFailure(State& state, const std::string& route, const std::string& guide) {
    return state.failure(route + ":" + guide, route);
}

// As the public service: a body it cannot read or a JSON it refuses is a 400 with a list of
// {message, field}; a guide SUNAT refuses is a 200 whose sunatResponse says success false.
void handleSend(State& state, const httplib::Request& req, httplib::Response& res) {
    if (!despatchAuthorized(state, req, res)) return;
    Json d = Json::parse(req.body, nullptr, false);
    if (!d.is_object())
        return sendJSON(res, 400, Json::array({{{"message", "El documento enviado no es válido."}, {"field", ""}}}));
    Json errors = despatchValidationErrors(d);
    if (!errors.empty()) return sendJSON(res, 400, errors);
    const std::string guide = guideOf(d);
    std::optional<Failure> f = despatchFailure(state, "send", guide);
    // What SUNAT refuses of a JSON the service took: no ticket, whatever a script says.
    if (auto refusal = sunatRefusal(d)) {
        Json refused = {{"sunatResponse",
                         {{"success", false}, {"error", {{"code", refusal->first}, {"message", refusal->second}}}}}};
        return deliver(res, f, 200, refused.dump(), "application/json");
    }
    if (f && !f->refuseCode.empty()) {
        Json refused = {{"sunatResponse",
                         {{"success", false}, {"error", {{"code", f->refuseCode}, {"message", f->refuseMessage}}}}}};
        return deliver(res, f, 200, refused.dump(), "application/json");
    }
    Json company = d.contains("company") ? d["company"] : Json::object();
    Ticket t{textOf(d, "serie"), guide.substr(guide.find('-') + 1), textOf(company, "ruc"), 0};
    // SUNAT keeps one document per number: a number whose CDR accepted it is refused from then on,
    // naming the document it holds. A number whose CDR refuses it may be sent again, and so may one
    // the service refused with a 4xx (nothing reached SUNAT); after a 5xx or a lost answer it may
    // have.
    std::optional<Failure> cdr = despatchFailure(state, "status", guide);
    const bool refusedByService = f && f->status >= 400 && f->status < 500;
    const bool holds = !refusedByService && (!cdr || cdr->cdrCode.empty() || cdr->cdrCode == "0");
    State::Emision emision = state.issue(t, holds, f && f->repeatOk);
    if (emision.duplicate) {
        Json refused = {{"sunatResponse",
                         {{"success", false},
                          {"error",
                           {{"code", "1033"},
                            {"message", "El comprobante " + t.ruc + "-09-" + guide +
                                            " fue registrado previamente con otros datos"}}}}}};
        return deliver(res, f, 200, refused.dump(), "application/json");
    }
    const std::string& ticket = emision.ticket;
    Json answer = {{"xml", despatchXML(d)}, {"hash", "c2FuZGJveA=="}};
    if (f && f->noTicket) {
        answer["sunatResponse"] = {{"success", true}};
    } else if (f && f->ticketTopLevel) {
        answer["ticket"] = ticket;
        answer["sunatResponse"] = "aceptado para proceso";
    } else {
        answer["sunatResponse"] = {{"success", true}, {"ticket", ticket}};
    }
    deliver(res, f, 200, answer.dump(), "application/json");
}

void handleStatus(State& state, const httplib::Request& req, httplib::Response& res) {
    if (!despatchAuthorized(state, req, res)) return;
    std::optional<Ticket> t = state.queryTicket(req.get_param_value("ticket"));
    if (!t) return deliver(res, state.failure("", "status"), 404, Json{{"message", "Ticket no encontrado"}}.dump(), "application/json");
    const std::string guide = t->serie + "-" + t->correlativo;
    std::optional<Failure> f = despatchFailure(state, "status", guide);
    if (f && t->queries <= f->processing) {
        Json busy = {{"sunatResponse",
                      {{"success", false}, {"error", {{"code", "98"}, {"message", "El ticket está en proceso"}}}}}};
        return deliver(res, f, 200, busy.dump(), "application/json");
    }
    std::string code = f && !f->cdrCode.empty() ? f->cdrCode : "0";
    const std::string named = f && !f->cdrOtherGuide.empty() ? f->cdrOtherGuide : guide;
    auto zip = cdrZipFor(t->ruc, named, req.get_param_value("ticket"), code, f && f->cdrTwoEntries);
    if (!zip) return sendJSON(res, 500, {{"message", zip.error()}});
    if (f && f->rawZip) return deliver(res, f, 200, *zip, "application/zip");
    Json cdrResponse = {{"id", named}, {"code", code}, {"description", "CDR de prueba"}};
    Json answer;
    if (f && f->flatStatus) {
        answer = {{"code", code}, {"success", true}, {"cdrZip", base64Std(*zip)}, {"cdrResponse", cdrResponse}};
    } else {
        answer = {{"code", code},
                  {"sunatResponse", {{"success", true}, {"cdrZip", base64Std(*zip)}, {"cdrResponse", cdrResponse}}}};
    }
    deliver(res, f, 200, answer.dump(), "application/json");
}

void handleDocument(State& state, const std::string& kind, const httplib::Request& req, httplib::Response& res) {
    if (!despatchAuthorized(state, req, res)) return;
    Json d = Json::parse(req.body, nullptr, false);
    if (!d.is_object())
        return sendJSON(res, 400, Json::array({{{"message", "El documento enviado no es válido."}, {"field", ""}}}));
    std::optional<Failure> f = despatchFailure(state, kind, guideOf(d));
    if (kind == "pdf") return deliver(res, f, 200, despatchPDF(d), "application/pdf");
    deliver(res, f, 200, despatchXML(d), "application/xml");
}

void handleCompanies(State& state, const Fixtures& fx, const httplib::Request& req, httplib::Response& res) {
    if (!despatchAuthorized(state, req, res)) return;
    std::string text = readFile(fs::path(fx.dir) / "companies.json");
    if (text.empty()) text = "[]";
    deliver(res, state.failure("", "companies"), 200, text, "application/json");
}

void handleAnnex(State& state, const Fixtures& fx, bool longLine, const httplib::Request& req, httplib::Response& res) {
    record(state, req, "");
    std::optional<Failure> f = state.failure("", "anexo");
    std::string body = longLine || req.get_param_value("variant") == "largo" ? fx.annexLongZip : fx.annexZip;
    if (f && f->invalidJSON) {
        Failure g = *f;
        g.invalidJSON = false;
        return deliver(res, g, 200, "esto no es un archivo ZIP", "application/zip");
    }
    deliver(res, f, 200, body, "application/zip");
}

// Control API: plain JSON, never logged.
void installControl(httplib::Server& svr, State& state) {
    auto body = [](const httplib::Request& req) { return Json::parse(req.body, nullptr, false); };
    svr.Post("/__sandbox/answer", [&state, body](const httplib::Request& req, httplib::Response& res) {
        Json j = body(req);
        if (!j.is_object() || !j.contains("document") || !j["document"].is_string() || !j.contains("answer"))
            return sendJSON(res, 400, {{"ok", false}, {"error", "se espera {\"document\", \"answer\"}"}});
        state.setAnswer(j["document"].get<std::string>(), j["answer"]);
        sendJSON(res, 200, {{"ok", true}});
    });
    svr.Post("/__sandbox/failure", [&state, body](const httplib::Request& req, httplib::Response& res) {
        Json j = body(req);
        if (!j.is_object() || !j.contains("target") || !j["target"].is_string())
            return sendJSON(res, 400, {{"ok", false}, {"error", "se espera {\"target\", …}"}});
        state.setFailure(j["target"].get<std::string>(), failureFromJson(j));
        sendJSON(res, 200, {{"ok", true}});
    });
    svr.Post("/__sandbox/tokens", [&state, body](const httplib::Request& req, httplib::Response& res) {
        Json j = body(req);
        if (!j.is_object()) return sendJSON(res, 400, {{"ok", false}, {"error", "se espera un objeto"}});
        std::optional<std::string> gre, padron;
        if (j.contains("gre") && j["gre"].is_string()) gre = j["gre"].get<std::string>();
        if (j.contains("padron") && j["padron"].is_string()) padron = j["padron"].get<std::string>();
        state.setTokens(gre, padron);
        sendJSON(res, 200, {{"ok", true}});
    });
    svr.Post("/__sandbox/reset", [&state](const httplib::Request&, httplib::Response& res) {
        state.reset();
        sendJSON(res, 200, {{"ok", true}});
    });
    svr.Get("/__sandbox/log", [&state](const httplib::Request&, httplib::Response& res) {
        Json requests = state.log();
        int sends = 0;
        for (const Json& e : requests)
            if (e.is_object() && e.value("path", "") == "/api/v1/despatch/send") ++sends;
        sendJSON(res, 200, {{"ok", true}, {"requests", requests}, {"sends", sends}, {"tickets", state.tickets()}});
    });
}

}  // namespace

qz::Result<Fixtures> loadFixtures(const std::string& dir) {
    Fixtures fx;
    fx.dir = dir;
    fs::path annexDir = fs::path(dir) / "anexos";
    std::error_code ec;
    if (!fs::is_directory(annexDir, ec)) return qz::Err("no existe la carpeta " + annexDir.string());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(annexDir, ec))
        if (entry.is_regular_file() && entry.path().extension() == ".txt") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<ZipMember> members;
    for (const auto& n : names) members.push_back({n, readFile(annexDir / n)});
    auto zip = buildZip(members);
    if (!zip) return qz::Err(zip.error());
    fx.annexZip = std::move(*zip);

    std::string longLine = "20601234567|150103|" + std::string((2u << 20) + 16, 'A') + "\n";
    auto longZip = buildZip({{"padron_reducido_local_anexo.txt", "20601234567|150103|AV. CORTA 1\n" + longLine}});
    if (!longZip) return qz::Err(longZip.error());
    fx.annexLongZip = std::move(*longZip);
    return fx;
}

void installRoutes(httplib::Server& svr, State& state, const Fixtures& fx) {
    svr.Get(R"(/api/v1/ruc/([0-9]{11}))", [&](const httplib::Request& req, httplib::Response& res) {
        handleLookup(state, fx, "ruc", req, res);
    });
    svr.Get(R"(/api/v1/dni/([0-9]{8}))", [&](const httplib::Request& req, httplib::Response& res) {
        handleLookup(state, fx, "dni", req, res);
    });
    svr.Post("/api/v1/despatch/send", [&](const httplib::Request& req, httplib::Response& res) { handleSend(state, req, res); });
    svr.Get("/api/v1/despatch/status", [&](const httplib::Request& req, httplib::Response& res) { handleStatus(state, req, res); });
    svr.Post("/api/v1/despatch/pdf", [&](const httplib::Request& req, httplib::Response& res) {
        handleDocument(state, "pdf", req, res);
    });
    svr.Post("/api/v1/despatch/xml", [&](const httplib::Request& req, httplib::Response& res) {
        handleDocument(state, "xml", req, res);
    });
    svr.Get("/api/v1/companies", [&](const httplib::Request& req, httplib::Response& res) { handleCompanies(state, fx, req, res); });
    svr.Get("/descargaPRR/padron_reducido_local_anexo.zip", [&](const httplib::Request& req, httplib::Response& res) {
        handleAnnex(state, fx, false, req, res);
    });
    svr.Get("/descargaPRR/largo.zip", [&](const httplib::Request& req, httplib::Response& res) {
        handleAnnex(state, fx, true, req, res);
    });
    installControl(svr, state);
    // Anything else is logged too, so a test sees a request that went to a wrong address.
    svr.set_error_handler([&](const httplib::Request& req, httplib::Response& res) {
        // Also called after routed refusals; only an unrouted request arrives here with no body.
        if (res.status == 404 && res.body.empty() && req.path.rfind("/__sandbox/", 0) != 0) {
            record(state, req, "");
            sendJSON(res, 404, {{"message", "Ruta no encontrada"}});
        }
    });
}

}  // namespace sandbox
