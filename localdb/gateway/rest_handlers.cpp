// HTTP layer of the gateway: /rest/v1/ routes, the request's identity, Prefer and Range, answers.
#include "localdb/gateway/rest_handlers.h"

#include <nlohmann/json.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "localdb/gateway/http_transport.h"
#include "localdb/gateway/jwt.h"
#include "localdb/gateway/query_parse.h"
#include "localdb/gateway/sql_builder.h"

namespace qzrest {
namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";
constexpr const char* kObjectType = "application/vnd.pgrst.object+json; charset=utf-8";

// Accept: application/vnd.pgrst.object(+json) asks for the one row as an object.
bool wantsObject(const httplib::Request& r) {
    return r.get_header_value("Accept").find("application/vnd.pgrst.object") != std::string::npos;
}

ApiError notOneRow(long long n) {
    return ApiError{406, "PGRST116", "Cannot coerce the result to a single JSON object", "The result contains " + std::to_string(n) + " rows",
                    std::nullopt};
}

struct Prefer {
    bool representation = false;
    bool countExact = false;
};

Prefer parsePrefer(const httplib::Request& r) {
    Prefer p;
    size_t n = r.get_header_value_count("Prefer");
    for (size_t k = 0; k < n; ++k) {
        std::string v = r.get_header_value("Prefer", k);
        size_t start = 0;
        while (start <= v.size()) {
            size_t comma = v.find(',', start);
            if (comma == std::string::npos) comma = v.size();
            std::string token = v.substr(start, comma - start);
            while (!token.empty() && token.front() == ' ') token.erase(0, 1);
            while (!token.empty() && token.back() == ' ') token.pop_back();
            if (token == "return=representation") p.representation = true;
            else if (token == "return=minimal" || token == "return=headers-only") p.representation = false;
            else if (token == "count=exact" || token == "count=planned" || token == "count=estimated") p.countExact = true;
            start = comma + 1;
        }
    }
    return p;
}

void answerError(httplib::Response& w, const ApiError& e) {
    w.status = e.status;
    // Every 401 names the scheme it wants, also the database's own refusals (PostgREST does so).
    if (e.status == 401 && !w.has_header("WWW-Authenticate")) w.set_header("WWW-Authenticate", "Bearer");
    w.set_content(errorBody(e), kJsonType);
}

void answerJson(httplib::Response& w, int status, const std::string& body) {
    w.status = status;
    w.set_content(body, kJsonType);
}

std::string rawQueryOf(const httplib::Request& r) {
    size_t q = r.target.find('?');
    return q == std::string::npos ? std::string() : r.target.substr(q + 1);
}

// Reads the body through the size cap, chunked bodies included.
Outcome<std::string> readBody(const httplib::Request& r, const httplib::ContentReader& reader, size_t cap) {
    std::string body;
    bool tooBig = false;
    // httplib refuses a declared length over its limit without calling the receiver.
    std::string declared = r.get_header_value("Content-Length");
    if (!declared.empty()) {
        bool digits = declared.size() < 20 && declared.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoull(declared) > cap) tooBig = true;
    }
    bool complete = !tooBig && reader([&](const char* data, size_t n) {
        if (body.size() + n > cap) {
            tooBig = true;
            return false;
        }
        body.append(data, n);
        return true;
    });
    if (tooBig) {
        closeConnectionAfterResponse();  // the rest of the body is still on the wire
        return fail(413, "PGRST413", "Payload Too Large");
    }
    if (!complete) {
        closeConnectionAfterResponse();
        return fail(400, "PGRST102", "Empty or invalid json");
    }
    return body;
}

std::unexpected<ApiError> invalidJson() { return fail(400, "PGRST102", "Empty or invalid json"); }

struct JsonBody {
    std::string text;
    bool isArray = false;
    size_t rows = 0;
    std::vector<std::string> keys;
};

// An object, or an array of objects that all carry the same keys. With columns= the keys are
// those columns, whatever each object carries (PostgREST ignores the other keys).
Outcome<JsonBody> parseRowsBody(std::string text, bool allowArray, const std::optional<std::vector<std::string>>& columns = {}) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return invalidJson();
    JsonBody b;
    b.text = std::move(text);
    if (j.is_object()) {
        for (auto& [k, v] : j.items()) b.keys.push_back(k);
        b.rows = 1;
    } else {
        if (!j.is_array() || !allowArray) return invalidJson();
        b.isArray = true;
        b.rows = j.size();
        for (size_t i = 0; i < j.size(); ++i) {
            if (!j[i].is_object()) return invalidJson();
            if (columns) continue;
            std::vector<std::string> keys;
            for (auto& [k, v] : j[i].items()) keys.push_back(k);
            if (i == 0) b.keys = std::move(keys);
            else if (keys != b.keys) return fail(400, "PGRST102", "All object keys must match");
        }
    }
    if (columns) b.keys = *columns;
    return b;
}

Outcome<const Table*> tableOf(const Catalog& cat, const std::string& name) {
    const Table* t = cat.table(name);
    if (!t) return fail(404, "PGRST205", "Could not find the table 'public." + name + "' in the schema cache");
    return t;
}

// As the hosted service's safe-update rule answers a write without a filter.
std::unexpected<ApiError> filterRequired(const char* verb) { return fail(400, "21000", std::string(verb) + " requires a WHERE clause"); }

// The message and details PostgREST gives when no function fits the arguments.
ApiError noFunction(const std::string& name, std::vector<std::string> keys) {
    std::sort(keys.begin(), keys.end());
    std::string list;
    for (auto& k : keys) list += (list.empty() ? "" : ", ") + k;
    std::string fn = "public." + name;
    std::string message = "Could not find the function " + fn + (keys.empty() ? " without parameters" : "(" + list + ")") + " in the schema cache";
    std::string searched = keys.empty() ? " without parameters" : (keys.size() == 1 ? " with parameter " : " with parameters ") + list;
    return ApiError{404, "PGRST202", message,
                    "Searched for the function " + fn + searched +
                        " or with a single unnamed json/jsonb parameter, but no matches were found in the schema cache.",
                    std::nullopt};
}

// The request's headers as the database reads them (request.headers), as the hosted REST layer
// passes them: lower-case names, and the client's address as its edge writes it, never as the
// client sent it. The keys and cookies stay out: nothing in the database needs them.
std::string headersForDatabase(const httplib::Request& r) {
    nlohmann::json h = nlohmann::json::object();
    for (const auto& [name, value] : r.headers) {
        std::string key = name;
        std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (key == "apikey" || key == "authorization" || key == "cookie" || key == "cf-connecting-ip") continue;
        h[key] = value;
    }
    h["x-forwarded-for"] = r.remote_addr;
    h["x-real-ip"] = r.remote_addr;
    return h.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class Routes {
public:
    Routes(const HandlerConfig& c, PgPool& p, CatalogStore& s) : cfg_(c), pool_(p), store_(s) {}

    void read(const httplib::Request& r, httplib::Response& w) {
        auto who = guard(r, w);
        if (!who) return;
        who->readOnly = true;
        auto cat = store_.get();
        auto t = tableOf(*cat, r.matches[1]);
        if (!t) return answerError(w, t.error());
        auto q = parseQuery(rawQueryOf(r));
        if (!q) return answerError(w, q.error());
        readRows(*who, r, w, *q, [&](long long limit, long long offset, bool count) { return buildRead(**t, *q, limit, offset, count); });
    }

    // A read of rows (a table's or a set-returning function's): the page of the range asked for,
    // capped at max-rows, with its Content-Range, as an array or as the one object asked for.
    template <class Build>
    void readRows(const Identity& who, const httplib::Request& r, httplib::Response& w, const ParsedQuery& q, Build build) {
        auto range = requestedRange(r.get_header_value(kRangeHeader), r.get_header_value("Range-Unit"), q.limit, q.offset, cfg_.maxRows);
        if (!range) return answerError(w, range.error());
        Prefer prefer = parsePrefer(r);
        long long rows = range->last ? *range->last - range->first + 1 : cfg_.maxRows;
        auto st = build(rows, range->first, prefer.countExact);
        if (!st) return answerError(w, st.error());
        auto res = pool_.run(who, {*st});
        if (!res) return answerError(w, res.error());
        const PgRow& row = res->at(0);
        std::optional<long long> total;
        if (row[0]) total = std::stoll(*row[0]);
        long long n = std::stoll(row[2].value_or("0"));
        if (total && range->first > *total) {
            w.set_header("Content-Range", "*/" + std::to_string(*total));
            return answerError(w, ApiError{416, "PGRST103", "Requested range not satisfiable",
                                           "An offset of " + std::to_string(range->first) + " was requested, but there are only " +
                                               std::to_string(*total) + " rows.",
                                           std::nullopt});
        }
        auto [contentRangeValue, status] = contentRange(range->first, n, total, rows > 0);
        w.set_header("Content-Range", contentRangeValue);
        answerRows(w, r, status, row[1].value_or("[]"), n);
    }

    // The JSON array of rows, or its one row as an object when the client asked for that.
    static void answerRows(httplib::Response& w, const httplib::Request& r, int status, const std::string& array, long long n) {
        if (!wantsObject(r)) return answerJson(w, status, array);
        if (n != 1) return answerError(w, notOneRow(n));
        w.status = status;
        // json_agg writes one element as "[" element "]".
        w.set_content(array.substr(1, array.size() - 2), kObjectType);
    }

    void insert(const httplib::Request& r, httplib::Response& w, const httplib::ContentReader& reader) {
        auto who = guard(r, w);
        if (!who) return closeConnectionAfterResponse();  // the body stays unread
        auto body = readBody(r, reader, cfg_.maxBodyBytes);
        if (!body) return answerError(w, body.error());
        auto cat = store_.get();
        auto t = tableOf(*cat, r.matches[1]);
        if (!t) return answerError(w, t.error());
        auto q = parseQuery(rawQueryOf(r));
        if (!q) return answerError(w, q.error());
        auto rows = parseRowsBody(std::move(*body), true, q->columns);
        if (!rows) return answerError(w, rows.error());
        Prefer prefer = parsePrefer(r);
        if (rows->rows == 0) return prefer.representation ? answerRows(w, r, 201, "[]", 0) : void(w.status = 201);
        auto st = buildInsert(**t, rows->text, rows->isArray, rows->keys, prefer.representation, *q);
        if (!st) return answerError(w, st.error());
        runWrite(*who, w, r, *st, prefer, 201, 201, true);
    }

    // Runs one write statement and answers with the status alone, or with the returned rows when
    // the client asked for them (Prefer: return=representation). A write asked to answer one
    // object is undone when it reached another number of rows.
    template <class Statement>
    void runWrite(const Identity& who, httplib::Response& w, const httplib::Request& r, const Statement& st, const Prefer& prefer, int minimalStatus,
                  int rowsStatus, bool contentRange = false) {
        const bool single = wantsObject(r) && prefer.representation;
        auto rowCount = [](const std::vector<PgRow>& rows) { return rows.empty() ? 0LL : std::stoll(rows[0][1].value_or("0")); };
        auto res = single ? pool_.run(who, {st}, [&](const std::vector<PgRow>& rows) { return rowCount(rows) == 1; }) : pool_.run(who, {st});
        if (!res) return answerError(w, res.error());
        if (contentRange) w.set_header("Content-Range", "*/*");
        if (!prefer.representation) {
            w.status = minimalStatus;
            return;
        }
        answerRows(w, r, rowsStatus, res->empty() ? "[]" : res->at(0)[0].value_or("[]"), rowCount(*res));
    }

    void update(const httplib::Request& r, httplib::Response& w, const httplib::ContentReader& reader) {
        auto who = guard(r, w);
        if (!who) return closeConnectionAfterResponse();  // the body stays unread
        auto body = readBody(r, reader, cfg_.maxBodyBytes);
        if (!body) return answerError(w, body.error());
        auto cat = store_.get();
        auto t = tableOf(*cat, r.matches[1]);
        if (!t) return answerError(w, t.error());
        auto q = parseQuery(rawQueryOf(r));
        if (!q) return answerError(w, q.error());
        if (q->filters.empty()) return answerError(w, filterRequired("UPDATE").error());
        auto obj = parseRowsBody(std::move(*body), false, q->columns);
        if (!obj) return answerError(w, obj.error());
        Prefer prefer = parsePrefer(r);
        if (obj->keys.empty()) return prefer.representation ? answerRows(w, r, 200, "[]", 0) : void(w.status = 204);
        auto st = buildUpdate(**t, obj->text, obj->keys, *q, prefer.representation);
        if (!st) return answerError(w, st.error());
        runWrite(*who, w, r, *st, prefer, 204, 200);
    }

    void remove(const httplib::Request& r, httplib::Response& w) {
        auto who = guard(r, w);
        if (!who) return;
        auto cat = store_.get();
        auto t = tableOf(*cat, r.matches[1]);
        if (!t) return answerError(w, t.error());
        auto q = parseQuery(rawQueryOf(r));
        if (!q) return answerError(w, q.error());
        if (q->filters.empty()) return answerError(w, filterRequired("DELETE").error());
        Prefer prefer = parsePrefer(r);
        auto st = buildDelete(**t, *q, prefer.representation);
        if (!st) return answerError(w, st.error());
        runWrite(*who, w, r, *st, prefer, 204, 200);
    }

    void call(const httplib::Request& r, httplib::Response& w, const httplib::ContentReader& reader) {
        auto who = guard(r, w);
        if (!who) return closeConnectionAfterResponse();  // the body stays unread
        auto body = readBody(r, reader, cfg_.maxBodyBytes);
        if (!body) return answerError(w, body.error());
        if (body->find_first_not_of(" \t\r\n") == std::string::npos) *body = "{}";
        auto args = parseRowsBody(std::move(*body), false);
        if (!args) return answerError(w, args.error());
        std::string name = r.matches[1];
        std::set<std::string> keys(args->keys.begin(), args->keys.end());
        auto cat = store_.get();
        const Function* f = cat->function(name, keys);
        if (!f) return answerError(w, noFunction(name, args->keys));
        who->readOnly = f->readOnly;
        // The rows of a set-returning function are read like a table's: select, filters, order,
        // range, count and max-rows apply to them.
        if (callResultKind(*f) == CallResult::Set) {
            if (auto result = cat->resultTable(*f)) {
                auto q = parseQuery(rawQueryOf(r));
                if (!q) return answerError(w, q.error());
                return readRows(*who, r, w, *q, [&](long long limit, long long offset, bool count) {
                    return buildFunctionRead(*f, *result, args->text, args->keys, *q, limit, offset, count);
                });
            }
        }
        auto res = pool_.run(*who, {buildCall(*f, args->text, args->keys)});
        if (!res) return answerError(w, res.error());
        if (callResultKind(*f) == CallResult::Void) {
            w.status = 204;
            return;
        }
        std::string out = res->empty() ? "null" : res->at(0)[0].value_or("null");
        if (callResultKind(*f) == CallResult::Set) {
            long long n = static_cast<long long>(nlohmann::json::parse(out, nullptr, false).size());
            return answerRows(w, r, 200, out, n);
        }
        answerJson(w, 200, out);
    }

private:
    // The request's identity from its keys, or the answered 401 and nothing.
    std::optional<Identity> guard(const httplib::Request& r, httplib::Response& w) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        auto who = identifyRequest(r.get_header_value("apikey"), r.get_header_value("Authorization"), cfg_.jwtSecret, now, cfg_.keys);
        if (!who) {
            const ApiError& e = who.error();
            if (e.message != "No API key found in request" && e.message != "Invalid API key") {
                std::string description = e.message;
                std::erase(description, '"');
                w.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\", error_description=\"" + description + "\"");
            }
            answerError(w, e);
            return std::nullopt;
        }
        who->method = r.method;
        who->headers = headersForDatabase(r);
        // The path below the API's root, as PostgREST names it: "/bd_pagos", "/rpc/quirsola_…".
        who->path = r.path.starts_with("/rest/v1") ? r.path.substr(8) : r.path;
        return std::move(*who);
    }

    HandlerConfig cfg_;
    PgPool& pool_;
    CatalogStore& store_;
};

// "lo-" or "lo-hi"; like PostgREST, a header of another form is ignored.
Outcome<std::optional<std::pair<long long, std::optional<long long>>>> parseItemsRange(const std::string& header) {
    if (header.empty()) return std::nullopt;
    size_t dash = header.find('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    auto number = [](std::string_view s) -> std::optional<long long> {
        if (s.empty() || s.size() > 18) return std::nullopt;
        long long n = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        return n;
    };
    std::string_view h = header;
    while (!h.empty() && h.back() == ' ') h.remove_suffix(1);
    while (!h.empty() && h.front() == ' ') h.remove_prefix(1);
    dash = h.find('-');
    auto lo = number(h.substr(0, dash));
    if (!lo) return std::nullopt;
    std::optional<long long> hi;
    if (dash + 1 < h.size()) {
        hi = number(h.substr(dash + 1));
        if (!hi) return std::nullopt;
        if (*hi < *lo)
            return fail(416, "PGRST103", "Requested range not satisfiable",
                        "The lower boundary must be lower than or equal to the upper boundary in the Range header.");
    }
    return std::make_pair(*lo, hi);
}

// How a request's body is framed (RFC 9112 §6): the hosted service refuses a length it cannot
// be sure of and never reads a body its route leaves as the next request.
enum class Framing { Plain, CloseAfter, Refuse };

std::string lowerTrimmed(std::string v) {
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
    return v;
}

Framing framingOf(const httplib::Request& r) {
    // Every Content-Length value, also those of one header given as a list, must be the same number.
    std::set<std::string> lengths;
    for (size_t k = 0, n = r.get_header_value_count("Content-Length"); k < n; ++k) {
        std::string v = r.get_header_value("Content-Length", k);
        size_t start = 0;
        while (start <= v.size()) {
            size_t comma = v.find(',', start);
            if (comma == std::string::npos) comma = v.size();
            std::string one = lowerTrimmed(v.substr(start, comma - start));
            if (one.empty() || one.find_first_not_of("0123456789") != std::string::npos) return Framing::Refuse;
            one.erase(0, std::min(one.find_first_not_of('0'), one.size() - 1));
            lengths.insert(one);
            start = comma + 1;
        }
    }
    if (lengths.size() > 1) return Framing::Refuse;
    size_t codings = r.get_header_value_count("Transfer-Encoding");
    if (codings > 0) {
        // httplib reads a body as chunked only when the header is that one word; any other coding
        // list would leave the body to be read as the next request.
        if (codings > 1 || lowerTrimmed(r.get_header_value("Transfer-Encoding")) != "chunked") return Framing::Refuse;
        // A length beside the coding may be how a proxy in front read the body: answer, then close.
        if (!lengths.empty()) return Framing::CloseAfter;
    }
    bool announced = codings > 0 || (!lengths.empty() && *lengths.begin() != "0");
    bool routeReadsBody = r.method == "POST" || r.method == "PATCH";
    if (announced && !routeReadsBody) return Framing::CloseAfter;
    return Framing::Plain;
}

}  // namespace

Outcome<RowRange> requestedRange(const std::string& rangeHeader, const std::string& rangeUnit, std::optional<long long> limit,
                                 std::optional<long long> offset, long long maxRows) {
    RowRange rr;
    rr.first = offset.value_or(0);
    if (limit) rr.last = rr.first + *limit - 1;
    if (rangeUnit.empty() || rangeUnit == "items") {
        auto header = parseItemsRange(rangeHeader);
        if (!header) return std::unexpected(header.error());
        if (*header) {
            auto [lo, hi] = **header;
            // Both the header and limit/offset narrow the answer: the rows of both ranges.
            rr.first = std::max(rr.first, lo);
            if (hi) rr.last = rr.last ? std::min(*rr.last, *hi) : *hi;
        }
    }
    if (maxRows > 0) {
        long long capLast = rr.first + maxRows - 1;
        if (!rr.last || *rr.last > capLast) rr.last = capLast;
    }
    if (rr.last && *rr.last < rr.first - 1) rr.last = rr.first - 1;
    return rr;
}

std::pair<std::string, int> contentRange(long long first, long long n, std::optional<long long> total, bool rowsAsked) {
    std::string totalText = total ? std::to_string(*total) : "*";
    if (n == 0) {
        // An empty first page of a non-empty request proves the set is empty.
        if (!total && first == 0 && rowsAsked) totalText = "0";
        return {"*/" + totalText, 200};
    }
    std::string value = std::to_string(first) + "-" + std::to_string(first + n - 1) + "/" + totalText;
    return {value, total && n < *total ? 206 : 200};
}

void mountRestRoutes(httplib::Server& server, const HandlerConfig& config, PgPool& pool, CatalogStore& catalog) {
    auto routes = std::make_shared<Routes>(config, pool, catalog);
    server.set_payload_max_length(config.maxBodyBytes + 1);
    server.set_pre_routing_handler([](const httplib::Request& r, httplib::Response& w) {
        switch (framingOf(r)) {
            case Framing::Plain: return httplib::Server::HandlerResponse::Unhandled;
            case Framing::CloseAfter:
                // The body of a route that does not read it is dropped with the connection.
                closeConnectionAfterResponse();
                return httplib::Server::HandlerResponse::Unhandled;
            case Framing::Refuse: break;
        }
        closeConnectionAfterResponse();
        answerError(w, ApiError{400, "PGRST102", "Invalid request framing", "Conflicting Content-Length or unsupported Transfer-Encoding",
                                std::nullopt});
        return httplib::Server::HandlerResponse::Handled;
    });
    server.Post(R"(/rest/v1/rpc/([^/]+))", [routes](const httplib::Request& r, httplib::Response& w, const httplib::ContentReader& c) {
        routes->call(r, w, c);
    });
    server.Get(R"(/rest/v1/([^/]+))", [routes](const httplib::Request& r, httplib::Response& w) { routes->read(r, w); });
    server.Post(R"(/rest/v1/([^/]+))", [routes](const httplib::Request& r, httplib::Response& w, const httplib::ContentReader& c) {
        routes->insert(r, w, c);
    });
    server.Patch(R"(/rest/v1/([^/]+))", [routes](const httplib::Request& r, httplib::Response& w, const httplib::ContentReader& c) {
        routes->update(r, w, c);
    });
    server.Delete(R"(/rest/v1/([^/]+))", [routes](const httplib::Request& r, httplib::Response& w) { routes->remove(r, w); });
    server.set_error_handler([](const httplib::Request&, httplib::Response& w) {
        if (!w.body.empty()) return;
        // An answer without body that is not "no such route" is httplib's own refusal of a request
        // it could not read whole (request line or headers too long, malformed head, unreadable
        // body): what follows on the connection is not a request, so it ends with this answer.
        if (w.status != 404) closeConnectionAfterResponse();
        if (w.status == 404) answerError(w, ApiError{404, "PGRST125", "Invalid path specified in request URL", std::nullopt, std::nullopt});
        else if (w.status == 413) answerError(w, ApiError{413, "PGRST413", "Payload Too Large", std::nullopt, std::nullopt});
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& w, std::exception_ptr) {
        answerError(w, ApiError{500, "PGRST500", "Internal server error", std::nullopt, std::nullopt});
    });
}

}  // namespace qzrest
