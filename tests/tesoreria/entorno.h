// Shared fixture of the treasury suite: the real database behind the gateway, orders written the
// way order creation writes them (lines in bd_control, the commitment row in bd_pagos).
#pragma once
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/app.h"
#include "frame/auth.h"
#include "frame/http/http.h"
#include "frame/settings.h"
#include "tests/support/orden_fixture.h"
#include "tests/support/requests.h"
#include "tests/support/sql.h"
#include "tests/support/stack.h"

namespace tesoreriatest {

using Json = nlohmann::json;

using qztest::lit;
using qztest::num;

// One order as its lines carry it; every line repeats the header.
struct Orden {
    std::string nro = "OC-2026-00001";
    int lineas = 1;
    double total = 100;
    double pagado = 0;
    std::string moneda = "SOLES";
    std::string estado = "PENDIENTE";
    std::string fecha = "10/12/2026";
    std::string ruc = "20100070970";
    std::string cliente = "PROVEEDOR ANDINO S.A.C.";
    std::string proyecto = "Torre Norte";
    std::string cc = "1-001-2026";
    std::string clienteFinal = "CLIENTE FINAL MINERO";
    bool compromiso = true;
};

inline qz::User operador() { return qz::User{"TESO1", "Teresa Tesorera", "OPERADOR", "ACTIVO"}; }
inline qz::User inactivo() { return qz::User{"BAJA1", "Beatriz Baja", "OPERADOR", "INACTIVO"}; }

class ConBase : public ::testing::Test {
protected:
    qztest::LocalDb& db = qztest::LocalDb::shared();
    std::string cookie;

    void SetUp() override {
        ASSERT_TRUE(db.ready()) << "la pasarela REST no arrancó";
        db.truncate({"bd_control", "bd_pagos", "bd_auditoria", "bd_proyectos"});
        cookie = sesion(operador());
    }

    static std::string sesion(const qz::User& u) { return "quirsola_session=" + qz::addSessionForTest(u); }

    // Lines and commitment row of a new order (the commitment row with its 15 keys as written by
    // order creation).
    void crear(const Orden& o) const {
        std::string sql;
        for (int i = 1; i <= o.lineas; ++i) {
            qztest::LineaOrden l;
            l.nro = o.nro;
            l.item = i;
            l.fecha = o.fecha;
            l.ruc = o.ruc;
            l.cliente = o.cliente;
            l.proyecto = o.proyecto;
            l.cc = o.cc;
            l.moneda = o.moneda;
            l.estado = o.estado;
            l.columnas = {{"cliente_final", lit(o.clienteFinal)},
                          {"total_con_igv", num(o.total)},
                          {"total_pagado", num(o.pagado)},
                          {"saldo_pendiente_pago", num(o.total - o.pagado)}};
            sql += qztest::lineaOrdenSQL(l);
        }
        if (o.compromiso) sql += compromisoSQL(o);
        db.sql(sql);
    }

    static std::string compromisoSQL(const Orden& o) {
        const std::string moneda = (o.moneda.find("DOL") != std::string::npos) ? "USD" : "PEN";
        return "INSERT INTO bd_pagos (fecha, nro_orden, moneda, total_oc, monto_abonado, saldo_pendiente, nro_operacion,"
               " observacion, tipo_movimiento, medio_pago, porcentaje_tributario, monto_neto_proveedor,"
               " monto_retencion_detraccion, estado, usuario) VALUES (" +
               lit(o.fecha) + ", " + lit(o.nro) + ", " + lit(moneda) + ", " + num(o.total) + ", 0, " + num(o.total) +
               ", '', " + lit("GENERADO AUTOMÁTICAMENTE AL EMITIR " + o.nro) + ", 'COMPROMISO', '', 0, 0, 0, 'PENDIENTE', 'LOGI1');";
    }

    qz::Request req(const std::string& method, const std::string& path, const std::string& query = "",
                    const std::string& body = "", const std::string& conCookie = "<propia>") const {
        return qztest::jsonRequest(method, path, query, body, conCookie == "<propia>" ? cookie : conCookie);
    }

    std::string q(const std::string& query) const { return db.sql(query); }
};

inline Json cuerpo(const qz::Response& w) { return qztest::cuerpoJson(w.body); }

}  // namespace tesoreriatest
