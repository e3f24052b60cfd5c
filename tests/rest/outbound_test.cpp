// The shared outbound client: deadline, body cap, redirects, methods, extra CA bundle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "frame/rest.h"
#include "frame/settings.h"
#include "tests/rest/fake_server.h"

using namespace qz;
using qztest::FakeServer;

namespace {

// Sets only the address; method, body and limits keep the defaults of the request type until a
// test changes them.
OutboundRequest get(std::string url) {
    OutboundRequest r;
    r.url = std::move(url);
    return r;
}

TEST(Outbound, WholeExchangeTimeout) {
    // The server answers only once the exchange has ended on the client's side (or after a minute,
    // should it never end): a failure can only come from the client's own deadline.
    std::atomic<bool> ended = false;
    // `ended` is declared before the server and so outlives it, as the handler may still be
    // reading the flag while the server shuts down.
    FakeServer slow([&ended](const httplib::Request&, httplib::Response& res) {
        for (int i = 0; i < 600 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        res.set_content("tarde", "text/plain");
    });
    auto req = get(slow.origin() + "/lento");
    req.timeoutMs = 300;
    auto r = httpDo(req);
    // Set before the assertions, since a failing one leaves the test at once and the server would
    // then sit out the rest of its minute.
    ended = true;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("/lento"), std::string::npos) << r.error();

    // A body that trickles in under a per-read time-out is still cut by the one deadline.
    FakeServer trickle([](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            // Twelve pieces 100 ms apart take about 1.2 seconds. No single wait comes near the 400
            // ms allowed below, so only a limit on the whole exchange can end this one.
            for (int i = 0; i < 12; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                if (!sink.write("x", 1)) return false;
            }
            sink.done();
            return true;
        });
    });
    req = get(trickle.origin() + "/goteo");
    req.timeoutMs = 400;
    EXPECT_FALSE(httpDo(req));
}

TEST(Outbound, BodyCap) {
    const std::string big(5000, 'z');
    FakeServer srv([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/fijo") return res.set_content(big, "text/plain");
        // A chunked answer does not announce its length, unlike /fijo, so the cap can only be
        // applied by counting bytes as they arrive. Five pieces of 1000 bytes make up the same
        // 5000.
        res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
            for (int i = 0; i < 5; ++i)
                if (!sink.write(big.data(), 1000)) return false;
            sink.done();
            return true;
        });
    });
    for (const char* path : {"/fijo", "/trozos"}) {
        SCOPED_TRACE(path);
        auto req = get(srv.origin() + path);
        // The cap is inclusive: 4999 refuses a body of 5000 bytes, and 5000 lets it through whole.
        // Going over it is an error, not a body cut short.
        req.maxBody = 4999;
        auto r = httpDo(req);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().find("tamaño máximo"), std::string::npos) << r.error();
        req.maxBody = 5000;
        r = httpDo(req);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->body, big);
    }
}

TEST(Outbound, Redirects) {
    FakeServer other([](const httplib::Request&, httplib::Response& res) { res.set_content("destino", "text/plain"); });
    FakeServer srv([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/fuera") return res.set_redirect(other.origin() + "/llegada", 302);
        // Redirects to itself, so following it can end only by a limit on the number of hops.
        if (req.path == "/vuelta") return res.set_redirect("/vuelta", 302);
        if (req.path == "/ver") return res.set_redirect("/final", 303);
        if (req.path == "/igual") return res.set_redirect("/final", 307);
        // Echoes method and body, which shows what the client sent after a redirect. A GET without
        // a body gives "GET " with the blank at the end.
        res.set_content(req.method + " " + req.body, "text/plain");
    });

    // The general client follows across origins, without the credentials of the first one.
    auto req = get(srv.origin() + "/fuera");
    req.headers.emplace("Authorization", "Bearer secreto");
    req.headers.emplace("User-Agent", "QUIRSOLA-Business-Suite/2026.12.55");
    auto r = httpDo(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "destino");
    ASSERT_EQ(other.seen().size(), 1u);
    EXPECT_FALSE(other.seen()[0].has("Authorization"));
    EXPECT_EQ(other.seen()[0].header("User-Agent"), "QUIRSOLA-Business-Suite/2026.12.55");

    // Same-origin mode hands the foreign redirect back unfollowed.
    other.clear();
    req.sameOriginRedirectsOnly = true;
    r = httpDo(req);
    ASSERT_TRUE(r) << r.error();
    // A redirect left unfollowed is a successful result with its own status and headers, not an
    // error. The caller has to look at the status.
    EXPECT_EQ(r->status, 302);
    EXPECT_TRUE(other.seen().empty());

    req = get(srv.origin() + "/fuera");
    req.followRedirects = false;
    r = httpDo(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 302);
    EXPECT_NE(r->headers.find("Location"), r->headers.end());

    r = httpDo(get(srv.origin() + "/vuelta"));
    // Too many hops, by contrast, is an error, and no response is handed back.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("redirecciones"), std::string::npos) << r.error();

    // 303 turns a write into a GET without body; 307 repeats the write.
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {{"/ver", "GET "}, {"/igual", "POST {\"a\":1}"}};
    for (const auto& c : cases) {
        OutboundRequest post = get(srv.origin() + c.path);
        post.method = "POST";
        post.body = R"({"a":1})";
        post.headers.emplace("Content-Type", "application/json");
        r = httpDo(post);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->body, c.want) << c.path;
    }
}

TEST(Outbound, MethodsBodiesAndHeaders) {
    FakeServer srv([](const httplib::Request& req, httplib::Response& res) {
        // A status other than 200 shows that the client passes on what the server said.
        res.status = 201;
        res.set_header("X-Eco", req.method);
        res.set_content(req.body, "text/plain");
    });
    for (const char* method : {"GET", "POST", "PATCH", "DELETE", "PUT"}) {
        SCOPED_TRACE(method);
        // Forgets the request of the previous method, so that at(0) below is the one made in this
        // round.
        srv.clear();
        OutboundRequest req = get(srv.origin() + "/m");
        req.method = method;
        // GET and DELETE go without a body. The others carry 3000 bytes because libcurl may add an
        // Expect header for larger bodies, and the check below wants none.
        if (std::string(method) != "GET" && std::string(method) != "DELETE") req.body = std::string(3000, 'b');
        auto r = httpDo(req);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 201);
        auto it = r->headers.find("x-eco");  // header names compare without case
        ASSERT_NE(it, r->headers.end());
        EXPECT_EQ(it->second, method);
        auto s = srv.seen().at(0);
        EXPECT_EQ(s.body, req.body.value_or(""));
        EXPECT_FALSE(s.has("Expect"));
        // curl's form content type must not be slipped in for bodies the caller did not type.
        EXPECT_FALSE(s.has("Content-Type"));
    }
    // Nothing is expected to listen on port 1, so the connection fails and the result is an error
    // without a status. The file address after it must fail too: libcurl is able to read local
    // files.
    auto r = httpDo(get("http://127.0.0.1:1/nadie"));
    EXPECT_FALSE(r);
    r = httpDo(get("file:///etc/passwd"));
    EXPECT_FALSE(r);
}

// A CA and a server certificate for 127.0.0.1, made with the openssl tool.
bool makeCertificates(const std::filesystem::path& dir) {
    std::string d = dir.string();
    // The steps are chained with &&, so the first one to fail makes the whole command return
    // non-zero. The server's address goes into subjectAltName as an IP, since that is where a
    // client looks for it when it connects by address.
    std::string cmd = "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=prueba-ca "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign >/dev/null 2>&1 && "
        "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && "
        "printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile ext.cnf >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

TEST(Outbound, ExtraCABundle) {
    // The process id keeps test programs running side by side out of each other's files.
    auto dir = std::filesystem::temp_directory_path() / ("qz-rest-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    if (!makeCertificates(dir)) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "openssl no disponible";
    }
    httplib::SSLServer srv((dir / "srv.pem").c_str(), (dir / "srv.key").c_str());
    srv.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("seguro", "text/plain"); });
    int port = srv.bind_to_any_port("127.0.0.1");
    std::thread th([&] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";

    overrideSetting("ca_file", "");
    EXPECT_FALSE(httpDo(get(url)));  // verification is on: an unknown authority fails
    // The setting is changed between requests and must take effect on the next one, without any
    // restart of the client.
    overrideSetting("ca_file", (dir / "ca.pem").string());
    auto r = httpDo(get(url));
    // Expectations and not assertions from here on: leaving the test early would destroy a thread
    // that was never joined, which ends the whole program.
    EXPECT_TRUE(r) << r.error();
    if (r) {
        EXPECT_EQ(r->body, "seguro");
    }
    // A bundle that cannot be found makes the request fail; it does not fall back to connecting
    // without verification.
    overrideSetting("ca_file", (dir / "no-existe.pem").string());
    EXPECT_FALSE(httpDo(get(url)));
    overrideSetting("ca_file", "");

    srv.stop();
    th.join();
    std::filesystem::remove_all(dir);
}

}  // namespace
