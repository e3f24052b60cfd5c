// The movement interfaces driven in-process against the real database through the gateway: the
// order look-up figures, each movement kind, the refusals, concurrent exits on one product and
// the printable note with hostile texts.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/auth.h"
#include "frame/tabla.h"
#include "inventory/kardex_mov.h"
#include "tests/support/requests.h"
#include "tests/support/sql.h"
#include "tests/support/stack.h"

namespace {

using Json = nlohmann::json;

using qztest::lit;

Json cuerpo(const qz::Response& w) {
    try {
        return Json::parse(w.body);
    } catch (...) {
        return Json();
    }
}

struct Linea {
    int item;
    std::string codigo;
    double pedida;
    std::string garantia = "";
    std::string noKardex = "NULL";
};

class Movimientos : public ::testing::Test {
protected:
    qztest::LocalDb& db = qztest::LocalDb::shared();
    std::string cookie;

    void SetUp() override {
        ASSERT_TRUE(db.ready()) << "la pasarela REST no arrancó";
        db.truncate({"bd_control", "bd_kardex_movimientos", "bd_almacen_movimientos", "bd_guias", "bd_devoluciones",
                     "bd_auditoria", "bd_pagos", "bd_proyectos"});
        cookie = "quirsola_session=" + qz::addSessionForTest(qz::User{"ALM1", "Ana Almacén", "OPERADOR", "ACTIVO"});
    }

    // The lines of one order; answers their ids in item order.
    std::vector<long> orden(const std::string& nro, const std::vector<Linea>& lineas, const std::string& tipo = "OC") {
        std::vector<long> ids;
        for (const Linea& l : lineas) {
            ids.push_back(std::stol(db.sql(
                "INSERT INTO bd_control (item_nro, nro_oc, fecha, ruc, cliente, proyecto, centro_costo, cod_prod, descripcion, um,"
                " cant_pedida, valor_unitario, moneda, tipo_orden, garantia, no_kardex, lugar_entrega, estado_pago) VALUES (" +
                std::to_string(l.item) + ", " + lit(nro) + ", '10/12/2026', '20100070970', 'PROVEEDOR ANDINO S.A.C.', 'Torre Norte',"
                " '1-001-2026', " + lit(l.codigo) + ", " + lit("Material " + l.codigo) + ", 'UND', " + std::to_string(l.pedida) +
                ", 12.5, 'SOLES', " + lit(tipo) + ", " + lit(l.garantia) + ", " + l.noKardex +
                ", 'Obra Torre Norte, Lima', 'PENDIENTE') RETURNING id")));
        }
        return ids;
    }

    qz::Response get(void (*h)(qz::Response&, const qz::Request&), const std::string& path, const std::string& query,
                     const std::string& conCookie = "<propia>") const {
        qz::Response w;
        h(w, qztest::jsonRequest("GET", path, query, "", conCookie == "<propia>" ? cookie : conCookie));
        return w;
    }
    qz::Response mover(const std::string& body, const std::string& conCookie = "<propia>", const std::string& method = "POST") const {
        qz::Response w;
        qz::handleKardexMovimientoAPI(
            w, qztest::jsonRequest(method, "/api/kardex/movimiento", "", body, conCookie == "<propia>" ? cookie : conCookie));
        return w;
    }
    static std::string cuerpoMov(const std::string& tipo, const std::string& nro, const std::string& items,
                                 const std::string& extra = "") {
        return R"({"tipo":")" + tipo + R"(","fecha":"2026-12-14","nro_oc":")" + nro + R"(","responsable":"Ana","items":)" + items +
               extra + "}";
    }
    Json item(const Json& orden, const std::string& codigo) const {
        for (const Json& it : orden["items"])
            if (it["codigo"] == codigo) return it;
        return Json();
    }
};

TEST_F(Movimientos, OrderLookUpCountsEverySourceAndLeavesOutNonInventoryLines) {
    auto ids = orden("OC-2026-00010", {{1, " mat-001 ", 10, "NO-KARDEX", "false"},
                                      {2, "SRV-INSTALACION", 1},
                                      {3, "", 4},
                                      {4, "MAT-002", 5, "GARANTÍA NO-KARDEX"},
                                      {5, "MAT-003", 8, "", "true"}});
    auto otra = orden("OC-2026-00011", {{1, "MAT-001", 50}});
    db.sql("INSERT INTO bd_almacen_movimientos (bd_control_id, codigo_producto, cantidad, estado) VALUES"
           " (" + std::to_string(ids[0]) + ", 'MAT-001', 3, 'activo'), (" + std::to_string(ids[0]) + ", 'MAT-001', 100, 'REVERTIDO'),"
           " (" + std::to_string(otra[0]) + ", 'MAT-001', 20, 'ACTIVO');"
           "INSERT INTO bd_kardex_movimientos (tipo, bd_control_id, codigo_producto, cantidad, estado) VALUES"
           " ('ingreso', " + std::to_string(ids[0]) + ", 'mat-001', 2, 'ACTIVO'), ('SALIDA', " + std::to_string(ids[0]) +
           ", 'MAT-001', 4, 'ACTIVO'), ('INGRESO', " + std::to_string(ids[0]) + ", 'MAT-001', 50, 'ANULADO'), ('AJUSTE', " +
           std::to_string(ids[0]) + ", 'MAT-001', 9, 'ACTIVO');"
           "INSERT INTO bd_guias (codigo_producto, cantidad_despachada, estado) VALUES ('MAT-001', 6, 'REGISTRADA'),"
           " ('MAT-001', 30, 'ANULADA');"
           "INSERT INTO bd_devoluciones (codigo_producto, cantidad_devuelta, reingreso_kardex) VALUES ('MAT-001', 1, NULL),"
           " ('MAT-001', 7, false), ('MAT-001', 0.5, true);");

    qz::Response w = get(qz::handleKardexOrdenAPI, "/api/kardex/orden", "nro=+oc-2026-00010+");
    ASSERT_EQ(w.status, 200) << w.body;
    Json a = cuerpo(w);
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["nro_oc"], "OC-2026-00010");
    EXPECT_EQ(a["proveedor"], "PROVEEDOR ANDINO S.A.C.");
    EXPECT_EQ(a["destino"], "Obra Torre Norte, Lima");
    // no_kardex false decides the order-level test although garantia carries the marker on line 1;
    // line 1 itself is still left out, as are the service, the blank code and the two marked lines.
    ASSERT_EQ(a["items"].size(), 0u) << a.dump();

    db.sql("UPDATE bd_control SET garantia = '' WHERE id = " + std::to_string(ids[0]));
    a = cuerpo(get(qz::handleKardexOrdenAPI, "/api/kardex/orden", "nro=OC-2026-00010"));
    ASSERT_EQ(a["items"].size(), 1u) << a.dump();
    Json it = a["items"][0];
    EXPECT_EQ(it["id"], ids[0]);
    EXPECT_EQ(it["codigo"], "MAT-001");
    EXPECT_EQ(it["recibido"], 5);               // 3 received + 2 internal entry
    EXPECT_EQ(it["pendiente_ingreso"], 5);
    // 3 + 20 (other order) + 2 - 4 + 1 + 0.5 - 6
    EXPECT_EQ(it["stock_actual"], 16.5);
    EXPECT_EQ(it["costo"], 12.5);
    EXPECT_EQ(it["moneda"], "SOLES");
}

// After a MOD the look-up and the movement function count what entered the line the MOD took
// over; a reception and an entry note of the same line share its ordered quantity.
TEST_F(Movimientos, AModLineCountsWhatEnteredTheLineItTookOver) {
    auto vieja = orden("OC-2026-00070", {{1, "MAT-M", 10}});
    const std::string viejaId = std::to_string(vieja[0]);
    db.sql("INSERT INTO bd_almacen_movimientos (bd_control_id, codigo_producto, cantidad, estado) VALUES (" + viejaId +
           ", 'MAT-M', 2, 'ACTIVO')");
    ASSERT_EQ(mover(cuerpoMov("INGRESO", "OC-2026-00070", "[{\"id\":" + viejaId + ",\"cantidad\":4}]")).status, 200);
    db.sql("UPDATE bd_control SET estado_pago = 'REEMPLAZADA POR OC-2026-00070-MOD01' WHERE id = " + viejaId);
    auto nueva = orden("OC-2026-00070-MOD01", {{1, "MAT-M", 10}});
    const std::string nuevaId = std::to_string(nueva[0]);

    Json a = cuerpo(get(qz::handleKardexOrdenAPI, "/api/kardex/orden", "nro=OC-2026-00070-MOD01"));
    ASSERT_EQ(a["items"].size(), 1u) << a.dump();
    EXPECT_EQ(a["items"][0]["recibido"], 6);
    EXPECT_EQ(a["items"][0]["pendiente_ingreso"], 4);
    qz::Response w = mover(cuerpoMov("INGRESO", "OC-2026-00070-MOD01", "[{\"id\":" + nuevaId + ",\"cantidad\":4.01}]"));
    EXPECT_EQ(w.status, 400) << w.body;
    EXPECT_NE(w.body.find("supera el pendiente de ingreso 4"), std::string::npos) << w.body;
    EXPECT_EQ(mover(cuerpoMov("INGRESO", "OC-2026-00070-MOD01", "[{\"id\":" + nuevaId + ",\"cantidad\":4}]")).status, 200);
}

TEST_F(Movimientos, OrderLookUpRefusals) {
    orden("OS-2026-00001", {{1, "SRV-1", 1}}, "");
    orden("OC-2026-00020", {{1, "MAT-1", 1, "", "true"}});
    orden("OC-2026-00021", {{1, "MAT-1", 1, "NO-KARDEX"}});
    orden("OC-2026-00022", {{1, "MAT-1", 1}}, "OS");
    const std::string ajeno = "quirsola_session=" + qz::addSessionForTest(qz::User{"BAJA", "Baja", "OPERADOR", "INACTIVO"});
    struct Case {
        const char* name;
        std::string query, cookie;
        int status;
        std::string error;
    } cases[] = {
        {"sin sesión", "nro=OC-2026-00020", "", 403, "Sin permiso"},
        {"usuario sin permiso", "nro=OC-2026-00020", ajeno, 403, "Sin permiso"},
        {"sin número", "nro=+", "<propia>", 400, "Falta OC"},
        {"orden inexistente", "nro=OC-2026-99999", "<propia>", 404, "OC no encontrada"},
        {"orden de servicio por su número", "nro=OS-2026-00001", "<propia>", 400,
         "Los servicios no generan Kardex. Seleccione una OC de productos/materiales."},
        {"orden de servicio por su tipo", "nro=OC-2026-00022", "<propia>", 400,
         "Los servicios no generan Kardex. Seleccione una OC de productos/materiales."},
        {"NO-KARDEX por booleano", "nro=OC-2026-00020", "<propia>", 400, "Esta OC está marcada NO-KARDEX"},
        {"NO-KARDEX por garantía", "nro=OC-2026-00021", "<propia>", 400, "Esta OC está marcada NO-KARDEX"},
    };
    for (auto& c : cases) {
        qz::Response w = get(qz::handleKardexOrdenAPI, "/api/kardex/orden", c.query, c.cookie);
        EXPECT_EQ(w.status, c.status) << c.name;
        EXPECT_EQ(cuerpo(w), (Json{{"ok", false}, {"error", c.error}})) << c.name;
    }
}

TEST_F(Movimientos, OrderSearchKeepsOneEntryPerInventoryOrder) {
    orden("OC-2026-00030", {{1, "MAT-1", 1}, {2, "MAT-2", 1}});
    orden("OC-2026-00031", {{1, "MAT-1", 1, "NO-KARDEX"}});
    orden("OS-2026-00032", {{1, "SRV-1", 1}}, "OS");
    orden("OC-2026-00033", {{1, "MAT-9", 1}});
    db.sql("UPDATE bd_control SET estado_pago = 'ANULADO', proyecto = 'Puente Sur' WHERE nro_oc = 'OC-2026-00033'");
    Json a = cuerpo(get(qz::handleKardexOrdenesAPI, "/api/kardex/ordenes", "q=torre"));
    ASSERT_EQ(a["ok"], true) << a.dump();
    ASSERT_EQ(a["rows"].size(), 1u) << a.dump();
    EXPECT_EQ(a["rows"][0]["Nro"], "OC-2026-00030");
    EXPECT_EQ(a["rows"][0]["CC"], "1-001-2026");
    EXPECT_EQ(a["rows"][0]["Proveedor"], "PROVEEDOR ANDINO S.A.C.");
    EXPECT_EQ(cuerpo(get(qz::handleKardexOrdenesAPI, "/api/kardex/ordenes", "q=puente"))["rows"].size(), 0u);
    EXPECT_EQ(get(qz::handleKardexOrdenesAPI, "/api/kardex/ordenes", "", "").status, 403);
    // Typed in and loaded exactly, the annulled order is answered like any other.
    Json o = cuerpo(get(qz::handleKardexOrdenAPI, "/api/kardex/orden", "nro=OC-2026-00033"));
    EXPECT_EQ(o["ok"], true) << o.dump();
    EXPECT_EQ(o["items"].size(), 1u);
}

TEST_F(Movimientos, EachKindWritesItsNotesAndAnswers) {
    auto ids = orden("OC-2026-00040", {{1, "MAT-A", 10}, {2, "MAT-B", 4}});
    const std::string a0 = std::to_string(ids[0]), a1 = std::to_string(ids[1]);

    qz::Response w = mover(cuerpoMov(" ingreso ", " oc-2026-00040 ",
                                     "[{\"id\":" + a0 + ",\"cantidad\":6},{\"id\":" + a1 + ",\"cantidad\":0}]",
                                     R"(,"guia_proveedor":"GR-77","factura_proveedor":"F001-9","observacion":"llegó")"));
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(cuerpo(w), (Json{{"ok", true}, {"message", "Ingreso interno registrado"}, {"documento", "NI-2026-00001"},
                               {"documento_salida", ""}, {"vinculo_directo", nullptr}}));
    EXPECT_EQ(db.sql("SELECT documento||'|'||tipo||'|'||item_nro||'|'||fecha||'|'||nro_oc||'|'||codigo_producto||'|'||cantidad||'|'||"
                     "costo_unitario||'|'||guia_proveedor||'|'||factura_proveedor||'|'||destino||'|'||estado||'|'||creado_por"
                     " FROM bd_kardex_movimientos"),
              "NI-2026-00001|INGRESO|1|14/12/2026|OC-2026-00040|MAT-A|6|12.5|GR-77|F001-9|Obra Torre Norte, Lima|ACTIVO|ALM1");
    EXPECT_EQ(db.sql("SELECT modulo||'|'||accion||'|'||documento_ref||'|'||detalle_cambio FROM bd_auditoria"),
              "KARDEX / CONTROL DE MATERIALES|INGRESO|NI-2026-00001|OC:  oc-2026-00040  | Ítems: 1");

    w = mover(cuerpoMov("SALIDA", "OC-2026-00040", "[{\"id\":" + a0 + ",\"cantidad\":2.5}]", R"(,"destino":"Almacén obra")"));
    ASSERT_EQ(w.status, 200) << w.body;
    Json s = cuerpo(w);
    EXPECT_EQ(s["message"], "Salida interna registrada");
    EXPECT_EQ(s["documento"], "NS-2026-00001");

    w = mover(cuerpoMov("DIRECTO", "OC-2026-00040", "[{\"id\":" + a1 + ",\"cantidad\":4},{\"id\":" + a0 + ",\"cantidad\":4}]"));
    ASSERT_EQ(w.status, 200) << w.body;
    Json d = cuerpo(w);
    EXPECT_EQ(d["message"], "Entrega directa registrada: entrada y salida vinculadas; stock neto cero");
    EXPECT_EQ(d["documento"], "NI-2026-00002");
    EXPECT_EQ(d["documento_salida"], "NS-2026-00002");
    EXPECT_EQ(d["vinculo_directo"], "ED-NI-2026-00002");
    EXPECT_EQ(db.sql("SELECT string_agg(documento||' '||tipo||' '||codigo_producto||' '||cantidad, ',' ORDER BY id)"
                     " FROM bd_kardex_movimientos WHERE vinculo_directo = 'ED-NI-2026-00002'"),
              "NI-2026-00002 INGRESO MAT-B 4,NS-2026-00002 SALIDA MAT-B 4,NI-2026-00002 INGRESO MAT-A 4,NS-2026-00002 SALIDA MAT-A 4");
    EXPECT_EQ(db.sql("SELECT detalle_cambio FROM bd_auditoria WHERE accion = 'DIRECTO'"),
              "OC: OC-2026-00040 | Ítems: 2 | Salida: NS-2026-00002");

    // The look-up sees the entries as received and the direct delivery as net zero.
    Json o = cuerpo(get(qz::handleKardexOrdenAPI, "/api/kardex/orden", "nro=OC-2026-00040"));
    EXPECT_EQ(item(o, "MAT-A")["recibido"], 10);
    EXPECT_EQ(item(o, "MAT-A")["pendiente_ingreso"], 0);
    EXPECT_EQ(item(o, "MAT-A")["stock_actual"], 3.5);
    EXPECT_EQ(item(o, "MAT-B")["stock_actual"], 0);
}

TEST_F(Movimientos, RefusalsBeforeAndInsideTheDatabase) {
    auto ids = orden("OC-2026-00050", {{1, "MAT-A", 10}, {2, "SRV-MONTAJE", 1}});
    auto ajenas = orden("OC-2026-00051", {{1, "MAT-A", 10}});
    orden("OC-2026-00052", {{1, "MAT-A", 10, "", "true"}});
    // An order and its MOD: the old version's line may not bring the goods in a second time.
    auto vieja = orden("OC-2026-00054", {{1, "MAT-A", 10}});
    orden("OC-2026-00054MOD01", {{1, "MAT-A", 10}});
    auto anulada = orden("OC-2026-00055", {{1, "MAT-A", 10}});
    db.sql("UPDATE bd_control SET estado_pago = 'ANULADA' WHERE nro_oc = 'OC-2026-00055'");
    const std::string viejaId = std::to_string(vieja[0]), anuladaId = std::to_string(anulada[0]);
    orden("OS-2026-00053", {{1, "MAT-A", 10}}, "OS");
    const std::string a0 = std::to_string(ids[0]), srv = std::to_string(ids[1]), ajena = std::to_string(ajenas[0]);
    // A refusal of the function reaches staff in its own words, nothing of the wire around them.
    const std::string rpc = "";
    const std::string ajeno = "quirsola_session=" + qz::addSessionForTest(qz::User{"BAJA", "Baja", "OPERADOR", "INACTIVO"});
    struct Case {
        const char* name;
        std::string method, body, cookie;
        int status;
        std::string error;   // prefix
        std::string contains = "";
    } cases[] = {
        {"método GET", "GET", "", "<propia>", 405, "Método no permitido"},
        {"sin sesión", "POST", cuerpoMov("INGRESO", "OC-2026-00050", "[]"), "", 403, "Sin permiso"},
        {"usuario inactivo", "POST", cuerpoMov("INGRESO", "OC-2026-00050", "[]"), ajeno, 403, "Sin permiso"},
        {"cuerpo que no es JSON", "POST", "tipo=INGRESO", "<propia>", 400, "Solicitud inválida"},
        {"id con fracción", "POST", cuerpoMov("INGRESO", "OC-2026-00050", "[{\"id\":" + a0 + ".5,\"cantidad\":1}]"), "<propia>", 400,
         "Solicitud inválida"},
        {"tipo como número", "POST", R"({"tipo":1,"fecha":"14/12/2026","items":[]})", "<propia>", 400, "Solicitud inválida"},
        {"fecha inválida", "POST", R"({"tipo":"INGRESO","fecha":"31/02/2026","items":[]})", "<propia>", 400, "fecha inválida"},
        {"tipo inválido", "POST", cuerpoMov("AJUSTE", "OC-2026-00050", "[]"), "<propia>", 400, "Tipo inválido"},
        {"sin cantidades", "POST", cuerpoMov("INGRESO", "OC-2026-00050", "[{\"id\":" + a0 + ",\"cantidad\":0},{\"id\":1,\"cantidad\":0}]"),
         "<propia>", 400, "Ingrese al menos una cantidad"},
        // A negative quantity is refused with its reason, never dropped while the other line is moved.
        {"cantidad negativa", "POST", cuerpoMov("INGRESO", "OC-2026-00050", "[{\"id\":" + a0 + ",\"cantidad\":4},{\"id\":" + a0 + ",\"cantidad\":-5}]"),
         "<propia>", 400, "La cantidad no puede ser negativa"},
        {"más que el pendiente", "POST", cuerpoMov("INGRESO", "OC-2026-00050", "[{\"id\":" + a0 + ",\"cantidad\":10.5}]"), "<propia>",
         400, rpc, "supera el pendiente de ingreso 10"},
        {"id repetido que suma más que el pendiente", "POST",
         cuerpoMov("DIRECTO", "OC-2026-00050", "[{\"id\":" + a0 + ",\"cantidad\":6},{\"id\":" + a0 + ",\"cantidad\":6}]"), "<propia>",
         400, rpc, "supera el pendiente de ingreso"},
        {"salida sin stock", "POST", cuerpoMov("SALIDA", "OC-2026-00050", "[{\"id\":" + a0 + ",\"cantidad\":1}]"), "<propia>", 400, rpc,
         "supera el stock disponible 0"},
        {"línea de otra orden", "POST", cuerpoMov("INGRESO", "OC-2026-00050", "[{\"id\":" + ajena + ",\"cantidad\":1}]"), "<propia>",
         400, rpc, "no pertenece a la OC OC-2026-00050"},
        {"línea de servicio", "POST", cuerpoMov("INGRESO", "OC-2026-00050", "[{\"id\":" + srv + ",\"cantidad\":1}]"), "<propia>", 400,
         rpc, "no es un producto inventariable"},
        {"orden NO-KARDEX", "POST", cuerpoMov("INGRESO", "OC-2026-00052", "[{\"id\":1,\"cantidad\":1}]"), "<propia>", 400, rpc,
         "Esta OC está marcada NO-KARDEX"},
        {"orden de servicio", "POST", cuerpoMov("INGRESO", "OS-2026-00053", "[{\"id\":1,\"cantidad\":1}]"), "<propia>", 400, rpc,
         "Los servicios no generan Kardex"},
        {"línea de una versión reemplazada", "POST", cuerpoMov("INGRESO", "OC-2026-00054", "[{\"id\":" + viejaId + ",\"cantidad\":1}]"),
         "<propia>", 400, rpc, "fue reemplazada por una versión más reciente"},
        {"línea de una orden anulada", "POST", cuerpoMov("INGRESO", "OC-2026-00055", "[{\"id\":" + anuladaId + ",\"cantidad\":1}]"),
         "<propia>", 400, rpc, "está anulada o reemplazada"},
        {"orden inexistente", "POST", cuerpoMov("INGRESO", "OC-2026-99999", "[{\"id\":1,\"cantidad\":1}]"), "<propia>", 400, rpc,
         "OC no encontrada"},
    };
    for (auto& c : cases) {
        qz::Response w = mover(c.body, c.cookie, c.method);
        EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
        Json a = cuerpo(w);
        EXPECT_EQ(a["ok"], false) << c.name;
        const std::string e = a["error"].is_string() ? a["error"].get<std::string>() : "";
        EXPECT_TRUE(e.starts_with(c.error)) << c.name << ": " << e;
        EXPECT_NE(e.find(c.contains), std::string::npos) << c.name << ": " << e;
    }
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_kardex_movimientos"), "0");
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_auditoria"), "0");
}

// Eight exits of 1 each against a stock of 5 on one line: exactly five pass, the stock never goes
// below zero; eight entries of 2 against a pending 10 likewise stop at five.
TEST_F(Movimientos, ConcurrentMovementsNeverOverdraw) {
    auto ids = orden("OC-2026-00060", {{1, "MAT-C", 10}});
    const std::string id = std::to_string(ids[0]);
    auto carrera = [&](const std::string& body) {
        std::atomic<int> ok{0}, refused{0};
        std::vector<std::thread> hilos;
        for (int i = 0; i < 8; ++i)
            hilos.emplace_back([&] {
                qz::Response w = mover(body);
                (w.status == 200 ? ok : refused)++;
            });
        for (auto& t : hilos) t.join();
        return std::pair<int, int>{ok.load(), refused.load()};
    };
    EXPECT_EQ(carrera(cuerpoMov("INGRESO", "OC-2026-00060", "[{\"id\":" + id + ",\"cantidad\":2}]")), (std::pair<int, int>{5, 3}));
    db.sql("INSERT INTO bd_guias (codigo_producto, cantidad_despachada, estado) VALUES ('MAT-C', 5, 'EMITIDA')");
    EXPECT_EQ(carrera(cuerpoMov("SALIDA", "OC-2026-00060", "[{\"id\":" + id + ",\"cantidad\":1}]")), (std::pair<int, int>{5, 3}));
    EXPECT_EQ(db.sql("SELECT sum(CASE WHEN tipo='INGRESO' THEN cantidad ELSE -cantidad END) FROM bd_kardex_movimientos"), "5");
    // Every note got its own number.
    EXPECT_EQ(db.sql("SELECT count(DISTINCT documento) FROM bd_kardex_movimientos"), "10");
}

TEST_F(Movimientos, PrintableNoteEscapesStoredTexts) {
    auto ids = orden("OC-2026-00070", {{1, "MAT-X", 10}});
    db.sql("UPDATE bd_control SET descripcion = '<script>alert(1)</script>', cliente = 'A&B \"<img src=x onerror=alert(2)>'");
    qz::Response w = mover(cuerpoMov("DIRECTO", "OC-2026-00070", "[{\"id\":" + std::to_string(ids[0]) + ",\"cantidad\":3}]",
                                     R"(,"observacion":"</div><b>x</b>","guia_proveedor":"O'Brien <i>")"));
    ASSERT_EQ(w.status, 200) << w.body;

    w = get(qz::handleKardexMovimientoPrint, "/module/kardex/movimiento/imprimir", "doc=+ni-2026-00001+");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_NE(w.body.find("<title>NI-2026-00001</title>"), std::string::npos);
    EXPECT_NE(w.body.find("Vínculo entrega directa:</b> ED-NI-2026-00001"), std::string::npos);
    EXPECT_NE(w.body.find("OC relacionada:</b> OC-2026-00070"), std::string::npos);
    EXPECT_NE(w.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_EQ(w.body.find("<script>alert(1)"), std::string::npos);
    EXPECT_EQ(w.body.find("<img src=x"), std::string::npos);
    EXPECT_EQ(w.body.find("</div><b>x</b>"), std::string::npos);
    EXPECT_EQ(w.body.find("<i>"), std::string::npos);
    EXPECT_NE(w.body.find("O&#39;Brien &lt;i&gt;"), std::string::npos) << w.body;

    struct Case {
        const char* name;
        std::string query;
        int status;
        std::string text;
    } cases[] = {
        {"sin documento", "doc=+", 400, "Falta documento\n"},
        {"documento inexistente", "doc=NI-2026-09999", 404, "Documento no encontrado\n"},
        {"texto que parece un filtro", "doc=NI-2026-00001%2Cid.gt.0", 404, "Documento no encontrado\n"},
    };
    for (auto& c : cases) {
        qz::Response r = get(qz::handleKardexMovimientoPrint, "/module/kardex/movimiento/imprimir", c.query);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.text) << c.name;
        EXPECT_TRUE(r.header("Content-Type").starts_with("text/plain")) << c.name;
    }
}

TEST_F(Movimientos, PageListsMovementsAndHidesTheFormWithoutPermission) {
    db.sql("INSERT INTO bd_kardex_movimientos (documento, tipo, nro_oc, codigo_producto, descripcion, cantidad, um, estado)"
           " VALUES ('NS-2026-00009', 'SALIDA', 'OC-2026-00080', 'MAT-Z', '<b>caja</b>', 2, 'UND', 'ACTIVO')");
    qz::Response w = get(qz::handleKardexMovimientosPage, "/module/kardex/movimientos", "");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_NE(w.body.find("<title>Movimientos Internos - QUIRSOLA</title>"), std::string::npos);
    EXPECT_NE(w.body.find("id=\"formulario\""), std::string::npos);
    EXPECT_NE(w.body.find("imprimir?doc=NS-2026-00009"), std::string::npos);
    EXPECT_NE(w.body.find("MAT-Z · &lt;b&gt;caja&lt;/b&gt;"), std::string::npos);

    const std::string lector = "quirsola_session=" + qz::addSessionForTest(qz::User{"LEC", "Lector", "OPERADOR", "INACTIVO"});
    w = get(qz::handleKardexMovimientosPage, "/module/kardex/movimientos", "", lector);
    EXPECT_EQ(w.body.find("id=\"formulario\""), std::string::npos);
    w = get(qz::handleKardexMovimientosPage, "/module/kardex/movimientos", "", "");
    EXPECT_EQ(w.status, 302);
}

// Without the receptions, notes or guides the figures would read as nothing received and no
// stock: such a read failure is answered as one.
TEST_F(Movimientos, OrderLookUpWithAnUnreadableSourceFails) {
    orden("OC-2026-00070", {{1, "MAT-D", 10}});
    for (const char* tabla : {"bd_guias", "bd_almacen_movimientos", "bd_kardex_movimientos"}) {
        db.sql(std::string("REVOKE SELECT ON ") + tabla + " FROM authenticated, service_role");
        qz::Response w = get(qz::handleKardexOrdenAPI, "/api/kardex/orden", "nro=OC-2026-00070");
        db.sql(std::string("GRANT SELECT ON ") + tabla + " TO authenticated, service_role");
        EXPECT_EQ(w.status, 500) << tabla << ": " << w.body;
        EXPECT_EQ(cuerpo(w)["ok"], false) << tabla;
    }
    // The returns only add stock back: without them the look-up still answers.
    db.sql("REVOKE SELECT ON bd_devoluciones FROM authenticated, service_role");
    qz::Response w = get(qz::handleKardexOrdenAPI, "/api/kardex/orden", "nro=OC-2026-00070");
    db.sql("GRANT SELECT ON bd_devoluciones TO authenticated, service_role");
    EXPECT_EQ(w.status, 200) << w.body;
}

TEST_F(Movimientos, AnswerThatIsNotAnObjectIsAFailure) {
    auto ids = orden("OC-2026-00071", {{1, "MAT-E", 10}});
    const std::string body = cuerpoMov("INGRESO", "OC-2026-00071", "[{\"id\":" + std::to_string(ids[0]) + ",\"cantidad\":1}]");
    for (const char* r : {"NULL::jsonb", "'[]'::jsonb"}) {
        db.sql("ALTER FUNCTION quirsola_registrar_movimiento_kardex(jsonb) RENAME TO quirsola_mov_real;"
               "CREATE FUNCTION quirsola_registrar_movimiento_kardex(p_payload jsonb) RETURNS jsonb LANGUAGE sql AS $$ SELECT " +
               std::string(r) + " $$;");
        qz::Response w = mover(body);
        db.sql("DROP FUNCTION quirsola_registrar_movimiento_kardex(jsonb);"
               "ALTER FUNCTION quirsola_mov_real(jsonb) RENAME TO quirsola_registrar_movimiento_kardex;");
        EXPECT_EQ(w.status, 500) << r;
        EXPECT_EQ(cuerpo(w), (Json{{"ok", false}, {"error", "Respuesta inválida de la base de datos"}})) << r;
    }
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_auditoria"), "0");
}

// The search and the figures read a whole-table read and loose rows alike.
TEST(MovimientosReglas, LooseAndCompactRowsGiveTheSameSearchAndFigures) {
    auto linea = [](const char* nro, const char* extra, const Json& valor) {
        Json l = {{"nro_oc", nro},          {"fecha", "10/12/2026"}, {"centro_costo", "1-001-2026"},
                  {"proyecto", "Torre ñ"}, {"cliente", "ANDINO"},   {"garantia", ""},
                  {"estado_pago", "PENDIENTE"}};
        if (*extra) l[extra] = valor;
        return l;
    };
    const qz::Rows vigentes = {
        linea("OC-2026-00003", "no_kardex", true),       linea("OC-2026-00003", "", nullptr),
        linea(" oc-2026-00002", "no_kardex", "true"),    linea("OC-2026-00002", "garantia", "[no-kardex]"),
        linea("OC-2026-00001", "estado_pago", "anulada"), linea("OC-2026-00004", "no_kardex", false),
        linea("OS-2026-00005", "", nullptr),             linea("OC-2026-00006", "proyecto", 12),
    };
    const qz::Rows recepciones = {
        {{"bd_control_id", 7}, {"codigo_producto", " mat-a"}, {"cantidad", 5}, {"estado", "activo"}},
        {{"bd_control_id", "7.9"}, {"codigo_producto", "MAT-A"}, {"cantidad", "2.5"}, {"estado", "ACTIVO"}},
        {{"bd_control_id", 8}, {"codigo_producto", "MAT-B"}, {"cantidad", 9}, {"estado", "REVERTIDO"}},
    };
    const qz::Rows movimientos = {
        {{"tipo", "ingreso"}, {"bd_control_id", 8}, {"codigo_producto", "MAT-B"}, {"cantidad", 4}, {"estado", "ACTIVO"}},
        {{"tipo", "SALIDA"}, {"bd_control_id", 8}, {"codigo_producto", "mat-b"}, {"cantidad", 1}, {"estado", "ACTIVO"}},
        {{"tipo", "OTRO"}, {"bd_control_id", 8}, {"codigo_producto", "MAT-B"}, {"cantidad", 1}, {"estado", "ACTIVO"}},
    };
    const qz::Rows guias = {
        {{"codigo_producto", "MAT-A"}, {"cantidad_despachada", 1}, {"estado", "REGISTRADA"}},
        {{"codigo_producto", "MAT-A"}, {"cantidad_despachada", 3}, {"estado", "anulada"}},
    };
    const qz::Rows devoluciones = {
        {{"codigo_producto", "MAT-A"}, {"cantidad_devuelta", 1}, {"reingreso_kardex", false}},
        {{"codigo_producto", "MAT-A"}, {"cantidad_devuelta", 2}, {"reingreso_kardex", "false"}},
        {{"codigo_producto", "MAT-B"}, {"cantidad_devuelta", 3}},
    };
    const qz::TablaFilas tVigentes(vigentes), tRecepciones(recepciones), tMovimientos(movimientos), tGuias(guias),
        tDevoluciones(devoluciones);

    for (const char* q : {"", "ÑU", "TORRE Ñ", "OC-2026-0000"}) {
        SCOPED_TRACE(q);
        const auto sueltas = qz::buscarOrdenesKardex(vigentes, q);
        EXPECT_EQ(qz::buscarOrdenesKardex(tVigentes, q), sueltas);
    }
    EXPECT_EQ(qz::buscarOrdenesKardex(vigentes, "").size(), 4u);
    for (size_t i = 0; i < vigentes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(qz::lineaNoKardex(tVigentes[i]), qz::lineaNoKardex(vigentes[i]));
        EXPECT_EQ(qz::ordenNoKardex(tVigentes[i]), qz::ordenNoKardex(vigentes[i]));
    }
    const qz::SaldosKardex sueltos = qz::saldosKardex(recepciones, movimientos, guias, devoluciones);
    const qz::SaldosKardex compactos = qz::saldosKardex(tRecepciones, tMovimientos, tGuias, tDevoluciones);
    EXPECT_EQ(compactos.recibido, sueltos.recibido);
    EXPECT_EQ(compactos.stock, sueltos.stock);
    EXPECT_EQ(sueltos.recibido, (std::map<int64_t, double>{{7, 7.5}, {8, 4}}));
    EXPECT_EQ(sueltos.stock, (std::map<std::string, double>{{"MAT-A", 5 + 2.5 - 1 + 2}, {"MAT-B", 4 - 1 + 3}}));
}

TEST(MovimientosReglas, ItemsDeUnaNota) {
    using Items = std::vector<qz::GuiaItemInput>;
    struct Case {
        const char* name;
        Items items, want;
        std::string error;
    } cases[] = {
        {"ceros omitidos", {{7, 0}, {8, 2.5}}, {{8, 2.5}}, ""},
        {"todas", {{7, 1}, {8, 0.001}}, {{7, 1}, {8, 0.001}}, ""},
        {"ninguna", {}, {}, "Ingrese al menos una cantidad"},
        {"solo ceros", {{7, 0}}, {}, "Ingrese al menos una cantidad"},
        {"negativa", {{7, -5}}, {}, "La cantidad no puede ser negativa"},
        {"negativa junto a otra", {{7, 3}, {8, -0.5}}, {}, "La cantidad no puede ser negativa"},
    };
    for (auto& c : cases) {
        auto got = qz::itemsNota(c.items);
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.error) << c.name;
        } else {
            ASSERT_TRUE(got) << c.name << ": " << got.error();
            EXPECT_EQ(*got, c.want) << c.name;
        }
    }
}

}  // namespace
