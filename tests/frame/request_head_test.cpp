// Request heads read as RFC 9112 asks, and chunked framing followed byte by byte.
#include <gtest/gtest.h>

#include "frame/http/request_head.h"

namespace qz {
namespace {

TEST(RequestHead, FormsAServerMustRefuse) {
    const std::string line = "POST /api/login HTTP/1.1\r\n";
    struct Case {
        const char* name;
        std::string fields;  // between the request line and the blank line
        bool accepted;
    } cases[] = {
        {"campos corrientes", "Host: 127.0.0.1:8080\r\nContent-Length: 12\r\nX-Vacio:\r\n", true},
        {"valor con espacios alrededor", "Host:  a \t\r\n", true},
        {"Content-Length repetido igual", "Content-Length: 5\r\nContent-Length: 005\r\n", true},
        {"Content-Length como lista igual", "Content-Length: 5, 5\r\n", true},
        {"líneas terminadas solo en LF", "Host: a\nContent-Length: 1\n", true},
        {"espacio antes de los dos puntos", "Content-Length : 12\r\n", false},
        {"tabulador antes de los dos puntos", "Transfer-Encoding\t: chunked\r\n", false},
        {"línea plegada", "X-A: uno\r\n dos\r\n", false},
        {"valor plegado de Content-Length", "Content-Length:\r\n 12\r\n", false},
        {"línea sin dos puntos", "Content-Length 12\r\n", false},
        {"nombre vacío", ": 12\r\n", false},
        {"NUL en un valor", std::string("X-A: a\0b\r\n", 10), false},
        {"CR suelto en un valor", "X-A: a\rb\r\n", false},
        {"Host repetido", "Host: a\r\nhost: a\r\n", false},
        {"Content-Length negativo", "Content-Length: -1\r\n", false},
        {"Content-Length no numérico", "Content-Length: 12a\r\n", false},
        {"Content-Length vacío", "Content-Length:\r\n", false},
        {"Content-Length con signo más", "Content-Length: +5\r\n", false},
        {"Content-Length distintos", "Content-Length: 5\r\nContent-Length: 6\r\n", false},
        {"Content-Length como lista distinta", "Content-Length: 5, 0\r\n", false},
        {"Content-Length codificado", "Content-Length: %35\r\n", false},
    };
    for (auto& c : cases) {
        auto fields = readRequestHead(line + c.fields + "\r\n");
        EXPECT_EQ(fields.has_value(), c.accepted) << c.name;
    }
    EXPECT_FALSE(readRequestHead(std::string("GET /\0 HTTP/1.1\r\n\r\n", 19))) << "NUL en la línea de petición";
    EXPECT_FALSE(readRequestHead("GET / HTTP/1.1\rX\r\n\r\n")) << "CR suelto en la línea de petición";
}

TEST(RequestHead, ValuesAreKeptAsSent) {
    auto fields = readRequestHead("GET / HTTP/1.1\r\nHost: 127.0.0.1%3A8080\r\nIdempotency-Key:  abc%2Ddef \r\nx-minus: a+b\r\n\r\n");
    ASSERT_TRUE(fields);
    HeadFields want{{"Host", "127.0.0.1%3A8080"}, {"Idempotency-Key", "abc%2Ddef"}, {"x-minus", "a+b"}};
    EXPECT_EQ(*fields, want);
}

TEST(RequestHead, EndIsFoundAfterTheBlankLine) {
    struct Case {
        std::string bytes;
        size_t end;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\nGET", 27},
        {"GET / HTTP/1.1\nHost: a\n\nrest", 24},
        {"GET / HTTP/1.1\r\nHost: a\r\n", std::string::npos},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r", std::string::npos},
    };
    for (auto& c : cases) EXPECT_EQ(requestHeadEnd(c.bytes, 0), c.end) << c.bytes;
}

TEST(ChunkedFraming, SizesDataAndEnd) {
    struct Case {
        const char* name;
        std::string body;
        ChunkedFraming::Step last;  // after the last byte (Bad as soon as a byte is refused)
    } cases[] = {
        {"dos trozos y el final", "2\r\n{}\r\nA;ext=1\r\n0123456789\r\n0\r\n\r\n", ChunkedFraming::Step::Done},
        {"tamaño en mayúsculas", "1F\r\n" + std::string(31, 'x') + "\r\n0\r\n\r\n", ChunkedFraming::Step::Done},
        {"línea de cola", "1\r\nx\r\n0\r\nX-Fin: si\r\n\r\n", ChunkedFraming::Step::Done},
        {"aún a medias", "5\r\nabc", ChunkedFraming::Step::More},
        {"tamaño negativo", "-5\r\nhola\r\n", ChunkedFraming::Step::Bad},
        {"espacio antes del tamaño", " 5\r\nhola!\r\n", ChunkedFraming::Step::Bad},
        {"tamaño con 0x", "0x5\r\nhola!\r\n", ChunkedFraming::Step::Bad},
        {"tamaño no hexadecimal", "zz\r\nhola\r\n", ChunkedFraming::Step::Bad},
        {"tamaño enorme", "10000000000000000\r\n", ChunkedFraming::Step::Bad},
        {"datos más largos que el tamaño", "2\r\nabc\r\n", ChunkedFraming::Step::Bad},
        {"tamaño sin CR", "2\n{}\r\n", ChunkedFraming::Step::Bad},
        {"línea de cola sin LF", "0\r\n\rX", ChunkedFraming::Step::Bad},
    };
    for (auto& c : cases) {
        ChunkedFraming f;
        auto step = ChunkedFraming::Step::More;
        for (char ch : c.body) {
            step = f.take(ch);
            if (step == ChunkedFraming::Step::Bad) break;
        }
        EXPECT_EQ(step, c.last) << c.name;
    }
}

}  // namespace
}  // namespace qz
