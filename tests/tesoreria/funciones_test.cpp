// The two treasury database functions, called in the real database: what they write, what they
// refuse, and that two payments of one order wait for each other instead of overdrawing it.
#include <chrono>
#include <fstream>
#include <thread>

#include <httplib.h>

#include "inventory/tesoreria.h"
#include "tests/support/files.h"
#include "tests/tesoreria/entorno.h"

namespace tesoreriatest {
namespace {

class Funciones : public ConBase {
protected:
    std::string pago(const std::string& payload) const {
        return db.sql("SELECT quirsola_registrar_pago(" + lit(payload) + "::jsonb)");
    }
    std::string ajuste(const std::string& payload) const {
        return db.sql("SELECT quirsola_ajustar_pago(" + lit(payload) + "::jsonb)");
    }
    // Payment columns of every line of the order, one text per line.
    std::string lineas(const std::string& nro) const {
        return q("SELECT string_agg(total_pagado || '|' || saldo_pendiente_pago || '|' || estado_pago, ',' ORDER BY id)"
                 " FROM bd_control WHERE nro_oc = " + lit(nro));
    }
};

TEST_F(Funciones, PaymentUpdatesEveryLineAndAddsOneMovement) {
    crear(Orden{.nro = "OC-2026-00001", .lineas = 3, .total = 106.19999999999999});
    Json a = Json::parse(pago(R"({"nro_orden":" oc-2026-00001 ","monto":6.2,"medio":" CHEQUE ","operacion":"OP-1",
        "tipo_tributo":"","porcentaje":0,"observacion":"primer adelanto","usuario":"TESO1"})"));
    EXPECT_EQ(a["nuevo_saldo"], 100.0);
    EXPECT_EQ(a["estado_pago"], "ADELANTO");
    EXPECT_EQ(lineas("OC-2026-00001"), "6.2|100|ADELANTO,6.2|100|ADELANTO,6.2|100|ADELANTO");
    EXPECT_EQ(q("SELECT nro_orden || '|' || moneda || '|' || monto_abonado || '|' || saldo_pendiente || '|' || tipo_movimiento"
                " || '|' || medio_pago || '|' || nro_operacion || '|' || observacion || '|' || usuario || '|' || estado"
                " FROM bd_pagos WHERE tipo_movimiento <> 'COMPROMISO'"),
              "OC-2026-00001|PEN|6.2|100|ADELANTO|CHEQUE|OP-1|primer adelanto|TESO1|REGISTRADO");

    // The unrounded total is paid off by its amount in cents.
    a = Json::parse(pago(R"({"nro_orden":"OC-2026-00001","monto":100,"usuario":"TESO1"})"));
    EXPECT_EQ(a["nuevo_saldo"], 0.0);
    EXPECT_EQ(a["estado_pago"], "CANCELADO");
    EXPECT_EQ(a["tipo_movimiento"], "PAGO");
    EXPECT_EQ(lineas("OC-2026-00001"), "106.2|0|CANCELADO,106.2|0|CANCELADO,106.2|0|CANCELADO");
    EXPECT_EQ(q("SELECT count(*) FROM bd_pagos"), "3");
}

TEST_F(Funciones, WithholdingAndDetractionSplitTheAmount) {
    crear(Orden{.nro = "OC-2026-00002", .total = 1000, .moneda = "DOLARES"});
    struct Case {
        const char* name;
        const char* payload;
        const char* want;  // tipo|porcentaje|retenido|neto|moneda
    } cases[] = {
        {"retención sin porcentaje usa 3%", R"({"nro_orden":"OC-2026-00002","monto":100,"tipo_tributo":"RETENCIÓN IGV 3%","porcentaje":0,"usuario":"T"})",
         "ADELANTO / RETENCIÓN|3|3|97|USD"},
        {"detracción 12%", R"({"nro_orden":"OC-2026-00002","monto":250.55,"tipo_tributo":"DETRACCIÓN SPOT","porcentaje":12,"usuario":"T"})",
         "ADELANTO / DETRACCIÓN|12|30.07|220.48|USD"},
        {"sin tributo el porcentaje no cuenta", R"({"nro_orden":"OC-2026-00002","monto":10,"tipo_tributo":"","porcentaje":50,"usuario":"T"})",
         "ADELANTO|0|0|10|USD"},
    };
    for (auto& c : cases) {
        pago(c.payload);
        EXPECT_EQ(q("SELECT tipo_movimiento || '|' || porcentaje_tributario || '|' || monto_retencion_detraccion || '|' ||"
                    " monto_neto_proveedor || '|' || moneda FROM bd_pagos ORDER BY id DESC LIMIT 1"),
                  c.want)
            << c.name;
    }
}

TEST_F(Funciones, RefusalsLeaveNothingWritten) {
    crear(Orden{.nro = "OC-2026-00003", .total = 100, .pagado = 40});
    crear(Orden{.nro = "OC-2026-00004", .total = 50, .estado = "ANULADO"});
    crear(Orden{.nro = "OC-2026-00005", .total = 50, .estado = "REEMPLAZADO POR MOD"});
    struct Case {
        const char* name;
        const char* fn;
        const char* payload;
        const char* error;
    } cases[] = {
        {"pago mayor al saldo", "registrar", R"({"nro_orden":"OC-2026-00003","monto":60.01,"usuario":"T"})", "supera el saldo pendiente 60.00"},
        {"orden inexistente", "registrar", R"({"nro_orden":"OC-2026-09999","monto":1,"usuario":"T"})", "La orden OC-2026-09999 no existe"},
        {"orden anulada", "registrar", R"({"nro_orden":"OC-2026-00004","monto":1,"usuario":"T"})", "anulada o reemplazada"},
        {"orden reemplazada", "registrar", R"({"nro_orden":"OC-2026-00005","monto":1,"usuario":"T"})", "anulada o reemplazada"},
        {"monto cero", "registrar", R"({"nro_orden":"OC-2026-00003","monto":0,"usuario":"T"})", "El monto debe ser mayor a cero"},
        {"medio centavo", "registrar", R"({"nro_orden":"OC-2026-00003","monto":0.004,"usuario":"T"})", "El monto admite hasta 2 decimales"},
        {"un monto de 1.005", "registrar", R"({"nro_orden":"OC-2026-00003","monto":1.005,"usuario":"T"})", "El monto admite hasta 2 decimales"},
        {"ajuste de 1.005", "ajustar", R"({"nro_orden":"OC-2026-00003","nuevo_pagado":1.005,"motivo":"x","usuario":"T"})",
         "El nuevo total pagado admite hasta 2 decimales"},
        {"monto negativo", "registrar", R"({"nro_orden":"OC-2026-00003","monto":-5,"usuario":"T"})", "El monto debe ser mayor a cero"},
        {"monto como texto", "registrar", R"({"nro_orden":"OC-2026-00003","monto":"5","usuario":"T"})", "Monto inválido"},
        {"sin número", "registrar", R"({"nro_orden":"  ","monto":5,"usuario":"T"})", "Falta el número de orden"},
        {"sin usuario", "registrar", R"({"nro_orden":"OC-2026-00003","monto":5})", "Falta el usuario"},
        {"porcentaje fuera de rango", "registrar", R"({"nro_orden":"OC-2026-00003","monto":5,"tipo_tributo":"DETRACCIÓN SPOT","porcentaje":101,"usuario":"T"})", "entre 0 y 100"},
        {"detracción sin porcentaje", "registrar", R"({"nro_orden":"OC-2026-00003","monto":5,"tipo_tributo":"DETRACCIÓN SPOT","porcentaje":0,"usuario":"T"})", "porcentaje de la detracción"},
        {"tributo desconocido", "registrar", R"({"nro_orden":"OC-2026-00003","monto":5,"tipo_tributo":"IVA","usuario":"T"})", "Tributo no reconocido: IVA"},
        {"carga que no es objeto", "registrar", R"([1,2])", "Datos del pago inválidos"},
        {"ajuste sobre el total", "ajustar", R"({"nro_orden":"OC-2026-00003","nuevo_pagado":100.01,"motivo":"m","usuario":"T"})", "supera el total 100.00"},
        {"ajuste negativo", "ajustar", R"({"nro_orden":"OC-2026-00003","nuevo_pagado":-1,"motivo":"m","usuario":"T"})", "no puede ser negativo"},
        {"ajuste sin cambio", "ajustar", R"({"nro_orden":"OC-2026-00003","nuevo_pagado":40,"motivo":"m","usuario":"T"})", "no hay nada que ajustar"},
        {"ajuste sin motivo", "ajustar", R"({"nro_orden":"OC-2026-00003","nuevo_pagado":0,"motivo":"   ","usuario":"T"})", "Indique el motivo del ajuste"},
        {"ajuste de orden anulada", "ajustar", R"({"nro_orden":"OC-2026-00004","nuevo_pagado":0,"motivo":"m","usuario":"T"})", "anulada o reemplazada"},
        {"anular con pagado distinto de cero", "ajustar", R"({"nro_orden":"OC-2026-00003","nuevo_pagado":10,"motivo":"m","anular":true,"usuario":"T"})", "debe ser 0"},
        {"anular como texto", "ajustar", R"({"nro_orden":"OC-2026-00003","nuevo_pagado":0,"motivo":"m","anular":"si","usuario":"T"})", "Valor de anulación inválido"},
        {"nuevo pagado ausente", "ajustar", R"({"nro_orden":"OC-2026-00003","motivo":"m","usuario":"T"})", "Nuevo total pagado inválido"},
    };
    for (auto& c : cases) {
        std::string err = db.trySql(std::string("SELECT quirsola_") + (c.fn == std::string("registrar") ? "registrar_pago" : "ajustar_pago") +
                                    "(" + lit(c.payload) + "::jsonb)");
        EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
    }
    EXPECT_EQ(q("SELECT count(*) FROM bd_pagos WHERE tipo_movimiento <> 'COMPROMISO'"), "0");
    EXPECT_EQ(lineas("OC-2026-00003"), "40|60|PENDIENTE");
}

TEST_F(Funciones, AdjustmentSetsThePaidTotalAndAnularMarksEarlierRows) {
    crear(Orden{.nro = "OS-2026-00001", .lineas = 2, .total = 200});
    pago(R"({"nro_orden":"OS-2026-00001","monto":50,"usuario":"T"})");
    pago(R"({"nro_orden":"OS-2026-00001","monto":70,"usuario":"T"})");

    Json a = Json::parse(ajuste(R"({"nro_orden":"os-2026-00001","nuevo_pagado":100,"motivo":" pago duplicado ","usuario":"T"})"));
    EXPECT_EQ(a["diferencia"], -20.0);
    EXPECT_EQ(a["tipo_movimiento"], "AJUSTE");
    EXPECT_EQ(lineas("OS-2026-00001"), "100|100|ADELANTO,100|100|ADELANTO");

    a = Json::parse(ajuste(R"({"nro_orden":"OS-2026-00001","nuevo_pagado":200,"motivo":"cierre","usuario":"T"})"));
    EXPECT_EQ(a["estado_pago"], "CANCELADO");

    a = Json::parse(ajuste(R"({"nro_orden":"OS-2026-00001","nuevo_pagado":0,"motivo":"extorno","anular":true,"usuario":"T"})"));
    EXPECT_EQ(a["tipo_movimiento"], "EXTORNO");
    EXPECT_EQ(lineas("OS-2026-00001"), "0|200|PENDIENTE,0|200|PENDIENTE");
    // The commitment row and the reversal itself stay; every earlier movement is marked.
    EXPECT_EQ(q("SELECT string_agg(tipo_movimiento || ':' || estado || ':' || monto_abonado, ',' ORDER BY id) FROM bd_pagos"),
              "COMPROMISO:PENDIENTE:0,ADELANTO:ANULADO:50,ADELANTO:ANULADO:70,AJUSTE:ANULADO:-20,AJUSTE:ANULADO:100,"
              "EXTORNO:REGISTRADO:0");
}

// The annulled rows already leave the ledger: the reversal row does not take their amount out again.
TEST_F(Funciones, LiveLedgerRowsAddUpToThePaidTotalAfterAnAnnulment) {
    crear(Orden{.nro = "OC-2026-00004", .lineas = 1, .total = 100});
    pago(R"({"nro_orden":"OC-2026-00004","monto":50,"usuario":"T"})");
    ajuste(R"({"nro_orden":"OC-2026-00004","nuevo_pagado":0,"motivo":"pago anulado","anular":true,"usuario":"T"})");
    EXPECT_EQ(q("SELECT coalesce(sum(monto_abonado), 0) || '|' || (SELECT total_pagado FROM bd_control WHERE nro_oc = 'OC-2026-00004')"
                " FROM bd_pagos WHERE nro_orden = 'OC-2026-00004' AND estado <> 'ANULADO'"),
              "0|0");
}

// A MOD carries the paid total of the number it replaces, whose payments stay under that number:
// annulling the payments of the MOD annuls theirs too, through every earlier version, and the
// reversal row of the MOD names the numbers it annulled.
TEST_F(Funciones, AnnullingTheMODsPaymentsAnnulsThoseOfEveryEarlierNumber) {
    const std::string base = "OC-2026-00020", mod1 = base + "-MOD01", mod2 = base + "-MOD02";
    crear(Orden{.nro = base, .lineas = 2, .total = 100});
    pago(R"({"nro_orden":"OC-2026-00020","monto":59,"usuario":"T"})");
    q("UPDATE bd_control SET estado_pago = 'REEMPLAZADA POR " + mod1 + "' WHERE nro_oc = '" + base + "'");
    crear(Orden{.nro = mod1, .lineas = 2, .total = 120, .pagado = 59, .estado = "ADELANTO"});
    pago(R"({"nro_orden":"OC-2026-00020-MOD01","monto":10,"usuario":"T"})");
    q("UPDATE bd_control SET estado_pago = 'REEMPLAZADA POR " + mod2 + "' WHERE nro_oc = '" + mod1 + "'");
    crear(Orden{.nro = mod2, .lineas = 1, .total = 150, .pagado = 69, .estado = "ADELANTO"});
    pago(R"({"nro_orden":"OC-2026-00020-MOD02","monto":1,"usuario":"T"})");
    // Another order's payment is not touched.
    crear(Orden{.nro = "OC-2026-00021", .total = 100});
    pago(R"({"nro_orden":"OC-2026-00021","monto":5,"usuario":"T"})");

    Json a = Json::parse(ajuste(R"({"nro_orden":"oc-2026-00020-mod02","nuevo_pagado":0,"motivo":"pagos errados","anular":true,"usuario":"T"})"));
    EXPECT_EQ(a["nuevo_pagado"], 0.0);
    EXPECT_EQ(lineas(mod2), "0|150|PENDIENTE");
    EXPECT_EQ(q("SELECT string_agg(nro_orden || ':' || tipo_movimiento || ':' || estado || ':' || monto_abonado, ',' ORDER BY id)"
                " FROM bd_pagos WHERE tipo_movimiento <> 'COMPROMISO'"),
              "OC-2026-00020:ADELANTO:ANULADO:59,OC-2026-00020-MOD01:ADELANTO:ANULADO:10,OC-2026-00020-MOD02:ADELANTO:ANULADO:1,"
              "OC-2026-00021:ADELANTO:REGISTRADO:5,OC-2026-00020-MOD02:EXTORNO:REGISTRADO:0");
    // The live rows of every version add up to the paid total of the live one.
    EXPECT_EQ(q("SELECT coalesce(sum(monto_abonado), 0) FROM bd_pagos WHERE nro_orden LIKE 'OC-2026-00020%' AND estado <> 'ANULADO'"), "0");
    EXPECT_EQ(q("SELECT observacion FROM bd_pagos WHERE tipo_movimiento = 'EXTORNO'"),
              "pagos errados (ANULA TAMBIÉN LOS MOVIMIENTOS DE OC-2026-00020, OC-2026-00020-MOD01)");

    // The voucher of the live version shows the reversal with the numbers it annulled.
    qz::Response w;
    qz::handleTesoreriaVoucherPage(w, req("GET", "/module/tesoreria/voucher", "nro=" + mod2));
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_NE(w.body.find("EXTORNO"), std::string::npos);
    EXPECT_NE(w.body.find("ANULA TAMBIÉN LOS MOVIMIENTOS DE OC-2026-00020, OC-2026-00020-MOD01"), std::string::npos);
}

// A payment whose transaction stays open holds the order's lines; a second payment of the same
// order must wait for it and then see the balance it left, never the one before it.
TEST_F(Funciones, ASecondPaymentWaitsForTheFirstAndSeesItsBalance) {
    crear(Orden{.nro = "OC-2026-00010", .lineas = 2, .total = 100});
    const std::string dir = qztest::tempDir("qztesoreria");
    const std::string script = dir + "/primero.sql";
    {
        std::ofstream f(script);
        f << "BEGIN;\n"
             "SELECT quirsola_registrar_pago('{\"nro_orden\":\"OC-2026-00010\",\"monto\":60,\"usuario\":\"A\"}'::jsonb);\n"
             // Holds the lines until the second payment waits on them, however long the machine
             // takes to start it; a second payment that never waits fails this transaction.
             "DO $$ BEGIN\n"
             "  FOR i IN 1 .. 6000 LOOP\n"
             "    PERFORM pg_stat_clear_snapshot();\n"
             "    IF EXISTS (SELECT 1 FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND wait_event_type = 'Lock'\n"
             "               AND query LIKE '%quirsola_registrar_pago%') THEN RETURN; END IF;\n"
             "    PERFORM pg_sleep(0.02);\n"
             "  END LOOP;\n"
             "  RAISE EXCEPTION 'el segundo pago no esperó el bloqueo de las líneas';\n"
             "END $$;\n"
             "COMMIT;\n";
    }
    qztest::Child first = qztest::spawn("/usr/bin/psql", {db.ownerConn, "-X", "-q", "-At", "-v", "ON_ERROR_STOP=1", "-f", script}, {},
                                        dir + "/primero.err");
    ASSERT_GT(first.pid, 0);
    bool holding = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120); !holding && std::chrono::steady_clock::now() < deadline;) {
        holding = q("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'DO $$ BEGIN%'") == "1";
        if (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(holding) << "la primera transacción no llegó a su espera";

    std::string err = db.trySql("SELECT quirsola_registrar_pago('{\"nro_orden\":\"OC-2026-00010\",\"monto\":60,\"usuario\":\"B\"}'::jsonb)");
    EXPECT_NE(err.find("supera el saldo pendiente 40.00"), std::string::npos) << err;
    // The first transaction ends well only after it saw the second payment wait on its lines.
    auto code = first.waitExit(std::chrono::seconds(180));
    ASSERT_EQ(code, 0) << qztest::readFile(dir + "/primero.err");
    EXPECT_EQ(lineas("OC-2026-00010"), "60|40|ADELANTO,60|40|ADELANTO");
    EXPECT_EQ(q("SELECT string_agg(usuario, ',') FROM bd_pagos WHERE tipo_movimiento <> 'COMPROMISO'"), "A");
}

// The checks and the lock both functions share run only inside them: the gateway answers the entry
// point as the gateway role and offers none of its helpers, and no other role may run them.
TEST_F(Funciones, TheSharedChecksAreReachedThroughTheEntryPointsOnly) {
    crear(Orden{.nro = "OC-2026-00011", .total = 50});
    httplib::Client c(db.restUrl);
    // As a signed-in user's request: the project key and the user's own token.
    const httplib::Headers h = {{"apikey", db.apiKey}, {"Authorization", "Bearer " + db.tokenDe(qz::User{"T", "T", "TESORERIA", "ACTIVO"})}};
    auto pagado = c.Post("/rest/v1/rpc/quirsola_registrar_pago", h,
                         R"({"p_payload":{"nro_orden":"OC-2026-00011","monto":5,"usuario":"T"}})", "application/json");
    ASSERT_TRUE(pagado);
    EXPECT_EQ(pagado->status, 200) << pagado->body;
    EXPECT_EQ(Json::parse(pagado->body)["nuevo_saldo"], 45.0) << pagado->body;
    auto anulada = c.Post("/rest/v1/rpc/quirsola_ajustar_pago", h,
                          R"({"p_payload":{"nro_orden":"OC-2026-09999","nuevo_pagado":0,"motivo":"m","usuario":"T"}})",
                          "application/json");
    ASSERT_TRUE(anulada);
    EXPECT_EQ(anulada->status, 400) << anulada->body;
    EXPECT_EQ(Json::parse(anulada->body)["message"], "La orden OC-2026-09999 no existe") << anulada->body;

    for (const char* helper : {"tesoreria_orden", "tesoreria_entrada", "quirsola_interno.tesoreria_orden"}) {
        auto r = c.Post(std::string("/rest/v1/rpc/") + helper, h, R"({"p_nro":"OC-2026-00011","p_movimientos":"pagos"})",
                        "application/json");
        ASSERT_TRUE(r) << helper;
        EXPECT_EQ(r->status, 404) << helper << ": " << r->body;
    }
    // No helper runs for everyone or for the public key; the signed-in role runs them only inside
    // the entry points (the gateway offers none), and the signing of tokens is the owner's alone.
    const std::string helpers = " FROM pg_proc p WHERE p.pronamespace = 'quirsola_interno'::regnamespace";
    EXPECT_EQ(q("SELECT count(*)" + helpers +
                " AND (has_function_privilege('public', p.oid, 'EXECUTE') OR has_function_privilege('anon', p.oid, 'EXECUTE'))"),
              "0");
    EXPECT_EQ(q("SELECT string_agg(p.proname || ':' || has_function_privilege('authenticated', p.oid, 'EXECUTE'), ',' ORDER BY p.proname)" +
                helpers + " AND p.proname IN ('tesoreria_orden', 'tesoreria_entrada', 'firmar_jwt', 'sesion_de')"),
              "firmar_jwt:false,sesion_de:false,tesoreria_entrada:true,tesoreria_orden:true");
}

}  // namespace
}  // namespace tesoreriatest
