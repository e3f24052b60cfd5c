// Shared stack of the order suites: the real database behind the gateway, the real sandbox of the
// official look-ups, a private local data folder with a stored RUC/DNI token, and the fixture rows
// an order needs (a cost centre, products).
#pragma once
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/auth.h"
#include "frame/http/http.h"
#include "orders/creacion.h"
#include "tests/support/cuerpos_registro.h"
#include "tests/support/orden_fixture.h"
#include "tests/support/requests.h"

namespace orderstest {

using Json = nlohmann::json;

struct Pila : qztest::PilaConsultas {
    Pila() : PilaConsultas("qzordenes") {}
    static Pila& shared() {
        static Pila p;
        return p;
    }
};

inline qz::User operador() { return qz::User{"ORD1", "Olga Órdenes", "LOGISTICA", "ACTIVO"}; }
inline qz::User inactivo() { return qz::User{"BAJA1", "Beatriz Baja", "LOGISTICA", "INACTIVO"}; }

// A new OC of one item of subtotal 100 under the fixture's cost centre and supplier.
inline Json ordenBase() { return qztest::ordenNuevaOC("Ana  Pérez"); }

class ConPila : public ::testing::Test {
protected:
    Pila& pila = Pila::shared();
    qztest::LocalDb& db = pila.db;
    std::string cookie;

    void SetUp() override {
        ASSERT_GT(pila.sandbox.port, 0) << "quirsola-sandbox no arrancó";
        db.truncate({"bd_control", "bd_pagos", "bd_auditoria", "bd_maestros", "bd_direcciones_ruc", "bd_proyectos", "bd_guias",
                     "bd_almacen_movimientos", "bd_kardex_movimientos"});
        db.sql("INSERT INTO bd_proyectos (cc, proyecto_hvac, cliente, ruc_dni, vendedor) VALUES "
               "('80-001-2026', 'Obra Norte', 'CONSTRUCTORA PACHACAMAC S.A.', '20509876543', 'LUIS')");
        db.sql("INSERT INTO bd_maestros (tipo_registro, codigo_prod, descripcion, um) VALUES "
               "('PRODUCTO', 'ABC000001', 'TUBO', 'M'), ('PRODUCTO', 'ABC000002', 'CODO', 'NIU'), "
               "('PRODUCTO', 'DUP000001', 'UNO', 'NIU'), ('PRODUCTO', 'DUP000001', 'DOS', 'NIU')");
        cookie = sesion(operador());
    }
    void TearDown() override { qz::setCreacionHooksForTest({}); }

    static std::string sesion(const qz::User& u) { return "quirsola_session=" + qz::addSessionForTest(u); }

    qz::Request req(const std::string& method, const std::string& path, const std::string& query = "",
                    const std::string& body = "") const {
        return qztest::jsonRequest(method, path, query, body, cookie);
    }
    std::string count(const std::string& table, const std::string& where = "true") const {
        return db.sql("SELECT count(*) FROM " + table + " WHERE " + where);
    }
    qz::Response crear(const Json& body, const std::string& conCookie = "<propia>") const {
        qz::Response w;
        qz::handleCrearOrdenAPI(w, qztest::jsonRequest("POST", "/api/ordenes/nueva", "", body.dump(),
                                                       conCookie == "<propia>" ? cookie : conCookie));
        return w;
    }
};

inline Json cuerpo(const qz::Response& w) { return qztest::cuerpoJson(w.body); }

}  // namespace orderstest
