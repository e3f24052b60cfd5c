// The sandbox's shared state: answers, failure modes, tokens, tickets and the request log.
#pragma once
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sandbox {

using Json = nlohmann::json;

// How one answer is spoiled. Empty fields leave the answer alone.
struct Failure {
    int status = 0;              // answer this status (with a JSON error body)
    bool invalidJSON = false;    // a body that is not JSON (or, for the annex, not a ZIP)
    std::string otherDocument;   // the answer names this document instead of the one asked
    int delayMs = 0;             // wait before answering
    bool truncated = false;      // announce the whole body, send half, close
    std::string body;            // answer exactly this body (after the status, before the padding)
    int padBytes = 0;            // put this many blanks before the body (a long answer)
    // despatch status only
    std::string cdrCode;         // code of the CDR ("0" when empty)
    int processing = 0;          // first N status queries of a ticket answer "98"
    bool rawZip = false;         // answer the CDR ZIP itself instead of JSON
    bool ticketTopLevel = false; // send: the ticket at the top level, sunatResponse a text
    bool noTicket = false;       // send: success without a ticket
    std::string refuseCode;      // send: 200 with sunatResponse.success false and this error code
    std::string refuseMessage;
    std::string cdrOtherGuide;   // status: the CDR names this guide instead
    bool cdrTwoEntries = false;  // status: the CDR ZIP holds two XML entries
    bool flatStatus = false;     // status: code, success, cdrZip and cdrResponse at the top level
    bool repeatOk = false;       // send: take a number already held, as a tax authority whose records were wiped
};

struct LogEntry {
    std::string method, path, query, userAgent, authorization, accept, contentType, body;
    int remotePort = 0;  // the client's port: one value per connection the client opened
};

struct Ticket {
    std::string serie, correlativo, ruc;
    int queries = 0;
};

class State {
public:
    void setTokens(std::optional<std::string> gre, std::optional<std::string> padron);
    std::string greToken() const;
    std::string padronToken() const;

    void setAnswer(const std::string& document, Json answer);
    std::optional<Json> answer(const std::string& document) const;

    // target: a document number, or a route name (ruc, dni, send, status, pdf, xml, companies, anexo).
    void setFailure(const std::string& target, Failure f);
    // The failure of a document when one is set, else that of its route.
    std::optional<Failure> failure(const std::string& document, const std::string& route) const;

    std::string newTicket(Ticket t);
    // A send under a number SUNAT holds (a ticket issued for that firm, series and number, whose
    // CDR accepts it) is refused as SUNAT refuses it: nothing for a number it does not hold, else
    // the number. `holds` says whether this send's number is held once it gets its ticket.
    struct Emision {
        std::string ticket;
        bool duplicate = false;
    };
    Emision issue(Ticket t, bool holds, bool repeatOk);
    // The ticket's record with its query count already raised; nothing for an unknown ticket.
    std::optional<Ticket> queryTicket(const std::string& ticket);
    // Every ticket a send answered since the last reset: [{ticket, guia}], guia as SERIE-CORRELATIVO.
    Json tickets() const;

    void record(LogEntry e);
    Json log() const;
    void reset();

private:
    mutable std::mutex mu_;
    std::string gre_, padron_;
    std::map<std::string, Json> answers_;
    std::map<std::string, Failure> failures_;
    std::map<std::string, Ticket> tickets_;
    std::map<std::string, std::string> held_;  // "ruc|serie-correlativo" -> the first ticket
    std::vector<LogEntry> log_;
    unsigned long long nextTicket_ = 1;
};

// Reads a failure from the control API's JSON ({"status", "invalid_json", "other_document",
// "delay_ms", "truncated", "body", "pad_bytes", "cdr_code", "processing", "raw_zip", "ticket_top_level",
// "no_ticket", "refuse_code", "refuse_message", "cdr_other_guide", "cdr_two_entries", "flat_status",
// "repeat_ok"}).
// Targets of the despatch routes may name one guide: "send:T001-12", "status:T001-12", "pdf:…", "xml:…".
Failure failureFromJson(const Json& j);

}  // namespace sandbox
