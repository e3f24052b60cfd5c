// Tables of cases for the document, name-pair and ubigeo tests.
#include <gtest/gtest.h>

#include "frame/tabla.h"
#include "masterdata/identidad.h"

namespace qz {
namespace {

TEST(Identidad, UbigeoGuiaValido) {
    const struct {
        const char* name;
        std::string in;
        bool want;
    } cases[] = {
        {"six digits", "150101", true},
        {"blanks around", "  150131\t", true},
        {"no-break space around", "\xC2\xA0" "040101", true},
        {"all zeros", "000000", false},
        {"five digits", "15010", false},
        {"seven digits", "1501011", false},
        {"letter O for a zero", "15O101", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ubigeoGuiaValido(c.in), c.want) << c.name;
}

TEST(Identidad, DocumentoIdentidadV53) {
    const struct {
        const char* name;
        std::string in;
        bool want;
    } cases[] = {
        {"RUC with blanks around", " 20555000123 ", true},
        {"DNI with blanks around", "\t40123456 ", true},
        {"RUC with dots and a dash", "20.555.000-123", false},
        {"nine digits", "401234567", false},
        {"ten digits", "2055500012", false},
        {"blank inside", "4012 3456", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(documentoIdentidadV53(c.in), c.want) << c.name;
}

TEST(Identidad, IdentidadParV53) {
    const struct {
        const char* name;
        std::string nombre, documento;
        ParIdentidad want;
    } cases[] = {
        {"RUC as name, company as document", " 20512345671 ", " INVERSIONES DEL SUR S.A.C. ",
         {"INVERSIONES DEL SUR S.A.C.", "20512345671"}},
        {"DNI as name, person as document", "40123456", "rosa flores", {"rosa flores", "40123456"}},
        {"dash as document: no letter, unchanged", "20512345671", "-", {"20512345671", "-"}},
        {"DNI and RUC: both documents, unchanged", "40123456", "20512345671", {"40123456", "20512345671"}},
        {"two names: trimmed only", " ACME ", " OTRA ", {"ACME", "OTRA"}},
        {"accented letters only count as a name", "20512345671", "ÑÁÉ", {"ÑÁÉ", "20512345671"}},
        {"lower-case ñ counts after upper-casing", "20512345671", "ñ", {"ñ", "20512345671"}},
        {"digits and symbols only: unchanged", "20512345671", "12-34", {"20512345671", "12-34"}},
        {"correct pair untouched", "ACME S.A.", "20512345671", {"ACME S.A.", "20512345671"}},
        {"both empty", "", "", {"", ""}},
    };
    for (const auto& c : cases) EXPECT_EQ(identidadParV53(c.nombre, c.documento), c.want) << c.name;
}

TEST(Identidad, NormalizarInputIdentidadV53) {
    std::optional<std::string> n = " 20512345671", d = "ACME S.A.C. ";
    normalizarInputIdentidadV53(n, d);
    EXPECT_EQ(n, "ACME S.A.C.");
    EXPECT_EQ(d, "20512345671");

    std::optional<std::string> soloNombre = " 20512345671 ", ausente;
    normalizarInputIdentidadV53(soloNombre, ausente);
    EXPECT_EQ(soloNombre, " 20512345671 ") << "one field absent: nothing changes";
    EXPECT_FALSE(ausente.has_value());

    struct Form {
        std::optional<std::string> cliente_edit, cliente_ruc_edit;
    } f{" ACME ", ""};
    normalizarInputIdentidadV53(f);
    EXPECT_EQ(f.cliente_edit, "ACME");
    EXPECT_EQ(f.cliente_ruc_edit, "");

    const struct {
        const char* name;
        Value in, want;
    } cases[] = {
        {"both present, swapped", {{"cliente_edit", "20512345671"}, {"cliente_ruc_edit", "ACME"}},
         {{"cliente_edit", "ACME"}, {"cliente_ruc_edit", "20512345671"}}},
        {"null counts as absent", {{"cliente_edit", " 20512345671 "}, {"cliente_ruc_edit", nullptr}},
         {{"cliente_edit", " 20512345671 "}, {"cliente_ruc_edit", nullptr}}},
        {"missing key", {{"cliente_edit", " X "}}, {{"cliente_edit", " X "}}},
        {"empty strings are present", {{"cliente_edit", " "}, {"cliente_ruc_edit", ""}},
         {{"cliente_edit", ""}, {"cliente_ruc_edit", ""}}},
    };
    for (const auto& c : cases) {
        Value form = c.in;
        normalizarInputIdentidadV53(form);
        EXPECT_EQ(form, c.want) << c.name;
    }
}

TEST(Identidad, IdentidadOrdenHistoricaV53) {
    const ParIdentidad catalogo{"ACME S.A.C.", "20512345671"};
    const struct {
        const char* name;
        Row line;
        ParIdentidad row, want;
    } cases[] = {
        {"both given replace both", {{"cliente_final", "OTRA S.A."}, {"cliente_final_ruc", "20600000001"}},
         catalogo, {"OTRA S.A.", "20600000001"}},
        {"same name in other case keeps the RUC", {{"cliente_final", "acme s.a.c."}, {"cliente_final_ruc", ""}},
         catalogo, catalogo},
        {"a different name alone clears the RUC", {{"cliente_final", "OTRA S.A."}}, catalogo, {"OTRA S.A.", ""}},
        {"a different document alone clears the name", {{"cliente_final_ruc", "20600000001"}}, catalogo,
         {"", "20600000001"}},
        {"the same document alone changes nothing", {{"cliente_final_ruc", " 20512345671 "}}, catalogo, catalogo},
        {"swapped order pair is repaired first",
         {{"cliente_final", "20600000001"}, {"cliente_final_ruc", "OTRA S.A."}}, catalogo,
         {"OTRA S.A.", "20600000001"}},
        {"no end client still repairs a swapped row", Row::object(), {" 20512345671 ", " ACME S.A.C. "},
         {"ACME S.A.C.", "20512345671"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(identidadOrdenHistoricaV53(c.line, c.row), c.want) << c.name;
        // A line of a whole-table read gives the same pair.
        const TablaFilas tabla(Rows{c.line});
        EXPECT_EQ(identidadOrdenHistoricaV53(tabla[0], c.row), c.want) << c.name << " (compact)";
    }

    struct Vista {
        std::string CCBase, Cliente, RUC;
    } v{"100123-2019", "20512345671", "ACME"};
    Vista out = identidadOrdenHistoricaV53(Row::object(), v);
    EXPECT_EQ(out.Cliente, "ACME");
    EXPECT_EQ(out.RUC, "20512345671");
    EXPECT_EQ(out.CCBase, "100123-2019");
}

TEST(Identidad, ComprobarDocumentoRespuesta) {
    const struct {
        const char* name;
        std::string doc;
        Value answer;
        bool ok;
    } cases[] = {
        {"same RUC", "20555000123", {{"ruc", "20555000123"}, {"razonSocial", "X"}}, true},
        {"trimmed answer", "40123456", {{"dni", " 40123456 "}}, true},
        {"other RUC", "20555000123", {{"ruc", "20555000124"}}, false},
        {"empty and missing keys pass", "40123456", {{"ruc", ""}, {"numeroDocumento", nullptr}}, true},
        {"later key differs", "40123456", {{"dni", "40123456"}, {"numero_documento", "40123457"}}, false},
        {"number compared in its text form", "40123456", {{"numeroDocumento", 40123456}}, true},
        {"not an object", "40123456", Value::array(), true},
    };
    for (const auto& c : cases) {
        Status s = comprobarDocumentoRespuesta(c.doc, c.answer);
        EXPECT_EQ(s.has_value(), c.ok) << c.name;
        if (!s) {
            EXPECT_EQ(s.error(), "APIsPERÚ devolvió un documento distinto al consultado") << c.name;
        }
    }
}

}  // namespace
}  // namespace qz
