// Every write interface through the running program over real sockets, with the form's key:
// two identical submissions at once store one record and both get its answer, and a write whose
// answer is lost after the database committed is reported as possibly saved, never as not saved,
// and its retry with the same key stores nothing more.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "frame/auth.h"
#include "frame/password.h"
#include "orders/creacion.h"
#include "orders/lineas.h"
#include "tests/support/cuerpos_registro.h"
#include "tests/support/requests.h"
#include "tests/support/orden_fixture.h"
#include "tests/support/proxy_corte.h"

namespace envios {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using qztest::lit;
using qztest::num;

// The stack, the relay in front of the gateway and the program that goes through it, started once.
struct Entorno : qztest::ErpSobrePila {
    // The relay needs the gateway's port, so the base class must have started the stack first;
    // bases are built before members, which guarantees it. The constructor body then starts the
    // program against the relay's URL, once the relay exists.
    qztest::ProxyCorte proxy{pila.db.restPort};

    // The PC's zone is not Lima's: every time the trail shows must still be the database's.
    Entorno() : ErpSobrePila("qzenvios") { arrancar(proxy.url(), {"TZ=UTC"}); }
    // The destructor body runs before the members are destroyed, so the program is stopped while
    // the relay it talks to is still alive.
    ~Entorno() { erp.kill(); }
};

// What one submission got back. With no answer the status stays 0 and the body stays a null JSON,
// so a check against 200, 409 or 500 fails instead of reading a stale value.
struct Respuesta {
    int status = 0;  // 0: no answer
    Json body;
};

// The suppliers, clients and people the sandbox knows.
constexpr const char* kFrio = "20601234567";         // FRIO ANDINO S.A.C.
// Used both as the client of the seeded guide line and as the owner of its fiscal address; the two
// must carry the same RUC.
constexpr const char* kPachacamac = "20509876543";   // CONSTRUCTORA PACHACAMAC S.A.
constexpr const char* kAgencia = "20498765432";      // TRANSPORTES CHASKI E.I.R.L.
constexpr const char* kConductor = "45678901";

// One write interface: what it needs in the database, the form it is sent, and the count of the
// records one submission stores.
struct Interfaz {
    // Also the lookup key: otrasVersiones() and the cross-operation test find the interface by
    // this text, and two tests hash it into the idempotency key. It must stay unique in the table.
    const char* name;
    // Not unique: a new order and its MOD share one path, and so do a new project and the
    // activation of a reserved one. The database function in escritura tells them apart.
    const char* path;
    // Runs on freshly truncated tables. Two interfaces may be seeded together, so their seeded
    // rows must not collide; the order lines use a different order number per interface for this.
    std::function<void(const qztest::LocalDb&)> sembrar;
    // Must run after sembrar: several forms look up an id or a revision that exists only once the
    // rows are in. Tests that repeat a submission normally build the form once and send the same
    // object twice.
    std::function<Json(const qztest::LocalDb&)> formulario;
    // Compared as text with "1" after one stored submission, so it must count submissions and not
    // rows where one submission may write several lines.
    const char* registros;      // SQL giving one number
    // Handed to the relay, which loses the answer of the write it matches. The empty string is
    // what the tests pass to turn the cutting off again.
    const char* escritura;      // in the request line of the write whose answer gets lost
    // A prefix, checked with starts_with, so the program may add details after it.
    const char* loQueSeGuarda;  // start of the "may be saved" text
};

// Builds the SQL for one unpaid order line. The unit price is derived, so cantidad must not be
// zero: a total of 100 over 10 units gives a price of 10. Callers append further statements
// straight after the result, so the returned text has to end its own statement.
std::string linea(const std::string& nro, int item, const std::string& codigo, double cantidad, double total,
                  const std::string& cola = "") {
    qztest::LineaOrden l;
    l.nro = nro;
    l.item = item;
    l.descripcion = "MATERIAL " + codigo;
    l.tipo = "OC";
    // The values are SQL fragments, not plain text: strings go through lit, numbers through num,
    // and fixed strings carry their own quotes. Nothing paid and a pending balance equal to the
    // total keep the line consistent with the row compromiso() writes.
    l.columnas = {{"cod_prod", lit(codigo)},        {"um", "'UND'"},
                  {"cant_pedida", num(cantidad)},   {"valor_unitario", num(total / cantidad)},
                  {"total_con_igv", num(total)},    {"total_pagado", "0"},
                  {"saldo_pendiente_pago", num(total)}, {"lugar_entrega", "'Obra Torre Norte, Lima'"}};
    return qztest::lineaOrdenSQL(l, cola);
}

// The pending payment that goes with an issued order: nothing paid yet, and the balance equals the
// total. Its type, COMPROMISO, is what the payment count excludes, so a seeded order starts at
// zero payments.
std::string compromiso(const std::string& nro, double total) {
    return "INSERT INTO bd_pagos (fecha, nro_orden, moneda, total_oc, monto_abonado, saldo_pendiente, nro_operacion,"
           " observacion, tipo_movimiento, medio_pago, porcentaje_tributario, monto_neto_proveedor,"
           " monto_retencion_detraccion, estado, usuario) VALUES ('10/12/2026', " + lit(nro) + ", 'PEN', " + num(total) +
           ", 0, " + num(total) + ", '', 'GENERADO AUTOMÁTICAMENTE AL EMITIR', 'COMPROMISO', '', 0, 0, 0, 'PENDIENTE', 'LOGI1');";
}

// The query must give a number. An empty result makes std::stol throw, which fails the test at the
// lookup instead of sending a form with a made-up id.
long idDe(const qztest::LocalDb& db, const std::string& query) { return std::stol(db.sql(query)); }

// What an order needs: its cost centre and its product.
void sembrarOrden(const qztest::LocalDb& db) {
    // Shared by the new order, the MOD and the tests that save orders directly. It relies on empty
    // tables, as the same centre and product are inserted on each call.
    db.sql("INSERT INTO bd_proyectos (cc, proyecto_hvac, cliente, ruc_dni, vendedor) VALUES "
           "('80-001-2026', 'Obra Norte', 'CONSTRUCTORA PACHACAMAC S.A.', '20509876543', 'LUIS');"
           "INSERT INTO bd_maestros (tipo_registro, codigo_prod, descripcion, um) VALUES ('PRODUCTO', 'ABC000001', 'TUBO', 'M')");
}

// The quantity is what distinguishes the versions of an order: 1 in the original, 2 in its MOD,
// and 3 in the changed form sent with a key already used.
Json ordenNueva(double cantidad = 1) { return qztest::ordenNuevaOC("Ana Pérez", cantidad); }

// Builds a fresh table on each call. The order of the rows matters: tests take front() as the
// payment and index 7 as the internal guide, and some assert the name to catch a reordering. New
// rows belong at the end, together with an entry in otrasVersiones().
std::vector<Interfaz> interfaces() {
    return {
        {"pago", "/api/tesoreria/pago",
         [](const qztest::LocalDb& db) { db.sql(linea("OC-2026-00001", 1, "MAT-001", 10, 100) + compromiso("OC-2026-00001", 100)); },
         [](const qztest::LocalDb&) {
             // A part payment: 40 of 100. Two of them add up to 80 and still fit in the order,
             // which the test without a key needs in order to store two records.
             return Json{{"nro_orden", "OC-2026-00001"}, {"monto", 40}, {"medio", "TRANSFERENCIA"}, {"operacion", "OP-77"}};
         },
         "SELECT count(*) FROM bd_pagos WHERE tipo_movimiento <> 'COMPROMISO'", "/rpc/quirsola_registrar_pago", "El pago pudo quedar registrado"},
        {"ajuste", "/api/tesoreria/ajuste",
         [](const qztest::LocalDb& db) { db.sql(linea("OC-2026-00002", 1, "MAT-001", 10, 100) + compromiso("OC-2026-00002", 100)); },
         [](const qztest::LocalDb&) {
             // The order starts with nothing paid, so setting the paid amount to 30 is a real
             // change. The count accepts either movement type an adjustment may leave.
             return Json{{"nro_orden", "OC-2026-00002"}, {"nuevo_pagado", 30}, {"motivo", "CORRECCIÓN DE CAJA"}};
         },
         "SELECT count(*) FROM bd_pagos WHERE tipo_movimiento IN ('AJUSTE', 'EXTORNO')",
         "/rpc/quirsola_ajustar_pago", "El ajuste de la orden pudo quedar registrado"},
        {"recepción", "/api/almacen/recepcion",
         [](const qztest::LocalDb& db) { db.sql(linea("OC-2026-00003", 1, "MAT-003", 10, 100)); },
         [](const qztest::LocalDb& db) {
             // The line's id is given by the database on insertion, so it is looked up by order
             // number. Receiving 4 of 10 leaves a balance, and the changed version can ask for 3.
             return Json{{"control_id", idDe(db, "SELECT id FROM bd_control WHERE nro_oc = 'OC-2026-00003'")}, {"cantidad", 4}};
         },
         "SELECT count(*) FROM bd_almacen_movimientos", "/rpc/quirsola_registrar_recepcion", "La recepción pudo quedar registrada"},
        {"reversión de recepción", "/api/almacen/revertir",
         [](const qztest::LocalDb& db) {
             // The receipt is inserted directly and takes its line id from the order line just
             // created by means of INSERT ... SELECT. No receipt function runs, so the audit table
             // is still empty when the reversal is sent.
             db.sql(linea("OC-2026-00004", 1, "MAT-004", 10, 100) +
                    "INSERT INTO bd_almacen_movimientos (nia, nro_oc, bd_control_id, codigo_producto, cantidad, estado)"
                    " SELECT 'NIA-000001', nro_oc, id, cod_prod, 4, 'ACTIVO' FROM bd_control WHERE nro_oc = 'OC-2026-00004';");
         },
         [](const qztest::LocalDb& db) {
             // The query needs no filter because the table was truncated and sembrar put in
             // exactly one receipt.
             return Json{{"id", idDe(db, "SELECT id FROM bd_almacen_movimientos")}, {"motivo", "cantidad mal contada"}};
         },
         // Reversed once, and never audited twice.
         "SELECT CASE WHEN (SELECT count(*) FROM bd_auditoria WHERE accion = 'REVERSIÓN RECEPCIÓN') > 1 THEN -1"
         " ELSE (SELECT count(*) FROM bd_almacen_movimientos WHERE estado = 'REVERTIDO') END",
         "/rpc/quirsola_revertir_recepcion", "La reversión pudo quedar registrada"},
        {"nota interna de kardex", "/api/kardex/movimiento",
         [](const qztest::LocalDb& db) { db.sql(linea("OC-2026-00005", 1, "MAT-005", 10, 100)); },
         [](const qztest::LocalDb& db) {
             // One note with one item of 2 units. The count below is of distinct documents, so it
             // would still be 1 for a note that spread over several movement rows.
             return Json{{"tipo", "INGRESO"},
                         {"fecha", "2026-12-14"},
                         {"nro_oc", "OC-2026-00005"},
                         {"responsable", "Ana"},
                         {"items", Json::array({{{"id", idDe(db, "SELECT id FROM bd_control WHERE nro_oc = 'OC-2026-00005'")},
                                                 {"cantidad", 2}}})}};
         },
         "SELECT count(DISTINCT documento) FROM bd_kardex_movimientos", "/rpc/quirsola_registrar_movimiento_kardex", "La nota de movimiento pudo quedar registrada"},
        {"orden nueva", "/api/ordenes/nueva", sembrarOrden,
         [](const qztest::LocalDb&) { return ordenNueva(); },
         "SELECT count(DISTINCT nro_oc) FROM bd_control", "/rpc/quirsola_crear_orden", "La orden pudo quedar guardada"},
        {"MOD de una orden", "/api/ordenes/nueva",
         [](const qztest::LocalDb& db) {
             // The original order is created by calling the handler inside the test process, with
             // a session made for it. It never goes through the relay or carries a key, so it
             // cannot be mistaken for the submission under test.
             sembrarOrden(db);
             qz::Response w;
             qz::handleCrearOrdenAPI(w, qztest::jsonRequest("POST", "/api/ordenes/nueva", "", ordenNueva().dump(),
                                                            "quirsola_session=" + qz::addSessionForTest(qz::User{
                                                                "ORD1", "Olga Órdenes", "LOGISTICA", "ACTIVO"})));
             // ASSERT_EQ returns from the function it is in, so it needs one returning void; here
             // that is this lambda. The body is printed because it holds the reason for a refusal.
             ASSERT_EQ(w.status, 200) << w.body;
         },
         [](const qztest::LocalDb&) {
             // Quantity 2 against the original's 1, so the MOD really changes something.
             Json mod = ordenNueva(2);
             mod["guardar_modo"] = "MOD";
             mod["modificar_de"] = "OC-2026-00001";
             // The revision is computed from the order as it is stored now, which is why the form
             // can be built only after seeding. If the order is not found, an empty revision is
             // sent.
             auto lineas = qz::cargarOrdenExacta("OC-2026-00001");
             mod["revision"] = lineas ? qz::revisionOrden(*lineas) : "";
             return mod;
         },
         "SELECT count(DISTINCT nro_oc) FROM bd_control WHERE nro_oc LIKE '%MOD%'", "/rpc/quirsola_modificar_orden_v35",
         "La MOD pudo quedar guardada"},
        {"guía interna", "/api/guias/nueva",
         [](const qztest::LocalDb& db) {
             // The line has the fixed id 9101, so forms and balance checks can name it without a
             // query. It starts with 10 ordered, 0 dispatched and 10 pending; a guide for 4 leaves
             // 6, the figure the return test resets to.
             qztest::LineaOrden l;
             l.nro = "OC-2026-07701";
             l.fecha = "01/12/2026";
             l.ruc = kPachacamac;
             l.cliente = "CONSTRUCTORA PACHACAMAC S.A.";
             l.proyecto = "";
             l.cc = "190771-GR-2026";
             l.descripcion = "TUBO TUB000101";
             l.tipo = "OC";
             l.columnas = {{"id", "9101"},       {"cc_referencia", "''"},   {"cod_prod", "'TUB000101'"},
                           {"um", "'UND'"},      {"cant_pedida", "10"},     {"cant_despachada", "0"},
                           {"saldo_pendiente_despacho", "10"}};
             // Three statements in one call: the project of the cost centre, the order line, and
             // the fiscal address of the line's client. The address is stored under kPachacamac,
             // the RUC of the line, while the project has kFrio.
             db.sql("INSERT INTO bd_proyectos (cc, ruc_dni, cliente, proyecto_hvac) VALUES ('190771-GR-2026', '" +
                    std::string(kFrio) + "', 'FRIO ANDINO', 'CHILLER PLANTA ATE');" + qztest::lineaOrdenSQL(l) +
                    "INSERT INTO bd_direcciones_ruc (ruc, razon_social, tipo, direccion, ubigeo, fuente, es_fiscal) VALUES ('" +
                    kPachacamac + "', 'CONSTRUCTORA PACHACAMAC S.A.', 'DOMICILIO FISCAL', "
                    "'CAL. LAS PEÑAS 301 MIRAFLORES', '150122', 'APISPERU_RUC', true);");
         },
         [](const qztest::LocalDb&) {
             // The helper gives the transport part of the form; update() then adds the guide's own
             // keys and replaces any of the same name. The item dispatches 4 of the line's 10
             // units.
             Json b = qztest::trasladoGuiaPorAgencia("OC-2026-07701", kAgencia, kConductor);
             b.update(Json{{"despacho_directo", true},
                           {"observacion", "frágil"},
                           {"items", Json::array({{{"id", 9101}, {"cantidad", 4}}})}});
             return b;
         },
         "SELECT count(DISTINCT nro_guia) FROM bd_guias", "/rpc/quirsola_crear_guia", "La guía pudo quedar registrada"},
        {"proyecto", "/api/proyectos/nuevo", [](const qztest::LocalDb&) {},
         [](const qztest::LocalDb&) {
             // The centre in this form is repeated in the expected "may be saved" text, so the two
             // must be changed together. No seeding is needed, as the table starts empty.
             return Json{{"unidad", "hvac"},        {"responsable", "jefe planta"}, {"mercado", "salud"},
                         {"cc", "100900-JP-2026"}, {"ruc", kFrio},                {"cliente", "nombre tecleado"},
                         {"proyecto", "chiller planta"}, {"doc_aprob", "oc 123"}, {"direccion", "av. nicolas ayllon 2450"},
                         {"dolares", 10.5},         {"soles", 20},                 {"margen", 0.25},
                         {"montaje", true}};
         },
         "SELECT count(*) FROM bd_proyectos", "/rpc/quirsola_crear_proyecto", "El proyecto 100900-JP-2026 pudo quedar guardado"},
        {"producto", "/api/productos/nuevo", [](const qztest::LocalDb&) {},
         [](const qztest::LocalDb&) {
             // The form gives a prefix and no code. The count is by record type, so it holds
             // whatever code the product receives.
             return Json{{"descripcion", "válvula de bola 2 pulgadas"}, {"prefijo", "VAL"}, {"proveedor", ""}, {"um", "NIU"}};
         },
         "SELECT count(*) FROM bd_maestros WHERE tipo_registro = 'PRODUCTO'", "/rpc/quirsola_crear_producto", "El producto pudo quedar creado"},
        {"activación de proyecto reservado", "/api/proyectos/nuevo",
         [](const qztest::LocalDb& db) { db.sql("INSERT INTO bd_proyectos (nro, cc) VALUES ('N-901', '100901-JP-2026')"); },
         [](const qztest::LocalDb&) {
             // Same path as a new project, but the centre already exists as a row with just its
             // number and code, and that leads to another database function. The name is typed in
             // lower case and counted in upper case, so the count also shows that the reserved row
             // was filled in.
             return Json{{"unidad", "hvac"},        {"responsable", "jefe planta"}, {"mercado", "salud"},
                         {"cc", "100901-JP-2026"}, {"ruc", kFrio},                {"cliente", "nombre tecleado"},
                         {"proyecto", "chiller reservado"}, {"doc_aprob", "oc 124"}, {"direccion", "av. nicolas ayllon 2450"},
                         {"dolares", 0},            {"soles", 30},                 {"margen", 0.2},
                         {"montaje", false}};
         },
         // One row, reserved no more.
         "SELECT count(*) FROM bd_proyectos WHERE proyecto_hvac = 'CHILLER RESERVADO'", "/rpc/quirsola_activar_proyecto",
         "El proyecto 100901-JP-2026 pudo quedar guardado"},
    };
}

// Shares one running environment between the tests and gives each a clean database and a session.
// Isolation comes from SetUp's truncation, not from restarting anything, so a test that changes
// something else must undo it itself.
class Envios : public ::testing::Test {
protected:
    // Declared before db, which is a reference into it; members are initialised in declaration
    // order, so swapping the two would break the fixture.
    Entorno& e = qztest::compartido<Entorno>();
    const qztest::LocalDb& db = e.pila.db;

    // Called by the framework before each test and again by the table tests for each row, so
    // everything in it must be repeatable.
    void SetUp() override {
        ASSERT_GT(e.pila.sandbox.port, 0) << "quirsola-sandbox no arrancó";
        ASSERT_GT(e.port, 0) << "el programa no arrancó: " << e.erp.output;
        // Turns off any cut that a previous test left on; otherwise the login or the seeding of
        // this one could lose an answer.
        e.proxy.cortarEscrituras("");
        // Counts are compared with exact numbers, so leftovers would fail them. The audit table
        // goes too, along with the 'ENVÍO' rows of used keys. Users and returns are not in the
        // list: tests that touch bd_usuarios or bd_devoluciones clear their own rows.
        db.truncate({"bd_control", "bd_pagos", "bd_auditoria", "bd_maestros", "bd_direcciones_ruc", "bd_proyectos", "bd_guias",
                     "bd_almacen_movimientos", "bd_kardex_movimientos"});
        // The login does its own assertions in another function, where a fatal failure ends just
        // that function. This wrapper stops SetUp as well, so no test goes on without a session.
        ASSERT_NO_FATAL_FAILURE(e.iniciarSesion("ENVIO1", "Elena Envíos", "Envios-2026"));
    }

    // Sends one form with the session cookie and, if clave is not empty, the idempotency key. A
    // new client is made per call, so two threads can send at once without sharing a connection.
    Respuesta enviar(const std::string& path, const Json& form, const std::string& clave) const {
        httplib::Client c("127.0.0.1", e.port);
        c.set_read_timeout(60, 0);
        httplib::Headers h{{"Cookie", e.cookie}};
        // An empty key means no header at all, not an empty one: that is how the tests imitate a
        // sender that knows nothing about keys.
        if (!clave.empty()) h.emplace("Idempotency-Key", clave);
        auto res = c.Post(path, h, form.dump(), "application/json");
        // No answer from the program itself becomes status 0. This differs from an answer lost
        // behind the relay, which the program reports as a 500.
        if (!res) return {};
        return {res->status, qztest::cuerpoJson(res->body)};
    }
};

TEST_F(Envios, DosEnviosIgualesALaVezGuardanUnRegistroYAmbosRecibenSuRespuesta) {
    for (const Interfaz& i : interfaces()) {
        SCOPED_TRACE(i.name);
        // The framework ran SetUp once for the whole test; the loop needs it per interface,
        // because the counts expect to find a single record.
        SetUp();
        i.sembrar(db);
        // Built once, before the threads start, so both submissions carry exactly the same
        // content. Content that differed under one key would be refused with 409.
        const Json form = i.formulario(db);
        // The name cannot be used as it is, since accents and spaces are refused in a key. Its
        // hash is plain digits, and the prefix keeps these keys apart from those of the
        // lost-answer test.
        const std::string clave = std::string("doble-") + std::to_string(std::hash<std::string>{}(i.name));
        Respuesta a, b;
        std::thread t1([&] { a = enviar(i.path, form, clave); });
        std::thread t2([&] { b = enviar(i.path, form, clave); });
        // Both threads write into local variables through references, so they must be joined
        // before a and b are read.
        t1.join();
        t2.join();
        EXPECT_EQ(a.status, 200) << a.body.dump();
        EXPECT_EQ(b.status, 200) << b.body.dump();
        EXPECT_EQ(a.body, b.body);  // the same number, the same message
        EXPECT_EQ(db.sql(i.registros), "1");
    }
}

TEST_F(Envios, SinClaveDosEnviosSonDosRegistros) {
    // Scripts and older pages send no key: each submission is its own write, as before.
    const Interfaz i = interfaces().front();
    i.sembrar(db);
    const Json form = i.formulario(db);
    // Identical payments of 40 on an order of 100: 80 in total, so both fit and both are stored.
    // With a key the second would get the first one's answer and the count would stay at 1.
    EXPECT_EQ(enviar(i.path, form, "").status, 200);
    EXPECT_EQ(enviar(i.path, form, "").status, 200);
    EXPECT_EQ(db.sql(i.registros), "2");
}

TEST_F(Envios, UnaClaveMalFormadaSeRechazaAntesDeEscribir) {
    const Interfaz i = interfaces().front();
    i.sembrar(db);
    const Json form = i.formulario(db);
    // One key is too short, one has 65 letters, and the others hold a space, a single quote and
    // accented letters. The final count of 0 shows the refusal came before the write.
    for (const std::string& clave : {std::string("corta"), std::string(65, 'a'), std::string("con espacio 0123456789"),
                                    std::string("comillas'0123456789"), std::string("ñandú-0123456789ab")}) {
        Respuesta r = enviar(i.path, form, clave);
        EXPECT_EQ(r.status, 400) << clave;
        EXPECT_EQ(r.body["error"], "Solicitud inválida") << clave;
    }
    EXPECT_EQ(db.sql(i.registros), "0");
}

TEST_F(Envios, UnaRespuestaPerdidaNoSeDaPorNoGuardadaYSuReintentoNoGuardaMas) {
    for (const Interfaz& i : interfaces()) {
        SCOPED_TRACE(i.name);
        SetUp();
        i.sembrar(db);
        const Json form = i.formulario(db);
        const std::string clave = std::string("perdida-") + std::to_string(std::hash<std::string>{}(i.name));

        // Turned on after seeding and building the form, so the answer that gets lost is the one
        // of the submission below.
        e.proxy.cortarEscrituras(i.escritura);
        // The counter adds up over the life of the relay, so the test compares before and after
        // instead of expecting a fixed number.
        const int antes = e.proxy.cortadas();
        Respuesta perdida = enviar(i.path, form, clave);
        // Turned off before the assertions: the retry must get through, and a fatal assertion
        // would otherwise leave the relay cutting. The count must have grown, or the test would
        // pass without losing any answer.
        e.proxy.cortarEscrituras("");
        ASSERT_GT(e.proxy.cortadas(), antes) << "ninguna escritura perdió su respuesta";
        EXPECT_EQ(perdida.status, 500) << perdida.body.dump();
        EXPECT_EQ(perdida.body["ok"], false);
        EXPECT_EQ(perdida.body["puede_estar_guardado"], true) << perdida.body.dump();
        const std::string error = perdida.body.value("error", "");
        EXPECT_TRUE(error.starts_with(i.loQueSeGuarda)) << error;
        // "No se" is how a message would claim that nothing was saved, which is false here because
        // the record is already in the database.
        EXPECT_EQ(error.find("No se"), std::string::npos) << error;
        EXPECT_EQ(db.sql(i.registros), "1");  // the database committed it

        // The same key and form again. The write already happened, so the program must answer
        // success from what the key recorded, and the count must stay at 1.
        Respuesta reintento = enviar(i.path, form, clave);
        EXPECT_EQ(reintento.status, 200) << reintento.body.dump();
        EXPECT_EQ(reintento.body["ok"], true);
        EXPECT_EQ(db.sql(i.registros), "1");
    }
}

// The same form changed in one value staff could have typed differently, and the SQL counting the
// audit rows its write leaves (the key's own 'ENVÍO' row aside).
struct OtraVersion {
    // Edits the form in place, so callers pass a copy and keep the original for the retry.
    std::function<void(Json&)> cambiar;
    // Filters by the action or module of this write, because the same submission also leaves a row
    // for its key.
    const char* auditoria;
};

// Keyed by Interfaz::name with the exact same spelling: the table test reads it with at(), which
// throws if an interface has no entry. The map is built on the first call and shared afterwards.
const std::map<std::string, OtraVersion>& otrasVersiones() {
    static const std::map<std::string, OtraVersion> m = {
        {"pago", {[](Json& f) { f["monto"] = 41; }, "SELECT count(*) FROM bd_auditoria WHERE accion = 'PAGO / ADELANTO'"}},
        {"ajuste", {[](Json& f) { f["nuevo_pagado"] = 31; }, "SELECT count(*) FROM bd_auditoria WHERE accion = 'AJUSTE / EXTORNO'"}},
        {"recepción", {[](Json& f) { f["cantidad"] = 3; }, "SELECT count(*) FROM bd_auditoria WHERE accion LIKE 'INGRESO FÍSICO%'"}},
        {"reversión de recepción", {[](Json& f) { f["motivo"] = "otro motivo"; },
                                    "SELECT count(*) FROM bd_auditoria WHERE accion = 'REVERSIÓN RECEPCIÓN'"}},
        {"nota interna de kardex", {[](Json& f) { f["items"][0]["cantidad"] = 3; },
                                    "SELECT count(*) FROM bd_auditoria WHERE modulo = 'KARDEX / CONTROL DE MATERIALES'"}},
        {"orden nueva", {[](Json& f) { f["items"][0]["cantidad"] = 3; },
                         "SELECT count(*) FROM bd_auditoria WHERE modulo = 'ÓRDENES OC/OS' AND accion = 'CREACIÓN'"}},
        {"MOD de una orden", {[](Json& f) { f["items"][0]["cantidad"] = 3; },
                              "SELECT count(*) FROM bd_auditoria WHERE accion = 'MOD'"}},
        {"guía interna", {[](Json& f) { f["items"][0]["cantidad"] = 3; },
                          "SELECT count(*) FROM bd_auditoria WHERE accion = 'REGISTRO INTERNO'"}},
        {"proyecto", {[](Json& f) { f["proyecto"] = "otro chiller"; },
                      "SELECT count(*) FROM bd_auditoria WHERE modulo = 'PROYECTOS / C.C.'"}},
        {"producto", {[](Json& f) { f["descripcion"] = "válvula de bola 3 pulgadas"; },
                      "SELECT count(*) FROM bd_auditoria WHERE modulo = 'MAESTRO DE PRODUCTOS'"}},
        {"activación de proyecto reservado", {[](Json& f) { f["proyecto"] = "otro chiller"; },
                                              "SELECT count(*) FROM bd_auditoria WHERE accion = 'ACTIVACIÓN DE C.C. RESERVADO'"}},
    };
    return m;
}

TEST_F(Envios, UnaClaveEsDeUnaSolaEscrituraYLaRespuestaPerdidaSeDaPorQuizaGuardada) {
    // A second user of the same rights, to send the first one's key.
    auto hash = qz::hashPassword("Envios-2026", 1000);
    // The hash must exist before it is dereferenced in the SQL below; a fatal failure here stops
    // the test first.
    ASSERT_TRUE(hash);
    // Users survive SetUp, so the row is deleted first to let the test run again on the same
    // database. The password is stored as a hash, as the login needs it.
    db.sql("DELETE FROM bd_usuarios WHERE usuario = 'ENVIO2'; INSERT INTO bd_usuarios (usuario, nombre_completo, rol,"
           " estado, clave) VALUES ('ENVIO2', 'Ernesto Envíos', 'ADMINISTRADOR', 'ACTIVO', " + lit(*hash) + ")");
    httplib::Client login("127.0.0.1", e.port);
    auto res = login.Post("/api/login", R"({"User":"ENVIO2","Pass":"Envios-2026"})", "application/json");
    ASSERT_TRUE(res && res->status == 200);
    const std::string set = res->get_header_value("Set-Cookie");
    // Keeps just the name=value part: "a=b; Path=/" becomes "a=b". The attributes after the
    // semicolon are for the browser and do not belong in a Cookie header.
    const std::string otroUsuario = set.substr(0, set.find(';'));

    using Corte = qztest::ProxyCorte::Corte;
    // Two families: the first two values reuse a key that already has an answer and expect a
    // refusal, and the last three lose the answer after the commit and expect a retry to succeed.
    enum class Caso { OtroCuerpo, OtroUsuario, Proxy504, Gateway503, Cortada };
    const std::pair<Caso, const char*> casos[] = {{Caso::OtroCuerpo, "misma clave, otro cuerpo"},
                                                  {Caso::OtroUsuario, "misma clave, otro usuario"},
                                                  {Caso::Proxy504, "504 tras el commit"},
                                                  {Caso::Gateway503, "503 de la pasarela tras el commit"},
                                                  {Caso::Cortada, "corte tras el commit"}};
    // Counts over interfaces and cases together, so each combination gets its own key:
    // tabla-1-..., tabla-2-... and so on. A repeated key would answer for another combination.
    int n = 0;
    for (const Interfaz& i : interfaces()) {
        const OtraVersion& otra = otrasVersiones().at(i.name);
        for (const auto& [caso, nombre] : casos) {
            SCOPED_TRACE(std::string(i.name) + " · " + nombre);
            SetUp();
            i.sembrar(db);
            const Json form = i.formulario(db);
            const std::string clave = "tabla-" + std::to_string(++n) + "-0123456789abcdef";

            if (caso == Caso::OtroCuerpo || caso == Caso::OtroUsuario) {
                Respuesta primera = enviar(i.path, form, clave);
                // Fatal, because a refusal of the second submission means nothing unless the first
                // one was really stored.
                ASSERT_EQ(primera.status, 200) << primera.body.dump();
                Respuesta segunda;
                if (caso == Caso::OtroCuerpo) {
                    // Changed on a copy, with a value that is valid in itself: a 409 then comes
                    // from the reused key and not from a form that would be refused anyway.
                    Json cambiado = form;
                    otra.cambiar(cambiado);
                    segunda = enviar(i.path, cambiado, clave);
                } else {
                    std::swap(e.cookie, const_cast<std::string&>(otroUsuario));
                    segunda = enviar(i.path, form, clave);
                    std::swap(e.cookie, const_cast<std::string&>(otroUsuario));
                }
                // Other content and another user get the same refusal, so the answer recorded for
                // one person's submission is not handed to someone else who sends its key.
                EXPECT_EQ(segunda.status, 409) << segunda.body.dump();
                EXPECT_EQ(segunda.body["ok"], false);
                const std::string error = segunda.body.value("error", "");
                EXPECT_TRUE(error.starts_with("Esta operación ya se registró: ")) << error;
                EXPECT_TRUE(error.ends_with(". Recargue la página para registrar otra.")) << error;
            } else {
                // The three ways of losing an answer differ in what the program sees: a 504, a 503
                // or a closed connection. The expected result is the same, because none of them
                // says whether the write was committed.
                e.proxy.cortarEscrituras(i.escritura, caso == Caso::Proxy504     ? Corte::Proxy504
                                                      : caso == Caso::Gateway503 ? Corte::Gateway503
                                                                                 : Corte::Cortar);
                const int antes = e.proxy.cortadas();
                Respuesta perdida = enviar(i.path, form, clave);
                e.proxy.cortarEscrituras("");
                ASSERT_GT(e.proxy.cortadas(), antes) << "ninguna escritura perdió su respuesta";
                EXPECT_EQ(perdida.status, 500) << perdida.body.dump();
                EXPECT_EQ(perdida.body["puede_estar_guardado"], true) << perdida.body.dump();
                const std::string error = perdida.body.value("error", "");
                EXPECT_TRUE(error.starts_with(i.loQueSeGuarda)) << error;
                EXPECT_EQ(error.find("No se"), std::string::npos) << error;
                Respuesta reintento = enviar(i.path, form, clave);
                EXPECT_EQ(reintento.status, 200) << reintento.body.dump();
            }
            // Checked for both families: whatever happened to the second submission, there is one
            // record and one audit row of the write.
            EXPECT_EQ(db.sql(i.registros), "1");
            EXPECT_EQ(db.sql(otra.auditoria), "1");
        }
    }
}

// The writes that once went table by table, each now one database function with its audit row:
// what it needs, how it is sent (a JSON form or an upload), what it stores, and the audit rows it
// must leave ("<rows of the right action>/<rows of its module and record>").
struct EscrituraAuditada {
    // Used in the failure trace alone; unlike Interfaz::name, nothing looks these rows up by it.
    const char* name;
    std::function<void(const qztest::LocalDb&)> sembrar;
    // Takes just the key: the path and the form are already bound in, so a JSON form and a file
    // upload can be run by the same loop.
    std::function<Respuesta(const std::string& clave)> enviar;
    const char* registros;      // SQL giving what one write stores
    // Text, since it is compared with the output of the SQL. It also gives the expected audit
    // result: "1" becomes "1/1", and the three imported guides "3/3".
    const char* guardado;       // what it gives once the write is stored
    // Two counts in one text. If the right action were written along with an extra row, the result
    // would be "1/2" and not "1/1", so both a missing and a surplus audit row show up.
    const char* auditoria;      // SQL giving "<right action>/<all>" of the write's audit rows
    const char* escritura;      // in the request line of the write whose answer gets lost
    const char* loQueSeGuarda;  // start of the "may be saved" text
    // Tells a repeated answer from a second execution: creating a user again would find the user
    // there, yet the retry must still say "Usuario creado".
    const char* primeraRespuesta;  // the message the retry answers, the first write's
};

// Reads in binary so the upload carries the bytes of the file unchanged. A file that cannot be
// opened gives an empty string, and the import then fails its count of three.
std::string fixtureEG07(const std::string& name) {
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/tests/fixtures/eg07/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST_F(Envios, LasEscriturasConAuditoriaPropiaDanQuizaGuardadaYSuReintentoContestaSinEscribir) {
    auto hash = qz::hashPassword("Tabla-2026-x", 1000);
    ASSERT_TRUE(hash);
    // A lambda called on the spot to build one SQL text, used by two cases. It deletes the user
    // before inserting it, because SetUp does not clear users and the first case leaves the role
    // changed.
    const std::string usuarioSembrado = [&](const std::string& nombre) {
        return "DELETE FROM bd_usuarios WHERE usuario = '" + nombre + "'; INSERT INTO bd_usuarios (usuario, nombre_completo,"
               " rol, estado, clave) VALUES ('" + nombre + "', 'PERSONA DE PRUEBA', 'LOGISTICA', 'ACTIVO', " + lit(*hash) + ")";
    }("CAMBIO1");
    // Turns a path and a form into a sender that takes just the key. Both are captured by value,
    // as the sender is called long after this lambda has returned.
    auto json = [this](const char* path, Json form) {
        return [this, path, form](const std::string& clave) { return enviar(path, form, clave); };
    };
    auto subida = [this](const std::string& clave) {
        // One upload of three guides, sent as a browser does: a boundary of its own every time.
        static int vez = 0;
        // The raw body of the retry therefore differs from the first one's although the guides are
        // the same. The retry can succeed only if the submission is recognised by its content and
        // not by the bytes of the request.
        const std::string limite = "----qzTabla" + std::to_string(++vez);
        std::string cuerpo;
        for (const char* f : {"guia_valida.xml", "minusculas.xml", "otro_ruc.xml"})
            cuerpo += "--" + limite + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + f +
                      "\"\r\nContent-Type: text/xml\r\n\r\n" + fixtureEG07(f) + "\r\n";
        // The final delimiter has two more dashes at its end; without it the multipart body is not
        // complete.
        cuerpo += "--" + limite + "--\r\n";
        // The fixture's enviar() always sends JSON, so the upload makes its own request, with the
        // same time-out, cookie and key handling.
        httplib::Client c("127.0.0.1", e.port);
        c.set_read_timeout(60, 0);
        httplib::Headers h{{"Cookie", e.cookie}};
        if (!clave.empty()) h.emplace("Idempotency-Key", clave);
        auto res = c.Post("/api/guias/eg07/import", h, cuerpo, "multipart/form-data; boundary=" + limite);
        if (!res) return Respuesta{};
        return Respuesta{res->status, qztest::cuerpoJson(res->body)};
    };
    const EscrituraAuditada casos[] = {
        {"creación de usuario",
         [](const qztest::LocalDb& db) { db.sql("DELETE FROM bd_usuarios WHERE usuario = 'NUEVO2'"); },
         json("/api/admin/usuarios/guardar", {{"Usuario", "nuevo2"}, {"Nombre", "Nadia Nueva"}, {"Rol", "LOGISTICA"},
                                              {"Estado", "ACTIVO"}, {"Clave", "Clave-Segura-2"}}),
         "SELECT count(*) FROM bd_usuarios WHERE usuario = 'NUEVO2'", "1",
         "SELECT count(*) FILTER (WHERE accion = 'CREAR USUARIO' AND detalle_cambio = 'Rol: LOGISTICA | Estado: ACTIVO')"
         " || '/' || count(*) FROM bd_auditoria WHERE modulo = 'SEGURIDAD' AND documento_ref = 'NUEVO2'",
         "/rpc/quirsola_guardar_usuario", "El usuario NUEVO2 pudo quedar guardado", "Usuario creado"},
        {"cambio de rol", [&](const qztest::LocalDb& db) { db.sql(usuarioSembrado); },
         json("/api/admin/usuarios/guardar", {{"Usuario", "CAMBIO1"}, {"Nombre", "Persona de prueba"}, {"Rol", "TESORERIA"},
                                              {"Estado", "ACTIVO"}, {"Clave", ""}}),
         "SELECT count(*) FROM bd_usuarios WHERE usuario = 'CAMBIO1' AND rol = 'TESORERIA'", "1",
         "SELECT count(*) FILTER (WHERE accion = 'ACTUALIZAR USUARIO' AND detalle_cambio = 'Rol: TESORERIA | Estado: ACTIVO')"
         " || '/' || count(*) FROM bd_auditoria WHERE modulo = 'SEGURIDAD' AND documento_ref = 'CAMBIO1'",
         "/rpc/quirsola_guardar_usuario", "El usuario CAMBIO1 pudo quedar guardado", "Usuario actualizado"},
        {"bloqueo de usuario", [&](const qztest::LocalDb& db) { db.sql(usuarioSembrado); },
         json("/api/admin/usuarios/estado", {{"Usuario", "CAMBIO1"}, {"Estado", "BLOQUEADO"}}),
         "SELECT count(*) FROM bd_usuarios WHERE usuario = 'CAMBIO1' AND estado = 'BLOQUEADO'", "1",
         "SELECT count(*) FILTER (WHERE accion = 'CAMBIO ESTADO USUARIO' AND detalle_cambio = 'Nuevo estado: BLOQUEADO')"
         " || '/' || count(*) FROM bd_auditoria WHERE modulo = 'SEGURIDAD' AND documento_ref = 'CAMBIO1'",
         "/rpc/quirsola_cambiar_estado_usuario", "El estado BLOQUEADO del usuario CAMBIO1 pudo quedar registrado",
         "Estado actualizado"},
        {"edición de producto",
         [](const qztest::LocalDb& db) {
             // The values match the "anterior" fields of the form below, which state what the user
             // saw before editing. The id is fixed so the form can name the row.
             db.sql("INSERT INTO bd_maestros (id, tipo_registro, codigo_prod, descripcion, um, proveedor, modelo_medida) VALUES "
                    "(7701, 'PRODUCTO', 'VAL000001', 'VALVULA DE BOLA', 'NIU', '', '')");
         },
         json("/api/productos/editar", {{"id", 7701}, {"codigo_anterior", "VAL000001"}, {"descripcion_anterior", "VALVULA DE BOLA"},
                                        {"um_anterior", "NIU"}, {"proveedor_anterior", ""}, {"modelo_anterior", ""},
                                        {"codigo", "VAL000001"}, {"descripcion", "VALVULA DE BOLA 2 PULGADAS"}, {"um", "NIU"},
                                        {"proveedor", ""}, {"modelo", ""}}),
         "SELECT count(*) FROM bd_maestros WHERE descripcion = 'VALVULA DE BOLA 2 PULGADAS'", "1",
         "SELECT count(*) FILTER (WHERE accion = 'EDICIÓN' AND detalle_cambio LIKE 'Descripción: VALVULA DE BOLA → %')"
         " || '/' || count(*) FROM bd_auditoria WHERE modulo = 'MAESTRO DE PRODUCTOS'",
         "/rpc/quirsola_editar_producto_v52", "La edición del producto VAL000001 pudo quedar guardada", "Producto actualizado"},
        {"edición de C.C.",
         [](const qztest::LocalDb& db) {
             // The fixed id and centre are the ones the form sends. The project name is the
             // visible change: typed in lower case, counted in upper case.
             db.sql("INSERT INTO bd_proyectos (id, cc, ruc_dni, cliente, proyecto_hvac, vendedor) VALUES "
                    "(8801, '100950-JP-2026', '20601234567', 'FRIO ANDINO S.A.C.', 'CHILLER ORIGINAL', 'LUIS')");
         },
         json("/api/proyectos/editar", {{"id", 8801}, {"cc", "100950-JP-2026"}, {"ruc", kFrio}, {"cliente", "Frio Andino"},
                                        {"proyecto", "chiller editado"}, {"responsable", "luis"}, {"mercado", "salud"},
                                        {"doc_aprob", "oc 9"}, {"dolares", 0}, {"soles", 15}, {"margen", 0.2}}),
         "SELECT count(*) FROM bd_proyectos WHERE proyecto_hvac = 'CHILLER EDITADO'", "1",
         "SELECT count(*) FILTER (WHERE accion = 'EDICIÓN' AND documento_ref = '100950-JP-2026')"
         " || '/' || count(*) FROM bd_auditoria WHERE modulo = 'PROYECTOS / C.C.'",
         "/rpc/quirsola_editar_cc_v55", "La edición del C.C. 100950-JP-2026 pudo quedar guardada", "Proyecto / C.C. actualizado"},
        {"importación EG07", [](const qztest::LocalDb&) {}, subida,
         "SELECT count(DISTINCT nro_guia) FROM bd_guias", "3",
         "SELECT count(*) FILTER (WHERE accion = 'IMPORTAR EG07') || '/' || count(DISTINCT documento_ref)"
         " FROM bd_auditoria WHERE modulo = 'GUÍAS GRE'",
         "/rpc/quirsola_importar_guia_eg07", "3 guía(s) pudieron quedar importadas", "Importadas 3 guía(s); omitidas 0"},
    };
    int n = 0;
    for (const EscrituraAuditada& c : casos) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.sembrar(db);
        const std::string clave = "auditada-" + std::to_string(++n) + "-0123456789abcdef";
        // For a write that stores one record this is "1/1"; for the import of three guides, "3/3".
        const std::string unaFila = std::string(c.guardado) + "/" + c.guardado;

        e.proxy.cortarEscrituras(c.escritura);
        const int antes = e.proxy.cortadas();
        Respuesta perdida = c.enviar(clave);
        e.proxy.cortarEscrituras("");
        // Without a cut the rest would be testing an ordinary save, so the test stops here.
        ASSERT_GT(e.proxy.cortadas(), antes) << "ninguna escritura perdió su respuesta";
        EXPECT_EQ(perdida.status, 500) << perdida.body.dump();
        EXPECT_EQ(perdida.body["ok"], false);
        EXPECT_EQ(perdida.body["puede_estar_guardado"], true) << perdida.body.dump();
        const std::string error = perdida.body.value("error", "");
        EXPECT_TRUE(error.starts_with(c.loQueSeGuarda)) << error;
        EXPECT_EQ(error.find("No se"), std::string::npos) << error;
        // Read before the retry: it proves that the first submission, reported as a 500, is the
        // one that stored the record.
        EXPECT_EQ(db.sql(c.registros), c.guardado) << "the database committed it";
        EXPECT_EQ(db.sql(c.auditoria), unaFila) << "its audit row was written with it";

        Respuesta reintento = c.enviar(clave);
        EXPECT_EQ(reintento.status, 200) << reintento.body.dump();
        EXPECT_EQ(reintento.body["ok"], true);
        // The message must be the one of the first write, word for word, which shows that the
        // retry was answered from the record of the key.
        EXPECT_EQ(reintento.body.value("message", ""), c.primeraRespuesta) << reintento.body.dump();
        EXPECT_EQ(db.sql(c.registros), c.guardado);
        EXPECT_EQ(db.sql(c.auditoria), unaFila) << "the retry wrote no second row";
    }
}

// A 500 whose body is JSON comes after the commit as any lost answer may: only the function's own
// refusal says nothing was stored.
TEST_F(Envios, UnQuinientosConCuerpoJsonTrasElCommitDaElPagoPorQuizaGuardado) {
    const Interfaz pago = interfaces().front();
    // front() depends on the order of the table; this catches a reordering before the payment
    // checks below become misleading.
    ASSERT_EQ(std::string(pago.name), "pago");
    pago.sembrar(db);
    const Json form = pago.formulario(db);
    // This cut answers with a well-formed JSON error. The program must not take a readable body as
    // proof that the database function refused the write.
    e.proxy.cortarEscrituras(pago.escritura, qztest::ProxyCorte::Corte::Error500Json);
    const int antes = e.proxy.cortadas();
    Respuesta perdida = enviar(pago.path, form, "quinientos-0123456789abcdef");
    e.proxy.cortarEscrituras("");
    ASSERT_GT(e.proxy.cortadas(), antes) << "ninguna escritura perdió su respuesta";
    EXPECT_EQ(perdida.status, 500) << perdida.body.dump();
    EXPECT_EQ(perdida.body["puede_estar_guardado"], true) << perdida.body.dump();
    EXPECT_TRUE(perdida.body.value("error", "").starts_with(pago.loQueSeGuarda)) << perdida.body.dump();
    EXPECT_EQ(db.sql(pago.registros), "1");
    // The key literal must be identical to the one above; with another, this would be a second
    // payment.
    Respuesta reintento = enviar(pago.path, form, "quinientos-0123456789abcdef");
    EXPECT_EQ(reintento.status, 200) << reintento.body.dump();
    EXPECT_EQ(db.sql(pago.registros), "1");
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_auditoria WHERE accion = 'PAGO / ADELANTO'"), "1");
}

// A key names one write: sent to another interface (another database function), it is refused as
// the same key with another content is, and that interface writes nothing.
TEST_F(Envios, LaClaveDeUnaEscrituraEnviadaAOtraOperacionSeRechazaSinEscribir) {
    // Returns a copy, because the table it searches is a temporary. An unknown name records a
    // failure and falls back to the first row, so the lambda still has something to return.
    auto buscar = [](const std::string& nombre) {
        for (const Interfaz& i : interfaces())
            if (nombre == i.name) return i;
        ADD_FAILURE() << nombre;
        return interfaces().front();
    };
    const std::pair<const char*, const char*> pares[] = {
        {"pago", "ajuste"},     // looked up by the function itself
        {"pago", "producto"},   // looked up by the program before its checks
        {"producto", "pago"},
    };
    int n = 0;
    for (const auto& [primeraNombre, otraNombre] : pares) {
        const Interfaz primera = buscar(primeraNombre), otra = buscar(otraNombre);
        SCOPED_TRACE(std::string(primera.name) + " → " + otra.name);
        SetUp();
        // Both are seeded before the first submission, so the second form is complete and valid on
        // its own, and the reused key is the reason left for refusing it.
        primera.sembrar(db);
        otra.sembrar(db);
        const std::string clave = "otra-operacion-" + std::to_string(++n) + "-0123456789";
        Respuesta r1 = enviar(primera.path, primera.formulario(db), clave);
        ASSERT_EQ(r1.status, 200) << r1.body.dump();
        // Taken after the first write, whose audit rows are legitimate; the comparison then
        // isolates what the second submission adds, which must be nothing.
        const std::string antes = db.sql(otra.registros);
        const std::string auditoriaAntes = db.sql("SELECT count(*) FROM bd_auditoria");
        Respuesta r2 = enviar(otra.path, otra.formulario(db), clave);
        EXPECT_EQ(r2.status, 409) << r2.body.dump();
        EXPECT_EQ(r2.body["ok"], false);
        const std::string error = r2.body.value("error", "");
        EXPECT_EQ(error, "Esta operación ya se registró: la clave de este formulario ya se usó en otra operación. "
                         "Recargue la página para registrar otra.");
        EXPECT_EQ(db.sql(otra.registros), antes) << "nothing written";
        EXPECT_EQ(db.sql("SELECT count(*) FROM bd_auditoria"), auditoriaAntes);
        // The first write's own repeat still gets its answer.
        EXPECT_EQ(enviar(primera.path, primera.formulario(db), clave).status, 200);
    }
}

// Every audit row on one clock: a RUC look-up (a row the program writes) and a payment (a row the
// database function writes) a second apart, from a program whose PC is on UTC, read on the audit
// page a second apart and newest first.
TEST_F(Envios, LaConsultaDeUnRucYUnPagoUnSegundoDespuesEstanUnSegundoApartEnLaAuditoria) {
    const Interfaz pago = interfaces().front();
    pago.sembrar(db);
    Respuesta consulta = enviar("/api/padron/consultar", Json{{"Doc", kFrio}}, "");
    ASSERT_EQ(consulta.status, 200) << consulta.body.dump();
    // The audit table was emptied in SetUp and one look-up was sent, so this gives a single time.
    // It is kept as text, to be compared both with the database's clock and with the page.
    const std::string horaConsulta = db.sql("SELECT fecha_hora FROM bd_auditoria WHERE accion = 'CONSULTA'");
    ASSERT_FALSE(horaConsulta.empty());
    // The payment waits for the database's clock to pass the look-up's second.
    const char* ahoraLima = "SELECT to_char(timezone('America/Lima', now()), 'DD/MM/YYYY HH24:MI:SS')";
    while (db.sql(ahoraLima) == horaConsulta) std::this_thread::sleep_for(50ms);
    Respuesta pagado = enviar(pago.path, pago.formulario(db), "");
    ASSERT_EQ(pagado.status, 200) << pagado.body.dump();

    // Both on the database's clock in Lima.
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_auditoria WHERE modulo <> 'ENVÍO' AND fecha_hora IS DISTINCT FROM "
                     "to_char(timezone('America/Lima', created_at), 'DD/MM/YYYY HH24:MI:SS')"),
              "0");

    httplib::Client c("127.0.0.1", e.port);
    auto pagina = c.Get("/admin/auditoria", httplib::Headers{{"Cookie", e.cookie}});
    ASSERT_TRUE(pagina && pagina->status == 200);
    const std::string& html = pagina->body;
    // Positions in the page stand for the order of the rows: a smaller position is higher up, so
    // the payment, being newer, must be found first.
    const size_t enPago = html.find("<b>PAGO / ADELANTO</b>"), enConsulta = html.find("<b>CONSULTA</b>");
    ASSERT_NE(enPago, std::string::npos);
    ASSERT_NE(enConsulta, std::string::npos);
    EXPECT_LT(enPago, enConsulta) << "newest first";
    // The time shown in each row: the last "dd/mm/yyyy hh:mm:ss" before its action.
    auto horaAntes = [&](size_t at) {
        // Walks back colon by colon, trying each as the one before the seconds. In "dd/mm/yyyy
        // hh:mm:ss" that colon is at index 16 of 19 characters, so the text starts at p - 16; p >=
        // 16 keeps that from going below zero. The colon before the minutes fails the pattern, and
        // no match gives an empty string.
        for (size_t p = html.rfind(':', at); p != std::string::npos && p >= 16; p = html.rfind(':', p - 1)) {
            const std::string t = html.substr(p - 16, 19);
            if (t[2] == '/' && t[5] == '/' && t[10] == ' ' && t[13] == ':' && t[16] == ':') return t;
        }
        return std::string();
    };
    auto segundos = [](const std::string& t) {  // within one day
        // Seconds since midnight: "14/12/2026 01:02:03" gives 3600 + 120 + 3 = 3723. The date is
        // ignored, so the caller first checks that both times fall on the same day.
        return std::stoi(t.substr(11, 2)) * 3600 + std::stoi(t.substr(14, 2)) * 60 + std::stoi(t.substr(17, 2));
    };
    const std::string tPago = horaAntes(enPago), tConsulta = horaAntes(enConsulta);
    // The page must show the stored text unchanged; a conversion to the program's own zone would
    // shift it by hours.
    ASSERT_EQ(tConsulta, horaConsulta);
    ASSERT_FALSE(tPago.empty());
    ASSERT_EQ(tPago.substr(0, 10), tConsulta.substr(0, 10)) << "the same day (not five hours apart)";
    const int apart = segundos(tPago) - segundos(tConsulta);
    // At least 1 because the payment waited for the clock to leave the look-up's second. The limit
    // of 60 leaves room for a slow run but not for a zone difference, which would be 18000 seconds
    // for five hours.
    EXPECT_GE(apart, 1) << tConsulta << " → " << tPago;
    EXPECT_LT(apart, 60) << tConsulta << " → " << tPago;
}

TEST_F(Envios, VeinteOrdenesALaVezConUnProveedorNuevoDejanUnaFilaPorRucYPorDireccion) {
    sembrarOrden(db);
    const Json form = ordenNueva();
    // Sized before the threads start: each one writes its own element, and the vector must not
    // grow and move them meanwhile.
    std::vector<Respuesta> r(20);
    std::vector<std::thread> hilos;
    for (size_t k = 0; k < r.size(); ++k)
        hilos.emplace_back([&, k] { r[k] = enviar("/api/ordenes/nueva", form, "veinte-0123456789abcdef"); });
    // The answers may be read only after this loop, when no thread is still writing.
    for (auto& h : hilos) h.join();
    for (const Respuesta& x : r) EXPECT_EQ(x.status, 200) << x.body.dump();
    // Twenty submissions with one key are one order, and each sender still gets a 200.
    EXPECT_EQ(db.sql("SELECT count(DISTINCT nro_oc) FROM bd_control"), "1");
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_maestros WHERE tipo_registro = 'PROVEEDOR' AND ruc = '20601234567'"), "1");
    // Rows over distinct addresses: "1/1" is one row, while a duplicated address would show as
    // "2/1".
    EXPECT_EQ(db.sql("SELECT count(*) || '/' || count(DISTINCT direccion) FROM bd_direcciones_ruc WHERE ruc = '20601234567'"),
              "1/1");
}

TEST_F(Envios, UnaGuiaPorTodoElSaldoRepetidaConSuClaveContestaLaMismaGuia) {
    // Taken by position, so the name is checked next; inserting a row earlier in the table would
    // otherwise send another form here.
    const Interfaz guia = interfaces()[7];
    ASSERT_EQ(std::string(guia.name), "guía interna");
    guia.sembrar(db);
    Json form = guia.formulario(db);
    // With 10 of 10 dispatched, nothing is left for a second guide. The repeats can succeed only
    // if the key is answered before the balance is checked.
    form["items"][0]["cantidad"] = 10;  // the whole balance of the line
    Respuesta primera = enviar(guia.path, form, "saldo-entero-0123456789");
    ASSERT_EQ(primera.status, 200) << primera.body.dump();
    ASSERT_EQ(db.sql("SELECT saldo_pendiente_despacho FROM bd_control WHERE id = 9101"), "0");
    for (int vez = 0; vez < 3; ++vez) {
        Respuesta otra = enviar(guia.path, form, "saldo-entero-0123456789");
        EXPECT_EQ(otra.status, 200) << otra.body.dump();
        // The number is compared with the first answer's, as a 200 alone would not show that it is
        // the same guide.
        EXPECT_EQ(otra.body["nro_guia"], primera.body["nro_guia"]);
    }
    EXPECT_EQ(db.sql(guia.registros), "1");
}

// A return sent twice with its form's key (a double press, a second tab), and again after its
// answer was lost once the database committed it: one return, one balance given back, one audit row.
TEST_F(Envios, UnaDevolucionEnviadaDosVecesConSuClaveEsUnaDevolucion) {
    const Interfaz guia = interfaces()[7];
    ASSERT_EQ(std::string(guia.name), "guía interna");
    guia.sembrar(db);
    // Sent without a key, as the guide is only the starting point here. It dispatches 4 of 10,
    // leaving a balance of 6.
    Respuesta registrada = enviar(guia.path, guia.formulario(db), "");
    ASSERT_EQ(registrada.status, 200) << registrada.body.dump();
    const std::string nro = registrada.body.value("nro_guia", "");
    ASSERT_FALSE(nro.empty()) << registrada.body.dump();
    // The state is set directly in the database, so the return starts from an accepted guide
    // without sending anything to SUNAT.
    db.sql("UPDATE bd_guias SET estado = 'ACEPTADA SUNAT', estado_sunat = 'ACEPTADA SUNAT', ticket_sunat = 'tk-1' "
           "WHERE nro_guia = " + lit(nro));
    // The return names a row of the guide, not just its number. The id comes back as text and is
    // converted to a number for the form.
    const std::string item = db.sql("SELECT min(id) FROM bd_guias WHERE nro_guia = " + lit(nro));
    // Returns 1.5 of the 4 units dispatched, a fraction, so the sums below also show that decimals
    // are kept.
    const Json devolucion{{"nro_guia", nro},       {"modo", "DEVOLUCION"},    {"motivo", "Devuelto por cliente"},
                          {"confirmado", true},    {"guia_id", std::stoll(item)}, {"cantidad", 1.5},
                          {"emisor", kFrio},       {"referencia", "EG01-000077"}, {"reingreso", false}};
    // Count and total in one text: "1|1.5" for one return and "2|3" for two. With none, coalesce
    // turns the null sum into 0.
    const char* devoluciones = "SELECT count(*) || '|' || coalesce(sum(cantidad_devuelta), 0) FROM bd_devoluciones";
    const char* auditoria = "SELECT count(*) FROM bd_auditoria WHERE modulo = 'GUÍAS GRE' AND accion = 'DEVOLUCION'";
    // The fixed format makes the comparison independent of how many decimals the column prints: 6
    // + 1.5 reads as 7.5000.
    const char* saldo = "SELECT to_char(saldo_pendiente_despacho, 'FM990.0000') FROM bd_control WHERE id = 9101";

    struct Caso {
        const char* name;
        bool aLaVez;     // both submissions at once, else one after the other
        bool perdida;    // the first one's answer is lost after the commit
    } casos[] = {{"una tras otra", false, false}, {"a la vez", true, false}, {"tras una respuesta perdida", false, true}};
    int n = 0;
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.name);
        // Each case is reset by hand and not with SetUp, which would delete the guide registered
        // above. The returns, their audit rows, the key's row and the balance of 6 go back to the
        // starting point.
        db.truncate({"bd_devoluciones"});
        db.sql("DELETE FROM bd_auditoria WHERE modulo IN ('GUÍAS GRE', 'ENVÍO') AND accion IN ('DEVOLUCION', "
               "'quirsola_restituir_guia_v48'); UPDATE bd_control SET saldo_pendiente_despacho = 6 WHERE id = 9101");
        const std::string clave = "devolucion-" + std::to_string(++n) + "-0123456789";
        Respuesta a, b;
        if (c.aLaVez) {
            std::thread t1([&] { a = enviar("/api/guias/regularizar", devolucion, clave); });
            std::thread t2([&] { b = enviar("/api/guias/regularizar", devolucion, clave); });
            t1.join();
            t2.join();
            EXPECT_EQ(a.status, 200) << a.body.dump();
            EXPECT_EQ(a.body, b.body);
        } else if (c.perdida) {
            e.proxy.cortarEscrituras("/rpc/quirsola_restituir_guia_v48");
            const int antes = e.proxy.cortadas();
            a = enviar("/api/guias/regularizar", devolucion, clave);
            e.proxy.cortarEscrituras("");
            ASSERT_GT(e.proxy.cortadas(), antes) << "ninguna escritura perdió su respuesta";
            EXPECT_EQ(a.status, 500) << a.body.dump();
            EXPECT_EQ(a.body["puede_estar_guardado"], true) << a.body.dump();
            // Checked between the loss and the retry, so the stored return is known to come from
            // the first submission and not from the second.
            EXPECT_EQ(db.sql(devoluciones), "1|1.5") << "the database committed it";
            b = enviar("/api/guias/regularizar", devolucion, clave);
        } else {
            a = enviar("/api/guias/regularizar", devolucion, clave);
            EXPECT_EQ(a.status, 200) << a.body.dump();
            b = enviar("/api/guias/regularizar", devolucion, clave);
            EXPECT_EQ(a.body, b.body) << "the repeat gets the first answer";
        }
        // In the three cases b is the later or concurrent submission, so these checks are shared:
        // it succeeds, and the return, the balance and the audit row exist once.
        EXPECT_EQ(b.status, 200) << b.body.dump();
        EXPECT_EQ(b.body["ok"], true) << b.body.dump();
        EXPECT_EQ(db.sql(devoluciones), "1|1.5");
        EXPECT_EQ(db.sql(saldo), "7.5000") << "the balance given back once";
        EXPECT_EQ(db.sql(auditoria), "1");
    }
    // Another key is another return: the key de-duplicates, it does not block the next one.
    EXPECT_EQ(enviar("/api/guias/regularizar", devolucion, "devolucion-otra-0123456789").status, 200);
    // The last case left one return of 1.5 and this adds another: two returns, 3 units in total.
    EXPECT_EQ(db.sql(devoluciones), "2|3");
}

// The gateway hangs (a stopped process: connections taken, nothing answered). A new order's save
// reads and writes the database many times; it must end at the first call that waits in vain and
// say the database is unreachable, never blame the address's ubigeo, and store nothing.
TEST_F(Envios, ConLaBaseSinResponderGuardarUnaOrdenDiceQueNoHayConexion) {
    sembrarOrden(db);
    Json form = ordenNueva();
    struct Caso {
        const char* name;
        bool conClave;
    } casos[] = {{"con clave", true}, {"sin clave", false}};
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.name);
        // Silenced after the login and the seeding, which need a database that answers.
        e.proxy.callar(true);
        const auto inicio = std::chrono::steady_clock::now();
        Respuesta r;
        {
            // Not enviar(), whose 60 seconds could run out before the program answers. The longer
            // wait lets the test see the program's own reply and measure how long it took.
            httplib::Client cli("127.0.0.1", e.port);
            cli.set_read_timeout(300, 0);
            httplib::Headers h{{"Cookie", e.cookie}};
            if (c.conClave) h.emplace("Idempotency-Key", std::string("sin-base-") + c.name[0] + "-0123456789ab");
            auto res = cli.Post("/api/ordenes/nueva", h, form.dump(), "application/json");
            if (res) r = {res->status, qztest::cuerpoJson(res->body)};
        }
        const auto espera = std::chrono::steady_clock::now() - inicio;
        // Restored before the checks, so the next case and the final save find a working gateway.
        e.proxy.callar(false);
        // A 503 and not the 500 of a lost answer: here the message may say that nothing was done,
        // and the count after the loop confirms it.
        EXPECT_EQ(r.status, 503) << r.body.dump();
        EXPECT_EQ(r.body["ok"], false);
        EXPECT_EQ(r.body.value("error", ""), "No se pudo conectar con la base de datos. Intente nuevamente.") << r.body.dump();
        EXPECT_EQ(r.body.dump().find("ubigeo"), std::string::npos) << r.body.dump();
        // One call's time-out (20 s) and its retry at most, however many calls the save makes (the
        // unbounded save took 140 s).
        EXPECT_LT(espera, std::chrono::seconds(100));
    }
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_control"), "0");
    // The database back: the same form is saved.
    EXPECT_EQ(enviar("/api/ordenes/nueva", form, "sin-base-despues-0123456789").status, 200);
}

TEST_F(Envios, UnaDescripcionDeProductoDemasiadoLargaSeRechazaEnCastellano) {
    // The last length accepted and the first refused. The letter 'a' takes one byte in UTF-8, so
    // here the number of letters equals the number of bytes that the limit counts.
    for (size_t largo : {size_t(4000), size_t(4001)}) {
        // Cleared in each round, so the product stored by the accepted one does not count against
        // the refused one.
        db.truncate({"bd_maestros"});
        Json form{{"descripcion", std::string(largo, 'a')}, {"prefijo", "AAA"}, {"proveedor", ""}, {"um", "NIU"}};
        Respuesta r = enviar("/api/productos/nuevo", form, "");
        if (largo == 4000) {
            EXPECT_EQ(r.status, 200) << r.body.dump();
            continue;
        }
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body["error"], "La descripción del producto admite hasta 4000 bytes (una letra con tilde ocupa dos)");
        EXPECT_EQ(db.sql("SELECT count(*) FROM bd_maestros"), "0");
    }
}

TEST_F(Envios, DobleGuardadoDeUnUsuarioSeContestaEnCastellano) {
    const Json form{{"Usuario", "nuevo1"}, {"Nombre", "Nora Nueva"}, {"Rol", "LOGISTICA"}, {"Estado", "ACTIVO"},
                    {"Clave", "Clave-Segura-1"}};
    // Both saves find no user yet and insert it; the unique name lets one in. An insert that
    // lingers before it writes keeps both saves past their look-up, so the second one meets the
    // unique name instead of the first one's row.
    db.sql("CREATE OR REPLACE FUNCTION prueba_insercion_lenta() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
           "PERFORM pg_sleep(0.5); RETURN NEW; END $$;"
           "CREATE TRIGGER bd_usuarios_lento BEFORE INSERT ON bd_usuarios FOR EACH ROW EXECUTE FUNCTION prueba_insercion_lenta();");
    // Added up over the rounds, because which message the second save gets depends on timing: it
    // may meet the unique name or find the user already there.
    int yaExiste = 0;
    for (int vuelta = 0; vuelta < 3; ++vuelta) {
        db.sql("DELETE FROM bd_usuarios WHERE usuario = 'NUEVO1'");
        Respuesta a, b;
        // Without a key (a script's saves): with one, the second save waits for the first and gets
        // its answer (the table of lost answers below), and never reaches the insert.
        std::thread t1([&] { a = enviar("/api/admin/usuarios/guardar", form, ""); });
        std::thread t2([&] { b = enviar("/api/admin/usuarios/guardar", form, ""); });
        t1.join();
        t2.join();
        EXPECT_EQ(db.sql("SELECT count(*) FROM bd_usuarios WHERE usuario = 'NUEVO1'"), "1");
        // Takes the error if there is one, else the success message. A save may end as created,
        // updated or refused as existing; any other text, such as a raw database error, fails the
        // test.
        for (const Respuesta* r : {&a, &b}) {
            const std::string texto = r->body.value("error", r->body.value("message", ""));
            if (texto == "Ya existe el usuario NUEVO1") {
                ++yaExiste;
                EXPECT_EQ(r->status, 409);
                continue;
            }
            EXPECT_TRUE(texto == "Usuario creado" || texto == "Usuario actualizado") << r->status << " " << r->body.dump();
        }
    }
    // The database is shared with the other tests, so the slow trigger must not outlive this one.
    db.sql("DROP TRIGGER bd_usuarios_lento ON bd_usuarios; DROP FUNCTION prueba_insercion_lenta()");
    // At least one save must have met the unique name; otherwise the rounds would pass without
    // having tried the case this test is for.
    EXPECT_GT(yaExiste, 0) << "ningún guardado doble llegó a la clave única";
}

}  // namespace
}  // namespace envios
