// Error mapping: SQLSTATE to HTTP status the way PostgREST answers, and the JSON error body.
#include "localdb/gateway/pg_errors.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

namespace qzrest {

int statusForSqlState(const std::string& s) {
    // PostgREST's table: the longest matching entry wins; a state it does not list answers 400.
    static const std::pair<std::string_view, int> kTable[] = {
        {"08", 503},    {"09", 500},    {"0L", 403},    {"0P", 403},    {"23503", 409}, {"23505", 409},
        {"25006", 405}, {"25", 500},    {"28", 403},    {"2D", 500},    {"38", 500},    {"39", 500},
        {"3B", 500},    {"40", 500},    {"53400", 500}, {"53", 503},    {"54", 500},    {"55", 500},
        {"57", 500},    {"58", 500},    {"F0", 500},    {"HV", 500},    {"P0001", 400}, {"P0", 500},
        {"XX", 500},    {"42883", 404}, {"42P01", 404}, {"42P17", 500},
        // The gateway's callers hold only the project key, never a user token: PostgREST's anonymous case.
        {"42501", 401},
    };
    if (s.size() == 5 && s[0] == 'P' && s[1] == 'T' && std::isdigit(static_cast<unsigned char>(s[2])) &&
        std::isdigit(static_cast<unsigned char>(s[3])) && std::isdigit(static_cast<unsigned char>(s[4]))) {
        int n = std::stoi(s.substr(2));
        if (n >= 100 && n <= 599) return n;
        return 500;
    }
    size_t best = 0;
    int status = 400;
    for (const auto& [prefix, st] : kTable)
        if (prefix.size() > best && s.starts_with(prefix)) {
            best = prefix.size();
            status = st;
        }
    return status;
}

ApiError errorFromResult(const PGresult* res, PGconn* conn) {
    ApiError e;
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    if (!state || (conn && PQstatus(conn) != CONNECTION_OK)) {
        e.status = 503;
        e.code = "PGRST000";
        e.message = "Database connection error. Retrying the connection.";
        std::string why = conn ? PQerrorMessage(conn) : "";
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        if (!why.empty()) e.details = why;
        return e;
    }
    e.code = state;
    e.status = statusForSqlState(e.code);
    if (const char* m = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)) e.message = m;
    if (const char* d = PQresultErrorField(res, PG_DIAG_MESSAGE_DETAIL)) e.details = d;
    if (const char* h = PQresultErrorField(res, PG_DIAG_MESSAGE_HINT)) e.hint = h;
    return e;
}

std::string errorBody(const ApiError& e) {
    nlohmann::json j;
    j["code"] = e.code;
    j["details"] = e.details ? nlohmann::json(*e.details) : nlohmann::json(nullptr);
    j["hint"] = e.hint ? nlohmann::json(*e.hint) : nlohmann::json(nullptr);
    j["message"] = e.message;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qzrest
