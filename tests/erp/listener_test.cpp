// The listener of the running program under real clients: bodies without a length, oversized and
// stalled requests, many slow connections, requests from other sites, NUL characters.
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/support/erp_sin_base.h"
#include "tests/support/raw_socket.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Program : qztest::ErpSinBase {
    void start() { ErpSinBase::start("qz-escucha"); }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    bool alive() const {
        httplib::Client c("127.0.0.1", port);
        auto res = c.Get("/favicon.ico");
        return res && res->status == 200;
    }
};

class Listener : public ::testing::Test {
protected:
    static Program erp;
    static void SetUpTestSuite() { erp.start(); }
    static void TearDownTestSuite() { erp.child.kill(); }
};
Program Listener::erp;

int statusOf(const std::string& answer) {
    if (!answer.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(answer.substr(9, 3));
}

TEST_F(Listener, BodiesWithoutLengthOversizedOrMalformed) {
    const std::string big(70u << 20, 'x');
    struct Case {
        const char* name;
        std::string request;
        int status;
        const char* text;  // "" → not checked
    } cases[] = {
        {"POST sin longitud ni chunked", "POST /favicon.ico HTTP/1.1\r\n" + erp.host() + "\r\n", 200, ""},
        {"70 MiB anunciados con Expect", "POST /api/login HTTP/1.1\r\n" + erp.host() + "Content-Length: " + std::to_string(big.size()) +
                                             "\r\nExpect: 100-continue\r\n\r\n",
         413, "Solicitud demasiado grande"},
        {"70 MiB enviados", "POST /api/login HTTP/1.1\r\n" + erp.host() + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
         413, "Solicitud demasiado grande"},
        {"chunked mal formado", "POST /api/login HTTP/1.1\r\n" + erp.host() + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhola\r\n0\r\n\r\n",
         400, "Solicitud inválida"},
        {"NUL en la consulta", "GET /api/ordenes/info?nro=%00 HTTP/1.1\r\n" + erp.host() + "\r\n", 400, "Solicitud inválida"},
        {"NUL en un texto JSON", "POST /api/login HTTP/1.1\r\n" + erp.host() + "Content-Type: application/json\r\nContent-Length: 28\r\n\r\n"
                                 "{\"User\":\"A\\u0000\",\"Pass\":\"x\"}",
         400, "Solicitud inválida"},
    };
    for (auto& c : cases) {
        qztest::RawSocket s(erp.port);
        ASSERT_TRUE(s.ok()) << c.name;
        (void)s.send(c.request);  // the server may stop reading a refused body: a cut send is expected
        // Answered at once, not after the 30 s read limit: the reading gives up long before it.
        std::string answer = s.read(20s, "\r\n\r\n");
        if (answer.find("\r\n\r\n") != std::string::npos && answer.find("Content-Length: 0\r\n") == std::string::npos)
            answer += s.read(20s, "\n");
        EXPECT_EQ(statusOf(answer), c.status) << c.name << "\n" << answer.substr(0, 300);
        if (*c.text) {
            EXPECT_NE(answer.find(c.text), std::string::npos) << c.name << "\n" << answer.substr(0, 300);
        }
        EXPECT_EQ(answer.find("EXCEPTION_WHAT"), std::string::npos) << c.name;
    }
}

TEST_F(Listener, ChunkedBodyBeyondTheLimitIsRefused) {
    qztest::RawSocket s(erp.port);
    ASSERT_TRUE(s.ok());
    std::string chunk(1u << 20, 'y');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    (void)s.send("POST /api/login HTTP/1.1\r\n" + erp.host() + "Transfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 70; ++i)
        if (!s.send(size + chunk + "\r\n")) break;
    std::string answer = s.read(5s, "Solicitud demasiado grande");
    EXPECT_EQ(statusOf(answer), 413) << answer.substr(0, 300);
    EXPECT_NE(answer.find("Solicitud demasiado grande"), std::string::npos);
}

// Requests on one kept-alive connection are answered as fast as requests on a connection each:
// with Nagle's delay every kept-alive answer would wait for the delayed acknowledgement (about
// 40 ms), many times what a fresh connection costs. The best of a few rounds of each is compared,
// so a busy moment of the machine in one round does not count.
TEST_F(Listener, KeepAliveRequestsAreNotDelayed) {
    auto round = [&](bool keepAlive) {
        httplib::Client kept("127.0.0.1", erp.port);
        kept.set_keep_alive(true);
        kept.set_tcp_nodelay(true);  // the client's own writes must not wait either
        if (keepAlive && !kept.Get("/favicon.ico")) return Clock::duration::max();
        auto t0 = Clock::now();
        for (int i = 0; i < 20; ++i) {
            httplib::Client fresh("127.0.0.1", erp.port);
            fresh.set_tcp_nodelay(true);
            auto res = keepAlive ? kept.Post("/favicon.ico", "{}", "application/json") : fresh.Post("/favicon.ico", "{}", "application/json");
            if (!res || res->status != 200) return Clock::duration::max();
        }
        return Clock::now() - t0;
    };
    auto best = [&](bool keepAlive) {
        auto b = Clock::duration::max();
        for (int i = 0; i < 5; ++i) b = std::min(b, round(keepAlive));
        return b;
    };
    auto fresh = best(false);
    auto kept = best(true);
    ASSERT_NE(fresh, Clock::duration::max());
    ASSERT_NE(kept, Clock::duration::max());
    EXPECT_LT(kept, 3 * fresh) << std::chrono::duration_cast<std::chrono::milliseconds>(kept).count() << " ms kept alive, "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(fresh).count() << " ms fresh";
}

TEST_F(Listener, ManySlowConnectionsLeaveRoomAndStalledOnesAreDropped) {
    std::vector<qztest::RawSocket> slow;
    slow.reserve(1500);
    auto opened = Clock::now();
    for (int i = 0; i < 1500; ++i) {
        slow.emplace_back(erp.port);
        ASSERT_TRUE(slow.back().ok()) << i;
        ASSERT_TRUE(slow.back().send("GET / HTTP/1.1\r\n" + erp.host() + "X-Lento: "));
    }
    // The first answer waits until the program has taken in the burst (a thread each).
    {
        httplib::Client first("127.0.0.1", erp.port);
        first.set_read_timeout(20, 0);
        ASSERT_TRUE(first.Get("/favicon.ico"));
    }
    // Answered while every slow connection still waits for the rest of its head.
    for (int i = 0; i < 5; ++i) {
        httplib::Client c("127.0.0.1", erp.port);
        auto res = c.Get("/favicon.ico");
        ASSERT_TRUE(res) << i;
        EXPECT_EQ(res->status, 200);
    }
    EXPECT_FALSE(slow.back().closedByPeer(0ms));

    // A head left unfinished is dropped once the head's limit (10 s) has passed, not before.
    auto until = [&](auto at) { return std::chrono::duration_cast<std::chrono::milliseconds>(opened + at - Clock::now()); };
    EXPECT_FALSE(slow.front().closedByPeer(until(5s)));
    EXPECT_TRUE(slow.front().closedByPeer(until(60s)));
    EXPECT_TRUE(slow.back().closedByPeer(30s));
}

TEST_F(Listener, StateChangesFromOtherSitesAreRefusedBeforeRouting) {
    // Without a session the guard answers 303; a refusal before routing answers 403.
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"Origin ajeno", {{"Origin", "http://127.0.0.1:1"}}, 403},
        {"Origin null", {{"Origin", "null"}}, 403},
        {"Sec-Fetch-Site cross-site", {{"Sec-Fetch-Site", "cross-site"}}, 403},
        {"Sec-Fetch-Site same-site", {{"Sec-Fetch-Site", "same-site"}}, 403},
        {"mismo origen", {{"Origin", erp.origin()}, {"Sec-Fetch-Site", "same-origin"}}, 303},
        {"localhost", {{"Origin", "http://localhost:" + std::to_string(erp.port)}}, 303},
        {"sin cabeceras", {}, 303},
    };
    httplib::Client c("127.0.0.1", erp.port);
    for (auto& k : cases) {
        auto res = c.Post("/api/admin/usuarios/guardar", k.headers, "Usuario=X", "text/plain");
        ASSERT_TRUE(res) << k.name;
        EXPECT_EQ(res->status, k.status) << k.name;
        if (k.status == 403) { EXPECT_EQ(res->body, "Acceso no permitido\n") << k.name; }
    }
}

// Whatever the listener refuses before reading what follows (a foreign Host, a head it cannot
// read, a body no route reads or one beyond the limit) is answered once and the connection ends:
// a request hidden behind it, within httplib's first read of 4 KiB or beyond it, never gets an
// answer of its own.
TEST_F(Listener, NothingAfterARefusalIsReadAsARequest) {
    const std::string hidden = "GET /favicon.ico HTTP/1.1\r\n" + erp.host() + "\r\n";
    const std::string exit = "POST /api/exit HTTP/1.1\r\n" + erp.host() + "Sec-Fetch-Site: same-origin\r\nReferer: " + erp.origin() +
                             "/dashboard\r\nContent-Length: 0\r\n\r\n";
    auto withBody = [](const std::string& head, const std::string& body) {
        return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct Case {
        const char* name;
        std::string refused;  // the hidden request is sent right after it, in the same write
        int status;
        const char* text;
    } cases[] = {
        {"Host ajeno", "GET /favicon.ico HTTP/1.1\r\nHost: rebound.example\r\n\r\n", 403, "Acceso no permitido"},
        {"Host ajeno con HEAD", "HEAD /favicon.ico HTTP/1.1\r\nHost: rebound.example\r\n\r\n", 403, "Acceso no permitido"},
        {"Host ajeno con cuerpo", withBody("POST /api/login HTTP/1.1\r\nHost: rebound.example\r\n", ""), 403, "Acceso no permitido"},
        {"línea de petición demasiado larga", "GET /" + std::string(9000, 'x') + " HTTP/1.1\r\n" + erp.host() + "\r\n", 414,
         "Solicitud demasiado grande"},
        {"línea de petición malformada", "NO ES UNA PETICION\r\n" + erp.host() + "\r\n", 400, "Solicitud inválida"},
        {"GET con cuerpo", withBody("GET /favicon.ico HTTP/1.1\r\n" + erp.host(), ""), 400, "Solicitud inválida"},
        {"OPTIONS con cuerpo chunked", "OPTIONS /favicon.ico HTTP/1.1\r\n" + erp.host() + "Transfer-Encoding: chunked\r\n\r\n", 400,
         "Solicitud inválida"},
        {"codificación distinta de chunked", withBody("POST /api/login HTTP/1.1\r\n" + erp.host() + "Transfer-Encoding: chunked, identity\r\n", ""),
         400, "Solicitud inválida"},
        {"cuerpo sobre el límite", withBody("POST /api/login HTTP/1.1\r\n" + erp.host(), std::string((64u << 20) + 10, 'z')), 413,
         "Solicitud demasiado grande"},
        {"Expect con cuerpo sobre el límite", "POST /api/login HTTP/1.1\r\n" + erp.host() + "Expect: 100-continue\r\nContent-Length: 99999999\r\n\r\n",
         413, "Solicitud demasiado grande"},
        {"método que no se atiende", "TRACE /favicon.ico HTTP/1.1\r\n" + erp.host() + "\r\n", 400, "Solicitud inválida"},
    };
    for (auto& c : cases) {
        for (size_t pad : {size_t(0), size_t(5000)}) {
            // A body that holds the hidden request is what a body left unread turns into; the pad
            // puts the hidden request past httplib's first read.
            std::string bytes = c.refused;
            const std::string trailer = std::string(pad, '\n') + hidden;
            bool bodyCase = bytes.ends_with("Content-Length: 0\r\n\r\n");
            if (bodyCase) bytes = bytes.substr(0, bytes.size() - std::string("Content-Length: 0\r\n\r\n").size());
            bytes = bodyCase ? withBody(bytes, trailer) : bytes + (std::string(c.name).find("chunked") != std::string::npos
                                                                       ? std::string("0\r\n\r\n") + trailer
                                                                       : trailer);
            qztest::RawSocket s(erp.port);
            ASSERT_TRUE(s.ok()) << c.name;
            (void)s.send(bytes);  // the server may stop reading: a cut send is expected
            auto t0 = Clock::now();
            std::string answer = s.read(30s);
            EXPECT_LT(Clock::now() - t0, 30s) << c.name << " (" << pad << "): la conexión siguió abierta";
            EXPECT_EQ(statusOf(answer), c.status) << c.name << " (" << pad << ")\n" << answer.substr(0, 300);
            if (!std::string(c.name).contains("HEAD")) {
                EXPECT_NE(answer.find(c.text), std::string::npos) << c.name << " (" << pad << ")\n" << answer.substr(0, 300);
            }
            size_t answers = 0;
            for (size_t at = answer.find("HTTP/1.1 "); at != std::string::npos; at = answer.find("HTTP/1.1 ", at + 1)) ++answers;
            EXPECT_EQ(answers, 1u) << c.name << " (" << pad << ")\n" << answer.substr(0, 600);
        }
    }
    // The rebinding attack as it was sent: one 4,096-byte write with a foreign Host carrying, in
    // its body, a request to end the program.
    std::string head = "POST /api/login HTTP/1.1\r\nHost: rebound.example\r\nContent-Type: application/json\r\n";
    std::string lengthLine = "Content-Length: 0000\r\n\r\n";
    std::string body = std::string(4096 - head.size() - lengthLine.size() - exit.size(), ' ') + exit;
    std::string attack = withBody(head, body);
    ASSERT_EQ(attack.size(), 4096u);
    qztest::RawSocket s(erp.port);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.send(attack));
    std::string answer = s.read(30s);
    EXPECT_EQ(statusOf(answer), 403) << answer.substr(0, 300);
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << answer.substr(0, 600);
    EXPECT_TRUE(erp.alive());
    // Requests read whole still share a kept-alive connection.
    qztest::RawSocket k(erp.port);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(k.send(hidden)) << i;
        std::string got = k.read(30s, "\r\n\r\n");
        ASSERT_EQ(statusOf(got), 200) << i << "\n" << got.substr(0, 300);
        size_t at = got.find("Content-Length: ");
        ASSERT_NE(at, std::string::npos) << got.substr(0, 300);
        size_t whole = got.find("\r\n\r\n") + 4 + std::stoul(got.substr(at + 16));
        for (auto deadline = Clock::now() + 30s; got.size() < whole && Clock::now() < deadline;) got += k.read(1s);
        EXPECT_EQ(got.size(), whole) << i;
    }
}

size_t answersIn(const std::string& got) {
    size_t n = 0;
    for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
}

// Heads RFC 9112 refuses, each hiding a request at byte 4096 of the body it announces: the
// listener answers once and ends the connection, so the hidden request is never read. The
// answer comes at once, not after a read limit (the reading below gives up long before 30 s).
TEST_F(Listener, HeadsTheRfcRefusesAreAnsweredOnceAndClosed) {
    const std::string hidden = "GET /favicon.ico HTTP/1.1\r\n" + erp.host() + "\r\n";
    const std::string body = std::string(4096, ' ') + hidden;
    const std::string n = std::to_string(body.size());
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", body.size());
    const std::string chunked = std::string(hex) + "\r\n" + body + "\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string fields;   // after the request line (Host included unless the case is about it)
        std::string payload;  // what follows the head
        int status;
    } cases[] = {
        {"espacio antes de los dos puntos", erp.host() + "Content-Length : " + n + "\r\n", body, 400},
        {"tabulador antes de los dos puntos", erp.host() + "Content-Length\t: " + n + "\r\n", body, 400},
        {"Content-Length en una línea plegada", erp.host() + "X-Pliegue: a\r\n Content-Length: " + n + "\r\n", body, 400},
        {"Content-Length con su valor plegado", erp.host() + "Content-Length:\r\n " + n + "\r\n", body, 400},
        {"Transfer-Encoding con espacio antes de los dos puntos", erp.host() + "Transfer-Encoding : chunked\r\n", chunked, 400},
        {"línea sin dos puntos", erp.host() + "Content-Length " + n + "\r\n", body, 400},
        {"NUL en la cabecera", erp.host() + std::string("X-A: a\0b\r\n", 10) + "Content-Length: " + n + "\r\n", body, 400},
        {"CR suelto en la cabecera", erp.host() + "X-A: a\rb\r\nContent-Length: " + n + "\r\n", body, 400},
        {"Host repetido", erp.host() + erp.host() + "Content-Length: " + n + "\r\n", body, 400},
        {"Content-Length negativo", erp.host() + "Content-Length: -1\r\n", body, 400},
        {"Content-Length no numérico", erp.host() + "Content-Length: " + n + "x\r\n", body, 400},
        {"Content-Length y Transfer-Encoding", erp.host() + "Content-Length: " + n + "\r\nTransfer-Encoding: chunked\r\n", chunked, 400},
        {"tamaño de trozo negativo", erp.host() + "Transfer-Encoding: chunked\r\n", "-5\r\n" + body + "\r\n0\r\n\r\n", 400},
        {"Host con los dos puntos codificados", "Host: 127.0.0.1%3A" + std::to_string(erp.port) + "\r\nContent-Length: " + n + "\r\n", body, 403},
    };
    for (auto& c : cases) {
        for (const char* line : {"POST /api/login HTTP/1.1\r\n", "GET /favicon.ico HTTP/1.1\r\n"}) {
            qztest::RawSocket s(erp.port);
            ASSERT_TRUE(s.ok()) << c.name;
            (void)s.send(line + c.fields + "\r\n" + c.payload);  // the server may stop reading: a cut send is expected
            std::string answer = s.read(20s);
            std::string what = std::string(c.name) + " (" + std::string(line).substr(0, 4) + ")\n" + answer.substr(0, 300);
            EXPECT_EQ(statusOf(answer), c.status) << what;
            EXPECT_NE(answer.find(c.status == 400 ? "Solicitud inválida" : "Acceso no permitido"), std::string::npos) << what;
            EXPECT_EQ(answersIn(answer), 1u) << what;
            EXPECT_TRUE(s.closedByPeer(1s)) << what << ": la conexión siguió abierta";
        }
    }
    EXPECT_TRUE(erp.alive());
}

// Peers that send their heads a byte at a time hold only their own connections: a request sent
// meanwhile is answered while they are all still open, and each is dropped once its head has
// taken longer than the head's limit, however steadily it trickles.
TEST_F(Listener, TricklingHeadsLeaveRoomAndAreDropped) {
    std::vector<qztest::RawSocket> slow;
    for (int i = 0; i < 80; ++i) {
        slow.emplace_back(erp.port);
        ASSERT_TRUE(slow.back().ok()) << i;
        ASSERT_TRUE(slow.back().send("GET / HTTP/1.1\r\n" + erp.host() + "X-Lento: "));
    }
    std::atomic<bool> stop = false;
    std::thread trickle([&] {
        while (!stop) {
            for (auto& s : slow) (void)s.send("a");
            std::this_thread::sleep_for(500ms);
        }
    });
    httplib::Client c("127.0.0.1", erp.port);
    auto res = c.Get("/login");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    size_t open = 0;
    for (auto& s : slow) open += s.closedByPeer(0ms) ? 0 : 1;
    EXPECT_EQ(open, slow.size()) << "la petición esperó a que se cerraran las lentas";
    size_t dropped = 0;
    for (auto& s : slow) dropped += s.closedByPeer(60s) ? 1 : 0;
    stop = true;
    trickle.join();
    EXPECT_EQ(dropped, slow.size());
}

// Requests sent in one write are answered in order; the last asks to close, and the connection
// ends right after its answer.
TEST_F(Listener, PipelinedRequestsAreAnsweredInOrder) {
    const std::string get = "GET /favicon.ico HTTP/1.1\r\n" + erp.host() + "\r\n";
    const std::string post = "POST /favicon.ico HTTP/1.1\r\n" + erp.host() + "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    const std::string last = "GET /login HTTP/1.1\r\n" + erp.host() + "Connection: close\r\n\r\n";
    qztest::RawSocket s(erp.port);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.send(get + post + get + last));
    std::string got = s.read(30s, "</html>");
    EXPECT_EQ(answersIn(got), 4u) << got.substr(0, 600);
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        at = got.find("HTTP/1.1 200", at);
        ASSERT_NE(at, std::string::npos) << i;
        EXPECT_NE(got.substr(at, 300).find("image/"), std::string::npos) << i << "\n" << got.substr(at, 300);
        ++at;
    }
    at = got.find("HTTP/1.1 200", at);
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(got.substr(at, 300).find("text/html"), std::string::npos) << got.substr(at, 300);
    EXPECT_TRUE(s.closedByPeer(20s));
}

// Without a session the exit is refused whoever asks, the program's own pages included; the
// program keeps running. (Signed in, pages of other sites are still refused: the suite of request
// bodies shows it.)
TEST_F(Listener, ExitWithoutSessionIsRefusedFromAnyPage) {
    struct Case {
        const char* name;
        httplib::Headers headers;
    } cases[] = {
        {"imagen en otro sitio", {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://127.0.0.1:1/pagina"}}},
        {"Origin ajeno", {{"Origin", "http://localhost:1"}}},
        {"Referer ajeno", {{"Referer", "http://evil.example/"}}},
        {"páginas propias", {{"Sec-Fetch-Site", "same-origin"}, {"Referer", erp.origin() + "/dashboard"}}},
        {"sin cabeceras", {}},
    };
    httplib::Client c("127.0.0.1", erp.port);
    for (auto& k : cases) {
        auto res = c.Get("/api/exit", k.headers);
        ASSERT_TRUE(res) << k.name;
        EXPECT_EQ(res->status, 303) << k.name;
        EXPECT_EQ(res->get_header_value("Location"), "/") << k.name;
    }
    EXPECT_FALSE(erp.child.waitExit(1s).has_value()) << "the exit would end the program 200 ms after its answer";
    EXPECT_TRUE(erp.alive());
}

}  // namespace
