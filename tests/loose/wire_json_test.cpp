// The wire form of JSON answers, the JSON answer headers and the body decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "frame/loose.h"
#include "frame/reply.h"

using qz::Record;
using qz::Value;

namespace {

TEST(WireJSON, Forms) {
    struct Case {
        const char* name;
        Value in;
        std::string want;
    } cases[] = {
        {"keys in byte order", Value{{"b", 1}, {"B", 2}, {"a", 3}, {"\xC3\xA1", 4}}, R"({"B":2,"a":3,"b":1,"á":4})"},
        {"markup escapes", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
        {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"controls and NUL", std::string("q\"\\\n\r\t\x01\x1f\x7f\0", 10), R"("q\"\\\n\r\t\u0001\u001f)" "\x7f" R"(\u0000")"},
        {"invalid bytes replaced", "a\xff\xE2\x82", R"("a\ufffd\ufffd\ufffd")"},
        {"real U+FFFD kept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
        {"non-ASCII kept", "ñ€😀", "\"ñ€😀\""},
        {"double integral", 1234567.0, "1234567"},
        {"double fraction", 0.1 + 0.2, "0.30000000000000004"},
        {"large plain", 1e20, "100000000000000000000"},
        {"from 1e21 exponent", 1e21, "1e+21"},
        {"small plain", 0.000001, "0.000001"},
        {"below 1e-6 exponent", 1e-7, "1e-7"},
        {"negative exponent two digits", -1.5e-10, "-1.5e-10"},
        {"negative zero", -0.0, "-0"},
        {"integer", Value(int64_t{-42}), "-42"},
        {"nested compact", Value{{"l", {1.5, nullptr, true, "x"}}}, R"({"l":[1.5,null,true,"x"]})"},
        {"empty object", Value::object(), "{}"},
        {"key escaped", Value{{"<k>", "v"}}, R"({"\u003ck\u003e":"v"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::wireJSON(c.in), c.want) << c.name;
}

TEST(WireJSON, RecordKeepsDeclaredOrder) {
    Record r;
    r["zeta"] = 1;
    r["alfa"] = "a";
    r["medio"] = Record{{"y", 1}, {"x", 2}};
    EXPECT_EQ(qz::wireJSON(r), R"({"zeta":1,"alfa":"a","medio":{"y":1,"x":2}})");
}

TEST(WireJSON, NonFiniteCannotBeEncoded) {
    EXPECT_EQ(qz::wireJSON(Value{{"x", std::numeric_limits<double>::quiet_NaN()}}), "");
    qz::Response w;
    qz::writeJSON(w, 200, Value{{"x", std::numeric_limits<double>::infinity()}});
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "") << "the status goes out with nothing after it";
}

TEST(WriteJSON, HeadersOrderEscapeAndLineFeed) {
    qz::Response w;
    w.setHeader("Content-Type", "text/plain");
    w.setHeader("Cache-Control", "max-age=60");
    qz::writeJSON(w, 400, Value{{"ok", true}, {"error", "a<b"}});
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(w.body, "{\"error\":\"a\\u003cb\",\"ok\":true}\n");
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.header("Cache-Control"), "no-store, no-cache, must-revalidate");
    EXPECT_EQ(w.header("Pragma"), "no-cache");
    EXPECT_EQ(w.headers.count("Content-Type"), 1u) << "earlier values are replaced";

    qz::Response r;
    Record rec;
    rec["ok"] = true;
    rec["data"] = "x";
    qz::writeJSON(r, 200, rec);
    EXPECT_EQ(r.body, "{\"ok\":true,\"data\":\"x\"}\n");
}

TEST(WriteJSON, FailAndOkMessage) {
    EXPECT_EQ(qz::wireJSON(qz::fail("Método no permitido")), R"({"error":"Método no permitido","ok":false})");
    EXPECT_EQ(qz::wireJSON(qz::okMessage("Listo & hecho")), R"({"message":"Listo \u0026 hecho","ok":true})");
}

qz::Request bodyOf(std::string body) {
    qz::Request r;
    r.method = "POST";
    r.body = std::move(body);
    return r;
}

TEST(DecodeBody, ObjectsWithinTheLimit) {
    struct Case {
        const char* name;
        std::string body;
        size_t limit;
        bool ok;
    } cases[] = {
        {"object", R"({"a":1})", 1024, true},
        {"exactly the limit", R"({"a":1})", 7, true},
        {"one past the limit", R"({"a":1})", 6, false},
        {"array", "[1]", 1024, false},
        {"null", "null", 1024, false},
        {"text", "\"x\"", 1024, false},
        {"empty", "", 1024, false},
        {"trailing bytes", R"({"a":1} {})", 1024, false},
        {"broken", R"({"a":)", 1024, false},
    };
    for (const auto& c : cases) {
        auto v = qz::decodeBody(bodyOf(c.body), c.limit);
        EXPECT_EQ(v.has_value(), c.ok) << c.name;
        if (!v) {
            EXPECT_EQ(v.error(), "Solicitud inválida") << c.name;
        }
    }
    auto v = qz::decodeBody(bodyOf(R"({"n": 7, "s": "x\u00e1"})"));
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)["n"].is_number_float());
    EXPECT_EQ((*v)["s"], "xá");
}

// A number is read as written or refused: one whose double would change it never reaches a rule.
TEST(DecodeBody, NumerosComoSeEscribieron) {
    struct Case {
        const char* name;
        const char* body;
        const char* inexacto;  // nullptr: decoded
    } cases[] = {
        {"fifteen digits", R"({"x": 99999999999.9999})", nullptr},
        {"a binary sum as JSON writes it", R"({"x": 0.30000000000000004})", nullptr},
        {"a double written to seventeen digits", R"({"x": 6.0099999999999998})", nullptr},
        {"a double written out whole", R"({"x": 0.1000000000000000055511151231257827021181583404541015625})", nullptr},
        {"exponent", R"({"x": 1e21, "y": -2.5E-3})", nullptr},
        {"digits in a text", R"({"x": "5.0000000000000001"})", nullptr},
        {"escaped quote before digits", R"({"x": "a\"5.0000000000000001"})", nullptr},
        {"a fraction the double drops", R"({"x": 5.0000000000000001})", "5.0000000000000001"},
        {"a payment the double rounds", R"({"items": [{"monto": 99.999999999999999}]})", "99.999999999999999"},
        {"a whole number the double changes", R"({"x": 12345678901234567})", "12345678901234567"},
    };
    for (const Case& c : cases) {
        auto v = qz::decodeBody(bodyOf(c.body));
        EXPECT_EQ(v.has_value(), c.inexacto == nullptr) << c.name;
        if (!v && c.inexacto) {
            EXPECT_EQ(v.error(), std::string("La cifra «") + c.inexacto + "» lleva más dígitos de los que el sistema guarda exactos")
                << c.name;
        }
    }
    EXPECT_EQ(qz::numeroInexacto(R"({"id": 12345678901234567})", false), std::nullopt)
        << "a reader that keeps whole numbers whole needs no double for them";
}

TEST(BodyField, ExactFirstThenAnyCase) {
    auto obj = qz::parseLoose(R"({"nro": "lower", "NRO": "upper", "Clave": "c", "ÑAME": "n", "kelvin": "k"})");
    ASSERT_TRUE(obj);
    struct Case {
        const char* name;
        const char* want;  // nullptr: absent
    } cases[] = {
        {"nro", "lower"}, {"NRO", "upper"}, {"Nro", "upper"},  // no exact key: the first in key order
        {"clave", "c"},   {"CLAVE", "c"},   {"ñame", "n"},
        {"\xE2\x84\xAA" "elvin", "k"},  // KELVIN SIGN folds to k
        {"otro", nullptr}, {"clav", nullptr},
    };
    for (const auto& c : cases) {
        const Value* f = qz::bodyField(*obj, c.name);
        if (!c.want) {
            EXPECT_EQ(f, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(f, nullptr) << c.name;
        EXPECT_EQ(*f, c.want) << c.name;
    }
    EXPECT_EQ(qz::bodyField(Value::array(), "x"), nullptr);
}

TEST(BodyText, KindsOfValue) {
    auto obj = qz::parseLoose(R"({"s": " x ", "n": null, "num": 5, "b": true, "o": {}})");
    ASSERT_TRUE(obj);
    EXPECT_EQ(*qz::bodyText(*obj, "s"), " x ") << "texts arrive as sent";
    EXPECT_EQ(*qz::bodyText(*obj, "S"), " x ");
    EXPECT_EQ(*qz::bodyText(*obj, "n"), "");
    EXPECT_EQ(*qz::bodyText(*obj, "absent"), "");
    for (const char* k : {"num", "b", "o"}) {
        auto t = qz::bodyText(*obj, k);
        ASSERT_FALSE(t) << k;
        EXPECT_EQ(t.error(), "Solicitud inválida");
    }
}

}  // namespace
