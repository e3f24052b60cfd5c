// /api/tesoreria/pago and /api/tesoreria/ajuste driven in-process against the real database
// through the gateway: answers, refusals before the database, audit rows, concurrent payments.
#include <atomic>
#include <thread>

#include "inventory/tesoreria.h"
#include "tests/tesoreria/entorno.h"

namespace tesoreriatest {
namespace {

class Api : public ConBase {
protected:
    qz::Response pagar(const std::string& body, const std::string& conCookie = "<propia>", const std::string& method = "POST") const {
        qz::Response w;
        qz::handlePagoAPI(w, req(method, "/api/tesoreria/pago", "", body, conCookie));
        return w;
    }
    qz::Response ajustar(const std::string& body, const std::string& conCookie = "<propia>", const std::string& method = "POST") const {
        qz::Response w;
        qz::handlePagoAjusteAPI(w, req(method, "/api/tesoreria/ajuste", "", body, conCookie));
        return w;
    }
};

TEST_F(Api, PaymentAnswersTheFunctionResultAndWritesTheAudit) {
    crear(Orden{.nro = "OC-2026-00001", .lineas = 2, .total = 118});
    qz::Response w = pagar(R"({"NRO_ORDEN":" oc-2026-00001 ","monto":18,"medio":"CHEQUE","operacion":"OP-77","observacion":"adelanto","ok":false})");
    ASSERT_EQ(w.status, 200) << w.body;
    Json a = cuerpo(w);
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["message"], "Pago registrado");
    EXPECT_EQ(a["nuevo_saldo"], 100);
    EXPECT_EQ(w.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(q("SELECT string_agg(total_pagado || '|' || saldo_pendiente_pago || '|' || estado_pago, ',') FROM bd_control"),
              "18|100|ADELANTO,18|100|ADELANTO");
    EXPECT_EQ(q("SELECT usuario || '|' || nombre_completo || '|' || modulo || '|' || accion || '|' || documento_ref || '|' || detalle_cambio"
                " FROM bd_auditoria"),
              "TESO1|Teresa Tesorera|TESORERÍA|PAGO / ADELANTO|OC-2026-00001|Aplicado 18.00 | Medio CHEQUE | Saldo 100");
    EXPECT_EQ(q("SELECT usuario FROM bd_pagos WHERE tipo_movimiento <> 'COMPROMISO'"), "TESO1");
}

TEST_F(Api, RefusalsOfThePaymentInterface) {
    crear(Orden{.nro = "OC-2026-00002", .total = 100});
    const std::string sinPermiso = sesion(inactivo());
    struct Case {
        const char* name;
        std::string method, body, cookie;
        int status;
        std::string error;  // prefix of the error text
    } cases[] = {
        {"método GET", "GET", "", "<propia>", 405, "Método no permitido"},
        {"sin sesión", "POST", R"({"nro_orden":"OC-2026-00002","monto":1})", "", 403, "Sin permiso de Tesorería"},
        {"usuario inactivo", "POST", R"({"nro_orden":"OC-2026-00002","monto":1})", sinPermiso, 403, "Sin permiso de Tesorería"},
        {"cuerpo que no es JSON", "POST", "monto=5", "<propia>", 400, "Solicitud inválida"},
        {"cuerpo que es una lista", "POST", "[1]", "<propia>", 400, "Solicitud inválida"},
        {"monto como texto", "POST", R"({"nro_orden":"OC-2026-00002","monto":"10"})", "<propia>", 400, "Solicitud inválida"},
        {"monto cero", "POST", R"({"nro_orden":"OC-2026-00002","monto":0})", "<propia>", 400, "El monto debe ser mayor a cero"},
        {"monto negativo", "POST", R"({"nro_orden":"OC-2026-00002","monto":-3})", "<propia>", 400, "El monto debe ser mayor a cero"},
        {"monto ausente", "POST", R"({"nro_orden":"OC-2026-00002"})", "<propia>", 400, "El monto debe ser mayor a cero"},
        // What the database would refuse, refused first in its words.
        {"monto de 1.005", "POST", R"({"nro_orden":"OC-2026-00002","monto":1.005})", "<propia>", 400, "El monto admite hasta 2 decimales"},
        {"monto de 0.00001", "POST", R"({"nro_orden":"OC-2026-00002","monto":0.00001})", "<propia>", 400,
         "El monto admite hasta 2 decimales"},
        {"% tributario 1234.56", "POST", R"({"nro_orden":"OC-2026-00002","monto":5,"porcentaje":1234.56})", "<propia>", 400,
         "El porcentaje tributario debe estar entre 0 y 100"},
        {"cuerpo sobre 1 MiB", "POST", R"({"nro_orden":"OC-2026-00002","monto":1,"observacion":")" + std::string(1 << 20, 'x') + "\"}",
         "<propia>", 400, "Solicitud inválida"},
        {"sobrepago", "POST", R"({"nro_orden":"OC-2026-00002","monto":100.01})", "<propia>", 500,
         "No se pudo registrar el pago de forma transaccional: "},
        {"orden inexistente", "POST", R"({"nro_orden":"OC-2026-77777","monto":1})", "<propia>", 500,
         "No se pudo registrar el pago de forma transaccional: "},
    };
    for (auto& c : cases) {
        qz::Response w = pagar(c.body, c.cookie, c.method);
        EXPECT_EQ(w.status, c.status) << c.name;
        Json a = cuerpo(w);
        EXPECT_EQ(a["ok"], false) << c.name;
        EXPECT_TRUE(a["error"].is_string() && a["error"].get<std::string>().starts_with(c.error)) << c.name << ": " << w.body;
    }
    // The database's own reason follows the fixed prefix.
    Json a = cuerpo(pagar(R"({"nro_orden":"OC-2026-00002","monto":100.01})"));
    EXPECT_NE(a["error"].get<std::string>().find("supera el saldo pendiente 100.00"), std::string::npos) << a.dump();
    EXPECT_EQ(q("SELECT count(*) FROM bd_pagos WHERE tipo_movimiento <> 'COMPROMISO'"), "0");
    EXPECT_EQ(q("SELECT count(*) FROM bd_auditoria"), "0");
}

TEST_F(Api, AdjustmentToZeroReversesAndReasonIsTrimmed) {
    crear(Orden{.nro = "OS-2026-00003", .total = 80, .pagado = 30, .estado = "ADELANTO"});
    qz::Response w = ajustar(R"({"nro_orden":"os-2026-00003","nuevo_pagado":0,"motivo":"  CORRECCIÓN TESORERÍA  "})");
    ASSERT_EQ(w.status, 200) << w.body;
    Json a = cuerpo(w);
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["message"], "Orden ajustada");
    EXPECT_EQ(a["estado_pago"], "PENDIENTE");
    EXPECT_EQ(q("SELECT total_pagado || '|' || saldo_pendiente_pago || '|' || estado_pago FROM bd_control"), "0|80|PENDIENTE");
    EXPECT_EQ(q("SELECT tipo_movimiento || '|' || monto_abonado || '|' || observacion FROM bd_pagos WHERE tipo_movimiento <> 'COMPROMISO'"),
              "EXTORNO|-30|CORRECCIÓN TESORERÍA");
    EXPECT_EQ(q("SELECT accion || '|' || detalle_cambio FROM bd_auditoria"),
              "AJUSTE / EXTORNO|Nuevo pagado 0.00 | Motivo: CORRECCIÓN TESORERÍA");
}

TEST_F(Api, RefusalsOfTheAdjustmentInterface) {
    crear(Orden{.nro = "OS-2026-00004", .total = 80, .pagado = 30});
    struct Case {
        const char* name;
        std::string method, body, cookie;
        int status;
        std::string error;
    } cases[] = {
        {"método PUT", "PUT", "{}", "<propia>", 405, "Método no permitido"},
        {"sin sesión", "POST", R"({"nro_orden":"OS-2026-00004","nuevo_pagado":0,"motivo":"x"})", "", 403, "Sin permiso"},
        {"motivo en blanco", "POST", R"({"nro_orden":"OS-2026-00004","nuevo_pagado":0,"motivo":"   "})", "<propia>", 400,
         "Indique el motivo del ajuste"},
        {"sin nuevo pagado", "POST", R"({"nro_orden":"OS-2026-00004","motivo":"x"})", "<propia>", 400, "Solicitud inválida"},
        {"nuevo pagado de 10.005", "POST", R"({"nro_orden":"OS-2026-00004","nuevo_pagado":10.005,"motivo":"x"})", "<propia>", 400,
         "El nuevo total pagado admite hasta 2 decimales"},
        {"nuevo pagado nulo", "POST", R"({"nro_orden":"OS-2026-00004","nuevo_pagado":null,"motivo":"x"})", "<propia>", 400,
         "Solicitud inválida"},
        {"nuevo pagado como texto", "POST", R"({"nro_orden":"OS-2026-00004","nuevo_pagado":"0","motivo":"x"})", "<propia>", 400,
         "Solicitud inválida"},
        {"anular como texto", "POST", R"({"nro_orden":"OS-2026-00004","nuevo_pagado":0,"motivo":"x","anular":"no"})", "<propia>", 400,
         "Solicitud inválida"},
        {"sobre el total", "POST", R"({"nro_orden":"OS-2026-00004","nuevo_pagado":81,"motivo":"x"})", "<propia>", 500,
         "No se pudo ajustar la orden de forma transaccional: "},
        {"negativo", "POST", R"({"nro_orden":"OS-2026-00004","nuevo_pagado":-1,"motivo":"x"})", "<propia>", 500,
         "No se pudo ajustar la orden de forma transaccional: "},
    };
    for (auto& c : cases) {
        qz::Response w = ajustar(c.body, c.cookie, c.method);
        EXPECT_EQ(w.status, c.status) << c.name;
        Json a = cuerpo(w);
        EXPECT_EQ(a["ok"], false) << c.name;
        EXPECT_TRUE(a["error"].is_string() && a["error"].get<std::string>().starts_with(c.error)) << c.name << ": " << w.body;
    }
    EXPECT_EQ(q("SELECT total_pagado FROM bd_control"), "30");
    EXPECT_EQ(q("SELECT count(*) FROM bd_pagos WHERE tipo_movimiento <> 'COMPROMISO'"), "0");
    EXPECT_EQ(q("SELECT count(*) FROM bd_auditoria"), "0");
}

TEST_F(Api, PaymentIsDatedInLima) {
    ASSERT_NE(q("SHOW TimeZone"), "America/Lima");
    crear(Orden{.nro = "OC-2026-00031", .total = 100});
    qz::Response w = pagar(R"({"nro_orden":"OC-2026-00031","monto":10,"medio":"","operacion":"","tipo_tributo":"",)"
                           R"("porcentaje":0,"observacion":""})");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(q("SELECT fecha = to_char(timezone('America/Lima', now()), 'DD/MM/YYYY') FROM bd_pagos "
                "WHERE tipo_movimiento <> 'COMPROMISO'"),
              "t");
}

// Six windows pay 30 of an order of 100 at once: exactly three payments fit, the others are
// refused by the database, and the lines and the ledger agree on 90.
TEST_F(Api, ConcurrentPaymentsNeverOverdraw) {
    crear(Orden{.nro = "OC-2026-00020", .lineas = 3, .total = 100});
    std::atomic<int> ok{0}, refused{0}, other{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i)
        ts.emplace_back([&] {
            qz::Response w = pagar(R"({"nro_orden":"OC-2026-00020","monto":30})");
            if (w.status == 200) ++ok;
            else if (w.status == 500 && w.body.find("supera el saldo pendiente") != std::string::npos) ++refused;
            else ++other;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 3);
    EXPECT_EQ(refused.load(), 3);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(q("SELECT string_agg(DISTINCT total_pagado || '|' || saldo_pendiente_pago, ',') FROM bd_control"), "90|10");
    EXPECT_EQ(q("SELECT sum(monto_abonado) FROM bd_pagos"), "90");
    EXPECT_EQ(q("SELECT string_agg(saldo_pendiente::text, ',' ORDER BY id) FROM bd_pagos WHERE tipo_movimiento <> 'COMPROMISO'"),
              "70,40,10");
    EXPECT_EQ(q("SELECT count(*) FROM bd_auditoria"), "3");
}

}  // namespace
}  // namespace tesoreriatest
