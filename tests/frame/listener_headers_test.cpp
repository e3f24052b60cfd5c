// The listener's own framing of an answer: a length a handler sets itself never goes out twice;
// and the header values a handler reads are those sent, never percent-decoded.
#include <gtest/gtest.h>

#include <thread>

#include "frame/clave_envio.h"
#include "frame/http/server.h"
#include "tests/support/raw_socket.h"

namespace qz {
namespace {

using namespace std::chrono_literals;

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(ListenerHeaders, OneContentLengthWhateverTheHandlerSets) {
    struct Case {
        const char* name;
        const char* header;  // the header the handler sets itself, "" for none
    } cases[] = {
        {"the handler sets none", ""},
        {"the handler sets the right length", "Content-Length"},
        {"the handler sets it in lower case", "content-length"},
    };
    for (auto& c : cases) {
        const std::string body = "%PDF-1.7 cuerpo de prueba";
        std::string header = c.header;
        Server server([&](Response& w, const Request&) {
            w.status = 200;
            w.setHeader("Content-Type", "application/pdf");
            if (!header.empty()) w.setHeader(header, std::to_string(body.size()));
            w.body = body;
        }, ServerOptions{.checkHost = false});
        auto port = server.listenLoopback();
        ASSERT_TRUE(port) << c.name;
        std::thread serving([&] { server.serve(); });
        qztest::RawSocket s(*port);
        ASSERT_TRUE(s.ok()) << c.name;
        ASSERT_TRUE(s.send("GET /documento.pdf HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) << c.name;
        std::string answer = s.read(30000ms);
        server.stop();
        serving.join();
        std::string head = answer.substr(0, answer.find("\r\n\r\n"));
        std::string lower;
        for (char ch : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(occurrences(lower, "\r\ncontent-length:"), 1u) << c.name << "\n" << head;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << c.name << "\n" << answer;
    }
}

TEST(ListenerHeaders, ValuesReachTheHandlerAsSent) {
    Server server([](Response& w, const Request& r) {
        auto clave = claveEnvio(r);
        w.text(200, "clave=" + (clave ? std::string(claveSinHuella(*clave)) : std::string("rechazada")) + "\nx=" + r.header("X-Dato"));
    }, ServerOptions{.checkHost = false});
    auto port = server.listenLoopback();
    ASSERT_TRUE(port);
    std::thread serving([&] { server.serve(); });
    struct Case {
        const char* name;
        std::string fields;
        const char* want;
    } cases[] = {
        {"clave corriente", "Idempotency-Key: abcdefgh-ijklmnop\r\nX-Dato: a%41b\r\n", "clave=abcdefgh-ijklmnop\nx=a%41b\n"},
        {"clave con %2D en lugar del guion", "Idempotency-Key: abcdefgh%2Dijklmnop\r\nX-Dato: +\r\n", "clave=rechazada\nx=+\n"},
    };
    for (auto& c : cases) {
        qztest::RawSocket s(*port);
        ASSERT_TRUE(s.ok()) << c.name;
        ASSERT_TRUE(s.send("GET /eco HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields + "Connection: close\r\n\r\n")) << c.name;
        std::string answer = s.read(30000ms);
        EXPECT_TRUE(answer.ends_with(std::string("\r\n\r\n") + c.want)) << c.name << "\n" << answer;
    }
    server.stop();
    serving.join();
}

}  // namespace
}  // namespace qz
