// Tables of cases for the loose-value readers, number texts, dates, currency and rounding.
#include <gtest/gtest.h>

#include <optional>

#include <cmath>
#include <limits>

#include "frame/loose.h"

using qz::Row;
using qz::Value;

namespace {

// Infinity equals itself, so rows that expect it can go through EXPECT_EQ. NaN does not, so tests
// that expect a NaN double check it with std::isnan.
const double kInf = std::numeric_limits<double>::infinity();

// Builds a table row from JSON text. It uses EXPECT rather than ASSERT because ASSERT returns with
// no value and so compiles only in void functions; a text that fails to parse is reported and
// yields a default Value, and the rest of the table still runs.
Value parsed(const char* json) {
    auto v = qz::parseLoose(json);
    EXPECT_TRUE(v.has_value()) << json;
    return v ? *v : Value();
}

// The text depends on how the number is held. A double turns to exponent form from a million up
// and below 0.0001, so 999999.0 stays "999999" but 1000000.0 gives "1e+06", while an int64_t such
// as 12345678901 is written in full. Position matters too: 5.0 on its own gives "5", but 1 inside
// an object gives 1.0, and object keys come out sorted.
TEST(AnyString, TextForms) {
    struct Case {
        const char* name;
        Value in;
        std::string want;
    } cases[] = {
        {"null", nullptr, ""},
        {"trimmed text", "  abc \t", "abc"},
        {"unicode blanks trimmed", "\u00a0\u3000abc\u2028\u0085", "abc"},
        {"inner blanks kept", " a  b ", "a  b"},
        {"id from a million up", 1234567.0, "1.234567e+06"},
        {"a million", 1000000.0, "1e+06"},
        {"just under a million", 999999.0, "999999"},
        {"small exponent", 0.00005, "5e-05"},
        {"smallest plain", 0.0001, "0.0001"},
        {"json 5.0", parsed("5.0"), "5"},
        {"json integer 5", parsed("5"), "5"},
        {"sum of tenths", 0.1 + 0.2, "0.30000000000000004"},
        {"half", 123456.5, "123456.5"},
        {"hundred", 100.0, "100"},
        {"negative", -12.5, "-12.5"},
        {"negative zero", -0.0, "-0"},
        {"big exponent", 1e100, "1e+100"},
        {"tiny exponent", 1.5e-300, "1.5e-300"},
        {"not a number", std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {"plus infinity", kInf, "+Inf"},
        {"minus infinity", -kInf, "-Inf"},
        {"program integer", Value(int64_t{12345678901}), "12345678901"},
        {"true", true, "true"},
        {"false", false, "false"},
        {"list is non-empty", Value::array(), "[]"},
        {"object", parsed(R"({"b":1,"a":"x"})"), R"({"a":"x","b":1.0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::anyString(c.in), c.want) << c.name;
}

// The plain text has no exponent even at 1e21 or 0.00005, unlike anyString. The fixed text settles
// exact ties toward the even digit: 0.125 gives 0.12 and 0.375 gives 0.38. A negative value that
// rounds to nothing keeps its sign, so -0.004 gives "-0.00".
TEST(NumberText, PlainAndFixed) {
    struct Case {
        double in;
        std::string plain;
        std::string fixed2;
    } cases[] = {
        {1000000, "1000000", "1000000.00"},
        {0.00005, "0.00005", "0.00"},
        {12.5, "12.5", "12.50"},
        {0.1, "0.1", "0.10"},
        {0.125, "0.125", "0.12"},  // exact binary tie goes to even
        {2.5, "2.5", "2.50"},
        {-0.004, "-0.004", "-0.00"},
        {1234.5, "1234.5", "1234.50"},
        {0.375, "0.375", "0.38"},
        {1e21, "1000000000000000000000", "1000000000000000000000.00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qz::numberPlain(c.in), c.plain) << c.in;
        EXPECT_EQ(qz::fixedPoint(c.in, 2), c.fixed2) << c.in;
    }
    EXPECT_EQ(qz::fixedPoint(std::nan(""), 2), "NaN");
    EXPECT_EQ(qz::fixedPoint(-kInf, 2), "-Inf");
}

// Commas are dropped before the number is read, wherever they stand: "1,234.50" becomes 1234.50,
// but "1.234,50" becomes 1.23450, which is 1.2345. Text that is not wholly a number gives 0,
// whereas one too large gives a signed infinity. Digits and exponent must be weighed together
// before the range is judged, as the long-digits row shows: its tiny fraction times 1e41 is
// exactly 1.
TEST(AnyFloat, Texts) {
    struct Case {
        const char* name;
        Value in;
        double want;
    } cases[] = {
        {"thousands comma", "1,234.50", 1234.5},
        {"comma dropped point stays", "1.234,50", 1.2345},
        {"exponent", "1e3", 1000},
        {"blanks around", " 7 ", 7},
        {"trailing letters", "12abc", 0},
        {"currency prefix", "S/ 10", 0},
        {"empty", "", 0},
        {"point after digits", "5.", 5},
        {"point before digits", ".5", 0.5},
        {"signed", "+2.25", 2.25},
        {"negative exponent", "-25E-1", -2.5},
        {"lone point", ".", 0},
        {"exponent without digits", "1e", 0},
        {"two points", "1.2.3", 0},
        {"hexadecimal refused", "0x10", 0},
        {"underscore refused", "1_000", 0},
        {"inner blank", "1 000", 0},
        {"infinity word", "Infinity", kInf},
        {"minus inf", "-inf", -kInf},
        {"overflow", "1e400", kInf},
        {"negative overflow", "-123456789e999", -kInf},
        {"underflow", "1e-400", 0},
        {"long exponent", "1e99999999999999999999", kInf},
        {"long digits", "0.00000000000000000000000000000000000000001e41", 1},
        {"boolean", true, 0},
        {"null", nullptr, 0},
        {"double", 3.25, 3.25},
        {"integer", Value(int64_t{-7}), -7},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::anyFloat(c.in), c.want) << c.name;
    // NaN compares unequal even to itself, so these cases cannot sit in the table.
    EXPECT_TRUE(std::isnan(qz::anyFloat("NaN")));
    EXPECT_TRUE(std::isnan(qz::anyFloat("nan")));
    EXPECT_EQ(qz::anyFloat("-nan"), 0) << "nan takes no sign";
    // Underflow keeps the minus sign. EXPECT_EQ would miss this, because -0.0 == 0.0.
    EXPECT_TRUE(std::signbit(qz::anyFloat("-1e-400")));
}

// Converting an out-of-range double or NaN to an integer is undefined in C++, so both need
// handling before the cast: 1e300 is held at the largest int64_t and NaN gives 0. Dropping the
// fraction takes -3.99 to -3, not -4.
TEST(AnyInt64, TruncatesTowardZero) {
    struct Case {
        Value in;
        int64_t want;
    } cases[] = {
        {"3.99", 3}, {"-3.99", -3}, {2.9, 2}, {-2.9, -2}, {1234567.0, 1234567}, {"x", 0}, {nullptr, 0},
        {"NaN", 0}, {"1e300", std::numeric_limits<int64_t>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::anyInt64(c.in), c.want) << c.in.dump();
}

// Text and numbers follow different rules. Text is trimmed, its case ignored, and then it must be
// one of a few words, so "2", "s" and "y" are false. For doubles, 0.5 and even NaN are true and
// 0.0 is false.
TEST(AnyBool, Words) {
    struct Case {
        Value in;
        bool want;
    } cases[] = {
        {"Sí", true},    {"SI", true},   {"TRUE", true}, {" yes ", true}, {"SÍ", true},   {"1", true},
        {1.0, true},     {0.5, true},    {std::nan(""), true}, {true, true},
        {"no", false},   {"2", false},   {"0", false},   {"s", false},    {"y", false},   {"verdadero", false},
        {"", false},     {0.0, false},   {nullptr, false}, {false, false},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::anyBool(c.in), c.want) << c.in.dump();
}

TEST(JsonMap, Outcomes) {
    Value obj = qz::jsonMap(R"( {"a": 1, "b": {"c": 2}, "a": 3} )");
    ASSERT_TRUE(obj.is_object());
    EXPECT_TRUE(obj["a"].is_number_float()) << "numbers inside become doubles";
    EXPECT_EQ(obj["a"], 3.0) << "the later of two equal keys wins";
    EXPECT_TRUE(obj["b"]["c"].is_number_float());

    // Whatever does not yield an object gives an empty object rather than an error or null. That
    // covers valid JSON of another kind, such as a list, broken text, and a good object followed
    // by stray characters.
    const Value empties[] = {"[1,2]", 12.0, "", "not json", "\"text\"", "null", true, nullptr, "{\"a\":1} x"};
    for (const auto& e : empties) EXPECT_EQ(qz::jsonMap(e), Value::object()) << e.dump();

    // Here the value is already an object, not JSON text, and is used as it stands. Asking twice
    // must give the same answer, so reading may not use up the row's value.
    Value row = {{"detalle", {{"k", "v"}}}};
    EXPECT_EQ(qz::jsonMap(row["detalle"]), qz::jsonMap(row["detalle"]));
    EXPECT_EQ(qz::jsonMap(row["detalle"])["k"], "v");
}

// Both readers look up a key inside the row's detalle_json, which may be JSON text or a ready
// object. A missing column, a missing key or a detail that is not an object all end as "" or
// false, so callers get no separate sign of absence.
TEST(Detail, StringAndBool) {
    Row row = {{"detalle_json", R"({"cantidad": 2, "flag": "sí"})"}};
    EXPECT_EQ(qz::detailString(row, "cantidad"), "2");
    EXPECT_TRUE(qz::detailBool(row, "flag"));
    EXPECT_EQ(qz::detailString(row, "missing"), "");
    EXPECT_EQ(qz::detailString(Row::object(), "cantidad"), "");
    EXPECT_EQ(qz::detailString(Row{{"detalle_json", "[1]"}}, "cantidad"), "");
    // The number is written by the same rules as anyString, so an id of a million or more comes
    // out with an exponent.
    EXPECT_EQ(qz::detailString(Row{{"detalle_json", {{"cantidad", 1234567.0}}}}, "cantidad"), "1.234567e+06");
    EXPECT_FALSE(qz::detailBool(Row::object(), "flag"));
}

// Integers are turned into doubles as well, so whole numbers beyond 2^53 can lose their last
// digits: 18446744073709551615 is 2^64 - 1, which a double cannot hold exactly.
TEST(ParseLoose, NumbersAndLimits) {
    auto v = qz::parseLoose(R"({"id": 1234567, "big": 18446744073709551615, "neg": -3})");
    ASSERT_TRUE(v);
    EXPECT_TRUE((*v)["id"].is_number_float());
    EXPECT_EQ((*v)["id"], 1234567.0);
    EXPECT_TRUE((*v)["big"].is_number_float());
    EXPECT_EQ((*v)["neg"], -3.0);

    auto bad = qz::parseLoose("\"\xff\"");
    ASSERT_TRUE(bad) << "invalid bytes in a text read as U+FFFD";
    EXPECT_EQ(bad->get<std::string>(), "\xEF\xBF\xBD");

    // JSON -0 has no fraction, and reading it as an integer would lose the sign. The check goes
    // through text because -0.0 and 0.0 compare equal; the quoted "-0" is a string and stays
    // untouched.
    auto zeros = qz::parseLoose(R"([-0, 0, -0.0, "-0", -0e1])");
    ASSERT_TRUE(zeros);
    EXPECT_EQ(qz::anyString(*zeros), R"([-0.0,0.0,-0.0,"-0",-0.0])") << "negative zero keeps its sign";

    struct Surrogate {
        const char* json;
        std::string want;
    } surrogates[] = {
        {R"("a\ud800b")", "a\xEF\xBF\xBD" "b"},
        {R"("\udc00")", "\xEF\xBF\xBD"},
        {R"("\ud800\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {R"("\ud83d\ude00")", "😀"},
        {R"("\\ud800")", "\\ud800"},
    };
    for (const auto& c : surrogates) {
        auto t = qz::parseLoose(c.json);
        ASSERT_TRUE(t) << c.json << ": a lone surrogate reads as U+FFFD";
        EXPECT_EQ(t->get<std::string>(), c.want) << c.json;
    }

    // anyFloat turns the same text into infinity; here the whole parse fails.
    EXPECT_FALSE(qz::parseLoose("1e400")) << "a number beyond a double does not decode";
    // The depth limit lies somewhere between 100 and 20000 levels. Without one, deep nesting could
    // exhaust the stack of a recursive reader.
    EXPECT_FALSE(qz::parseLoose(std::string(20000, '[') + std::string(20000, ']'))) << "too deep";
    EXPECT_TRUE(qz::parseLoose(std::string(100, '[') + std::string(100, ']')));
    EXPECT_FALSE(qz::parseLoose(""));
}

// Two forms are read: year first with dashes, where month and day need two digits, and day first
// with slashes, where one digit will do. Both need a four-digit year. Outer blanks are ignored,
// but a time after the date is refused. The day must exist in the calendar, so 29/02 passes in
// 2024 and fails in 2025.
TEST(Fecha, ParseFechaEntrada) {
    const qz::Fecha march5{2026, 3, 5};
    const char* good[] = {"2026-03-05", "05/03/2026", "5/3/2026", "05/3/2026", "  05/03/2026 \t"};
    for (const char* s : good) {
        auto f = qz::parseFechaEntrada(s);
        ASSERT_TRUE(f) << s;
        EXPECT_EQ(*f, march5) << s;
    }
    const char* bad[] = {"2026-3-5",  "05-03-2026", "5/3/26",     "31/02/2026", "05/03/2026 10:00",
                         "29/02/2025", "31/04/2026", "00/03/2026", "05/13/2026", "", "x05/03/2026"};
    for (const char* s : bad) {
        auto f = qz::parseFechaEntrada(s);
        // ASSERT leaves the test before error() is asked of a result that holds a date.
        ASSERT_FALSE(f) << s;
        EXPECT_EQ(f.error(), "fecha inválida") << s;
    }
    EXPECT_EQ(*qz::parseFechaEntrada("29/02/2024"), (qz::Fecha{2024, 2, 29}));
    EXPECT_EQ(*qz::parseFechaEntrada("1/12/2000"), (qz::Fecha{2000, 12, 1}));
}

// Either input form comes back as day-first text padded to two digits, paired with the year as a
// number. Failure carries the same message as parseFechaEntrada.
TEST(Fecha, FechaBD) {
    auto f = qz::fechaBD("2026-03-05");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, "05/03/2026");
    EXPECT_EQ(f->second, 2026);
    EXPECT_EQ(qz::fechaBD("5/3/2026")->first, "05/03/2026");
    EXPECT_EQ(qz::fechaBD("31/02/2026").error(), "fecha inválida");
}

// Blanks and case are ignored, and what is not recognised as dollars, empty text included, becomes
// PEN. Accents do count: "dolares" gives USD but "DÓLARES" gives PEN.
TEST(MonedaBD, Codes) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"dolares", "USD"}, {"  USD ", "USD"}, {"US$", "USD"}, {"usd", "USD"},
        {"SOLES", "PEN"},   {"S/", "PEN"},     {"", "PEN"},    {"DÓLARES", "PEN"},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::monedaBD(c.in), c.want) << c.in;
}

// Halves are judged on the decimal as written, not on the stored binary value. The double for
// 1.005 lies slightly below it, so rounding the stored value would give 1.00 instead of 1.01. The
// result also differs from fixedPoint on true ties: 0.125 gives 0.13 here and "0.12" there, so the
// two are not interchangeable.
TEST(MathRound2, HalvesAwayFromZero) {
    struct Case {
        double in, want;
    } cases[] = {
        {2.675, 2.68}, {-2.675, -2.68}, {-0.005, -0.01}, {2.5, 2.5},   {0.125, 0.13},
        {-0.125, -0.13}, {0.005, 0.01}, {99.995, 100.0}, {1.005, 1.01}, {0.0, 0.0}, {3.245, 3.25}, {1234567.885, 1234567.89},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::mathRound2(c.in), c.want) << c.in;
    EXPECT_FALSE(std::signbit(qz::mathRound2(-0.0))) << "negative zero gives zero";
}

// Each run of blanks, line breaks and Unicode spaces included, shrinks to one space, and those at
// the ends vanish, so text made only of blanks becomes empty.
TEST(Text, NormalizeContacto) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"  Juan\r\nPérez \t 999 ", "Juan Pérez 999"},
        {"a\n\nb", "a b"},
        {" \r\n\t\u00a0", ""},
        {"uno\u2003dos", "uno dos"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::normalizeContacto(c.in), c.want) << c.in;
}

// 0x2000 and 0x200A are the ends of a range of blanks, and 0x200B, the zero-width space just past
// it, must stay out.
TEST(Text, SpaceSetAndCase) {
    const char32_t spaces[] = {' ', '\t', '\n', '\v', '\f', '\r', 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                               0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // The cast makes a failure print the code point as a number.
    for (char32_t c : spaces) EXPECT_TRUE(qz::isSpaceRune(c)) << static_cast<uint32_t>(c);
    const char32_t others[] = {'a', 0x200B, 0x180E, 0xFEFF, 0x1C, 0};
    for (char32_t c : others) EXPECT_FALSE(qz::isSpaceRune(c)) << static_cast<uint32_t>(c);

    EXPECT_EQ(qz::toUpperU("sí dólares ñ"), "SÍ DÓLARES Ñ");
    EXPECT_EQ(qz::toLowerU("SÍ ÑANDÚ"), "sí ñandú");
    EXPECT_EQ(qz::toUpperU("straße"), "STRAßE") << "simple mappings only";
    EXPECT_EQ(qz::trimSpace(" \xff a \xff "), "\xff a \xff") << "invalid bytes are kept and are not blanks";
    EXPECT_EQ(qz::fieldsSpace(" a  b\u3000c "), (std::vector<std::string>{"a", "b", "c"}));
}

// Replacement goes byte by byte, not once per broken sequence: the two bytes of a cut-off "€" give
// two U+FFFD, and the four bytes of a value past U+10FFFF give four. The length in characters
// therefore depends on how many bytes were bad.
TEST(Text, UTF8) {
    struct Case {
        const char* name;
        std::string in, want;
    } cases[] = {
        {"valid", "añ€😀", "añ€😀"},
        {"lone continuation", "a\x80z", "a\xEF\xBF\xBDz"},
        {"truncated sequence per byte", "\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qz::validUTF8(c.in), c.want) << c.name;
    }
    EXPECT_EQ(qz::decodeUTF8("a€"), (std::u32string{U'a', U'€'}));
    // A surrogate has no valid UTF-8 form, so encoding replaces it too. The literal is split
    // because A would be read as part of the hex escape.
    EXPECT_EQ(qz::encodeUTF8(std::u32string{0xD800, 0x41}), "\xEF\xBF\xBD" "A");
}

TEST(Cifras, CuatroDecimales) {
    struct Case {
        double x;
        bool ok;
    } cases[] = {
        {0, true},      {1, true},        {1.2345, true},  {0.0001, true},   {10.0001, true},  {-2.5, true},
        {1.23456, false}, {0.00005, false}, {1e-12, false}, {9.99995, false}, {2.00001, false}, {1234567.1234, true},
    };
    for (const Case& c : cases) EXPECT_EQ(qz::conDecimales(c.x), c.ok) << c.x;
    EXPECT_TRUE(qz::conDecimales(1.23, 2));
    EXPECT_FALSE(qz::conDecimales(0.005, 2));
    EXPECT_FALSE(qz::conDecimales(1.005, 2)) << "a payment of 1.005 holds more than cents";
    EXPECT_FALSE(qz::conDecimales(0.00001, 2));
}

// The decimals are those of the number as written, whatever a binary product of it would give.
TEST(Cifras, LosDecimalesSonLosEscritos) {
    // unidades is the value counted in ten-thousandths, so 2.75 has two decimals and gives 27500.
    struct Case {
        double x;
        int decimales;
        int64_t unidades;  // at four decimals
    } cases[] = {
        {1234567.89, 2, 12345678900},     {4374883.83, 2, 43748838300},       {1500000.01, 2, 15000000100},
        {123456.78, 2, 1234567800},       {99999999.9999, 4, 999999999999},   {123456789012.3456, 4, 1234567890123456},
        {0.0001, 4, 1},                   {8.0936, 4, 80936},                 {2.75, 2, 27500},
        {1e6, 0, 10000000000},            {-0.3333, 4, -3333},                {0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(qz::decimalesEscritos(c.x), c.decimales);
        EXPECT_TRUE(qz::conDecimales(c.x));
        // Comparing with an optional makes an absent result a plain failure, with no need to
        // dereference it.
        EXPECT_EQ(qz::unidadesDecimales(c.x, 4), std::optional<int64_t>(c.unidades));
    }
    EXPECT_EQ(qz::decimalesEscritos(1e-12), 12);
    // unidadesDecimales refuses a value with more decimals than asked for, while
    // unidadesRedondeadas rounds it, halves away from zero: 1.00005 is 10000.5 units and becomes
    // 10001, and -1.005 is -100.5 hundredths and becomes -101.
    EXPECT_EQ(qz::unidadesDecimales(1.00005, 4), std::nullopt);
    EXPECT_EQ(qz::unidadesRedondeadas(1.00005, 4), std::optional<int64_t>(10001));
    EXPECT_EQ(qz::unidadesRedondeadas(-1.005, 2), std::optional<int64_t>(-101));
    EXPECT_EQ(qz::unidadesRedondeadas(0.004, 2), std::optional<int64_t>(0));
    // NaN has no written decimals; -1 keeps it apart from a whole number, which gives 0.
    EXPECT_EQ(qz::decimalesEscritos(std::nan("")), -1);
}

// Every kind of figure has its decimals and its largest exact value, said in the same words.
TEST(Cifras, FaltaCifra) {
    // An empty text means the figure is accepted. The others begin with a space so that a name can
    // be put in front. Both limits shown have 15 digits, eleven plus four or thirteen plus two,
    // which is what a double can carry and give back unchanged. The limit applies to the size of
    // the value, whatever its sign.
    struct Case {
        double x;
        int decimales;
        const char* falta;
    } cases[] = {
        {2.3456, 4, ""},
        {99999999999.9999, 4, ""},
        {100000000000, 4, " supera 99,999,999,999.9999, la mayor cifra que el sistema guarda exacta"},
        {1e18, 4, " supera 99,999,999,999.9999, la mayor cifra que el sistema guarda exacta"},
        {2.123456, 4, " admite hasta 4 decimales"},
        {0.00001, 4, " admite hasta 4 decimales"},
        {0.125, 2, " admite hasta 2 decimales"},
        {9999999999999.99, 2, ""},
        {-9999999999999.99, 2, ""},
        {1e13, 2, " supera 9,999,999,999,999.99, la mayor cifra que el sistema guarda exacta"},
        {3.752, 3, ""},
        {3.7512, 3, " admite hasta 3 decimales"},
        {std::nan(""), 2, " no es un número válido"},
    };
    for (const Case& c : cases) EXPECT_EQ(qz::faltaCifra(c.x, c.decimales), c.falta) << c.x << " @" << c.decimales;
}

// A product is taken in decimal from its factors as written and rounded once, halves away from zero.
TEST(Cifras, ProductoRedondeado) {
    // The result counts units of the last decimal: 5 × 735.687 is 3678.435, or 367843.5
    // hundredths, hence 367844. The three-factor row shows why rounding comes only once: 196.1832
    // × 3.75 rounded first to 735.69 and then multiplied by 5 would give 367845. A result too
    // large for int64_t, such as 1e18 in hundredths, gives nullopt, as does NaN.
    struct Case {
        std::vector<double> f;
        int decimales;
        std::optional<int64_t> want;
    } cases[] = {
        {{5, 735.687}, 2, 367844},
        {{196.1832, 3.75}, 8, 73568700000},
        {{196.1832, 3.75, 5}, 2, 367844},
        {{-0.125, 1}, 2, -13},
        {{0.0001, 0.0001}, 8, 1},
        {{0.0001, 0.0001}, 2, 0},
        {{0, 1e300}, 2, 0},
        {{1e9, 1e9}, 2, std::nullopt},
        {{std::nan(""), 1}, 2, std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<int64_t> got;
        // A braced list has its length fixed in the source, so each number of factors needs its
        // own call. The other branch reads c.f[2], so a row must have two or three factors.
        if (c.f.size() == 2) got = qz::productoRedondeado({c.f[0], c.f[1]}, c.decimales);
        else got = qz::productoRedondeado({c.f[0], c.f[1], c.f[2]}, c.decimales);
        EXPECT_EQ(got, c.want) << c.f[0] << " × " << c.f[1];
    }
}

// What a person types, read by the pages' rules; a rate takes a lone mark as its decimal mark.
TEST(Cifras, CifraTecleada) {
    // When both marks appear, the last is the decimal one and the other only groups digits. A lone
    // mark in "1,500" could mean either, so it is refused unless marcaSolaDecimal settles it.
    // Signs, exponents and a mark without digits on both sides are refused too. The result is
    // text, which keeps typed zeros as in "1.500", and the number of decimals is not limited here.
    struct Case {
        const char* texto;
        bool marcaSolaDecimal;
        std::optional<std::string> want;
    } cases[] = {
        {"1,010.50", false, "1010.50"}, {"1.010,50", false, "1010.50"}, {" 12 ", false, "12"},
        {"1,500", false, std::nullopt}, {"1,500", true, "1.500"},       {"3.752", true, "3.752"},
        {"1e3", false, std::nullopt},   {"-2", false, std::nullopt},    {"2.", false, std::nullopt},
        {",5", false, std::nullopt},    {"1,23,4", false, std::nullopt}, {"0.00001", false, "0.00001"},
    };
    for (const Case& c : cases) EXPECT_EQ(qz::cifraTecleada(c.texto, c.marcaSolaDecimal), c.want) << c.texto;
}

// A quantity leaves with the decimals it has, up to four.
TEST(Cifras, CantidadComoSeGuardo) {
    // Values are rounded to four decimals and trailing zeros dropped, so 10 has no point and
    // 1234567.12345 ends in .1235. A negative value that rounds to nothing gives "0" without a
    // minus, unlike fixedPoint, and a large one gets no exponent, unlike anyString.
    struct Case {
        double x;
        const char* want;
    } cases[] = {
        {8.0936, "8.0936"}, {0.0001, "0.0001"}, {10, "10"},         {-25.2049, "-25.2049"}, {2.5, "2.5"},
        {0, "0"},           {-0.00001, "0"},    {1234567.12345, "1234567.1235"},           {160.1, "160.1"},
    };
    for (const Case& c : cases) EXPECT_EQ(qz::cantidadTexto(c.x), c.want) << c.x;
}

}  // namespace
