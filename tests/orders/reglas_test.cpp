// Pure rules of orders: numbers, lines of the form, totals, revision, read-back comparison,
// cost-centre resolution and the look-up rules.
#include <gtest/gtest.h>

#include "frame/loose.h"
#include "frame/tabla.h"
#include "orders/consultas.h"
#include "orders/formulario.h"
#include "orders/lineas.h"
#include "orders/numeracion.h"

namespace qz {
namespace {

// Pins how the next number is chosen: the highest counter among the stored numbers of the same
// type and year, plus one. Stored texts that yield no counter are passed over rather than failing
// the call.
TEST(Numeracion, SiguienteNumero) {
    // A MOD suffix still counts towards the plain series, while -GG numbers are left out of it:
    // with 00009, 00010MOD02 and 00011-GG stored, the plain series gives 00011, not 00010 or
    // 00012. Five digits are a minimum width, so 99999 goes on to 100000. The type is trimmed and
    // uppercased, and an unknown one falls back to OC. The function sees number texts without any
    // state, so a cancelled order holds its number as long as the caller passes it in.
    struct Case {
        const char* name;
        std::string tipo;
        bool gg;
        int anio;
        std::vector<std::string> stored;
        std::string want;
    } cases[] = {
        {"sin líneas", "OC", false, 2026, {}, "OC-2026-00001"},
        {"MOD y GG aparte", "OC", false, 2026, {"OC-2026-00009", "OC-2026-00010MOD02", "OC-2026-00011-GG"}, "OC-2026-00011"},
        {"serie GG", "OC", true, 2026, {"OC-2026-00009", "OC-2026-00010MOD02", "OC-2026-00011-GG"}, "OC-2026-00012-GG"},
        {"otro año y tipo", "OC", false, 2026, {"OC-2025-00040", "OS-2026-00077"}, "OC-2026-00001"},
        {"pasa a seis dígitos", "OC", false, 2026, {"OC-2026-99999"}, "OC-2026-100000"},
        {"más allá de seis dígitos", "OC", false, 2026, {"OC-2026-100000", "OC-2026-00005"}, "OC-2026-100001"},
        {"minúsculas y blancos", " os ", false, 2026, {"  os-2026-00003 ", ""}, "OS-2026-00004"},
        {"tipo desconocido es OC", "XX", false, 2026, {"OC-2026-00002"}, "OC-2026-00003"},
        {"texto que no es número", "OC", false, 2026, {"OC-2026-ABCDE", "OC-2026-00004"}, "OC-2026-00005"},
        {"anuladas cuentan", "OS", true, 2027, {"OS-2027-00020-GG"}, "OS-2027-00021-GG"},
    };
    for (auto& c : cases) EXPECT_EQ(siguienteNroOrden(c.tipo, c.gg, c.anio, c.stored), c.want) << c.name;
}

// The mode decides where the number comes from: "mod" extends the source order, "load" gives back
// the source number itself, and "clone" or a blank mode takes a fresh number from the series.
TEST(Numeracion, Preview) {
    // The mixed case is deliberate: MOD02 is stored in lowercase and must still count, or the next
    // modification of 00017 would come out as MOD02 again. The plain 00018 is what makes a clone
    // land on 00019.
    const std::vector<std::string> mods = {"OC-2026-00017", "OC-2026-00017MOD01", "oc-2026-00017mod02", "OC-2026-00018"};
    // Asking to modify a MOD works on its base, so 00017mod01 gives MOD03 and not a suffix on a
    // suffix. "load" keeps the posted type OS even though the number begins with OC. The -GG case
    // starts at 00001 although plain 00017 and 00018 are stored, which shows that the two series
    // count separately. Dates pass in both year-first and day/month/year form, with or without
    // leading zeros.
    struct Case {
        const char* name;
        PedidoPreview p;
        std::vector<std::string> stored;
        std::string nro, tipo, error;
    } cases[] = {
        {"mod siguiente", {"OC", "", "2026-03-01", "OC-2026-00017", "mod"}, mods, "OC-2026-00017MOD03", "OC", ""},
        {"mod desde una MOD", {"OC", "", "", "oc-2026-00017mod01", " MOD "}, mods, "OC-2026-00017MOD03", "OC", ""},
        {"mod solo origen", {"OC", "", "", "OC-2026-00017", "mod"}, {"OC-2026-00017"}, "OC-2026-00017MOD01", "OC", ""},
        {"load", {"OS", "", "", " oc-2026-00017 ", "load"}, mods, "OC-2026-00017", "OS", ""},
        {"clone", {"OC", "", "2026-01-05", "OC-2026-00017", "clone"}, mods, "OC-2026-00019", "OC", ""},
        {"tipo raro da OC", {"zz", "TRUE ", "05/01/2026", "", ""}, mods, "OC-2026-00001-GG", "OC", ""},
        {"tipo en minúsculas", {"oc ", "", "5/1/2026", "", ""}, mods, "OC-2026-00019", "OC", ""},
        {"fecha inválida", {"OC", "", "31-31-2026", "", ""}, mods, "", "", "Fecha inválida"},
    };
    for (auto& c : cases) {
        auto got = previewNroOrden(c.p, "2026-07-01", c.stored);
        // A refused preview has an error and no value, so nro and tipo are not read for these
        // rows.
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        EXPECT_EQ(got->nro, c.nro) << c.name;
        EXPECT_EQ(got->tipo, c.tipo) << c.name;
    }
}

// Builds the input the way the other form tests need it, by parsing and then decoding, so they
// also exercise the decoder. It returns a value, and ASSERT macros work only in void functions,
// hence EXPECT here and an empty input when decoding is refused.
CrearOrdenInput formulario(const char* json) {
    auto v = parseLoose(json);
    EXPECT_TRUE(v) << json;
    auto in = decodeCrearOrdenInput(*v);
    EXPECT_TRUE(in) << json;
    return in ? *in : CrearOrdenInput{};
}

// A field of the wrong JSON type refuses the whole body instead of being converted: the text "2"
// is not accepted as a quantity, not even inside an item.
TEST(Formulario, CuerposIlegiblesYPresencia) {
    const char* invalidos[] = {
        R"({"tipo":1})", R"({"gg":"true"})", R"({"descuento":"5"})", R"({"items":{}})",
        R"({"items":[{"cantidad":"2"}]})", R"({"items":[3]})", R"({"cliente_edit":false})",
    };
    for (const char* j : invalidos) EXPECT_FALSE(decodeCrearOrdenInput(*parseLoose(j))) << j;

    // Keys match whatever their case and unknown ones are ignored, while values stay as posted:
    // "os" is not uppercased at this stage. An edit field sent as "" is present and empty, which
    // differs from absent: resolverCCOrden takes the first as an order to clear the client and the
    // second as no change.
    auto in = formulario(R"({"TIPO":"os","Items":[{"Codigo":"x","cantidad":2}],"cliente_edit":"","proyecto_edit":null,
                             "desconocida":[1,2]})");
    EXPECT_EQ(in.tipo, "os");
    ASSERT_EQ(in.items.size(), 1u);
    EXPECT_EQ(in.items[0].codigo, "x");
    EXPECT_EQ(in.cliente_edit, std::optional<std::string>(""));
    EXPECT_FALSE(in.proyecto_edit);  // null counts as absent
    EXPECT_FALSE(in.cliente_ruc_edit);
}

// The discount is an amount taken off before IGV: 2 x 50 = 100, less 10 is 90, and 90 x 1.18 =
// 106.2. With sin_igv the total stays at 90. A discount of -5 raises the base to 105 and the total
// to 123.9.
TEST(Formulario, TotalesYMarcas) {
    struct Case {
        const char* name;
        const char* json;
        double subtotal, descuento, total;
    } cases[] = {
        {"con IGV sin descuento", R"({"items":[{"cantidad":1,"precio":100}]})", 100, 0, 118},
        {"descuento 10 con IGV", R"({"descuento":10,"items":[{"cantidad":2,"precio":50}]})", 100, 10, 106.2},
        {"sin IGV", R"({"descuento":10,"sin_igv":true,"items":[{"cantidad":1,"precio":100}]})", 100, 10, 90},
        // kept as posted, so that the check refuses it instead of storing another total
        {"descuento negativo tal cual", R"({"descuento":-5,"items":[{"cantidad":1,"precio":100}]})", 100, -5, 123.9},
    };
    // The comparisons are exact, with no tolerance, so they hold only while totalesOrden rounds
    // its result.
    for (auto& c : cases) {
        auto t = totalesOrden(formulario(c.json));
        EXPECT_EQ(t.subtotal, c.subtotal) << c.name;
        EXPECT_EQ(t.descuento, c.descuento) << c.name;
        EXPECT_EQ(t.total, c.total) << c.name;  // rounded to cents
    }
    // Shows why the rounding matters: the bare product is one step below 106.2 and would fail the
    // exact comparison above.
    EXPECT_EQ(numberText(90 * 1.18), "106.19999999999999");

    // The marks follow the trimmed, uppercased warranty text in a fixed order, NO-KARDEX before
    // SIN-IGV. A blank warranty must leave no leading space, and uppercasing has to reach letters
    // outside ASCII, as in AÑO.
    struct Marca {
        const char* garantia;
        bool noKardex, sinIgv;
        const char* want;
    } marcas[] = {
        {"12 meses", true, true, "12 MESES [NO-KARDEX] [SIN-IGV]"},
        {"", true, true, "[NO-KARDEX] [SIN-IGV]"},
        {" ", false, true, "[SIN-IGV]"},
        {"1 año", false, false, "1 AÑO"},
    };
    for (auto& m : marcas) EXPECT_EQ(garantiaConMarcas(m.garantia, m.noKardex, m.sinIgv), m.want) << m.garantia;
}

// The accepted range runs from 0 to the subtotal, both ends included and without tolerance: one
// cent beyond either end is refused. An order with no items has subtotal 0, so a discount of 1
// falls under the upper limit and needs no message of its own.
TEST(Formulario, DescuentoAdmisible) {
    struct Case {
        const char* name;
        double subtotal, descuento;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"sin descuento", 100, 0, nullptr},
        {"descuento parcial", 100, 10.5, nullptr},
        {"descuento igual al subtotal", 100, 100, nullptr},
        {"negativo", 100, -5, "El descuento no puede ser negativo"},
        {"negativo mínimo", 100, -0.01, "El descuento no puede ser negativo"},
        {"mayor que el subtotal", 100, 100.01, "El descuento no puede superar el subtotal"},
        {"sin ítems con descuento", 0, 1, "El descuento no puede superar el subtotal"},
    };
    for (const auto& c : cases) {
        // The total is passed as 0 throughout, so the verdict has to come from the subtotal and
        // the discount alone.
        auto s = revisarDescuento(TotalesOrden{c.subtotal, c.descuento, 0});
        if (!c.error) {
            EXPECT_TRUE(s) << c.name << ": " << (s ? "" : s.error());
        } else {
            ASSERT_FALSE(s) << c.name;
            EXPECT_EQ(s.error(), c.error) << c.name;
        }
    }
}

// The first item leaves code and unit blank to bring out the defaults, and the second fills them
// in to show that posted values win. Their amounts, 2 x 10 and 3 x 5, make the subtotal 35.
TEST(Formulario, LineasDeUnaOrden) {
    auto in = formulario(R"({"proveedor_ruc":" 20601234567 ","proveedor_nombre":"frio andino s.a.c.","contacto":"Ana\n  Pérez",
        "cc_referencia":" 80-001-2026 ","moneda":"","responsable":" ","telefono":" 999 ","garantia":"6 meses","no_kardex":true,
        "items":[{"codigo":"","descripcion":"montaje","um":"","cantidad":2,"precio":10},
                 {"codigo":"abc000001","descripcion":"tubo","um":"m","cantidad":3,"precio":5,"modelo":"x1","cotizacion":"c-1"}]})");
    // The cost centre's client and RUC differ from the supplier's on purpose, so that a mix-up
    // between the two parties in the stored line would show.
    CentroCostoVista cc;
    cc.CCBase = "80-001-2026";
    cc.Proyecto = "Obra Norte";
    cc.Cliente = "MINERA SUR";
    cc.RUC = "20509876543";
    cc.Vendedor = "luis";
    auto t = totalesOrden(in);
    // The same form gives different lines by type. A service order fills a blank code with SRV-1
    // and a blank unit with ZZ, and leaves nothing to dispatch. A purchase order keeps the code
    // blank, uses NIU, and starts with the full quantity, 3, pending dispatch, even though
    // no_kardex is set.
    struct Case {
        std::string tipo;
        const char* cod1;
        const char* um1;
        double saldo2;
    } cases[] = {{"OS", "SRV-1", "ZZ", 0}, {"OC", "", "NIU", 3}};
    for (auto& c : cases) {
        auto ls = lineasOrden(in, c.tipo, "OC-2026-00001", "05/01/2026", cc, t);
        ASSERT_EQ(ls.size(), 2u);
        EXPECT_EQ(ls[0].size(), 43u);
        EXPECT_EQ(ls[0]["cod_prod"], c.cod1) << c.tipo;
        EXPECT_EQ(ls[0]["um"], c.um1) << c.tipo;
        EXPECT_EQ(ls[1]["cod_prod"], "ABC000001") << c.tipo;
        EXPECT_EQ(ls[1]["um"], "M");
        EXPECT_EQ(anyFloat(ls[1]["saldo_pendiente_despacho"]), c.saldo2) << c.tipo;
        EXPECT_EQ(ls[1]["item_nro"], 2);
    }
    auto l = lineasOrden(in, "OC", "OC-2026-00001", "05/01/2026", cc, t)[0];
    // In a stored line, ruc and cliente hold the supplier, not the final client of the cost
    // centre.
    EXPECT_EQ(l["ruc"], "20601234567");
    EXPECT_EQ(l["cliente"], "FRIO ANDINO S.A.C.");
    EXPECT_EQ(l["contacto"], "Ana Pérez");
    EXPECT_EQ(l["moneda"], "SOLES");
    EXPECT_EQ(l["responsable"], "LUIS");  // falls back to the cost centre's person
    // Unlike responsable, this column keeps the cost centre's own spelling, without uppercasing.
    EXPECT_EQ(l["cc_responsable"], "luis");
    EXPECT_EQ(l["proyecto"], "Obra Norte");
    EXPECT_EQ(l["cc_referencia"], "80-001-2026");
    EXPECT_EQ(l["garantia"], "6 MESES [NO-KARDEX]");
    EXPECT_EQ(l["telefono_cab"], "999");
    // The first line carries the total of the whole order, 41.3, and not that of its own 20. The
    // balance to pay starts at the same amount.
    EXPECT_EQ(l["total_con_igv"], 35 * 1.18);
    EXPECT_EQ(l["saldo_pendiente_pago"], 35 * 1.18);
    EXPECT_EQ(l["estado_pago"], "PENDIENTE");
}

// Resolution looks for a catalogue row first, falls back on the order's stored line, and then lays
// the form's edits on top.
TEST(Formulario, ResolverCentroDeCosto) {
    CatalogoCC cat;
    CentroCostoVista fila;
    fila.CCBase = "80-001-2026";
    fila.CCNorm = "80-001-2026";
    fila.Proyecto = "Obra Norte";
    // The resolver has to tell the document from the name and put them back in place, so the cases
    // below expect MINERA SUR as client and the digits as RUC.
    fila.Cliente = "20509876543";  // name and document in each other's place
    fila.RUC = "MINERA SUR";
    fila.Vendedor = "LUIS";
    cat.filas.push_back(fila);
    // The index maps a normalised code to a position in filas, so the two must be filled in step.
    cat.indice["80-001-2026"] = 0;
    Value guardada{{"centro_costo", "99-9"}, {"proyecto", "Antiguo"}, {"cliente_final", "X"},
                   {"cliente_final_ruc", "20555000123"}, {"cc_responsable", "R"}};
    // The code returned is the posted cc, trimmed and uppercased: "PV 80-001-2026" keeps its
    // prefix although the row says otherwise, and 77-1 wins over the stored 99-9. A blank cc is
    // refused even when the reference would find a row. Edits are not treated alike: an empty
    // client is accepted, but a blank project is an error.
    struct Case {
        const char* name;
        const char* json;
        const Value* linea;
        std::string base, proyecto, cliente, ruc, vendedor, error;
    } cases[] = {
        {"catálogo por referencia, código PV", R"({"cc":" pv 80-001-2026","cc_referencia":"80-001-26"})", nullptr,
         "PV 80-001-2026", "Obra Norte", "MINERA SUR", "20509876543", "LUIS", ""},
        {"por cc sin referencia", R"({"cc":"80-001-2026"})", nullptr, "80-001-2026", "Obra Norte", "MINERA SUR",
         "20509876543", "LUIS", ""},
        {"cliente_edit vacío", R"({"cc":"80-001-2026","cliente_edit":"","cc_responsable_edit":" ana "})", nullptr,
         "80-001-2026", "Obra Norte", "", "20509876543", "ana", ""},
        {"proyecto_edit en blanco", R"({"cc":"80-001-2026","proyecto_edit":"  "})", nullptr, "", "", "", "", "", std::string(kErrCCProyecto)},
        {"sin fila ni línea", R"({"cc":"77-1"})", nullptr, "", "", "", "", "", std::string(kErrCCProyecto)},
        {"sin fila, desde la línea", R"({"cc":"77-1"})", &guardada, "77-1", "Antiguo", "X", "20555000123", "R", ""},
        {"sin cc", R"({"cc":" ","cc_referencia":"80-001-2026"})", nullptr, "", "", "", "", "", std::string(kErrCCProyecto)},
    };
    for (auto& c : cases) {
        auto got = resolverCCOrden(cat, c.linea, formulario(c.json));
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(got) << c.name << ": " << got.error();
        EXPECT_EQ(got->CCBase, c.base) << c.name;
        EXPECT_EQ(got->Proyecto, c.proyecto) << c.name;
        EXPECT_EQ(got->Cliente, c.cliente) << c.name;
        EXPECT_EQ(got->RUC, c.ruc) << c.name;
        EXPECT_EQ(got->Vendedor, c.vendedor) << c.name;
    }
}

// The comparison runs over the columns of the re-read rows, so extra answered columns do no harm,
// but a missing one fails even where the re-read value is null. Numbers may differ by up to 0.005:
// 106.204 passes against 106.2 and 106.21 does not. A number sent as text is a mismatch, however
// close.
TEST(Lineas, LecturaConfirmada) {
    const std::vector<Value> leidas = {Value{{"id", 1.0}, {"item_nro", 1.0}, {"total_con_igv", 106.2}, {"um", "NIU"},
                                             {"sin_igv", false}, {"cc_referencia", nullptr}}};
    // An answered row like the re-read one, with one column replaced (or removed when null).
    auto fila = [](const char* columna, Value valor) {
        Value f{{"id", 1}, {"item_nro", 1}, {"total_con_igv", 106.2}, {"um", "NIU"}, {"sin_igv", false},
                {"cc_referencia", ""}, {"extra", "no se compara"}};
        if (valor.is_null()) f.erase(columna);
        else f[columna] = valor;
        return f;
    };
    struct Case {
        const char* name;
        Value respondidas;
        bool want;
    } cases[] = {
        {"igual, null contra vacío", Value::array({fila("um", "NIU")}), true},
        {"dentro de 0.005", Value::array({fila("total_con_igv", 106.204)}), true},
        {"fuera de 0.005", Value::array({fila("total_con_igv", 106.21)}), false},
        {"número como texto", Value::array({fila("total_con_igv", "106.204")}), false},
        {"falta una columna", Value::array({fila("cc_referencia", nullptr)}), false},
        {"otro texto", Value::array({fila("um", "ZZ")}), false},
        {"otro número de filas", Value::array({fila("um", "NIU"), fila("um", "NIU")}), false},
        {"no es una lista", Value{{"rows", 1}}, false},
    };
    for (auto& c : cases) EXPECT_EQ(ordenLecturaConfirmada(leidas, c.respondidas), c.want) << c.name;
}

// The revision is a fixed-length text of 64 lowercase hex digits that depends on content and not
// on the order in which columns were written. One trailing space in a value is enough to change
// it.
TEST(Lineas, RevisionYOrden) {
    std::vector<Value> a = {Value{{"id", 2.0}, {"item_nro", 1.0}, {"nro_oc", "OC-2026-00001"}}};
    std::string r = revisionOrden(a);
    EXPECT_EQ(r.size(), 64u);
    EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(r, revisionOrden({Value{{"nro_oc", "OC-2026-00001"}, {"item_nro", 1.0}, {"id", 2.0}}}));
    EXPECT_NE(r, revisionOrden({Value{{"id", 2.0}, {"item_nro", 1.0}, {"nro_oc", "OC-2026-00001 "}}}));

    // Sorting goes by whole item number and then by id. Ids 7 and 1 both fall under item 1 and ids
    // 3 and 9 under item 2; without the cut, id 1 would come after id 7.
    std::vector<Value> ls = {Value{{"id", 9.0}, {"item_nro", 2.0}}, Value{{"id", 7.0}, {"item_nro", 1.0}},
                             Value{{"id", 3.0}, {"item_nro", 2.0}}, Value{{"id", 1.0}, {"item_nro", 1.9}}};
    ordenarPorItem(ls);
    std::vector<double> ids;
    for (auto& l : ls) ids.push_back(l["id"].get<double>());
    EXPECT_EQ(ids, (std::vector<double>{1, 7, 3, 9}));  // 1.9 is cut to item 1
}

// The note joins its labelled parts with " - ", leaves out empty ones together with their label,
// and is held to 248 characters.
TEST(Consultas, ObservacionGRE) {
    const std::string p300(300, 'P');
    // With its label this code takes 244 characters, and the reference brings the tail to 255.
    // That leaves no room for a project, so the project is dropped and the tail itself is cut at
    // 248.
    const std::string cc240 = std::string(240, 'C');
    struct Case {
        const char* name;
        std::string proyecto, codigo, ref, want;
    } cases[] = {
        {"completa", "obra   norte", "80-001-2026", "oc-2026-00017", "PROY: OBRA NORTE - CC: 80-001-2026 - REF: OC-2026-00017"},
        {"sin proyecto", "", "80-001", "", "CC: 80-001"},
        {"solo referencia", "", "", "x", "REF: X"},
        {"solo proyecto", "casa", "", "", "PROY: CASA"},
        {"cola larga sin proyecto", "obra", cc240, "ref", ("CC: " + cc240 + " - REF: REF").substr(0, 248)},
    };
    for (auto& c : cases) EXPECT_EQ(observacionGRE(c.proyecto, c.codigo, c.ref), c.want) << c.name;

    // When the whole is too long, the project gives way first. The tail with cost centre and
    // reference takes 39 characters and must survive intact, which leaves 209 for the project
    // part.
    std::string cortada = observacionGRE(p300, "80-001-2026", "OC-2026-00017");
    EXPECT_EQ(decodeUTF8(cortada).size(), 248u);
    EXPECT_TRUE(cortada.ends_with(" - CC: 80-001-2026 - REF: OC-2026-00017"));
    // Here the tail is 244 characters and would fit, but the separator leaves a single character
    // for the project, so it is left out altogether.
    EXPECT_TRUE(observacionGRE("ñandú", cc240, "").starts_with("CC: "));
    EXPECT_EQ(decodeUTF8(observacionGRE(std::string(300, 'x') + "ñ", "", "")).size(), 248u);
    EXPECT_EQ(decodeUTF8(observacionGRE("ñ" + std::string(300, 'x'), "", "")).size(), 248u);  // characters, not bytes
}

// Finds the order in force among those sharing a base number, whichever modification is asked for.
// MOD03 is cancelled and the base was replaced, so MOD02 is the answer for MOD01, which is not in
// the rows at all. A base without rows gives an empty text.
TEST(Consultas, VigenteMismaBase) {
    Rows lineas = {
        Value{{"nro_oc", "OC-2026-00017MOD02"}, {"estado_pago", "PENDIENTE"}},
        Value{{"nro_oc", "OC-2026-00017MOD03"}, {"estado_pago", "ANULADA"}},
        Value{{"nro_oc", "OC-2026-00017MOD02"}, {"estado_pago", "PENDIENTE"}},
        Value{{"nro_oc", "OC-2026-00017"}, {"estado_pago", "REEMPLAZADA"}},
        Value{{"nro_oc", "OC-2026-00018"}, {"estado_pago", "PENDIENTE"}},
    };
    const TablaFilas compactas(lineas);
    // Both row layouts go through the same expectations, so a change in how one is read cannot
    // alter the result unnoticed.
    for (FilasVista ls : {FilasVista(lineas), FilasVista(compactas)}) {
        EXPECT_EQ(vigenteMismaBase(ls, "oc-2026-00017MOD01"), "OC-2026-00017MOD02");
        EXPECT_EQ(vigenteMismaBase(ls, "OC-2026-00018"), "OC-2026-00018");
        EXPECT_EQ(vigenteMismaBase(ls, "OC-2026-00019"), "");
    }
}

// A row whose name matches without regard to case wins over its position. The RUC comes from the
// argument, trimmed, since the rows carry none, and a null or missing column becomes an empty
// text.
TEST(Consultas, ProveedorDeMaestros) {
    Rows filas = {Value{{"razon_social", "OTRO NOMBRE"}, {"domicilio_fiscal", ""}, {"contacto", "x"}},
                  Value{{"razon_social", "Frio Andino S.A.C."}, {"domicilio_fiscal", " AV. 1 "}, {"contacto", " Ana "},
                        {"telefono", nullptr}}};
    Value p = proveedorDeMaestros(" 20601234567 ", "FRIO ANDINO S.A.C.", filas);
    EXPECT_EQ(p, (Value{{"ruc", "20601234567"}, {"razon_social", "Frio Andino S.A.C."}, {"domicilio_fiscal", "AV. 1"},
                        {"contacto", "Ana"}, {"telefono", ""}}));
    // Without a matching name the first row with an address, else the first row.
    EXPECT_EQ(proveedorDeMaestros("1", "ZZZ", filas)["domicilio_fiscal"], "AV. 1");
    EXPECT_EQ(proveedorDeMaestros("1", "ZZZ", Rows{filas[0]})["razon_social"], "OTRO NOMBRE");
    // With no rows at all, the name passed in is kept, so the caller still gets a usable record.
    EXPECT_EQ(proveedorDeMaestros("1", "ZZZ", {})["razon_social"], "ZZZ");
    // The master rows as a compact table pick the same record.
    const TablaFilas compactas(filas);
    for (const char* nombre : {"FRIO ANDINO S.A.C.", "ZZZ", ""})
        EXPECT_EQ(proveedorDeMaestros("1", nombre, compactas), proveedorDeMaestros("1", nombre, filas)) << nombre;
}

// With an empty catalogue the cost centre is rebuilt from the order's first line. The blank
// reference falls back to centro_costo, the blank cc_responsable to responsable, and the year is
// taken from the code, as the line has no date.
TEST(Consultas, CentroDeCostoGuardado) {
    CatalogoCC vacio;
    Value primera{{"centro_costo", "80-001-2026"}, {"cc_referencia", ""}, {"proyecto", "Obra"},
                  {"cc_responsable", " "}, {"responsable", "JUAN"}, {"cliente_final", "MINERA SUR"},
                  {"cliente_final_ruc", "20509876543"}};
    auto [cc, ref] = ccOrdenGuardada(vacio, primera);
    EXPECT_EQ(ref, "80-001-2026");
    EXPECT_EQ(cc.Fuente, "ORDEN HISTÓRICA");
    EXPECT_EQ(cc.Estado, "ACTIVO");
    EXPECT_EQ(cc.CCBase, "80-001-2026");
    EXPECT_EQ(cc.CCVigente, "80-001-2026");
    EXPECT_EQ(cc.Anio, "2026");
    EXPECT_EQ(cc.Vendedor, "JUAN");
    EXPECT_EQ(cc.Cliente, "MINERA SUR");
    EXPECT_EQ(cc.RUC, "20509876543");

    // The item is built from four columns yet has twelve fields, so absent ones are still filled
    // in. An over-dispatched balance of -2 is shown as 0.
    Value linea{{"id", 5.0}, {"item_nro", 1.0}, {"saldo_pendiente_despacho", -2.0}, {"cod_prod", "A"}};
    Value item = itemOrdenInfo(linea);
    EXPECT_EQ(item["saldo"], 0.0);
    EXPECT_EQ(item.size(), 12u);
    // The type is checked by itself because 5.0 and 5 compare equal in nlohmann::json, so a
    // comparison of values would not notice a fractional id.
    EXPECT_TRUE(item["id"].is_number_integer());
}

TEST(Consultas, ResumenesVigentes) {
    CatalogoCC cat;
    CentroCostoVista f;
    f.CCBase = "80-001-2026";
    f.Proyecto = "Obra Norte";
    f.Cliente = "MINERA SUR";
    cat.filas.push_back(f);
    cat.indice["80-001-2026"] = 0;
    auto linea = [](std::string nro, double saldo, std::string tipo = "OC") {
        return Value{{"nro_oc", nro}, {"saldo_pendiente_despacho", saldo}, {"tipo_orden", tipo},
                     {"centro_costo", "80-001-2026"}, {"cliente", "FRIO"}, {"fecha", "01/01/2026"}};
    };
    // Order 00002 counts one pending line: 3 qualifies, while 0.0001 is too small and -1 is
    // negative. Order 00003 has nothing but such a remnant and disappears. The last two exclusions
    // check both signs of a service order: 00004 has a blank type but an OS number, and 00005 an
    // OC number but type OS.
    Rows ls = {linea("OC-2026-00002", 0.0001), linea("OC-2026-00002", 3), linea("OC-2026-00002", -1),
               linea("OC-2026-00003", 0.0001), linea("OS-2026-00004", 5, ""), linea("OC-2026-00005", 5, "OS"),
               linea("OC-2026-00001", 1)};
    auto r = resumenesVigentes(cat, ls, "");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["Nro"], "OC-2026-00002");
    EXPECT_EQ(r[0]["Pendientes"], 1);
    // The recipient is the client of the catalogue row, not the line's own cliente, which is FRIO.
    EXPECT_EQ(r[0]["Destinatario"], "MINERA SUR");
    EXPECT_EQ(r[1]["Nro"], "OC-2026-00001");
    // The project name is found only through the catalogue, as the lines do not carry it. The
    // search text is trimmed and its case ignored.
    EXPECT_EQ(resumenesVigentes(cat, ls, " obra norte ").size(), 2u);
    EXPECT_EQ(resumenesVigentes(cat, ls, "01/01/2026").size(), 0u);  // the date is not searched
    // The same lines as a compact table give the same summaries.
    const TablaFilas compactas(ls);
    for (const char* q : {"", " obra norte ", "00001"}) {
        auto a = resumenesVigentes(cat, ls, q), b = resumenesVigentes(cat, compactas, q);
        EXPECT_EQ(Value(a), Value(b)) << q;
    }

    // The rows go in ascending, so the result proves that sorting comes before the limit of 300:
    // newest first, and the one dropped is 00001. Cutting first would lose 00301 instead.
    Rows muchas;
    for (int i = 1; i <= 301; ++i) {
        char n[32];
        std::snprintf(n, sizeof n, "OC-2026-%05d", i);
        muchas.push_back(linea(n, 1));
    }
    auto top = resumenesVigentes(cat, muchas, "");
    ASSERT_EQ(top.size(), 300u);
    EXPECT_EQ(top.front()["Nro"], "OC-2026-00301");
    EXPECT_EQ(top.back()["Nro"], "OC-2026-00002");
}

}  // namespace
}  // namespace qz
