// Test support shared by the suites that work on orders: the stack with the sandbox of the official
// look-ups, the ERP program started over it, order lines written into bd_control the way order
// creation writes them, and the JSON and figures of an answer.
//
//   qztest::PilaConsultas pila("qzordenes");   // LOCALAPPDATA, key file, sandbox, stored token
//   struct Entorno : qztest::ErpSobrePila {    // the stack and the program, started once
//       Entorno() : ErpSobrePila("qzordenes") { arrancar(pila.db.restUrl); }
//   };
//   Entorno& e = qztest::compartido<Entorno>();
//   qztest::LineaOrden l;
//   l.nro = "OC-2026-00001";
//   l.columnas = {{"cant_pedida", qztest::num(10)}};
//   db.sql(qztest::lineaOrdenSQL(l, "RETURNING id"));
//
// Header-only: the suites that use the stack link the master data library, the support library
// does not.
#pragma once
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "frame/password.h"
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

// The stack and the ERP program that goes through it, with the session cookie the suite signs in.
struct ErpSobrePila {
    PilaConsultas pila;
    Child erp;
    int port = 0;  // 0 when the program did not start or never said where it listens
    std::string cookie;

    explicit ErpSobrePila(const std::string& prefijo) : pila(prefijo) {}

    // Starts the program in the stack's data folder with its key file, reaching the database at
    // `restUrl` (the gateway, or a relay in front of it); `extra` ("NAME=value") goes first in its
    // environment. A program that does not start leaves the port at 0 for the suite's SetUp to
    // report, so that every case fails with its output, not just the first.
    void arrancar(const std::string& restUrl, const std::vector<std::string>& extra = {}) {
        using namespace std::chrono_literals;
        std::vector<std::string> env = extra;
        env.insert(env.end(), {"QUIRSOLA_BROWSER=none", "LOCALAPPDATA=" + pila.root,
                               "QUIRSOLA_CONFIG=" + pila.root + "/none.json", "QUIRSOLA_REST_URL=" + restUrl,
                               "QUIRSOLA_REST_KEY=" + pila.db.apiKey, "QUIRSOLA_RUCDNI_BASE=" + pila.sandbox.baseUrl(),
                               "QUIRSOLA_KEY_FILE=" + pila.root + "/claves/clave.bin",
                               // The guides' folders too: under the user's own Documents they would
                               // outlive the suite, and a later run's guide of the same number would
                               // read this run's send records as its own.
                               "QUIRSOLA_DOCUMENTS_DIR=" + pila.root + "/Documents"});
        erp = spawn(QZ_BINARY_DIR "/frame/quirsola-erp", {}, env, pila.root + "/erp.log");
        if (!erp.waitFor("/\n", 30s)) return;
        auto at = erp.output.find("http://127.0.0.1:");
        if (at == std::string::npos) return;
        port = std::stoi(erp.output.substr(at + 17));
    }

    // Signs in once as the suite's own ADMINISTRADOR, made afresh with this password; the
    // session's cookie then serves every case of the test program. Call it under
    // ASSERT_NO_FATAL_FAILURE: a failed sign-in fails the case that asked.
    void iniciarSesion(const std::string& usuario, const std::string& nombre, const std::string& clave) {
        if (!cookie.empty()) return;
        auto hash = qz::hashPassword(clave, 1000);
        ASSERT_TRUE(hash);
        pila.db.sql("DELETE FROM bd_usuarios WHERE usuario = " + lit(usuario) +
                    "; INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES (" + lit(usuario) +
                    ", " + lit(nombre) + ", 'ADMINISTRADOR', 'ACTIVO', " + lit(*hash) + ")");
        httplib::Client c("127.0.0.1", port);
        auto res = c.Post("/api/login", nlohmann::json{{"User", usuario}, {"Pass", clave}}.dump(), "application/json");
        ASSERT_TRUE(res && res->status == 200) << "no se pudo iniciar sesión como " << usuario;
        const std::string set = res->get_header_value("Set-Cookie");
        cookie = set.substr(0, set.find(';'));
    }
};

// The one `E` (an ErpSobrePila) of the test program, started on first use. Never destroyed, so no
// other static outlives what it uses; the programs it started are stopped when the test process
// exits.
template <class E>
E& compartido() {
    static E* e = [] {
        auto* nuevo = new E();
        std::atexit([] {
            compartido<E>().erp.kill();
            compartido<E>().pila.sandbox.stop();
        });
        return nuevo;
    }();
    return *e;
}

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

// An answer of the program: its status, its text and that text's JSON.
struct Respuesta {
    int status = 0;  // 0: no answer
    std::string texto;
    nlohmann::json body;
};

// A figure as the database or a page wrote it; a text that is no figure fails the test.
inline double cifra(const std::string& texto) {
    try {
        size_t usado = 0;
        const double v = std::stod(texto, &usado);
        if (usado == texto.size()) return v;
    } catch (...) {
    }
    ADD_FAILURE() << "no es una cifra: \"" << texto << "\"";
    return NAN;
}

}  // namespace qztest
