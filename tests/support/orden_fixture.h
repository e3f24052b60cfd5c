// Test support shared by the suites that work on orders: the stack with the sandbox of the official
// look-ups, order lines written into bd_control the way order creation writes them, and the JSON of
// an answer.
//
//   qztest::PilaConsultas pila("qzordenes");   // LOCALAPPDATA, key file, sandbox, stored token
//   qztest::LineaOrden l;
//   l.nro = "OC-2026-00001";
//   l.columnas = {{"cant_pedida", qztest::num(10)}};
//   db.sql(qztest::lineaOrdenSQL(l, "RETURNING id"));
//
// Header-only: the suites that use the stack link the master data library, the support library
// does not.
#pragma once
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/settings.h"
#include "masterdata/api_credentials.h"
#include "tests/support/jwt.h"
#include "tests/support/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/sql.h"
#include "tests/support/stack.h"

namespace qztest {

// The real database behind the gateway and the real sandbox over plain HTTP, with a private local
// data folder (a temporary directory named after `prefijo`), its own key file and the sandbox's
// RUC/DNI token stored as the firm's credential. A suite keeps one for all its tests.
struct PilaConsultas {
    LocalDb& db = LocalDb::shared();
    Sandbox sandbox;
    int port = 0;      // the sandbox's; 0 when it did not start
    std::string root;  // LOCALAPPDATA of the suite

    explicit PilaConsultas(const std::string& prefijo) {
        root = tempDir(prefijo);
        ::setenv("LOCALAPPDATA", root.c_str(), 1);
        ::mkdir((root + "/claves").c_str(), 0700);
        qz::overrideSetting("key_file", root + "/claves/clave.bin");
        sandbox.start(root + "/sandbox.err");
        port = sandbox.port;
        sandbox.useForLookups();
        auto s = qz::updateAPICredentials("", tokenPadron());
        if (!s) ADD_FAILURE() << s.error();
    }
    PilaConsultas(const PilaConsultas&) = delete;
    PilaConsultas& operator=(const PilaConsultas&) = delete;
};

// One line of an order in bd_control. Every line repeats the order's header; the columns a suite
// needs beyond it go in `columnas` as SQL values (lit(...), num(...), NULL, TRUE).
struct LineaOrden {
    std::string nro = "OC-2026-00001";
    int item = 1;
    std::string fecha = "10/12/2026";
    std::string ruc = "20100070970";
    std::string cliente = "PROVEEDOR ANDINO S.A.C.";
    std::string proyecto = "Torre Norte";
    std::string cc = "1-001-2026";
    std::string moneda = "SOLES";
    std::string estado = "PENDIENTE";  // estado_pago
    std::string descripcion = "ITEM";
    std::string tipo;                   // tipo_orden, left out when empty
    std::vector<std::pair<std::string, std::string>> columnas;
};

// The INSERT of the line, ending in `cola` ("RETURNING id") and a semicolon.
inline std::string lineaOrdenSQL(const LineaOrden& l, const std::string& cola = "") {
    std::string cols = "item_nro, nro_oc, fecha, ruc, cliente, proyecto, centro_costo, moneda, estado_pago, descripcion";
    std::string vals = std::to_string(l.item) + ", " + lit(l.nro) + ", " + lit(l.fecha) + ", " + lit(l.ruc) + ", " +
                       lit(l.cliente) + ", " + lit(l.proyecto) + ", " + lit(l.cc) + ", " + lit(l.moneda) + ", " +
                       lit(l.estado) + ", " + lit(l.descripcion);
    if (!l.tipo.empty()) {
        cols += ", tipo_orden";
        vals += ", " + lit(l.tipo);
    }
    for (const auto& [col, val] : l.columnas) {
        cols += ", " + col;
        vals += ", " + val;
    }
    return "INSERT INTO bd_control (" + cols + ") VALUES (" + vals + ")" + (cola.empty() ? "" : " " + cola) + ";";
}

// The JSON of an answer's body; null when it is not JSON.
inline nlohmann::json cuerpoJson(const std::string& body) {
    try {
        return nlohmann::json::parse(body);
    } catch (...) {
        return nlohmann::json();
    }
}

}  // namespace qztest
