// Tables of cases for the cost-centre and order-number code rules.
#include <gtest/gtest.h>

#include "masterdata/catalogo.h"
#include "masterdata/codigos.h"

namespace qz {
namespace {

// Each test walks a table of named inputs and expected results for one rule that reads cost-centre
// or order codes, without touching a database. The checks are non-fatal and print the case name,
// so one wrong case does not hide the rest. The rules build on each other: the base code says
// which lines belong to one order, the modification number ranks its versions, and the state
// removes inactive lines. The filter tests near the end exercise the three together on small rows
// built by linea and reduced to their ids.
struct TextCase {
    const char* name;
    std::string in;
    std::string want;
};

// The first order number found anywhere in the text is returned in upper case, without what
// surrounds it. A MOD suffix needs at least two digits, so OC-2024-00012MOD3 loses it. The
// sequence needs at least five digits and is taken whole: cutting OC-2024-000123 to five would
// name a different order. Text with no match is not emptied, as "OC 2024 00012" shows.
TEST(Codigos, NormalizarNroOrdenEntrada) {
    const TextCase cases[] = {
        {"blanks around, lower case", "  oc-2024-00012  ", "OC-2024-00012"},
        {"no-break spaces around", "\xC2\xA0oc-2024-00012\xC2\xA0", "OC-2024-00012"},
        {"inside a longer text, GG and MOD", "Orden OC-2024-00012-GGMOD02 x", "OC-2024-00012-GGMOD02"},
        {"MOD needs two digits", "OC-2024-00012MOD3", "OC-2024-00012"},
        {"MOD with three digits", "os-2025-00007mod123", "OS-2025-00007MOD123"},
        {"six-digit sequence is kept whole", "OC-2026-100000", "OC-2026-100000"},
        {"six digits are never cut to another order", "OC-2024-000123", "OC-2024-000123"},
        {"four-digit sequence does not match", "OC-2024-0012", "OC-2024-0012"},
        {"blanks instead of dashes: no match", "OC 2024 00012", "OC 2024 00012"},
        {"first of two", "OS-2023-00001 y OC-2023-00002", "OS-2023-00001"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizarNroOrdenEntrada(c.in), c.want) << c.name;
}

// The code is cut at the first MOD that is not at its very start, then separators are stripped
// from both ends: "100123-2019-mod. 01" becomes "100123-2019-" and then "100123-2019". The cut
// does not look for a whole word, so MODULO triggers it too. In the unicode case the literal is
// split after \xA0 because a hex escape would otherwise swallow the "5f" that follows.
TEST(Codigos, BaseCodigo) {
    const TextCase cases[] = {
        {"order MOD cut", "oc-2024-00012mod03", "OC-2024-00012"},
        {"GG series kept, blank before MOD dropped", "OC-2024-00012-GG MOD02", "OC-2024-00012-GG"},
        {"C.C. with mod. marker", "100123-2019-mod. 01", "100123-2019"},
        {"MOD at the first position stays", "MOD-7", "MOD-7"},
        {"MOD05 stays whole", "MOD05", "MOD05"},
        {"separators at both ends", " , 100123-19. ", "100123-19"},
        {"a word holding MOD cuts there", "200045-MODULO-2024", "200045"},
        {"only separators", " -.,- ", ""},
        {"unicode trim and upper case", "\xC2\xA0" "5f0012-ñu-2024\xC2\x85", "5F0012-ÑU-2024"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(baseCodigo(c.in), c.want) << c.name;
}

// Zero means no MOD at all, and 1 is the answer when a MOD is present but no usable number
// follows, including one too large for the type. Only the first MOD is read: in
// "200045-MODULO-2024-MOD02" it is followed by "ULO...", so the result is 1 and not 2. Unlike the
// base code, a MOD at the first position does count here.
TEST(Codigos, NumeroMod) {
    const struct {
        const char* name;
        std::string in;
        int64_t want;
    } cases[] = {
        {"no MOD", "OC-2024-00012", 0},
        {"empty", "", 0},
        {"order MOD03", "OC-2024-00012MOD03", 3},
        {"C.C. mod. 01", "100123-2019-mod. 01", 1},
        {"blanks between digits", "mod 1 2", 12},
        {"MOD and nothing", "OC-2024-00012MOD", 1},
        {"MOD and a letter", "OC-2024-00012MODX", 1},
        {"MOD at the first position counts", "MOD05", 5},
        {"dash after MOD is dropped", "MOD-7", 7},
        {"plus sign", "MOD+4", 4},
        {"out of range", "MOD99999999999999999999", 1},
        {"first MOD decides", "200045-MODULO-2024-MOD02", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(numeroMod(c.in), c.want) << c.name;
}

// The result is the key under which differently written codes meet: "pv 100123 - 19" loses its PV
// and blanks, and 19 grows to 2019. Years 17 and 30 fall outside the range that is widened and
// stay as written. PV is removed only as a separate prefix, so PV100123-19 keeps it while its year
// is still widened.
TEST(Codigos, NormalizarCC) {
    const TextCase cases[] = {
        {"two-digit year", "100123-19", "100123-2019"},
        {"PV with blanks and lower case", "pv 100123 - 19", "100123-2019"},
        {"PV- and doubled dashes", "PV-200045--MANT--2024", "200045-MANT-2024"},
        {"PV blank then PV-", "PV PV-100123-2019", "100123-2019"},
        {"modification dropped", "100123-2019-mod. 02", "100123-2019"},
        {"year 17 untouched", "100123-17", "100123-17"},
        {"year 30 untouched", "100123-30", "100123-30"},
        {"PV glued to the code stays", "PV100123-19", "PV100123-2019"},
        {"triple dash", "100123---19", "100123-2019"},
        {"already four digits", "100123-JP-2024", "100123-JP-2024"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizarCC(c.in), c.want) << c.name;
}

// The last match wins, but a match uses up the separators on both sides. In "100123-2018-2019" the
// first match takes "-2018-", leaving 2019 without a leading dash, so 2018 is the answer; in
// "100123-2019-01-2020" the 01 keeps the two apart and 2020 wins. No year in range gives an empty
// text.
TEST(Codigos, ExtraerAnioCC) {
    const TextCase cases[] = {
        {"four digits between dashes", "200045-MANT-2024", "2024"},
        {"two-digit year", "100123-19", "2019"},
        {"the dash between two years belongs to the first", "100123-2018-2019", "2018"},
        {"last match wins", "100123-2019-01-2020", "2020"},
        {"year bounded by a blank", "PV 100123 2021 X", "2021"},
        {"outside 2018-2029", "100123-2031", ""},
        {"two-digit year outside range", "100123-17", ""},
        {"no year", "100123", ""},
        {"year glued to the sequence", "1001232019", ""},
        {"year before MOD", "100123-2019MOD02", "2019"},
        {"two-digit year with blanks", "100123 - 19", "2019"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(extraerAnioCC(c.in), c.want) << c.name;
}

// The code decides first: -MANT- anywhere beats the leading digit, and a digit with a unit of its
// own beats market and project, so prefix 1 stays HVAC even with a maintenance market. Only codes
// such as those starting with 7 or 0 fall through to the words, which are searched as plain
// substrings: ESTACION gives ACI because it contains those letters. GENERAL is what remains.
TEST(Codigos, InferirUnidad) {
    const struct {
        const char* name;
        std::string code, market, project, want;
    } cases[] = {
        {"prefix 2", "200045-MANT-2024", "", "", "MANTENIMIENTO"},
        {"-MANT- whatever the first character", "100045-MANT-2024", "", "", "MANTENIMIENTO"},
        {"-MANT- beats 3", "300045-MANT-2024", "", "", "MANTENIMIENTO"},
        {"prefix 1", "100123-JP-2024", "MANTENIMIENTO", "", "HVAC"},
        {"prefix 3", "300123-2024", "", "", "ACI"},
        {"prefix 4", "400123-2024", "", "", "ELECTRICO"},
        {"5F", "5F0012-AB-2024", "", "", "INGENIERIA"},
        {"prefix 5 without F", "500012-2024", "", "", "INGENIERIA"},
        {"prefix 6", "600012-2024", "", "", "DLM"},
        {"prefix 8", "800012-2024", "", "", "TRAMO & FARO"},
        {"prefix 9", "900012-2024", "", "", "ORBITA"},
        {"PV blank form uses the digit", "pv 300123 - 19", "", "", "ACI"},
        {"7 with maintenance market", "700012-JP-2024", "MANTENIMIENTO PREVENTIVO", "", "MANTENIMIENTO"},
        {"7 with ACI inside a project word", "700012-JP-2024", "", "ESTACION NORTE", "ACI"},
        {"7 with HVAC project", "700012-JP-2024", "", "equipos hvac", "HVAC"},
        {"7 never gives JXT", "700012-JX-2024", "JXT", "KVZ STORE", "GENERAL"},
        {"0 prefix, lower-case market", "000012-GG-2024", "mant", "", "MANTENIMIENTO"},
        {"empty code", "", "", "", "GENERAL"},
    };
    for (const auto& c : cases) EXPECT_EQ(inferirUnidad(c.code, c.market, c.project), c.want) << c.name;
}

// The marks are looked for inside the state, in any case, so words around them do no harm, while
// ANULACION contains none of them. A missing state, or one that is not text, leaves the line
// active.
TEST(Codigos, EsOrdenInactiva) {
    const struct {
        const char* name;
        Row line;
        bool want;
    } cases[] = {
        {"annulled", {{"estado_pago", "ANULADA"}}, true},
        {"lower case with text around", {{"estado_pago", "orden anulado por cliente"}}, true},
        {"replaced", {{"estado_pago", "Reemplazada"}}, true},
        {"pending", {{"estado_pago", "PENDIENTE"}}, false},
        {"ANULACION is not annulled", {{"estado_pago", "ANULACION"}}, false},
        {"no state column", {{"nro_oc", "OC-2024-00012"}}, false},
        {"state not text", {{"estado_pago", 3}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(esOrdenInactiva(c.line), c.want) << c.name;
}

// Only the fields the filter cases need are filled in, and the default state is an active one, so
// a case spells out a state just where it matters.
Row linea(int id, const char* nro, const char* estado = "PENDIENTE") {
    return Row{{"id", id}, {"nro_oc", nro}, {"estado_pago", estado}};
}

// The input order is kept, so comparing with the expected list also checks that the filter does
// not reorder lines. Plain integers are copied out, and nothing refers to the filtered rows
// afterwards.
std::vector<int> ids(FilasVista rows) {
    std::vector<int> out;
    for (FilaVista r : rows) out.push_back(static_cast<int>(r.entero("id")));
    return out;
}

TEST(Codigos, FiltrarOrdenesVigentes) {
    const struct {
        const char* name;
        Rows in;
        std::vector<int> want;
    } cases[] = {
        {"MOD01 wins over the first version",
         {linea(1, "OC-2024-00012"), linea(2, "OC-2024-00012MOD01"), linea(3, "OC-2024-00012"),
          linea(4, "OC-2024-00012MOD01")},
         {2, 4}},
        {"an annulled MOD01 falls back to the first version",
         {linea(1, "OC-2024-00012"), linea(2, "OC-2024-00012MOD01", "ANULADA"), linea(3, "OC-2024-00012")},
         {1, 3}},
        {"a replaced first version with no active one vanishes",
         {linea(1, "OC-2024-00012", "REEMPLAZADA"), linea(2, "OS-2024-00001")},
         {2}},
        {"the GG series is another order",
         {linea(1, "OC-2024-00012-GG"), linea(2, "OC-2024-00012MOD01"), linea(3, "OC-2024-00012")},
         {1, 2}},
        {"MODX counts as modification 1",
         {linea(1, "OC-2024-00012"), linea(2, "OC-2024-00012MODX")},
         {2}},
        {"written forms of the same version all stay, in input order",
         {linea(5, "oc-2024-00012 mod 02"), linea(1, "OC-2024-00012MOD01"), linea(3, "OC-2024-00012MOD02")},
         {5, 3}},
        {"lines without nro_oc are dropped",
         {Row{{"id", 1}, {"estado_pago", "PENDIENTE"}}, linea(2, ""), linea(3, "OC-2024-00013")},
         {3}},
        {"a six-digit sequence is its own order",
         {linea(1, "OC-2026-100000"), linea(2, "OC-2026-10000MOD01")},
         {1, 2}},
        {"states are read trimmed and in any case, line by line",
         {linea(1, "OC-2024-00012MOD01", " anulada "), linea(2, "OC-2024-00012"), linea(3, "OC-2024-00012MOD01"),
          linea(4, "OC-2024-00013", "Reemplazada"), linea(5, "OC-2024-00013", "PENDIENTE")},
         {3, 5}},
        {"a state that is not text",
         {Row{{"id", 1}, {"nro_oc", "OC-2024-00012"}, {"estado_pago", 3}},
          Row{{"id", 2}, {"nro_oc", "OC-2024-00012"}, {"estado_pago", nullptr}},
          Row{{"id", 3}, {"nro_oc", "OC-2024-00012"}}},
         {1, 2, 3}},
        {"a number written with blanks around it is the same order",
         {linea(1, " OC-2024-00012 "), linea(2, "OC-2024-00012MOD01", "ANULADO"), linea(3, "OC-2024-00012")},
         {1, 3}},
        {"empty input", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ids(filtrarOrdenesVigentes(c.in)), c.want) << c.name;
        // The catalogue's form moves the kept lines instead of copying them: the same lines.
        EXPECT_EQ(ids(ordenesVigentesMovidas(TablaFilas(c.in))), c.want) << c.name;
    }
}

// One marked text among several is enough, and an empty list is never marked. The empty arguments
// are written with their full types so that both accepted kinds, the list of views and the vector
// of strings, are tried with nothing in them.
TEST(Codigos, TextoMarcaAnulado) {
    EXPECT_TRUE(textoMarcaAnulado({"100123-2019", "C.C. anulado"}));
    EXPECT_TRUE(textoMarcaAnulado({"ANULADA"}));
    EXPECT_FALSE(textoMarcaAnulado({"ANULACION"}));
    EXPECT_FALSE(textoMarcaAnulado(std::initializer_list<std::string_view>{}));
    EXPECT_FALSE(textoMarcaAnulado(std::vector<std::string>{}));
    EXPECT_TRUE(textoMarcaAnulado(std::vector<std::string>{"", "Proyecto Anulado"}));
}

}  // namespace
}  // namespace qz
