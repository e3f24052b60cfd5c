// /api/almacen/recepcion and /api/almacen/revertir driven in-process against the real database
// through the gateway: partial and full receptions, over-reception, concurrent receptions,
// reversal, every refusal and the audit rows.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/almacen/entorno.h"

namespace almacentest {
namespace {

// The database's refusal follows in its own words.
constexpr const char* kPrefijo = "No se pudo registrar la recepción de forma transaccional: ";

class Api : public ConBase {};

std::string error(const qz::Response& w) {
    Json a = cuerpo(w);
    return a.contains("error") && a["error"].is_string() ? a["error"].get<std::string>() : "<sin error> " + w.body;
}

TEST_F(Api, PartialThenFullReceptionWithNotesAndAudit) {
    const int64_t id = crear(Linea{.pedida = 10, .moneda = "DOLARES"});
    qz::Response w = recibir(id, 4, R"(,"guia_proveedor":"T001-55","factura_proveedor":"F001-9","responsable":"Rosa Ríos","ok":false)");
    ASSERT_EQ(w.status, 200) << w.body;
    Json a = cuerpo(w);
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["message"], "Recepción registrada");
    EXPECT_EQ(a["nia"], "NIA-000001");
    EXPECT_EQ(a["saldo"], 6);
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(q("SELECT concat_ws('|', nia, nro_oc, bd_control_id = " + std::to_string(id) +
                ", ruc_proveedor, proveedor, guia_proveedor, factura_proveedor, centro_costo, proyecto, codigo_producto,"
                " descripcion, um, cantidad, costo_unitario, moneda, responsable, estado, creado_por,"
                " fecha ~ '^\\d\\d/\\d\\d/\\d{4}$', fecha_hora ~ '^\\d\\d/\\d\\d/\\d{4} \\d\\d:\\d\\d:\\d\\d$')"
                " FROM bd_almacen_movimientos"),
              "NIA-000001|OC-2026-00001|t|20100070970|PROVEEDOR ANDINO S.A.C.|T001-55|F001-9|1-001-2026|Torre Norte|"
              "PRD-0001|TUBO PVC 2\"|UND|4|12.5|USD|Rosa Ríos|ACTIVO|ALM1|t|t");
    EXPECT_EQ(q("SELECT concat_ws('|', usuario, nombre_completo, modulo, accion, documento_ref, detalle_cambio) FROM bd_auditoria"),
              "ALM1|Alberto Almacenero|ALMACÉN|INGRESO FÍSICO NIA-000001|" + std::to_string(id) +
                  "|Cant 4 | Guía T001-55 | Factura F001-9");

    // The rest of the balance, with a blank receiver: the signed-in user's full name is recorded.
    w = recibir(id, 6, R"(,"responsable":"   ")");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(cuerpo(w)["nia"], "NIA-000002");
    EXPECT_EQ(q("SELECT responsable FROM bd_almacen_movimientos WHERE nia = 'NIA-000002'"), "Alberto Almacenero");

    // Nothing is left: even a cent is refused, and the refusal writes nothing.
    w = recibir(id, 0.01);
    EXPECT_EQ(w.status, 500);
    EXPECT_TRUE(error(w).starts_with(kPrefijo)) << w.body;
    EXPECT_NE(error(w).find("ya fue recibido por completo"), std::string::npos) << w.body;
    EXPECT_EQ(q("SELECT count(*) FROM bd_almacen_movimientos"), "2");
    EXPECT_EQ(q("SELECT count(*) FROM bd_auditoria"), "2");

    auto vista = qz::almacenVista();
    ASSERT_TRUE(vista) << vista.error();
    ASSERT_EQ(vista->lineas.size(), 1u);
    EXPECT_EQ(vista->lineas[0].Estado, "RECIBIDO 100%");
    EXPECT_DOUBLE_EQ(vista->lineas[0].Recibida, 10);
    // Newest reception first.
    ASSERT_EQ(vista->recepciones.size(), 2u);
    EXPECT_EQ(vista->recepciones[0].texto("nia"), "NIA-000002");
}

TEST_F(Api, BalanceIsComparedAsShownInCents) {
    const int64_t id = crear(Linea{.pedida = 10});
    ASSERT_EQ(recibir(id, 3.333).status, 200);
    // The page offers the balance 6.667 as 6.67; that is accepted, one cent more is not.
    qz::Response w = recibir(id, 6.68);
    EXPECT_EQ(w.status, 500);
    EXPECT_NE(error(w).find("supera el saldo por recibir 6.67"), std::string::npos) << w.body;
    EXPECT_EQ(recibir(id, 6.67).status, 200);
    EXPECT_EQ(q("SELECT count(*) FROM bd_almacen_movimientos"), "2");
}

TEST_F(Api, RefusalsOfTheReceptionInterface) {
    const int64_t oc = crear(Linea{.nro = "OC-2026-00001", .pedida = 5});
    const int64_t os = crear(Linea{.nro = "OS-2026-00002"});
    const int64_t noKardex = crear(Linea{.nro = "OC-2026-00003", .garantia = "12 MESES [NO-KARDEX]"});
    const int64_t anulada = crear(Linea{.nro = "OC-2026-00004", .estado = "ANULADO"});
    const int64_t reemplazada = crear(Linea{.nro = "OC-2026-00005", .estado = "REEMPLAZADA POR OC-2026-00005-MOD01"});
    const int64_t antigua = crear(Linea{.nro = "OC-2026-00006"});
    crear(Linea{.nro = "OC-2026-00006-MOD01"});
    const std::string sinPermiso = sesion(inactivo());
    auto cuerpoDe = [](int64_t id, const char* cantidad) {
        return "{\"control_id\":" + std::to_string(id) + ",\"cantidad\":" + cantidad + "}";
    };
    struct Case {
        const char* name;
        std::string method, body, cookie;
        int status;
        std::string error;       // prefix of the error text
        std::string razon = "";  // the database's reason, after the prefix
    } cases[] = {
        {"método GET", "GET", "", "<propia>", 405, "Método no permitido"},
        {"sin sesión", "POST", cuerpoDe(oc, "1"), "", 403, "Sin permiso de Almacén"},
        {"usuario inactivo", "POST", cuerpoDe(oc, "1"), sinPermiso, 403, "Sin permiso de Almacén"},
        {"cuerpo que no es JSON", "POST", "cantidad=1", "<propia>", 400, "Solicitud inválida"},
        {"cuerpo que es una lista", "POST", "[1]", "<propia>", 400, "Solicitud inválida"},
        {"ítem fraccionario", "POST", R"({"control_id":1.5,"cantidad":1})", "<propia>", 400, "Solicitud inválida"},
        {"cuerpo sobre 1 MiB", "POST", R"({"control_id":1,"cantidad":1,"guia_proveedor":")" + std::string(1 << 20, 'x') + "\"}",
         "<propia>", 400, "Solicitud inválida"},
        {"cantidad cero", "POST", cuerpoDe(oc, "0"), "<propia>", 400, "Cantidad inválida"},
        {"cantidad negativa", "POST", cuerpoDe(oc, "-2"), "<propia>", 400, "Cantidad inválida"},
        {"cantidad ausente", "POST", "{\"control_id\":" + std::to_string(oc) + "}", "<propia>", 400, "Cantidad inválida"},
        {"sobre-recepción", "POST", cuerpoDe(oc, "5.01"), "<propia>", 500, kPrefijo, "supera el saldo por recibir 5.00"},
        {"ítem inexistente", "POST", cuerpoDe(oc + 1000, "1"), "<propia>", 500, kPrefijo, "no existe en las órdenes"},
        {"ítem ausente", "POST", R"({"cantidad":1})", "<propia>", 500, kPrefijo, "Ítem de orden inválido"},
        {"línea de una OS", "POST", cuerpoDe(os, "1"), "<propia>", 500, kPrefijo, "no pertenece a una orden de compra"},
        {"línea NO-KARDEX", "POST", cuerpoDe(noKardex, "1"), "<propia>", 500, kPrefijo, "no entra al kardex"},
        {"orden anulada", "POST", cuerpoDe(anulada, "1"), "<propia>", 500, kPrefijo, "anulada o reemplazada"},
        {"orden reemplazada", "POST", cuerpoDe(reemplazada, "1"), "<propia>", 500, kPrefijo, "anulada o reemplazada"},
        {"versión anterior a una MOD", "POST", cuerpoDe(antigua, "1"), "<propia>", 500, kPrefijo, "versión más reciente"},
    };
    for (auto& c : cases) {
        qz::Response w = recibir(c.body, c.cookie, c.method);
        EXPECT_EQ(w.status, c.status) << c.name;
        EXPECT_EQ(cuerpo(w)["ok"], false) << c.name;
        EXPECT_TRUE(error(w).starts_with(c.error)) << c.name << ": " << w.body;
        if (!c.razon.empty()) {
            EXPECT_NE(error(w).find(c.razon), std::string::npos) << c.name << ": " << w.body;
        }
    }
    EXPECT_EQ(q("SELECT count(*) FROM bd_almacen_movimientos"), "0");
    EXPECT_EQ(q("SELECT count(*) FROM bd_auditoria"), "0");
}

TEST_F(Api, ConcurrentReceptionsNeverOverReceiveALine) {
    const int64_t id = crear(Linea{.pedida = 10});
    const int64_t otra = crear(Linea{.nro = "OC-2026-00002", .pedida = 100});
    constexpr int kHilos = 8;
    std::atomic<int> aceptadas{0}, rechazadas{0}, otras{0};
    std::vector<std::thread> hilos;
    for (int i = 0; i < kHilos; ++i) {
        hilos.emplace_back([&, i] {
            // Half of the threads receive another line at the same moment: their notes must
            // not collide with the ones of the contested line.
            if (i % 2 == 1) {
                if (recibir(otra, 1).status == 200) ++otras;
                return;
            }
            qz::Response w = recibir(id, 3);
            if (w.status == 200) ++aceptadas;
            else if (w.status == 500 && error(w).find("supera el saldo") != std::string::npos) ++rechazadas;
        });
    }
    for (auto& h : hilos) h.join();
    EXPECT_EQ(aceptadas.load(), 3);
    EXPECT_EQ(rechazadas.load(), 1);
    EXPECT_EQ(otras.load(), kHilos / 2);
    EXPECT_EQ(q("SELECT sum(cantidad) FROM bd_almacen_movimientos WHERE bd_control_id = " + std::to_string(id)), "9");
    EXPECT_EQ(q("SELECT count(DISTINCT nia) || '/' || count(*) FROM bd_almacen_movimientos"), "7/7");
}

TEST_F(Api, ReversalStopsCountingAndFreesTheBalance) {
    const int64_t id = crear(Linea{.pedida = 10});
    ASSERT_EQ(recibir(id, 10).status, 200);
    const std::string mov = q("SELECT id FROM bd_almacen_movimientos");

    qz::Response w = revertir("{\"ID\":" + mov + ",\"motivo\":\"  guía errada \"}");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(cuerpo(w), Json::parse(R"({"ok":true,"message":"Recepción revertida"})"));
    EXPECT_EQ(q("SELECT estado || '|' || motivo_reversion FROM bd_almacen_movimientos"), "REVERTIDO|GUÍA ERRADA");
    EXPECT_EQ(q("SELECT concat_ws('|', modulo, accion, documento_ref, detalle_cambio) FROM bd_auditoria WHERE accion LIKE 'REV%'"),
              "ALMACÉN|REVERSIÓN RECEPCIÓN|" + mov + "|guía errada");

    auto vista = qz::almacenVista();
    ASSERT_TRUE(vista) << vista.error();
    EXPECT_DOUBLE_EQ(vista->lineas.at(0).Recibida, 0);
    EXPECT_EQ(vista->lineas.at(0).Estado, "PENDIENTE");
    EXPECT_EQ(vista->recepciones.size(), 1u);  // still listed

    // The freed balance can be received again.
    EXPECT_EQ(recibir(id, 10).status, 200);
    EXPECT_EQ(q("SELECT count(*) FILTER (WHERE estado = 'ACTIVO') FROM bd_almacen_movimientos"), "1");
}

TEST_F(Api, ReversalChangesOnlyAnActiveReception) {
    const int64_t id = crear(Linea{.pedida = 10});
    ASSERT_EQ(recibir(id, 4).status, 200);
    const std::string mov = q("SELECT id FROM bd_almacen_movimientos");
    struct Case {
        const char* name;
        std::string body;
        int status;
        Json want;
    } cases[] = {
        {"primera vez", "{\"id\":" + mov + ",\"motivo\":\"guía errada\"}", 200,
         Json{{"ok", true}, {"message", "Recepción revertida"}}},
        {"ya revertida", "{\"id\":" + mov + ",\"motivo\":\"otra vez\"}", 409,
         Json{{"ok", false}, {"error", "La recepción ya fue revertida"}}},
        {"id desconocido", R"({"id":999999,"motivo":"x"})", 404, Json{{"ok", false}, {"error", "Recepción no encontrada"}}},
    };
    for (const auto& c : cases) {
        qz::Response w = revertir(c.body);
        EXPECT_EQ(w.status, c.status) << c.name << ": " << w.body;
        EXPECT_EQ(cuerpo(w), c.want) << c.name;
    }
    // The first motive stays and only one audit row tells of the reversal.
    EXPECT_EQ(q("SELECT estado || '|' || motivo_reversion FROM bd_almacen_movimientos"), "REVERTIDO|GUÍA ERRADA");
    EXPECT_EQ(q("SELECT count(*) FROM bd_auditoria WHERE accion = 'REVERSIÓN RECEPCIÓN'"), "1");
}

TEST_F(Api, ReceptionIsDatedInLima) {
    // The cluster runs in the tests' zone (UTC), not Lima's.
    ASSERT_NE(q("SHOW TimeZone"), "America/Lima");
    const int64_t id = crear(Linea{.pedida = 10});
    ASSERT_EQ(recibir(id, 1).status, 200);
    EXPECT_EQ(q("SELECT fecha = to_char(timezone('America/Lima', now()), 'DD/MM/YYYY') AND "
                "abs(extract(epoch FROM to_timestamp(fecha_hora, 'DD/MM/YYYY HH24:MI:SS')::timestamp - "
                "timezone('America/Lima', now()))) < 120 FROM bd_almacen_movimientos"),
              "t");
}

TEST_F(Api, AnswerThatIsNotAnObjectIsAFailure) {
    const int64_t id = crear(Linea{.pedida = 10});
    const char* respuestas[] = {"NULL::jsonb", "'[]'::jsonb", "'\"NIA-1\"'::jsonb"};
    for (const char* r : respuestas) {
        q("ALTER FUNCTION quirsola_registrar_recepcion(jsonb) RENAME TO quirsola_registrar_recepcion_real;"
          "CREATE FUNCTION quirsola_registrar_recepcion(p_payload jsonb) RETURNS jsonb LANGUAGE sql AS $$ SELECT " +
          std::string(r) + " $$;");
        qz::Response w = recibir(id, 1);
        q("DROP FUNCTION quirsola_registrar_recepcion(jsonb);"
          "ALTER FUNCTION quirsola_registrar_recepcion_real(jsonb) RENAME TO quirsola_registrar_recepcion;");
        EXPECT_EQ(w.status, 500) << r;
        EXPECT_EQ(cuerpo(w), (Json{{"ok", false}, {"error", "Respuesta inválida de la base de datos"}})) << r;
    }
    EXPECT_EQ(q("SELECT count(*) FROM bd_auditoria"), "0");
}

TEST_F(Api, RefusalsOfTheReversalInterface) {
    const int64_t id = crear(Linea{.pedida = 10});
    ASSERT_EQ(recibir(id, 1).status, 200);
    const std::string mov = q("SELECT id FROM bd_almacen_movimientos");
    const std::string sinPermiso = sesion(inactivo());
    struct Case {
        const char* name;
        std::string method, body, cookie;
        int status;
        std::string error;
    } cases[] = {
        {"método GET", "GET", "", "<propia>", 405, "Método no permitido"},
        {"sin sesión", "POST", "{\"id\":" + mov + ",\"motivo\":\"x\"}", "", 403, "Sin permiso"},
        {"usuario inactivo", "POST", "{\"id\":" + mov + ",\"motivo\":\"x\"}", sinPermiso, 403, "Sin permiso"},
        {"cuerpo que no es JSON", "POST", "id=1", "<propia>", 400, "Solicitud inválida"},
        {"id 0", "POST", R"({"id":0,"motivo":"x"})", "<propia>", 400, "Solicitud inválida"},
        {"id negativo", "POST", R"({"id":-4,"motivo":"x"})", "<propia>", 400, "Solicitud inválida"},
        {"id fraccionario", "POST", "{\"id\":" + mov + ".5,\"motivo\":\"x\"}", "<propia>", 400, "Solicitud inválida"},
        {"id como texto", "POST", "{\"id\":\"" + mov + "\",\"motivo\":\"x\"}", "<propia>", 400, "Solicitud inválida"},
        {"motivo en blanco", "POST", "{\"id\":" + mov + ",\"motivo\":\" \\t \"}", "<propia>", 400, "Indique motivo de reversión"},
        {"motivo ausente", "POST", "{\"id\":" + mov + "}", "<propia>", 400, "Indique motivo de reversión"},
    };
    for (auto& c : cases) {
        qz::Response w = revertir(c.body, c.cookie, c.method);
        EXPECT_EQ(w.status, c.status) << c.name;
        EXPECT_EQ(cuerpo(w), (Json{{"ok", false}, {"error", c.error}})) << c.name << ": " << w.body;
    }
    EXPECT_EQ(q("SELECT estado FROM bd_almacen_movimientos"), "ACTIVO");
    EXPECT_EQ(q("SELECT count(*) FROM bd_auditoria WHERE accion LIKE 'REV%'"), "0");
}

}  // namespace
}  // namespace almacentest

namespace almacentest {
namespace {

TEST_F(Api, TheNewestVersionOfAModifiedOrderIsReceivable) {
    crear(Linea{.nro = "OC-2026-00007", .estado = "REEMPLAZADA POR OC-2026-00007-MOD02"});
    crear(Linea{.nro = "OC-2026-00007-MOD01", .estado = "REEMPLAZADA POR OC-2026-00007-MOD02"});
    const int64_t actual = crear(Linea{.nro = "OC-2026-00007 MOD 02", .pedida = 2});
    qz::Response w = recibir(actual, 2);
    EXPECT_EQ(w.status, 200) << w.body;
}

}  // namespace
}  // namespace almacentest

namespace almacentest {
namespace {

// The function counts a padded or lower-case state like the page does, so it never refuses a
// balance the page shows (or accepts one the page shows as received).
TEST_F(Api, ActiveStateIsReadLikeThePageReadsIt) {
    const int64_t id = crear(Linea{.pedida = 10});
    q("INSERT INTO bd_almacen_movimientos (nia, bd_control_id, cantidad, estado) VALUES"
      " ('NIA-000001', " + std::to_string(id) + ", 4, ' activo '), ('NIA-000002', " + std::to_string(id) + ", 5, 'REVERTIDO')");
    qz::Response w = recibir(id, 6.01);
    EXPECT_EQ(w.status, 500);
    EXPECT_NE(error(w).find("supera el saldo por recibir 6.00"), std::string::npos) << w.body;
    w = recibir(id, 6);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(cuerpo(w)["nia"], "NIA-000003");
}

}  // namespace
}  // namespace almacentest

namespace almacentest {
namespace {

// Receptions and internal entry notes fill one ordered quantity: whichever comes second sees what
// the first brought in.
TEST_F(Api, ReceptionsAndEntryNotesShareTheOrderedQuantity) {
    const int64_t id = crear(Linea{.pedida = 10});
    qz::Response w = ingresoInterno("OC-2026-00001", id, 10);
    ASSERT_EQ(w.status, 200) << w.body;
    w = recibir(id, 10);
    EXPECT_EQ(w.status, 500);
    EXPECT_NE(error(w).find("ya fue recibido por completo"), std::string::npos) << w.body;

    const int64_t otra = crear(Linea{.nro = "OC-2026-00002", .pedida = 10});
    ASSERT_EQ(ingresoInterno("OC-2026-00002", otra, 6).status, 200);
    w = recibir(otra, 4.01);
    EXPECT_NE(error(w).find("supera el saldo por recibir 4.00"), std::string::npos) << w.body;
    ASSERT_EQ(recibir(otra, 4).status, 200);
    // The other way round: the kardex refuses what the reception already brought in.
    w = ingresoInterno("OC-2026-00002", otra, 0.01);
    EXPECT_EQ(w.status, 400) << w.body;
    EXPECT_NE(error(w).find("supera el pendiente de ingreso 0"), std::string::npos) << w.body;
    EXPECT_EQ(q("SELECT count(*) FROM bd_almacen_movimientos"), "1");
    EXPECT_EQ(q("SELECT count(*) FROM bd_kardex_movimientos"), "2");
}

}  // namespace
}  // namespace almacentest

namespace almacentest {
namespace {

// A MOD takes over what entered the lines it replaces, through every earlier version: the
// warehouse list offers only the rest and the reception function refuses more.
TEST_F(Api, AModTakesOverWhatEnteredTheLinesItReplaces) {
    const int64_t original = crear(Linea{.nro = "OC-2026-00001", .pedida = 10});
    ASSERT_EQ(recibir(original, 10).status, 200);
    q("UPDATE bd_control SET estado_pago = 'REEMPLAZADA POR OC-2026-00001-MOD01' WHERE id = " + std::to_string(original));
    const int64_t mod = crear(Linea{.nro = "OC-2026-00001-MOD01", .pedida = 10});
    auto vista = qz::almacenVista();
    ASSERT_TRUE(vista) << vista.error();
    ASSERT_EQ(vista->lineas.size(), 1u);
    EXPECT_EQ(vista->lineas[0].ID, mod);
    EXPECT_DOUBLE_EQ(vista->lineas[0].Recibida, 10);
    EXPECT_DOUBLE_EQ(vista->lineas[0].Saldo, 0);
    EXPECT_EQ(vista->lineas[0].Estado, "RECIBIDO 100%");
    qz::Response w = recibir(mod, 10);
    EXPECT_EQ(w.status, 500);
    EXPECT_NE(error(w).find("ya fue recibido por completo"), std::string::npos) << w.body;

    // Two versions deep, an entry note on the middle one, and the line matched by item number
    // once its code changed; a line of a code and item the earlier versions never had starts empty.
    const int64_t v0 = crear(Linea{.nro = "OC-2026-00002", .pedida = 10, .codigo = "PRD-A"});
    ASSERT_EQ(recibir(v0, 4).status, 200);
    q("UPDATE bd_control SET estado_pago = 'REEMPLAZADA POR OC-2026-00002-MOD01' WHERE id = " + std::to_string(v0));
    const int64_t v1 = crear(Linea{.nro = "OC-2026-00002-MOD01", .pedida = 10, .codigo = "PRD-A"});
    ASSERT_EQ(ingresoInterno("OC-2026-00002-MOD01", v1, 3).status, 200);
    q("UPDATE bd_control SET estado_pago = 'REEMPLAZADA POR OC-2026-00002-MOD02' WHERE id = " + std::to_string(v1));
    const int64_t v2 = crear(Linea{.nro = "OC-2026-00002-MOD02", .item = 1, .pedida = 12, .codigo = "PRD-B"});
    const int64_t nueva = crear(Linea{.nro = "OC-2026-00002-MOD02", .item = 2, .pedida = 5, .codigo = "PRD-C"});
    vista = qz::almacenVista();
    ASSERT_TRUE(vista) << vista.error();
    for (const auto& l : vista->lineas) {
        if (l.ID == v2 || l.ID == nueva) {
            EXPECT_DOUBLE_EQ(l.Saldo, 5) << l.ID;
        }
    }
    w = recibir(v2, 5.01);
    EXPECT_NE(error(w).find("supera el saldo por recibir 5.00"), std::string::npos) << w.body;
    EXPECT_EQ(recibir(v2, 5).status, 200);
    EXPECT_EQ(recibir(nueva, 5).status, 200);
    EXPECT_EQ(q("SELECT sum(cantidad) FROM bd_almacen_movimientos WHERE nro_oc LIKE 'OC-2026-00002%'"), "14");
}

}  // namespace
}  // namespace almacentest
