// Warehouse rules over plain rows: received quantities, line states and balances, the lines that
// are listed, the page filters, request bodies, the reception payload and the audit text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/tabla.h"
#include "inventory/almacen.h"
#include "masterdata/catalogo.h"
#include "tests/support/columnas.h"

namespace {

using Json = nlohmann::json;

Json linea(double id, const char* nro, double pedida, const char* garantia = "", Json noKardex = nullptr) {
    return Json{{"id", id},           {"nro_oc", nro},       {"fecha", "10/12/2026"}, {"ruc", "20100070970"},
                {"cliente", "PROV"},  {"proyecto", "Torre"}, {"centro_costo", "1-001-2026"},
                {"cod_prod", "P-1"},  {"descripcion", "TUBO"}, {"um", "UND"},         {"moneda", "DOLARES"},
                {"valor_unitario", 3.5}, {"cant_pedida", pedida}, {"garantia", garantia}, {"no_kardex", noKardex}};
}

Json recepcion(double controlId, double cantidad, const char* estado) {
    return Json{{"bd_control_id", controlId}, {"cantidad", cantidad}, {"estado", estado}};
}

TEST(RecibidoPorLinea, OnlyActiveRowsCountIgnoringCase) {
    const qz::Rows rows{recepcion(7, 4, "ACTIVO"), recepcion(7, 2.5, "activo"), recepcion(7, 100, "REVERTIDO"),
                        recepcion(7.0, 1, "Activo"), recepcion(8, 3, " ACTIVO"), recepcion(9, 5, "")};
    auto got = qz::recibidoPorLinea(rows);
    EXPECT_DOUBLE_EQ(got[7], 7.5);
    // Row texts are read trimmed, as everywhere in the program.
    EXPECT_DOUBLE_EQ(got[8], 3);
    EXPECT_EQ(got.count(9), 0u);
}

TEST(LineasAlmacen, BalanceAndState) {
    struct Case {
        const char* name;
        double pedida, recibida;
        double saldo;
        const char* estado;
    } cases[] = {
        {"nada recibido", 10, 0, 10, "PENDIENTE"},
        {"parcial", 10, 4, 6, "RECEPCIÓN PARCIAL"},
        {"9.9995 de 10 redondea a saldo 0", 10, 9.9995, 0, "RECIBIDO 100%"},
        {"9.99 de 10 deja 0.01", 10, 9.99, 0.01, "RECEPCIÓN PARCIAL"},
        {"sobre-recepción nunca da saldo negativo", 10, 12, 0, "RECIBIDO 100%"},
        {"pedido 0 sin recepción", 0, 0, 0, "PENDIENTE"},
        {"pedido 0 con recepción", 0, 1, 0, "RECEPCIÓN PARCIAL"},
    };
    for (const auto& c : cases) {
        std::unordered_map<int64_t, double> rec;
        if (c.recibida > 0) rec[5] = c.recibida;
        auto got = qz::lineasAlmacen(qz::Rows{linea(5, "OC-2026-00001", c.pedida)}, rec);
        ASSERT_EQ(got.size(), 1u) << c.name;
        EXPECT_DOUBLE_EQ(got[0].Recibida, c.recibida) << c.name;
        EXPECT_NEAR(got[0].Saldo, c.saldo, 1e-9) << c.name;
        EXPECT_EQ(got[0].Estado, c.estado) << c.name;
    }
}

TEST(LineasAlmacen, WhichLinesAreListed) {
    const qz::Rows vigentes{
        linea(1, "OC-2026-00001", 1),
        linea(2, "OS-2026-00002", 1),
        linea(3, "OC-2026-00003", 1, "12 MESES [NO-KARDEX]"),
        linea(4, "OC-2026-00004", 1, "", true),  // the boolean column alone excludes, as everywhere
        linea(5, " oc-2026-00005", 1, "garantía [no-kardex]"),
        linea(6, "oc-2026-00006", 1),
        linea(7, "", 1),
    };
    auto got = qz::lineasAlmacen(vigentes, {});
    std::vector<int64_t> ids;
    for (const auto& v : got) ids.push_back(v.ID);
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 6}));
    // The number stays as stored; the currency goes through the database form.
    EXPECT_EQ(got[1].NroOC, "oc-2026-00006");
    EXPECT_EQ(got[0].Moneda, "USD");
    EXPECT_DOUBLE_EQ(got[0].Costo, 3.5);
    EXPECT_EQ(got[0].Proveedor, "PROV");
    EXPECT_EQ(got[0].Codigo, "P-1");
}

// The whole-table reads hand these rules compact tables: the same rows read that way, or decoded
// from the gateway's text, give the same figures, lines and MOD links as loose rows. The texts
// carry what a copy-free reading could get wrong: spaces to trim (also a no-break space), lower
// case, accented capitals, numbers written as texts, nulls and absent columns.
TEST(FilasCompactas, SameResultsAsLooseRows) {
    const qz::Rows recepciones{
        recepcion(1, 4, "ACTIVO"),       recepcion(1, 2.5, "activo"), recepcion(2, 100, "REVERTIDO"),
        recepcion(2, 1, "\u00a0Activo"), recepcion(3, 3, " ACTIVO "), recepcion(4, 5, ""),
        Json{{"bd_control_id", "3"}, {"cantidad", "1,000.5"}, {"estado", "ACTIVO"}},
        Json{{"bd_control_id", 5}, {"cantidad", nullptr}, {"estado", nullptr}},
        Json{{"cantidad", 7}, {"estado", "ACTIVO"}},
    };
    Json antigua = linea(1, "OC-2026-00001", 10);
    antigua["estado_pago"] = "REEMPLAZADA POR OC-2026-00001-MOD01";
    antigua["item_nro"] = 1;
    Json sinItem = linea(2, "OC-2026-00001", 4);
    sinItem["estado_pago"] = " REEMPLAZADA POR OC-2026-00001-MOD01\u3000";
    sinItem["item_nro"] = nullptr;
    sinItem["cod_prod"] = "p-2";
    Json porItem = linea(3, "OC-2026-00002", 6);
    porItem["estado_pago"] = "REEMPLAZADA POR OC-2026-00002-MOD01";
    porItem["item_nro"] = "2";
    porItem["cod_prod"] = "";
    const qz::Rows reemplazadas{antigua, sinItem, porItem};

    Json nueva = linea(10, "OC-2026-00001-MOD01", 12);
    nueva["item_nro"] = 1;
    Json nuevaMinus = linea(11, " OC-2026-00001-MOD01 ", 3);
    nuevaMinus["cod_prod"] = " P-2 ";
    Json nuevaItem = linea(12, "OC-2026-00002-MOD01", 6);
    nuevaItem["item_nro"] = 2;
    nuevaItem["cod_prod"] = "OTRO";
    const qz::Rows vigentes{nueva,
                            nuevaMinus,
                            nuevaItem,
                            linea(13, "oc-2026-00003", 2, "garantía [no-kardex]"),
                            linea(14, "\u00a0oc-2026-00004", 2),
                            linea(15, "ÓC-2026-00005", 2),
                            linea(16, "OC-2026-00006", 2, " 12 MESES ", true),
                            Json{{"id", "17"}, {"nro_oc", "OC-2026-00007"}, {"cant_pedida", "2.5"}, {"moneda", nullptr}},
                            Json{{"id", 18}}};

    auto compacta = [](const qz::Rows& rows) { return qz::TablaFilas(rows); };
    auto decodificada = [](const qz::Rows& rows) {
        auto t = qz::decodeTabla(Json(rows).dump());
        EXPECT_TRUE(t.has_value());
        return t ? std::move(*t) : qz::TablaFilas();
    };

    const auto recibido = qz::recibidoPorLinea(recepciones);
    EXPECT_DOUBLE_EQ(recibido.at(1), 6.5);
    EXPECT_DOUBLE_EQ(recibido.at(3), 1003.5);
    const auto tomadas = qz::lineasTomadasPorMOD({vigentes, reemplazadas});
    EXPECT_EQ(tomadas, (std::unordered_map<int64_t, int64_t>{{10, 1}, {11, 2}, {12, 3}}));
    const auto conHistoria = qz::ingresadoConHistoria(vigentes, tomadas, recibido);
    const auto lineas = qz::lineasAlmacen(vigentes, conHistoria);
    ASSERT_EQ(lineas.size(), 5u);  // line 16 carries the boolean NO-KARDEX mark

    for (auto leer : {+compacta, +decodificada}) {
        const qz::TablaFilas rec = leer(recepciones), vig = leer(vigentes), reem = leer(reemplazadas);
        EXPECT_EQ(qz::recibidoPorLinea(rec), recibido);
        EXPECT_EQ(qz::lineasTomadasPorMOD({vig, reem}), tomadas);
        EXPECT_EQ(qz::lineasTomadasPorMOD({vig, reemplazadas}), tomadas);
        EXPECT_EQ(qz::ingresadoConHistoria(vig, tomadas, recibido), conHistoria);
        EXPECT_EQ(qz::lineasAlmacen(vig, conHistoria), lineas);
    }

    // The page reads only kColumnasLineasAlmacen of the current lines (the catalogue's own among
    // them): whole lines, every other column holding a text of its own, give the same.
    const auto todas = qztest::columnasDe(qz::kColumnasControl), pocas = qztest::columnasDe(qz::kColumnasLineasAlmacen);
    EXPECT_EQ(qztest::faltanColumnas(pocas, qz::kColumnasControlCatalogo), std::vector<std::string>{});
    qz::Rows enteras;
    for (const Json& l : vigentes) enteras.push_back(qztest::filaEntera(todas, 100 + enteras.size(), l));
    const qz::TablaFilas vig(enteras), vigPocas(qztest::soloColumnas(enteras, pocas));
    const auto tomadasEnteras = qz::lineasTomadasPorMOD({vig, reemplazadas});
    EXPECT_EQ(qz::lineasTomadasPorMOD({vigPocas, reemplazadas}), tomadasEnteras);
    EXPECT_EQ(qz::lineasAlmacen(vigPocas, qz::ingresadoConHistoria(vigPocas, tomadasEnteras, recibido)),
              qz::lineasAlmacen(vig, qz::ingresadoConHistoria(vig, tomadasEnteras, recibido)));
}

TEST(PasaFiltroAlmacen, StateAndText) {
    qz::AlmacenVista v;
    v.NroOC = "OC-2026-00001";
    v.RUC = "20100070970";
    v.Proveedor = "Ferretería Lima";
    v.Proyecto = "Torre";
    v.CC = "1-001-2026";
    v.Codigo = "P-9";
    v.Descripcion = "Válvula";
    v.Estado = "RECEPCIÓN PARCIAL";
    struct Case {
        const char* name;
        std::string q, estado;
        bool want;
    } cases[] = {
        {"sin filtros", "", "", true},
        {"TODOS", "", "TODOS", true},
        {"PARCIAL elige RECEPCIÓN PARCIAL", "", "PARCIAL", true},
        {"PENDIENTE no", "", "PENDIENTE", false},
        {"texto en la descripción con tilde", "VÁLVULA", "", true},
        {"texto en el código", "P-9", "", true},
        {"texto que cruza campos unidos por un espacio", "TORRE 1-001", "", true},
        {"texto que no está", "XYZ", "", false},
        {"el estado no es parte del texto", "PARCIAL", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qz::pasaFiltroAlmacen(v, {c.q, c.estado}), c.want) << c.name;
}

TEST(DecodeRecepcionInput, KindsOfValues) {
    struct Case {
        const char* name;
        const char* body;
        bool ok;
        int64_t id;
        double cantidad;
    } cases[] = {
        {"completo", R"({"control_id":7,"cantidad":2.5,"guia_proveedor":"T001-1","factura_proveedor":"F1","responsable":"X"})", true, 7, 2.5},
        {"claves en otra letra", R"({"CONTROL_ID":7,"Cantidad":1})", true, 7, 1},
        {"ausentes leen 0", R"({})", true, 0, 0},
        {"id fraccionario", R"({"control_id":7.5,"cantidad":1})", false, 0, 0},
        {"id como texto", R"({"control_id":"7","cantidad":1})", false, 0, 0},
        {"id fuera de 64 bits", R"({"control_id":1e19,"cantidad":1})", false, 0, 0},
        {"id entero escrito como doble", R"({"control_id":7.0,"cantidad":1})", true, 7, 1},
        {"cantidad como texto", R"({"control_id":7,"cantidad":"1"})", false, 0, 0},
        {"guía como número", R"({"control_id":7,"cantidad":1,"guia_proveedor":5})", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto got = qz::decodeRecepcionInput(Json::parse(c.body));
        ASSERT_EQ(got.has_value(), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(got->control_id, c.id) << c.name;
        EXPECT_DOUBLE_EQ(got->cantidad, c.cantidad) << c.name;
    }
}

TEST(DecodeRevertirRecepcionInput, KindsOfValues) {
    struct Case {
        const char* name;
        const char* body;
        bool ok;
        int64_t id;
    } cases[] = {
        {"completo", R"({"id":3,"motivo":"error"})", true, 3},
        {"id 0 se decodifica (lo rechaza el manejador)", R"({"id":0,"motivo":"x"})", true, 0},
        {"id fraccionario", R"({"id":3.2,"motivo":"x"})", false, 0},
        {"id como texto", R"({"id":"3","motivo":"x"})", false, 0},
        {"motivo como lista", R"({"id":3,"motivo":["x"]})", false, 0},
    };
    for (const auto& c : cases) {
        auto got = qz::decodeRevertirRecepcionInput(Json::parse(c.body));
        ASSERT_EQ(got.has_value(), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(got->id, c.id) << c.name;
        }
    }
}

TEST(RecepcionPayload, BlankResponsibleBecomesTheFullName) {
    qz::RecepcionInput in{7, 2.5, " T001-9 ", "F001-1", "  "};
    Json p = qz::recepcionPayload(in, "ALM1", "Alberto Almacenero");
    EXPECT_EQ(p, Json::parse(R"({"control_id":7,"cantidad":2.5,"guia_proveedor":" T001-9 ","factura_proveedor":"F001-1",)"
                             R"("responsable":"Alberto Almacenero","usuario":"ALM1"})"));
    in.responsable = "Rosa";
    EXPECT_EQ(qz::recepcionPayload(in, "ALM1", "Alberto Almacenero")["responsable"], "Rosa");
    EXPECT_EQ(qz::detalleRecepcion(in), "Cant 2.5 | Guía  T001-9  | Factura F001-1");
    // The audit trail keeps the quantity as received.
    in.cantidad = 0.0001;
    EXPECT_EQ(qz::detalleRecepcion(in), "Cant 0.0001 | Guía  T001-9  | Factura F001-1");
    in.cantidad = 8.0936;
    EXPECT_EQ(qz::detalleRecepcion(in), "Cant 8.0936 | Guía  T001-9  | Factura F001-1");
}

}  // namespace
