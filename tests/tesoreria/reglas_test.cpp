// Treasury rules without I/O: summaries, filters, request bodies, payloads and audit texts.
#include <gtest/gtest.h>

#include "frame/loose.h"
#include "frame/tabla.h"
#include "inventory/tesoreria.h"
#include "masterdata/catalogo.h"
#include "tests/support/columnas.h"

namespace qz {
namespace {

Row linea(int64_t id, const char* nro, double total, double pagado, double saldo, const char* moneda = "SOLES",
          const char* estado = "PENDIENTE", const char* ruc = "20100070970") {
    return Row{{"id", static_cast<double>(id)}, {"nro_oc", nro},       {"fecha", "0" + std::to_string(id) + "/12/2026"},
               {"ruc", ruc},                    {"cliente", "PROV " + std::string(nro)},
               {"proyecto", "Proyecto"},        {"centro_costo", "1-001-2026"},
               {"moneda", moneda},              {"estado_pago", estado},  {"total_con_igv", total},
               {"total_pagado", pagado},        {"saldo_pendiente_pago", saldo},
               {"cliente_final", "MINERA DEL SUR"}};
}

TEST(ResumenTesoreria, LargestAmountWinsAndFirstLineGivesTheTexts) {
    // Newest line first, as the catalogue answers: the first line of an order is its representative.
    Rows lineas = {linea(9, "OC-2026-00002", 100, 50, 50, "DOLARES", "ADELANTO"),
                   linea(8, "OC-2026-00002", 90, 0, 100, "SOLES", "PENDIENTE"),
                   linea(7, "OC-2026-00002", 100, 0, 0),
                   linea(6, " oc-2026-00001 ", 10, 0, 10, ""),
                   linea(5, "", 999, 999, 999),
                   linea(4, "OC-2026-00001", 12, 0, 12)};
    auto out = resumenDesdeLineas(lineas);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].Nro, "OC-2026-00002");
    EXPECT_EQ(out[0].Fecha, "09/12/2026");
    EXPECT_EQ(out[0].Moneda, "USD");
    EXPECT_EQ(out[0].Estado, "ADELANTO");
    EXPECT_EQ(out[0].Total, 100);
    EXPECT_EQ(out[0].Pagado, 50);
    EXPECT_EQ(out[0].Saldo, 100);
    // The key is trimmed and upper-cased: both spellings are one order; empty money shows PEN.
    EXPECT_EQ(out[1].Nro, "OC-2026-00001");
    EXPECT_EQ(out[1].Moneda, "PEN");
    EXPECT_EQ(out[1].Total, 12);
    EXPECT_EQ(out[1].Fecha, "06/12/2026");
}

// The catalogue's lines come as a compact table: read that way, or decoded from the gateway's
// text, the same lines give the same summaries as loose rows, spaces, case and accents included.
TEST(ResumenTesoreria, CompactLinesGiveTheSameSummaries) {
    Rows lineas = {linea(9, "OC-2026-00002", 100, 50, 50, "DOLARES", "ADELANTO"),
                   linea(8, " oc-2026-00002\u00a0", 90, 0, 100, "SOLES", "PENDIENTE"),
                   linea(7, "\u00d3s-2026-00003", 5, 0, 5),
                   linea(6, "ós-2026-00003", 7, 1, 6, " dolares "),
                   linea(5, "", 999, 999, 999),
                   linea(4, "\u3000", 1, 1, 1),
                   Row{{"nro_oc", "OS-2026-00004"}, {"total_con_igv", "1,200.50"}, {"moneda", nullptr}},
                   Row{{"id", 1}}};
    const auto suelta = resumenDesdeLineas(lineas);
    ASSERT_EQ(suelta.size(), 3u);
    EXPECT_EQ(suelta[1].Nro, "OS-2026-00004");
    EXPECT_EQ(suelta[1].Total, 1200.5);
    EXPECT_EQ(resumenDesdeLineas(TablaFilas(lineas)), suelta);
    auto decodificada = decodeTabla(Value(lineas).dump());
    ASSERT_TRUE(decodificada.has_value());
    EXPECT_EQ(resumenDesdeLineas(*decodificada), suelta);
}

// The summaries read only kColumnasLineasTesoreria of the lines (the catalogue's own among them):
// whole lines, every other column holding a text of its own, give the same summaries.
TEST(ResumenTesoreria, TheColumnsAskedForAreAllItReads) {
    const auto todas = qztest::columnasDe(kColumnasControl), pocas = qztest::columnasDe(kColumnasLineasTesoreria);
    EXPECT_EQ(qztest::faltanColumnas(pocas, kColumnasControlCatalogo), std::vector<std::string>{});
    Rows enteras;
    for (const Row& l : {linea(9, "OC-2026-00002", 100, 50, 50, "DOLARES", "ADELANTO"),
                         linea(8, "OC-2026-00002", 90, 0, 100), linea(7, "OS-2026-00003", 5, 0, 5)})
        enteras.push_back(qztest::filaEntera(todas, 100 + static_cast<int64_t>(enteras.size()), l));
    EXPECT_EQ(resumenDesdeLineas(TablaFilas(qztest::soloColumnas(enteras, pocas))),
              resumenDesdeLineas(TablaFilas(enteras)));
}

TEST(ResumenTesoreria, ThreeLinesPaidZeroZeroFiftyShowFifty) {
    Rows lineas = {linea(3, "OS-2026-00001", 100, 0, 100), linea(2, "OS-2026-00001", 100, 0, 100),
                   linea(1, "OS-2026-00001", 100, 50, 50)};
    auto out = resumenDesdeLineas(lineas);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Pagado, 50);
}

TEST(ResumenTesoreria, SortedByNumberDescendingByteByByte) {
    Rows lineas = {linea(1, "OC-2026-00009", 1, 0, 1), linea(2, "OS-2026-00001", 1, 0, 1),
                   linea(3, "OC-2026-00010", 1, 0, 1), linea(4, "OC-2026-00009-MOD02", 1, 0, 1)};
    auto out = resumenDesdeLineas(lineas);
    std::vector<std::string> nros;
    for (auto& v : out) nros.push_back(v.Nro);
    EXPECT_EQ(nros, (std::vector<std::string>{"OS-2026-00001", "OC-2026-00010", "OC-2026-00009-MOD02", "OC-2026-00009"}));
}

TEST(FiltroTesoreria, StateIsContainmentAndTextCoversFiveFields) {
    TesoreriaVista v{.Nro = "OC-2026-00003", .Fecha = "", .RUC = "20100070970", .Proveedor = "Ferretería Ñandú", .Proyecto = "Planta Lima",
                     .CC = "1-044-2026", .Moneda = "PEN", .Estado = "Pendiente"};
    struct Case {
        const char* name;
        FiltroTesoreria f;
        bool want;
    } cases[] = {
        {"sin filtros", {"", ""}, true},
        {"TODOS", {"", "TODOS"}, true},
        {"PEND contenido", {"", "PEND"}, true},
        {"otro estado", {"", "CANCELADO"}, false},
        {"RUC del proveedor", {"20100070970", ""}, true},
        {"proveedor en mayúsculas con tilde", {toUpperU("ñandú"), ""}, true},
        {"C.C.", {"1-044", ""}, true},
        {"proyecto", {"PLANTA LIMA", ""}, true},
        {"cliente final no es parte del resumen", {"MINERA", ""}, false},
        {"los campos van unidos por un blanco", {"00003 2010", ""}, true},
        {"ambos filtros deben pasar", {"20100070970", "ADELANTO"}, false},
    };
    for (auto& c : cases) EXPECT_EQ(pasaFiltroTesoreria(v, c.f), c.want) << c.name;
}

TEST(CuerposTesoreria, PagoKeysInAnyCaseAndWrongKindsRefused) {
    struct Case {
        const char* name;
        const char* body;
        bool ok;
    } cases[] = {
        {"completo", R"({"nro_orden":"oc-1","monto":10,"medio":"CHEQUE","operacion":"1","tipo_tributo":"","porcentaje":0,"observacion":"x"})", true},
        {"claves en mayúsculas", R"({"NRO_ORDEN":"oc-1","Monto":10})", true},
        {"claves desconocidas", R"({"nro_orden":"oc-1","monto":10,"otra":[1,2]})", true},
        {"monto como texto", R"({"nro_orden":"oc-1","monto":"10"})", false},
        {"porcentaje como texto", R"({"nro_orden":"oc-1","monto":10,"porcentaje":"3"})", false},
        {"número de orden como número", R"({"nro_orden":1,"monto":10})", false},
        {"medio como objeto", R"({"nro_orden":"oc-1","monto":10,"medio":{}})", false},
        {"nulos son vacíos", R"({"nro_orden":null,"monto":null})", true},
    };
    for (auto& c : cases) {
        auto body = parseLoose(c.body);
        ASSERT_TRUE(body) << c.name;
        EXPECT_EQ(decodePagoInput(*body).has_value(), c.ok) << c.name;
    }
    auto in = decodePagoInput(*parseLoose(R"({"NRO_ORDEN":" oc-2026-00001 ","MONTO":12.5,"Medio":" CHEQUE "})"));
    ASSERT_TRUE(in);
    EXPECT_EQ(in->nro_orden, " oc-2026-00001 ");
    EXPECT_EQ(in->monto, 12.5);
    EXPECT_EQ(in->medio, " CHEQUE ");
}

TEST(CuerposTesoreria, AjusteAnularMustBeBoolean) {
    struct Case {
        const char* name;
        const char* body;
        bool ok;
        bool anular;
    } cases[] = {
        {"sin anular", R"({"nro_orden":"x","nuevo_pagado":0,"motivo":"m"})", true, false},
        {"anular verdadero", R"({"nro_orden":"x","nuevo_pagado":0,"motivo":"m","ANULAR":true})", true, true},
        {"anular como texto", R"({"nro_orden":"x","nuevo_pagado":0,"motivo":"m","anular":"true"})", false, false},
        {"nuevo pagado como texto", R"({"nro_orden":"x","nuevo_pagado":"0","motivo":"m"})", false, false},
        {"motivo como número", R"({"nro_orden":"x","nuevo_pagado":0,"motivo":5})", false, false},
    };
    for (auto& c : cases) {
        auto in = decodeAjustePagoInput(*parseLoose(c.body));
        EXPECT_EQ(in.has_value(), c.ok) << c.name;
        if (in) { EXPECT_EQ(in->anular, c.anular) << c.name; }
    }
}

TEST(CuerposTesoreria, PayloadsNormaliseOnlyNumberAndReason) {
    PagoInput p{.nro_orden = "  oc-2026-00007 ", .monto = 15.5, .medio = " YAPE/PLIN ", .operacion = " 0099 ",
                .tipo_tributo = "DETRACCIÓN SPOT", .porcentaje = 12, .observacion = "  nota "};
    Value pp = pagoPayload(p, "TESO1");
    EXPECT_EQ(pp, (Value{{"nro_orden", "OC-2026-00007"}, {"monto", 15.5}, {"medio", " YAPE/PLIN "}, {"operacion", " 0099 "},
                         {"tipo_tributo", "DETRACCIÓN SPOT"}, {"porcentaje", 12.0}, {"observacion", "  nota "},
                         {"usuario", "TESO1"}}));
    AjustePagoInput a{.nro_orden = " os-2026-00001", .nuevo_pagado = 0, .motivo = "  error de digitación  "};
    EXPECT_EQ(ajustePayload(a, "TESO1"), (Value{{"nro_orden", "OS-2026-00001"}, {"nuevo_pagado", 0.0},
                                               {"motivo", "error de digitación"}, {"anular", false}, {"usuario", "TESO1"}}));
}

TEST(CuerposTesoreria, AuditTexts) {
    struct Case {
        const char* name;
        double monto;
        Value saldo;
        const char* want;
    } cases[] = {
        {"dos decimales", 12.5, Value(87.5), "Aplicado 12.50 | Medio CHEQUE | Saldo 87.5"},
        {"saldo cero", 100, Value(0.0), "Aplicado 100.00 | Medio CHEQUE | Saldo 0"},
        {"saldo de un millón con exponente", 1, Value(1000000.0), "Aplicado 1.00 | Medio CHEQUE | Saldo 1e+06"},
        {"saldo como texto", 1, Value("5.00"), "Aplicado 1.00 | Medio CHEQUE | Saldo 5.00"},
        {"sin saldo", 1, Value(), "Aplicado 1.00 | Medio CHEQUE | Saldo "},
        {"redondeo sobre el valor binario", 2.675, Value(1.0), "Aplicado 2.67 | Medio CHEQUE | Saldo 1"},
    };
    for (auto& c : cases) EXPECT_EQ(detallePago(c.monto, "CHEQUE", c.saldo), c.want) << c.name;
    EXPECT_EQ(detalleAjuste(0, "EXTORNO TOTAL"), "Nuevo pagado 0.00 | Motivo: EXTORNO TOTAL");
}

// The numbers of an order's versions: followed back through every "REEMPLAZADA POR", in any case
// and with stray blanks, never to an unrelated order nor round a loop.
TEST(VersionesDeOrden, FollowsEveryReplacedNumberBack) {
    auto reemplazada = [](const char* nro, const char* estado) { return Row{{"nro_oc", nro}, {"estado_pago", estado}}; };
    const Rows lineas = {reemplazada("OC-1", "REEMPLAZADA POR OC-1MOD01"), reemplazada("OC-1", "REEMPLAZADA POR OC-1MOD01"),
                         reemplazada(" oc-1mod01 ", " reemplazada por OC-1MOD02"),
                         reemplazada("OC-2", "REEMPLAZADA POR OC-2MOD01"),
                         reemplazada("OC-9", "REEMPLAZADA POR OC-9MOD01"), reemplazada("OC-9MOD01", "REEMPLAZADA POR OC-9")};
    struct Case {
        const char* name;
        const char* nro;
        std::vector<std::string> want;
    } cases[] = {
        {"the newest version reaches the first", " oc-1mod02 ", {"OC-1MOD02", "OC-1MOD01", "OC-1"}},
        {"a middle version only its past", "OC-1MOD01", {"OC-1MOD01", "OC-1"}},
        {"an order never modified is alone", "OC-3", {"OC-3"}},
        {"another order's MOD stays out", "OC-2MOD01", {"OC-2MOD01", "OC-2"}},
        {"a loop ends", "OC-9", {"OC-9", "OC-9MOD01"}},
    };
    for (const auto& c : cases) EXPECT_EQ(versionesDeOrden(c.nro, lineas), c.want) << c.name;
}

// The voucher's rows: those of the given numbers in id order, the annulled ones marked and left
// out of the paid sum.
TEST(MovimientosVoucher, ListsEveryVersionAndSumsTheLiveOnes) {
    auto pago = [](int64_t id, const char* nro, const char* tipo, double monto, const char* estado) {
        return Row{{"id", static_cast<double>(id)}, {"nro_orden", nro},       {"tipo_movimiento", tipo},
                   {"monto_abonado", monto},         {"estado", estado}};
    };
    const Rows ledger = {pago(7, "OC-1MOD01", "ADELANTO", 20, "REGISTRADO"), pago(6, "OC-1MOD01", "EXTORNO", 0, "REGISTRADO"),
                         pago(5, "OC-2", "ADELANTO", 999, "REGISTRADO"),    pago(4, "oc-1mod01 ", "ADELANTO", 70, "ANULADO"),
                         pago(3, "OC-1MOD01", "COMPROMISO", 0, "PENDIENTE"), pago(2, "OC-1", "ADELANTO", 10, " anulado "),
                         pago(1, "OC-1", "COMPROMISO", 0, "PENDIENTE"),      pago(8, "OC-1", "", 5, "ANULADO")};
    const MovimientosVoucher m = movimientosVoucher(ledger, {"OC-1MOD01", "OC-1"});
    std::vector<std::string> tipos;
    for (const Value& f : m.filas) tipos.push_back(anyString(f["tipo_movimiento"]) + "@" + anyString(f["id"]));
    EXPECT_EQ(tipos, (std::vector<std::string>{"COMPROMISO@1", "ADELANTO · ANULADO@2", "COMPROMISO@3", "ADELANTO · ANULADO@4",
                                               "EXTORNO@6", "ADELANTO@7", "ANULADO@8"}));
    EXPECT_EQ(m.pagado, 20);
}

}  // namespace
}  // namespace qz
