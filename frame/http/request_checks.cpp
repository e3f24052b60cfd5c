// The checks a request passes before it is routed: its Host, its origin and NUL characters.
#include "frame/http/request_checks.h"

namespace qz {

namespace {

bool sameSiteFetch(const Request& r) {
    if (!r.hasHeader("Sec-Fetch-Site")) return true;
    std::string site = r.header("Sec-Fetch-Site");
    return site == "same-origin" || site == "none";
}

// The origin part of an absolute http address ("http://host:port"), or "" when it has none.
std::string_view originOf(std::string_view address) {
    constexpr std::string_view scheme = "http://";
    if (!address.starts_with(scheme)) return {};
    size_t end = address.find_first_of("/?#", scheme.size());
    return address.substr(0, end);
}

}  // namespace

bool hostAllowed(std::string_view host, int port) {
    std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
}

bool ownOrigin(std::string_view origin, int port) {
    std::string p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
}

bool crossSiteRequest(const Request& r, int port) {
    if (r.method == "GET" || r.method == "HEAD") return false;
    if (r.hasHeader("Origin") && !ownOrigin(r.header("Origin"), port)) return true;
    return !sameSiteFetch(r);
}

bool fromOwnPages(const Request& r, int port) {
    if (!sameSiteFetch(r)) return false;
    if (r.hasHeader("Origin") && !ownOrigin(r.header("Origin"), port)) return false;
    if (r.hasHeader("Referer") && !ownOrigin(originOf(r.header("Referer")), port)) return false;
    return true;
}

bool queryCarriesNul(std::string_view rawQuery) {
    for (auto& [k, v] : parseQuery(rawQuery))
        if (k.find('\0') != std::string::npos || v.find('\0') != std::string::npos) return true;
    return false;
}

bool jsonCarriesNul(std::string_view body) {
    if (body.find('\0') != std::string_view::npos) return true;
    bool inText = false;
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (!inText) {
            inText = c == '"';
            continue;
        }
        if (c == '"') {
            inText = false;
        } else if (c == '\\' && i + 1 < body.size()) {
            if (body[i + 1] == 'u' && body.substr(i + 2, 4) == "0000") return true;
            ++i;  // the escaped character cannot end the text
        }
    }
    return false;
}

}  // namespace qz
