// Shared stack of the guide registration suites: the real database behind the gateway, the real
// sandbox of the official look-ups, and one current OC with its cost centre and recipient.
#pragma once
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/auth.h"
#include "tests/support/orden_fixture.h"
#include "tests/support/requests.h"

namespace guiastest {

using Json = nlohmann::json;

// Sandbox fixtures used as parties of a guide.
inline const char* kProveedor = "20509876543";    // CONSTRUCTORA PACHACAMAC S.A. (supplier of the OC)
inline const char* kCliente = "20601234567";      // FRIO ANDINO S.A.C. (end client of the C.C.)
inline const char* kAgencia = "20498765432";      // TRANSPORTES CHASKI E.I.R.L.
inline const char* kConductor = "45678901";       // ROSA QUISPE MAMANI
inline const char* kOC = "OC-2026-07701";
inline const char* kCC = "190771-GR-2026";

struct Pila : qztest::PilaConsultas {
    Pila() : PilaConsultas("qzguiasreg") {}
    static Pila& shared() {
        static Pila p;
        return p;
    }
};

inline qz::User operador() { return qz::User{"GUIA1", "Gabriela Guías", "OPERADOR", "ACTIVO"}; }
inline qz::User inactivo() { return qz::User{"BAJA2", "Bruno Baja", "OPERADOR", "INACTIVO"}; }

// One order line of the test OC; `extra` overrides columns as SQL text ("saldo_pendiente_despacho" => "5").
inline std::string lineaSQL(long id, int item, const std::string& nroOC, const std::string& codProd, double saldo,
                            const std::string& tipo = "OC", const std::string& cc = kCC,
                            const std::string& estadoPago = "PENDIENTE") {
    qztest::LineaOrden l;
    l.nro = nroOC;
    l.item = item;
    l.fecha = "01/12/2026";
    l.ruc = kProveedor;
    l.cliente = "CONSTRUCTORA PACHACAMAC S.A.";
    l.proyecto = "";
    l.cc = cc;
    l.estado = estadoPago;
    l.descripcion = "TUBO " + codProd;
    l.tipo = tipo;
    l.columnas = {{"id", std::to_string(id)},
                  {"cc_referencia", "''"},
                  {"cod_prod", qztest::lit(codProd)},
                  {"um", "'UND'"},
                  {"cant_pedida", qztest::num(saldo)},
                  {"cant_despachada", "0"},
                  {"saldo_pendiente_despacho", qztest::num(saldo)}};
    return qztest::lineaOrdenSQL(l);
}

class ConPila : public ::testing::Test {
protected:
    Pila& pila = Pila::shared();
    qztest::LocalDb& db = pila.db;
    std::string cookie;

    void SetUp() override {
        ASSERT_GT(pila.sandbox.port, 0) << "quirsola-sandbox no arrancó";
        pila.sandbox.reset();
        db.truncate({"bd_proyectos", "bd_maestros", "bd_direcciones_ruc", "bd_auditoria", "bd_control", "bd_guias"});
        cookie = sesion(operador());
    }

    static std::string sesion(const qz::User& u) { return "quirsola_session=" + qz::addSessionForTest(u); }

    // The cost centre of the OC with FRIO ANDINO as its client, and two lines of the OC.
    void sembrarOrden() {
        db.sql("INSERT INTO bd_proyectos (cc, ruc_dni, cliente, proyecto_hvac) VALUES ('" + std::string(kCC) + "', '" +
               kCliente + "', 'FRIO ANDINO', 'CHILLER PLANTA ATE');");
        db.sql(lineaSQL(9101, 1, kOC, "TUB000101", 10) + lineaSQL(9102, 2, kOC, "VAL000202", 4));
    }

    qz::Request req(const std::string& method, const std::string& body, const std::string& conCookie = "<propia>") const {
        return qztest::jsonRequest(method, "/api/guias/nueva", "", body, conCookie == "<propia>" ? cookie : conCookie);
    }
    std::string count(const std::string& table, const std::string& where = "true") const {
        return db.sql("SELECT count(*) FROM " + table + " WHERE " + where);
    }
};

inline Json cuerpo(const std::string& body) { return qztest::cuerpoJson(body); }

}  // namespace guiastest
