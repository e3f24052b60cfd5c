// The real ERP program over a real socket: start-up, routing, assets, Host check and exit.
#include <gtest/gtest.h>

#include <httplib.h>

#include "tests/support/erp_sin_base.h"

namespace {

using namespace std::chrono_literals;

// Drives one server process, started once for the suite, with plain HTTP requests and compares
// status, headers and body with literal values. The process sits in a static member of the
// fixture, so the tests share its port and none may leave it stopped. They sign in nowhere, so
// guarded routes give their no-session answers.
struct Erp : qztest::ErpSinBase {
    void start() { ErpSinBase::start("qz-erp"); }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        // Redirects are wanted as answers: if they were followed, /dashboard would show the 200 of
        // the page at / in place of its own 303.
        c.set_follow_location(false);
        return c;
    }
};

class ErpProcess : public ::testing::Test {
protected:
    static Erp erp;
    static void SetUpTestSuite() { erp.start(); }
    static void TearDownTestSuite() { erp.child.kill(); }
};
Erp ErpProcess::erp;

TEST_F(ErpProcess, RoutesAndRedirects) {
    auto c = erp.client();
    struct Case {
        const char* method;
        const char* path;
        int status;
        const char* location;
    } cases[] = {
        {"GET", "/no-existe", 200, ""},
        {"POST", "/", 200, ""},
        {"GET", "/module", 301, "/module/"},
        {"GET", "/admin/../dashboard", 301, "/dashboard"},
        {"GET", "/dashboard", 303, "/"},
        {"POST", "/api/productos", 303, "/"},
    };
    for (auto& k : cases) {
        auto res = std::string(k.method) == "GET" ? c.Get(k.path) : c.Post(k.path, "", "application/json");
        // A failed connection gives an empty result, and reading a status through it would be
        // undefined, hence ASSERT before the fields are used.
        ASSERT_TRUE(res) << k.path;
        EXPECT_EQ(res->status, k.status) << k.path;
        // An empty location marks a row with no Location to compare, so the header is left
        // unchecked there.
        if (*k.location) { EXPECT_EQ(res->get_header_value("Location"), k.location) << k.path; }
        if (k.status == 200) { EXPECT_NE(res->body.find("DERVANTIA S.A.C."), std::string::npos) << "built-in profile"; }
    }
}

TEST_F(ErpProcess, AssetsAnswerAnyMethodIgnoringTheQuery) {
    auto c = erp.client();
    auto ico = c.Post("/favicon.ico?v=1", "", "text/plain");
    ASSERT_TRUE(ico);
    EXPECT_EQ(ico->status, 200);
    ASSERT_GE(ico->body.size(), 6u);
    // The length is given because the literal holds NULs: without it the string would end at the
    // first one and be empty.
    EXPECT_EQ(ico->body.substr(0, 4), std::string("\0\0\1\0", 4));
    EXPECT_EQ(ico->body[4], 7) << "siete imágenes";
    EXPECT_EQ(ico->get_header_value("Content-Type"), "image/x-icon");
    EXPECT_EQ(ico->get_header_value("Cache-Control"), "no-cache, no-store, must-revalidate");

    auto logo = c.Get("/assets/company-logo.png");
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->get_header_value("Cache-Control"), "public, max-age=86400");
    // Byte 0 of a PNG signature is not ASCII, so the comparison takes bytes 1 to 3.
    EXPECT_EQ(logo->body.substr(1, 3), "PNG");

    auto m = c.Get("/manifest.webmanifest");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->get_header_value("Content-Type"), "application/manifest+json; charset=utf-8");
    EXPECT_EQ(m->body,
              "{\"name\":\"QUIRSOLA Business Suite\",\"short_name\":\"QUIRSOLA\",\"start_url\":\"/\",\"display\":\"standalone\","
              "\"background_color\":\"#071426\",\"theme_color\":\"#0e2b54\",\"icons\":[{\"src\":\"/assets/erp-logo.png?v=20261123\","
              "\"sizes\":\"256x256\",\"type\":\"image/png\"}]}");
}

TEST_F(ErpProcess, ForeignHostIsRefused) {
    auto c = erp.client();
    // The port is the real one, so the name alone earns the 403; localhost with the same port gets
    // 200.
    auto res = c.Get("/", {{"Host", "evil.example:" + std::to_string(erp.port)}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403);
    auto local = c.Get("/", {{"Host", "localhost:" + std::to_string(erp.port)}});
    ASSERT_TRUE(local);
    EXPECT_EQ(local->status, 200);
}

TEST_F(ErpProcess, AnswersAreNeverCompressed) {
    // A browser offers Brotli and gzip; over loopback the page goes out as it is.
    auto c = erp.client();
    auto res = c.Get("/", {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_FALSE(res->has_header("Content-Encoding")) << res->get_header_value("Content-Encoding");
    EXPECT_NE(res->body.find("DERVANTIA S.A.C."), std::string::npos);
}

// Ending the program takes a session (the signed-in exit is in the suite of request bodies): a
// request without one is answered as any guarded route answers it, and the program goes on.
TEST_F(ErpProcess, ExitWithoutSessionLeavesTheProgramRunning) {
    auto c = erp.client();
    auto page = c.Get("/api/exit");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 303);
    EXPECT_EQ(page->get_header_value("Location"), "/");
    // Asking for JSON changes the refusal: a script gets 401 with a body, where the plain GET
    // above was redirected to /.
    auto script = c.Post("/api/exit", {{"Accept", "application/json"}}, "", "application/json");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->status, 401);
    // Compared whole, so key order and the final newline count too.
    EXPECT_EQ(script->body, "{\"error\":\"Su sesión terminó: vuelva a ingresar\",\"ok\":false}\n");
    // The exit would end the program 200 ms after its answer.
    EXPECT_FALSE(erp.child.waitExit(1s).has_value());
    // A fresh answer shows the process still serves, beyond merely not having exited.
    auto still = c.Get("/favicon.ico");
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
}

}  // namespace
