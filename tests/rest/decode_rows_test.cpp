// The row decoder reads an answer exactly as the loose-value decoder reads the same text:
// types, nulls, escapes, numbers at the edges, repairs, nesting and the shape errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <tuple>
#include <vector>

#include "frame/loose.h"
#include "frame/rest.h"
#include "frame/tabla.h"

using namespace qz;

namespace {

// The reading by the general decoder: the whole document first, then the rows taken out of it.
Result<Rows> throughDocument(std::string_view body) {
    // The reference reading. A text that does not parse fails here before any shape is looked at,
    // so "[1," gives the parse error although its first item is already no object. A decoder that
    // works row by row must still arrive at the same error.
    auto v = parseLoose(body);
    if (!v) return Err(v.error());
    // The two shape messages are written out here and compared word for word with the decoders'
    // own, so a change of wording has to be made on both sides.
    if (!v->is_array()) return Err("respuesta inválida de la base de datos: se esperaba una lista de filas");
    Rows rows;
    for (auto& item : *v) {
        if (!item.is_object()) return Err("respuesta inválida de la base de datos: una fila no es un objeto");
        rows.push_back(item);
    }
    return rows;
}

// Puts `levels` empty lists, one inside the other, into field a of a single row: deep(2) is
// [{"a":[[]]}]. The outer list and the row object add two more levels to the nesting a parser
// meets.
std::string deep(int levels) {
    std::string s = "[{\"a\":";
    for (int i = 0; i < levels; ++i) s += "[";
    for (int i = 0; i < levels; ++i) s += "]";
    return s + "}]";
}

// Compares in three steps: both readings succeed or both fail, then either the error texts match
// or the row counts do, then each row matches by its dump. Comparing dumps rather than values also
// catches a change of number type or a lost minus on zero.
TEST(DecodeRows, ReadsAsTheLooseDecoder) {
    struct Case {
        const char* name;
        // A std::string and not a char pointer, since two cases hold a NUL byte and are built with
        // an explicit length. In the first of them, 15 counts nine bytes of JSON, two blanks, the
        // NUL and the three bytes after it; a length too short would drop the tail the case is
        // about.
        std::string body;
    } cases[] = {
        {"empty list", "[]"},
        {"blanks around", " \n[ {\"a\" : 1 } ]\t"},
        {"every type", R"([{"t":"x","n":12.5,"i":7,"b":true,"f":false,"z":null,"o":{"k":[1,"2",{"d":3}]},"l":[]}])"},
        {"integers become doubles", R"([{"id":1234567,"neg":-42,"big":18446744073709551615,"huge":123456789012345678901234567890}])"},
        {"exponents", R"([{"a":1e3,"b":-2.5E-7,"c":0.0001,"d":1e308}])"},
        {"negative zero keeps its sign", R"([{"a":-0,"b":[-0],"c":"-0","d":-0.0}])"},
        {"escapes", R"([{"a":"l\u00ednea\n\t\"\\\/","b":"\u20ac","c":"\ud83d\ude00","d":"\u003c\u0026"}])"},
        {"lone surrogates", R"([{"a":"x\ud800y","b":"\udc00","c":"\ud83dz"}])"},
        {"invalid UTF-8 inside a text", std::string("[{\"a\":\"ab\xff\xfe") + "c\",\"b\":\"\xc3(\"}]"},
        {"valid UTF-8 kept", "[{\"a\":\"Ingeniería Ñ Uno ½\",\"b\":\"\xef\xbf\xbd\"}]"},
        {"duplicate keys: the later wins", R"([{"a":1,"a":"dos","b":{"c":1,"c":2}}])"},
        {"many rows keep their order", R"([{"id":3},{"id":1},{"id":2},{},{"id":null}])"},
        {"nested lists of objects", R"([{"a":[[{"x":1}],[{"y":[2,3]}]],"b":{"c":{"d":{"e":null}}}}])"},
        {"deep but allowed", deep(3000)},
        {"too deep", deep(10001)},
        {"number too large for a double", R"([{"a":1e400}])"},
        {"not a list", R"({"a":1})"},
        {"a row that is not an object", "[1,2]"},
        {"a list inside the list", R"([{"a":1},[]])"},
        {"a scalar alone", "12"},
        {"not JSON after a wrong shape", "[1,"},
        {"cut short", R"([{"a":1})"},
        {"trailing text", R"([{"a":1}] x)"},
        {"empty text", ""},
        {"comments are not JSON", "[/* x */]"},
        {"a NUL byte ends the input", std::string("[{\"a\":1}]  \0\x8b\xe3o", 15)},
        {"a NUL byte inside a text", std::string("[{\"a\":\"x\0\"}]", 12)},
    };
    for (const auto& c : cases) {
        auto want = throughDocument(c.body);
        auto got = decodeRows(c.body);
        // The ternary keeps the failure message from asking a successful result for its error.
        ASSERT_EQ(got.has_value(), want.has_value()) << c.name << ": " << (got ? "" : got.error());
        // Both failed, as the assertion above made sure, so the texts are compared and there are
        // no rows to look at.
        if (!want) {
            EXPECT_EQ(got.error(), want.error()) << c.name;
            continue;
        }
        // An assertion, not an expectation: the loop below indexes both lists with the same i.
        ASSERT_EQ(got->size(), want->size()) << c.name;
        for (size_t i = 0; i < want->size(); ++i)
            EXPECT_EQ((*got)[i].dump(), (*want)[i].dump()) << c.name << " row " << i;
    }
    // The compact table reads the same rows and refuses the same texts with the same words.
    for (const auto& c : cases) {
        // The reference is computed afresh for each case, so the compact table is held against the
        // general decoder and not against decodeRows.
        auto want = throughDocument(c.body);
        auto got = decodeTabla(c.body);
        ASSERT_EQ(got.has_value(), want.has_value()) << c.name << ": " << (got ? "" : got.error());
        if (!want) {
            EXPECT_EQ(got.error(), want.error()) << c.name;
            continue;
        }
        ASSERT_EQ(got->size(), want->size()) << c.name;
        // The table is turned back into loose rows once per case; a column that a row never had
        // must not come back as a null, or the dumps would differ.
        const Rows filas = got->filas();
        for (size_t i = 0; i < want->size(); ++i)
            EXPECT_EQ(filas[i].dump(), (*want)[i].dump()) << c.name << " row " << i;
    }
}

// What the pages read of a row, through a compact table and through a loose row alike.
TEST(TablaFilas, RowsReadAsTheLooseReadersReadThem) {
    // The first row has 13 fields covering the kinds of value, among them numbers and booleans
    // written as text. The second has only id and extra, so each row lacks columns that the other
    // one brings to the table.
    const std::string body = R"([{"id":12,"t":"  ACTIVO ","n":"1,234.50","z":null,"b":true,"s":"si","f":false,)"
                             R"("e":2.5e-7,"o":{"k":"v","m":1},"l":[1,"2"],"d":{"envio":"x","ok":"1"},"big":1e19,"neg":-3.7},)"
                             R"({"id":13,"extra":"solo aquí"}])";
    auto tabla = decodeTabla(body);
    ASSERT_TRUE(tabla) << tabla.error();
    auto rows = decodeRows(body);
    ASSERT_TRUE(rows);
    // The 13 names of the first row, then "extra", which only the second row has, and "nada",
    // which neither has.
    const char* columnas[] = {"id", "t", "n", "z", "b", "s", "f", "e", "o", "l", "d", "big", "neg", "extra", "nada"};
    for (size_t i = 0; i < rows->size(); ++i) {
        const Row& loose = (*rows)[i];
        // The same checks run on a view of the compact table and on a view of the loose row, so
        // callers may be given either.
        for (FilaVista fila : {FilaVista(*tabla, i), FilaVista(loose)}) {
            for (const char* c : columnas) {
                // A missing column and a null one both become a null value here. Only the contiene
                // check below tells them apart: in the first row z is null but contained, while
                // nada is null and not contained.
                const Value v = loose.contains(c) ? loose[c] : Value();
                // Every reader is tried on every column, fitting or not, for example entero on the
                // text "  ACTIVO " or texto on a list. What a reader gives for the wrong kind of
                // value is therefore part of what must agree.
                EXPECT_EQ(fila.texto(c), anyString(v)) << i << " " << c;
                // Compared exactly, without a tolerance: both sides must convert a text such as
                // "1,234.50" to the very same double.
                EXPECT_EQ(fila.numero(c), anyFloat(v)) << i << " " << c;
                EXPECT_EQ(fila.entero(c), anyInt64(v)) << i << " " << c;
                EXPECT_EQ(fila.booleano(c), anyBool(v)) << i << " " << c;
                EXPECT_EQ(fila.valor(c).dump(), v.dump()) << i << " " << c;
                EXPECT_EQ(fila.mapa(c).dump(), jsonMap(v).dump()) << i << " " << c;
                EXPECT_EQ(fila.contiene(c), loose.contains(c)) << i << " " << c;
                EXPECT_EQ(fila.nula(c), v.is_null()) << i << " " << c;
                EXPECT_EQ(fila.esTexto(c), v.is_string()) << i << " " << c;
            }
            // envio and ok are keys inside the object at d in the first row and appear nowhere in
            // the second.
            EXPECT_EQ(fila.detalle("envio"), detailString(loose, "envio"));
            EXPECT_EQ(fila.detalleBool("ok"), detailBool(loose, "ok"));
            // Counts the fields the row has and not the columns of the table: 13 for the first row
            // and 2 for the second, though they share one table.
            EXPECT_EQ(fila.size(), loose.size());
            EXPECT_EQ(fila.fila().dump(), loose.dump());
        }
    }
}

TEST(TablaFilas, PagesJoinAndFiltersKeepTheRowsInOrder) {
    auto a = decodeTabla(R"([{"id":1,"x":"uno"},{"id":2,"x":"dos"}])");
    auto b = decodeTabla(R"([{"id":3,"x":"tres"}])");
    auto c = decodeTabla(R"([{"y":"nueva","id":4},{"id":5}])");  // other columns, other order
    ASSERT_TRUE(a && b && c);
    // The rows of b and then of c go after those of a. Both are moved from, so neither is read
    // again below.
    a->anexar(std::move(*b));
    a->anexar(std::move(*c));
    ASSERT_EQ(a->size(), 5u);
    auto juntas = decodeRows(R"([{"id":1,"x":"uno"},{"id":2,"x":"dos"},{"id":3,"x":"tres"},{"y":"nueva","id":4},{"id":5}])");
    // Compares all five rows in one text, so order counts, and so does absence: the row with id 5
    // must not gain an x or a y from the columns of its neighbours.
    EXPECT_EQ(Value(a->filas()).dump(), Value(*juntas).dump());
    // One flag per row, in row order: 1, 0, 1, 0, 1 keeps the ids 1, 3 and 5, which then move up
    // to positions 0, 1 and 2.
    a->retener({1, 0, 1, 0, 1});
    ASSERT_EQ(a->size(), 3u);
    EXPECT_EQ((*a)[0].texto("x"), "uno");
    EXPECT_EQ((*a)[1].texto("x"), "tres");
    EXPECT_EQ((*a)[2].entero("id"), 5);
    // The y column came in with id 4, which has just been dropped. The row with id 5 never had a
    // value there and must still say so.
    EXPECT_FALSE((*a)[2].contiene("y"));
    // The same rows from loose objects (fixtures) read alike.
    const TablaFilas desde(Rows{Row{{"id", 7}, {"x", " siete "}, {"o", {{"k", 1}}}}});
    // texto trims the blanks around " siete ", as it does for rows that were decoded.
    EXPECT_EQ(desde[0].texto("x"), "siete");
    EXPECT_EQ(desde[0].entero("id"), 7);
    EXPECT_EQ(desde[0].mapa("o").value("k", 0.0), 1.0);
}

TEST(DecodeRows, ValuesAsRowsAreRead) {
    auto rows = decodeRows(R"([{"id":1234567,"neg0":-0,"s":"\u00f1 \ud800","n":null,"b":true}])");
    ASSERT_TRUE(rows) << rows.error();
    const Row& r = rows->front();
    // Whole numbers are held as doubles, which shows once one is turned into text: 1234567 comes
    // out in exponent form on the next line and not as its seven digits.
    EXPECT_TRUE(r["id"].is_number_float());
    EXPECT_EQ(anyString(r["id"]), "1.234567e+06");
    // -0.0 equals 0.0 in a comparison, so only the sign bit can show that the minus was kept.
    EXPECT_TRUE(std::signbit(r["neg0"].get<double>()));
    EXPECT_EQ(r["s"].get<std::string>(), "ñ \xef\xbf\xbd");
    EXPECT_TRUE(r["n"].is_null());
    EXPECT_TRUE(r["b"].get<bool>());
}

// A compact answer (each row the list of its values in the order of the columns named) reads as
// the answer of objects of the same columns.
TEST(DecodeRows, CompactListsReadAsObjectsOfTheirColumns) {
    // Position decides the column: in [1,"x",2.5,...] the 1 goes to id, the "x" to t and the 2.5
    // to n. Each list must bring exactly these six values, with null written out where there is
    // none.
    const std::vector<std::string> columnas = {"id", "t", "n", "z", "b", "o"};
    struct Case {
        const char* name;
        // Where a test text has \xff followed by b, the literal is split between them: a hex
        // escape takes in every hex digit that follows, and b is one.
        std::string listas, objetos;
    } cases[] = {
        {"empty", "[]", "[]"},
        {"every type", R"([[1,"x",2.5,null,true,{"k":[1,"2"]}],[2,"l\u00ednea \ud83d\ude00",-0,null,false,[]]])",
         R"([{"id":1,"t":"x","n":2.5,"z":null,"b":true,"o":{"k":[1,"2"]}},)"
         R"({"id":2,"t":"l\u00ednea \ud83d\ude00","n":-0,"z":null,"b":false,"o":[]}])"},
        {"blanks and invalid UTF-8 repaired", std::string(" [ [ 3 , \"a\xff" "b\" , 1e3 , null , true , null ] ] "),
         std::string("[{\"id\":3,\"t\":\"a\xff" "b\",\"n\":1e3,\"z\":null,\"b\":true,\"o\":null}]")},
    };
    for (const auto& c : cases) {
        auto got = decodeTablaListas(c.listas, columnas);
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        auto want = decodeTabla(c.objetos);
        ASSERT_TRUE(want) << c.name;
        ASSERT_EQ(got->size(), want->size()) << c.name;
        // The count comes from the names passed in and not from the rows, so it is six even for
        // the empty list.
        EXPECT_EQ(got->columnas(), columnas.size()) << c.name;
        const Rows a = got->filas(), b = want->filas();
        for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].dump(), b[i].dump()) << c.name << " row " << i;
    }
    // One message serves a list of five or seven values, an empty list and a row that is an
    // object. An outer value that is no list keeps the message of the other decoders.
    const std::string forma = "respuesta inválida de la base de datos: una fila no es una lista de sus columnas";
    const std::pair<const char*, std::string> malas[] = {
        {R"([[1,"x",2.5,null,true]])", forma},                       // a value short
        {R"([[1,"x",2.5,null,true,{},7]])", forma},                  // a value over
        {R"([[]])", forma},
        {R"([{"id":1}])", forma},
        {R"({"id":1})", "respuesta inválida de la base de datos: se esperaba una lista de filas"},
        {R"([[1,"x",2.5,null,true,{}])", "JSON inválido"},
        {R"([[1,"x",2.5,null,true,{}]] x)", "JSON inválido"},
    };
    // Rows that were good do not save the read: a missing closing bracket or text after the end
    // refuses the whole answer, even after a complete first row.
    for (const auto& [body, error] : malas) {
        auto t = decodeTablaListas(body, columnas);
        ASSERT_FALSE(t) << body;
        EXPECT_EQ(t.error(), error) << body;
    }
}

// The comparisons above would still pass if the general decoder and the row decoders changed their
// parse error together. Here the words themselves are fixed, for loose rows and for the compact
// table.
TEST(DecodeRows, ErrorTexts) {
    struct Case {
        const char* body;
        const char* error;
    } cases[] = {
        {R"({"a":1})", "respuesta inválida de la base de datos: se esperaba una lista de filas"},
        {"[1]", "respuesta inválida de la base de datos: una fila no es un objeto"},
        {"[{]", "JSON inválido"},
        {"[1,", "JSON inválido"},
    };
    for (const auto& c : cases) {
        auto rows = decodeRows(c.body);
        ASSERT_FALSE(rows) << c.body;
        EXPECT_EQ(rows.error(), c.error) << c.body;
        auto tabla = decodeTabla(c.body);
        ASSERT_FALSE(tabla) << c.body;
        EXPECT_EQ(tabla.error(), c.error) << c.body;
    }
}

}  // namespace

// A read long enough that its cells and texts are blocks of their own (past a few megabytes, and
// grown past that while decoding, from a reservation far too small) holds every value: appended to
// the rows of another read, kept in part and read back, each row is still the row it was.
TEST(DecodeRows, LongReadsHoldEveryRowAcrossTheirLargeBlocks) {
    const std::vector<std::string> columnas = {"id", "t", "n"};
    auto cuerpo = [](int desde, int filas) {
        std::string s = "[";
        for (int i = desde; i < desde + filas; ++i) {
            if (i > desde) s += ',';
            // The run of 0 to 6 x's makes neighbouring texts differ in length, so a wrong offset
            // shows up as a wrong text. The six-character escape is decoded to two bytes, so a
            // stored text is also shorter than its source.
            s += "[" + std::to_string(i) + ",\"PRODUCTO N\\u00ba " + std::string(i % 7, 'x') + std::to_string(i) + "\"," +
                 std::to_string(i) + ".25]";
        }
        return s + "]";
    };
    auto esperado = [](int i) {
        // A quarter is exact in binary, so i + 0.25 can be compared with == below.
        return std::tuple<int64_t, std::string, double>(i, "PRODUCTO Nº " + std::string(i % 7, 'x') + std::to_string(i), i + 0.25);
    };
    const int primera = 150000, segunda = 150000;
    TablaFilas t;
    ASSERT_TRUE(decodeTablaListasEn(t, cuerpo(0, 1000), columnas));
    t.reservar(1001, 16);  // far below what follows: the blocks grow while rows come in
    // Continues at id 1000, right after the first thousand rows, in the same table. With the part
    // appended below, the row at position i has id i throughout.
    ASSERT_TRUE(decodeTablaListasEn(t, cuerpo(1000, primera - 1000), columnas));
    auto otra = decodeTablaListas(cuerpo(primera, segunda), columnas);
    ASSERT_TRUE(otra) << otra.error();
    t.anexar(std::move(*otra));
    ASSERT_EQ(t.size(), size_t(primera + segunda));
    // Makes sure the test reaches the sizes it is about: 300,000 texts of some 21 bytes pass six
    // million bytes, against the 4,194,304 asked for. With far fewer rows it would fail here
    // instead of passing without having tried large blocks.
    ASSERT_GT(t.bytesTexto(), size_t(4) << 20);
    // Position and id are passed separately because they part ways once rows are dropped.
    auto mirar = [&](const TablaFilas& tabla, size_t fila, int i) {
        const FilaVista f = tabla[fila];
        const auto [id, texto, numero] = esperado(i);
        return f.entero("id") == id && f.texto("t") == texto && f.numero("n") == numero;
    };
    for (int i = 0; i < primera + segunda; i += 997) ASSERT_TRUE(mirar(t, size_t(i), i)) << "fila " << i;
    // The steps of 997 end at row 299100, so the last row, 299999, is looked at on its own.
    ASSERT_TRUE(mirar(t, t.size() - 1, primera + segunda - 1));
    // Every third row kept, in order.
    std::vector<char> guardar(t.size());
    for (size_t i = 0; i < guardar.size(); i += 3) guardar[i] = 1;
    t.retener(guardar);
    // Adding 2 before dividing rounds up, as row 0 is kept: 300,000 rows leave 100,000. Row k of
    // the result was row 3k, so position 1009 must hold id 3027.
    ASSERT_EQ(t.size(), size_t((primera + segunda + 2) / 3));
    for (size_t k = 0; k < t.size(); k += 1009) ASSERT_TRUE(mirar(t, k, int(k * 3))) << "fila " << k;
    // A copy holds its own blocks.
    TablaFilas copia = t;
    // The source is replaced before the copy is read. Were the copy still leaning on the source's
    // blocks, its last row, id 299997, could not be relied on.
    t = TablaFilas();
    ASSERT_TRUE(mirar(copia, copia.size() - 1, int((copia.size() - 1) * 3)));
}
