// Every role the users page offers creates each kind of record through the running program, over
// real sockets, on tables PostgreSQL has analysed as a database that has run a while has them (an
// audit trail of some hundred rows, submission keys among them), and sends each form again with
// its key: the repeat gets the first answer and stores nothing more. Plans follow statistics, and
// no read a save makes may depend on a row policy that errs for a row it refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "orders/lineas.h"
#include "tests/support/cuerpos_registro.h"
#include "tests/support/orden_fixture.h"

namespace altasporrol {
namespace {

using Json = nlohmann::json;
using qztest::lit;
using qztest::Respuesta;

// Reads the roles from the users page and signs in one user for each. That user posts a product,
// two orders, a modification of the first, a project and a guide, each twice under one key. The
// records form a chain: the modification needs the number and revision of the first order, and the
// guide needs a row id of the modified one, so the calls must keep their order. Row counts read
// straight from the database show what each post stored. The tables are seeded once, before the
// first role, so later roles work among the records of earlier ones.
constexpr const char* kFrio = "20601234567";        // FRIO ANDINO S.A.C., the cost centre's client
constexpr const char* kPachacamac = "20509876543";  // CONSTRUCTORA PACHACAMAC S.A., the supplier
constexpr const char* kAgencia = "20498765432";     // TRANSPORTES CHASKI E.I.R.L.
constexpr const char* kCC = "190771-GR-2026";
constexpr const char* kP1 = "ABC000001";

// The base part is built before this constructor's body runs, so the REST address passed to
// arrancar() already exists.
struct Entorno : qztest::ErpSobrePila {
    Entorno() : ErpSobrePila("qzaltas") { arrancar(pila.db.restUrl); }
};

class AltasPorRol : public ::testing::Test {
protected:
    Entorno& e = qztest::compartido<Entorno>();
    const qztest::LocalDb& db = e.pila.db;

    void SetUp() override {
        ASSERT_GT(e.pila.sandbox.port, 0) << "quirsola-sandbox no arrancó";
        ASSERT_GT(e.port, 0) << "el programa no arrancó: " << e.erp.output;
        // A fatal assertion inside a called function leaves only that function; this wrapper also
        // ends SetUp, so the test body does not run without a session.
        ASSERT_NO_FATAL_FAILURE(e.iniciarSesion("ALTAS1", "Alba Altas", "Altas-2026"));
    }

    // Any method other than GET goes out as a POST with the body as JSON, and a GET ignores the
    // body. The cookie is passed in rather than taken from the environment, so one helper serves
    // both the administrator and the user of each role.
    Respuesta pedir(const std::string& cookie, const std::string& method, const std::string& path, const Json& body = nullptr,
                    const std::string& clave = "") const {
        httplib::Client c("127.0.0.1", e.port);
        c.set_read_timeout(60, 0);
        httplib::Headers h{{"Cookie", cookie}};
        // Without a key the header is left out altogether, not sent empty.
        if (!clave.empty()) h.emplace("Idempotency-Key", clave);
        auto res = method == "GET" ? c.Get(path, h) : c.Post(path, h, body.dump(), "application/json");
        // When no HTTP answer arrives, res is empty and must not be dereferenced; the caller gets
        // a default Respuesta.
        if (!res) return {};
        return {res->status, res->body, qztest::cuerpoJson(res->body)};
    }

    // Takes the roles from the page's own select, so a role added there joins the test by itself.
    // If the select is missing, find() keeps returning npos, the loop never starts and the result
    // is empty, which the caller's minimum of eight turns into a failure.
    std::vector<std::string> rolesDeLaPagina() const {
        Respuesta page = pedir(e.cookie, "GET", "/admin/usuarios");
        std::vector<std::string> roles;
        const std::string& b = page.texto;
        const size_t desde = b.find("id=\"fRol\""), hasta = b.find("</select>", desde);
        // The closing tag bounds the search, so options of a later select on the page are not
        // taken as roles.
        for (size_t at = b.find("<option value=\"", desde); at != std::string::npos && at < hasta;
             at = b.find("<option value=\"", at + 1)) {
            // The searched text is 15 characters long, so v is the first character of the value,
            // which runs up to the next quote.
            const size_t v = at + 15;
            roles.push_back(b.substr(v, b.find('"', v) - v));
        }
        return roles;
    }

    // Stores an active user with the given role, logs in over HTTP and returns the cookie to send
    // back. Any failure gives an empty string, which the caller must check.
    std::string iniciarSesion(const std::string& usuario, const std::string& rol) const {
        auto hash = qz::hashPassword("Clave-Rol-2026", 1000);
        if (!hash) return "";
        // Deleting first lets the same user code be stored again. The full name is built from the
        // role because the closing query of the test rebuilds it from the user code: ALTA_X must
        // belong to USUARIO X.
        db.sql("DELETE FROM bd_usuarios WHERE usuario = " + lit(usuario) +
               "; INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES (" + lit(usuario) + ", " +
               lit("USUARIO " + rol) + ", " + lit(rol) + ", 'ACTIVO', " + lit(*hash) + ")");
        httplib::Client c("127.0.0.1", e.port);
        auto res = c.Post("/api/login", Json{{"User", usuario}, {"Pass", "Clave-Rol-2026"}}.dump(), "application/json");
        if (!res || res->status != 200) return "";
        const std::string set = res->get_header_value("Set-Cookie");
        // Only the name=value pair goes back to the server: "s=abc; Path=/" becomes "s=abc".
        return set.substr(0, set.find(';'));
    }

    // The firm's masters, and an audit trail of a few hundred rows with submission keys among
    // them, then statistics on every table.
    void sembrar() const {
        db.truncate({"bd_control", "bd_pagos", "bd_auditoria", "bd_maestros", "bd_direcciones_ruc", "bd_proyectos",
                     "bd_guias", "bd_devoluciones", "bd_almacen_movimientos", "bd_kardex_movimientos"});
        // One row of each master that the forms refer to. Of the 300 audit rows, the 100 whose
        // number divides by three are submission rows and the other 200 are order creations, each
        // with its own reference. ANALYZE comes last so that the statistics count these rows.
        db.sql(std::string("INSERT INTO bd_proyectos (cc, ruc_dni, cliente, proyecto_hvac) VALUES (") + lit(kCC) + ", " +
               lit(kFrio) + ", 'FRIO ANDINO', 'CHILLER PLANTA ATE');"
               "INSERT INTO bd_maestros (tipo_registro, codigo_prod, descripcion, um) VALUES ('PRODUCTO', " + lit(kP1) +
               ", 'TUBO', 'UND');"
               "INSERT INTO bd_direcciones_ruc (ruc, razon_social, tipo, direccion, ubigeo, fuente, es_fiscal) VALUES (" +
               lit(kPachacamac) + ", 'CONSTRUCTORA PACHACAMAC S.A.', 'DOMICILIO FISCAL', "
               "'CAL. LAS PEÑAS 301 MIRAFLORES', '150122', 'APISPERU_RUC', true);"
               "INSERT INTO bd_auditoria (usuario, modulo, accion, documento_ref, detalle_cambio) "
               "SELECT 'ANTERIOR', CASE WHEN i % 3 = 0 THEN 'ENVÍO' ELSE 'ÓRDENES OC/OS' END, "
               "CASE WHEN i % 3 = 0 THEN 'quirsola_crear_orden' ELSE 'CREACIÓN' END, 'ref-anterior-' || i, '{}' "
               "FROM generate_series(1, 300) i;"
               "ANALYZE");
    }

    // Overrides the fields of a ready-made purchase order so that they point at the seeded
    // masters. Only an OC line carries the product code; for any other type the code is empty.
    static Json formularioOrden(const std::string& tipo, double cantidad) {
        Json f = qztest::ordenNuevaOC("Ana Pérez");
        f["tipo"] = tipo;
        f["cc"] = kCC;
        f["cc_referencia"] = kCC;
        f["proveedor_ruc"] = kPachacamac;
        f["proveedor_nombre"] = "constructora";
        f["proveedor_direccion"] = "CAL. LAS PEÑAS 301 MIRAFLORES";
        f["items"] = Json::array({Json{{"codigo", tipo == "OC" ? kP1 : ""}, {"descripcion", "Tubo"}, {"um", "UND"},
                                       {"cantidad", cantidad}, {"precio", 10}}});
        return f;
    }

    std::string cuenta(const std::string& tabla) const { return db.scalar("SELECT count(*) FROM " + tabla); }
};

TEST_F(AltasPorRol, CadaRolCreaYReintentaCadaRegistroSobreTablasAnalizadas) {
    const auto roles = rolesDeLaPagina();
    // Stops a page without roles from passing the test with a loop that never ran.
    ASSERT_GE(roles.size(), 8u) << "roles de la página de usuarios";
    sembrar();
    int n = 0;
    for (const std::string& rol : roles) {
        SCOPED_TRACE(rol);
        ++n;
        const std::string cookie = iniciarSesion("ALTA_" + rol, rol);
        ASSERT_FALSE(cookie.empty());
        // Keeps keys and descriptions apart between roles; the third role's order key begins with
        // alta-oc-3-.
        const std::string sufijo = std::to_string(n) + "-" + rol;

        // Each record, its form sent twice with one key: the same answer, one record.
        struct Alta {
            const char* que;
            std::string path;
            Json body;
            const char* tabla;
            const char* campo;  // what the answer names the record by
        };
        // Counts, posts, counts, posts the same form again and counts once more, then returns the
        // name the first answer gave the record. It uses EXPECT throughout because fatal
        // assertions cannot be used in a function that returns a value.
        auto crear = [&](const Alta& a) -> std::string {
            SCOPED_TRACE(a.que);
            const std::string clave = "alta-" + std::string(a.que) + "-" + sufijo + "-000000";
            const std::string antes = cuenta(a.tabla);
            Respuesta primera = pedir(cookie, "POST", a.path, a.body, clave);
            EXPECT_EQ(primera.status, 200) << primera.texto;
            const std::string despues = cuenta(a.tabla);
            EXPECT_NE(despues, antes) << "no se guardó";
            Respuesta repetida = pedir(cookie, "POST", a.path, a.body, clave);
            EXPECT_EQ(repetida.status, 200) << repetida.texto;
            EXPECT_EQ(cuenta(a.tabla), despues) << "la repetición guardó otra vez";
            // value() throws on JSON that is not an object, so an error answer in another form is
            // compared as null instead.
            const Json nombre = primera.body.is_object() ? primera.body.value(a.campo, Json()) : Json();
            EXPECT_EQ(repetida.body.is_object() ? repetida.body.value(a.campo, Json()) : Json(), nombre) << repetida.texto;
            return nombre.is_string() ? nombre.get<std::string>() : nombre.dump();
        };

        crear({"producto", "/api/productos/nuevo",
               Json{{"descripcion", "Válvula de prueba " + sufijo}, {"prefijo", ""}, {"proveedor", " acme "}, {"um", "NIU"},
                    {"confirmar_similar", true}},
               "bd_maestros", "producto"});
        const std::string oc = crear({"oc", "/api/ordenes/nueva", formularioOrden("OC", 10), "bd_control", "nro"});
        crear({"os", "/api/ordenes/nueva", formularioOrden("OS", 3), "bd_control", "nro"});
        ASSERT_FALSE(oc.empty());
        // Changes the quantity from 10 to 12. The revision is computed from the lines as stored
        // now, so the order must already have been created, and it is read in the test's own
        // process rather than through the program.
        Json mod = formularioOrden("OC", 12);
        mod["guardar_modo"] = "MOD";
        mod["modificar_de"] = oc;
        auto lineas = qz::cargarOrdenExacta(oc);
        mod["revision"] = lineas ? qz::revisionOrden(*lineas) : "";
        const std::string vigente = crear({"mod", "/api/ordenes/nueva", mod, "bd_control", "nro"});
        ASSERT_FALSE(vigente.empty());
        // The role's number is padded to two digits to give each role its own cost centre: the
        // third gets 100903-JP-2026.
        crear({"proyecto", "/api/proyectos/nuevo",
               Json{{"unidad", " hvac "}, {"responsable", "jefe planta"}, {"mercado", "salud"},
                    {"cc", "1009" + std::string(n < 10 ? "0" : "") + std::to_string(n) + "-JP-2026"}, {"ruc", kFrio},
                    {"cliente", "nombre tecleado"}, {"proyecto", " chiller " + rol}, {"doc_aprob", "oc 123"},
                    {"direccion", "av. nicolas ayllon 2450"}, {"dolares", 10.5}, {"soles", 20}, {"margen", 0.25},
                    {"montaje", true}},
               "bd_proyectos", "cc"});
        // The guide refers to the order line by its database id, looked up under the number the
        // modification returned.
        const std::string linea = db.scalar("SELECT id FROM bd_control WHERE nro_oc = " + lit(vigente));
        ASSERT_FALSE(linea.empty()) << vigente;
        Json guia = qztest::trasladoGuiaPorAgencia(vigente, kAgencia, "45678901");
        // update() replaces the items of the ready-made guide with one line for 2 of the 12 units
        // ordered; the id, read as text, is sent as a number.
        guia.update(Json{{"despacho_directo", true}, {"items", Json::array({Json{{"id", std::stoll(linea)}, {"cantidad", 2}}})}});
        crear({"guia", "/api/guias/nueva", guia, "bd_guias", "nro_guia"});
    }
    // Every record's audit row names the user who saved it.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_auditoria WHERE modulo <> 'ENVÍO' AND usuario LIKE 'ALTA\\_%' "
                        "AND nombre_completo <> 'USUARIO ' || substr(usuario, 6)"),
              "0");
}

}  // namespace
}  // namespace altasporrol
