// The checks before routing: origins of state changes and of the exit link, NUL characters.
#include <gtest/gtest.h>

#include "frame/http/request_checks.h"

namespace qz {
namespace {

Request with(const std::string& method, std::initializer_list<std::pair<const char*, const char*>> headers) {
    Request r;
    r.method = method;
    for (auto& [k, v] : headers) r.headers.emplace(k, v);
    return r;
}

TEST(RequestChecks, StateChangesFromOtherSites) {
    struct Case {
        const char* name;
        Request r;
        bool refused;
    } cases[] = {
        {"own origin", with("POST", {{"Origin", "http://127.0.0.1:4100"}}), false},
        {"localhost", with("POST", {{"Origin", "http://localhost:4100"}}), false},
        {"no headers (curl, tools)", with("POST", {}), false},
        {"same-origin fetch", with("POST", {{"Sec-Fetch-Site", "same-origin"}}), false},
        {"typed or bookmarked", with("POST", {{"Sec-Fetch-Site", "none"}}), false},
        {"other port", with("POST", {{"Origin", "http://127.0.0.1:4101"}}), true},
        {"https of the same host", with("POST", {{"Origin", "https://127.0.0.1:4100"}}), true},
        {"null origin (sandboxed or file page)", with("POST", {{"Origin", "null"}}), true},
        {"cross-site", with("PUT", {{"Sec-Fetch-Site", "cross-site"}}), true},
        {"same-site", with("DELETE", {{"Sec-Fetch-Site", "same-site"}}), true},
        {"own origin but cross-site fetch", with("POST", {{"Origin", "http://127.0.0.1:4100"}, {"Sec-Fetch-Site", "cross-site"}}), true},
        {"GET is not a state change", with("GET", {{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}), false},
        {"HEAD is not a state change", with("HEAD", {{"Sec-Fetch-Site", "cross-site"}}), false},
        {"OPTIONS is", with("OPTIONS", {{"Origin", "http://evil.example"}}), true},
    };
    for (auto& c : cases) EXPECT_EQ(crossSiteRequest(c.r, 4100), c.refused) << c.name;
}

TEST(RequestChecks, ExitLinkOnlyFromOwnPages) {
    struct Case {
        const char* name;
        Request r;
        bool own;
    } cases[] = {
        {"dashboard link", with("GET", {{"Sec-Fetch-Site", "same-origin"}, {"Referer", "http://127.0.0.1:4100/dashboard"}}), true},
        {"referrer cut to the origin", with("GET", {{"Referer", "http://localhost:4100"}}), true},
        {"address bar", with("GET", {{"Sec-Fetch-Site", "none"}}), true},
        {"no headers", with("GET", {}), true},
        {"picture on another site", with("GET", {{"Sec-Fetch-Site", "cross-site"}}), false},
        {"page on another local port", with("GET", {{"Sec-Fetch-Site", "same-site"}, {"Referer", "http://127.0.0.1:8000/"}}), false},
        {"foreign referrer alone", with("GET", {{"Referer", "http://127.0.0.1:41000/x"}}), false},
        {"referrer with a longer port", with("GET", {{"Referer", "http://127.0.0.1:41001/"}}), false},
        {"foreign origin", with("GET", {{"Origin", "null"}}), false},
        {"not an http referrer", with("GET", {{"Referer", "file:///tmp/x.html"}}), false},
    };
    for (auto& c : cases) EXPECT_EQ(fromOwnPages(c.r, 4100), c.own) << c.name;
}

TEST(RequestChecks, NulCharacters) {
    struct Case {
        const char* name;
        std::string text;
        bool query;  // the text is a raw query, else a JSON body
        bool nul;
    } cases[] = {
        {"encoded in a value", "nro=%00", true, true},
        {"encoded in a key", "a%00=1", true, true},
        {"plain query", "nro=OC-2026-0001&x=%41", true, false},
        {"escape in a text", R"({"Usuario":"A\u0000"})", false, true},
        {"escape in a key", R"({"A\u0000":1})", false, true},
        {"raw byte", std::string("{\"a\":\"x\0\"}", 10), false, true},
        {"escaped backslash before u0000 is a plain text", R"({"a":"\\u0000"})", false, false},
        {"other escapes", R"({"a":"\u00e1\n\"\u0001"})", false, false},
    };
    for (auto& c : cases) EXPECT_EQ(c.query ? queryCarriesNul(c.text) : jsonCarriesNul(c.text), c.nul) << c.name;
}

}  // namespace
}  // namespace qz
