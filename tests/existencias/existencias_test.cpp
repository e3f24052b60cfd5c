// Stock and order balances through the running program over real sockets (program, gateway,
// database): returns and the voiding of their guide, a reception reversed after its goods left, a
// reversal racing an exit note, MODs below what was received or changing a dispatched product.
// Every case ends with each product's stock the same from the database's check, the kardex page
// and the 13.1 book, never below zero, and every live line ordering at least what it received
// and what it dispatched.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "frame/loose.h"
#include "inventory/kardex.h"
#include "inventory/kardex_existencias.h"
#include "inventory/kardex_motor.h"
#include "orders/lineas.h"
#include "tests/support/cuerpos_registro.h"
#include "tests/support/orden_fixture.h"

namespace existencias {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using qztest::cifra;
using qztest::lit;
using qztest::Respuesta;

// Exercises orders, receptions, dispatch guides, returns, exit notes and payments over HTTP, then
// compares what the database stores with what the pages, CSV and workbooks show. The tests share
// one stack and program through Entorno; SetUp signs in, and sembrar() empties and reseeds the
// tables before a test writes. ordenNueva() sets nro, and the helpers for lines, guides, exits and
// MODs work on that order. comprobar() compares the stock readings at the end of a case. For
// races, a separate database transaction holds locks until the competing writes are waiting, then
// frees them together.
constexpr const char* kFrio = "20601234567";
constexpr const char* kPachacamac = "20509876543";
constexpr const char* kAgencia = "20498765432";
constexpr const char* kConductor = "45678901";
// Stored in bd_proyectos by sembrar() with kFrio as its client and sent by formulario() as cc and
// cc_referencia, so orders refer to the seeded project.
constexpr const char* kCC = "190772-GR-2026";
constexpr const char* kP1 = "EXI000001";
constexpr const char* kP2 = "EXI000002";
constexpr const char* kP3 = "EXI000003";
// The list comprobar() walks. A product that a case moves but that is missing here would go
// unchecked at the end, and aLaVez() names the same three when it takes the stock locks.
const char* const kProductos[] = {kP1, kP2, kP3};

// The stack and the program that goes through the gateway, started once.
struct Entorno : qztest::ErpSobrePila {
    // The base class is built first, so pila and its database exist by the time arrancar() is
    // given the gateway's address.
    Entorno() : ErpSobrePila("qzexistencias") { arrancar(pila.db.restUrl); }
};

// gtest builds a new fixture for each test, which gives nro a fresh start, but the tables live in
// the shared Entorno: rows written by one test are still there in the next until sembrar() removes
// them.
class Existencias : public ::testing::Test {
public:  // the cases' steps call the helpers

    // Must stay declared before db, which is bound through it: members are initialised in the
    // order of declaration.
    Entorno& e = qztest::compartido<Entorno>();
    const qztest::LocalDb& db = e.pila.db;
    // ordenNueva() sets it and an accepted mod() moves it to the new version. A refused mod()
    // leaves it alone, which the cases check by comparing it with a copy taken before.
    std::string nro;  // the live version of the case's order

    // A fatal failure here keeps gtest from running the test body, so a stack that did not start
    // is reported with the program's output and not as a string of failed requests.
    void SetUp() override {
        ASSERT_GT(e.pila.sandbox.port, 0) << "quirsola-sandbox no arrancó";
        ASSERT_GT(e.port, 0) << "el programa no arrancó: " << e.erp.output;
        ASSERT_NO_FATAL_FAILURE(e.iniciarSesion("EXIST1", "Elsa Existencias", "Existe-2026"));
    }

    // Leaves one project, three products and one supplier address, with no orders, payments or
    // movements, so the stock of the three products starts at 0. Tests with several cases call it
    // before each one, because the order quantities and stocks they expect assume nothing was left
    // over.
    void sembrar() const {
        db.truncate({"bd_control", "bd_pagos", "bd_auditoria", "bd_maestros", "bd_direcciones_ruc", "bd_proyectos",
                     "bd_guias", "bd_devoluciones", "bd_almacen_movimientos", "bd_kardex_movimientos"});
        // The supplier's address is the same text that formulario() sends in proveedor_direccion.
        // The codes go in through lit(), so the constants above are the single place where they
        // are written.
        db.sql(std::string("INSERT INTO bd_proyectos (cc, ruc_dni, cliente, proyecto_hvac) VALUES (") + lit(kCC) + ", " +
               lit(kFrio) + ", 'FRIO ANDINO', 'CHILLER PLANTA ATE');"
               "INSERT INTO bd_maestros (tipo_registro, codigo_prod, descripcion, um) VALUES "
               "('PRODUCTO', " + lit(kP1) + ", 'TUBO', 'UND'), ('PRODUCTO', " + lit(kP2) + ", 'CODO', 'UND'), "
               "('PRODUCTO', " + lit(kP3) + ", 'VALVULA', 'UND');"
               "INSERT INTO bd_direcciones_ruc (ruc, razon_social, tipo, direccion, ubigeo, fuente, es_fiscal) VALUES (" +
               lit(kPachacamac) + ", 'CONSTRUCTORA PACHACAMAC S.A.', 'DOMICILIO FISCAL', "
               "'CAL. LAS PEÑAS 301 MIRAFLORES', '150122', 'APISPERU_RUC', true);");
    }

    // A method other than GET goes out as a POST with the JSON body. When no HTTP answer arrives
    // the result is a default Respuesta, so the caller's check on the status reports it and
    // nothing is dereferenced.
    Respuesta pedir(const std::string& method, const std::string& path, const Json& body = nullptr) const {
        httplib::Client c("127.0.0.1", e.port);
        // Writes in the races sit on a database lock until the gate opens, and the polling that
        // precedes it can last 15 seconds or more, so the client has to wait longer than that.
        c.set_read_timeout(60, 0);
        httplib::Headers h{{"Cookie", e.cookie}};
        auto res = method == "GET" ? c.Get(path, h) : c.Post(path, h, body.dump(), "application/json");
        if (!res) return {};
        return {res->status, res->body, qztest::cuerpoJson(res->body)};
    }

    // The order form with the given items (code, quantity), each at 10 soles.
    static Json formulario(const std::vector<std::pair<const char*, double>>& items) {
        // The base form comes from the test support; the fields set below replace its own, so an
        // order refers to the rows sembrar() stored.
        Json f = qztest::ordenNuevaOC("Ana Pérez");
        f["cc"] = kCC;
        f["cc_referencia"] = kCC;
        f["proveedor_ruc"] = kPachacamac;
        // Deliberately unlike the name stored for this RUC in bd_direcciones_ruc: the order is
        // taken with it all the same.
        f["proveedor_nombre"] = "constructora";
        f["proveedor_direccion"] = "CAL. LAS PEÑAS 301 MIRAFLORES";
        // Drops the items of the base form, so the order carries just the lines the caller lists.
        f["items"] = Json::array();
        // cantidad stays a double and precio an integer, so dump() writes "cantidad":1.0 and
        // "precio":10. The test of typed figures searches the text for exactly those two spellings
        // and depends on them.
        for (const auto& [codigo, cantidad] : items)
            f["items"].push_back(Json{{"codigo", codigo}, {"descripcion", codigo}, {"um", "UND"}, {"cantidad", cantidad}, {"precio", 10}});
        return f;
    }
    // An ASSERT leaves this function alone and not the test that called it, so after a refused
    // order the caller goes on with the nro it had before.
    void ordenNueva(const std::vector<std::pair<const char*, double>>& items) {
        Respuesta r = pedir("POST", "/api/ordenes/nueva", formulario(items));
        ASSERT_EQ(r.status, 200) << r.texto;
        nro = r.body.value("nro", "");
        ASSERT_FALSE(nro.empty()) << r.texto;
    }
    // Sends the full list of items for the new version, so a product left out of items is a line
    // removed. The answer is returned unchecked because cases expect both outcomes, and nro moves
    // on only after a 200.
    Respuesta mod(const std::vector<std::pair<const char*, double>>& items) {
        Json f = formulario(items);
        f["guardar_modo"] = "MOD";
        f["modificar_de"] = nro;
        // The revision is computed from the lines as stored at this moment, through the program's
        // own functions linked into the test. An order that cannot be loaded sends an empty
        // revision.
        auto lineas = qz::cargarOrdenExacta(nro);
        f["revision"] = lineas ? qz::revisionOrden(*lineas) : "";
        Respuesta r = pedir("POST", "/api/ordenes/nueva", f);
        if (r.status == 200) nro = r.body.value("nro", nro);
        return r;
    }

    // When a product sits on two lines, as after the MOD that splits one, the lowest item_nro is
    // taken. With no matching line there is no number to parse and stoll throws, which ends the
    // test.
    int64_t linea(const char* codigo) const {
        return std::stoll(db.sql("SELECT id FROM bd_control WHERE nro_oc = " + lit(nro) + " AND cod_prod = " + lit(codigo) +
                                 " ORDER BY item_nro LIMIT 1"));
    }
    // A reception of the live line; its id.
    int64_t recibir(const char* codigo, double cantidad) {
        // EXPECT and not ASSERT, because gtest's ASSERT can be used only in functions that return
        // void. An accepted answer carries the id that revertir() takes later; an answer without
        // one gives 0.
        Respuesta r = pedir("POST", "/api/almacen/recepcion", Json{{"control_id", linea(codigo)}, {"cantidad", cantidad}});
        EXPECT_EQ(r.status, 200) << r.texto;
        return r.body.value("id", int64_t{0});
    }
    // The answer goes back unchecked: reversals are accepted in some cases and refused in others,
    // depending on what is left in stock.
    Respuesta revertir(int64_t id) const {
        return pedir("POST", "/api/almacen/revertir", Json{{"id", id}, {"motivo", "error de conteo"}});
    }
    Respuesta salida(const char* codigo, double cantidad) const {
        const int64_t id = std::stoll(db.sql("SELECT id FROM bd_control WHERE nro_oc = " + lit(nro) + " AND cod_prod = " +
                                             lit(codigo) + " ORDER BY item_nro LIMIT 1"));
        // The item is identified by the id of the order line, not by the product code. The date
        // goes as year-month-day, as this route takes it, while the direct call of the database
        // function in a later test writes day/month/year.
        return pedir("POST", "/api/kardex/movimiento",
                     Json{{"tipo", "SALIDA"}, {"fecha", "2026-12-10"}, {"nro_oc", nro}, {"destino", "OBRA"},
                          {"responsable", "Elsa"}, {"items", Json::array({Json{{"id", id}, {"cantidad", cantidad}}})}});
    }
    // A guide of the live version (not a direct dispatch: its goods leave the warehouse); its number.
    std::string guia(const char* codigo, double cantidad) {
        // update() replaces whole keys, so the base body's items give way to this single one and
        // despacho_directo is forced to false. That flag decides whether the goods count as
        // leaving the stock: a direct dispatch of 3 leaves a stock of 5 at 5.
        Json b = qztest::trasladoGuiaPorAgencia(nro, kAgencia, kConductor);
        b.update(Json{{"despacho_directo", false}, {"items", Json::array({Json{{"id", linea(codigo)}, {"cantidad", cantidad}}})}});
        Respuesta r = pedir("POST", "/api/guias/nueva", b);
        EXPECT_EQ(r.status, 200) << r.texto;
        return r.body.value("nro_guia", "");
    }
    // Puts the guide in the accepted state by SQL, without sending it anywhere. Cases call it
    // before BAJA or DEVOLUCION; an accepted guide refuses ANULAR_INTERNA, so cases that expect
    // that mode to work leave this call out. coalesce is needed because joining a NULL
    // detalle_json with || would give NULL and lose the payload.
    void aceptar(const std::string& nroGuia) const {
        db.sql("UPDATE bd_guias SET estado = 'ACEPTADA SUNAT', estado_sunat = 'ACEPTADA SUNAT', ticket_sunat = 'tk-" +
               nroGuia + "', detalle_json = coalesce(detalle_json, '{}'::jsonb) || '{\"sunat_payload\":{\"tipoDoc\":\"09\"}}' "
               "WHERE nro_guia = " + lit(nroGuia));
    }
    // The fields common to the modes come first and each mode adds its own: BAJA repeats the guide
    // number as a confirmation, DEVOLUCION names a row and a quantity, ANULAR_INTERNA needs
    // nothing more. devuelta has no effect outside DEVOLUCION.
    Respuesta regularizar(const std::string& nroGuia, const std::string& modo, double devuelta = 0) const {
        Json b{{"nro_guia", nroGuia}, {"modo", modo}, {"motivo", "Regularización de prueba"}, {"confirmado", true}};
        if (modo == "BAJA") b.update(Json{{"confirmar_guia", nroGuia}, {"confirmar_ruc", "20555000123"}, {"referencia", "SOL-BAJA-0001"}});
        // bd_guias holds a product per row, so a return names the row as well as the guide. The
        // guides made here carry one item, which makes min(id) that item's row. reingreso true is
        // what brings the returned units back into the stock.
        if (modo == "DEVOLUCION")
            b.update(Json{{"guia_id", std::stoll(db.sql("SELECT min(id) FROM bd_guias WHERE nro_guia = " + lit(nroGuia)))},
                          {"cantidad", devuelta}, {"emisor", kFrio}, {"referencia", "EG01-00000077"}, {"reingreso", true}});
        return pedir("POST", "/api/guias/regularizar", b);
    }

    // The database's own figure, used as the reference the page and the book are compared with.
    double stockBase(const char* codigo) const {
        return cifra(db.sql("SELECT quirsola_kardex_stock_codigo(" + lit(codigo) + ")"));
    }
    // The STOCK cell of the product's row on the kardex page, as shown (blank for 0).
    std::string celdaStockPagina(const char* codigo) const {
        Respuesta r = pedir("GET", std::string("/module/kardex?q=") + codigo);
        EXPECT_EQ(r.status, 200);
        // The closing tags are part of the search, so a code that merely begins with this one does
        // not match. No row gives an empty text.
        const size_t fila = r.texto.find(std::string("<tr><td><b>") + codigo + "</b></td>");
        if (fila == std::string::npos) return "";
        size_t td = fila;
        // The search starts at the row itself, so the first step lands on the cell of the code and
        // the sixth on the STOCK column. A column added before it on the page would need this
        // count changed.
        for (int i = 0; i < 6; ++i) td = r.texto.find("<td", td + 1);
        // Skips to the end of the opening tag, whatever attributes it carries, so the text
        // returned begins with the figure.
        const size_t desde = r.texto.find('>', td) + 1;
        return r.texto.substr(desde, r.texto.find("</td>", desde) - desde);
    }
    // A blank cell and a missing row both read as 0, which lets products that had no movement
    // agree with the database's 0.
    double stockPagina(const char* codigo) const {
        const std::string celda = celdaStockPagina(codigo);
        return celda.empty() ? 0 : cifra(celda);
    }
    // Entries less exits of the product in the 13.1 book.
    double stockLibro(const char* codigo) const {
        // Reads the real workbook: downloads it with all years and months, saves it under the
        // stack's root, unzips the first sheet and adds up its XML rows. Nothing of the program's
        // own totals is used, so an error in a row shows up in the sum.
        httplib::Client c("127.0.0.1", e.port);
        auto res = c.Get(std::string("/module/kardex/13.1.xlsx?year=TODOS&month=TODOS&q=") + codigo + "&tc=3.75",
                         httplib::Headers{{"Cookie", e.cookie}});
        EXPECT_TRUE(res && res->status == 200);
        // NAN makes the caller's EXPECT_NEAR fail; a 0 could pass as the right stock of an empty
        // product.
        if (!res) return NAN;
        const std::string archivo = e.pila.root + "/libro131.xlsx";
        // The stream is a temporary, destroyed at the end of this statement. That closes and
        // flushes the file before unzip opens it on the next line.
        std::ofstream(archivo, std::ios::binary) << res->body;
        const std::string xml = qztest::sh("unzip -p '" + archivo + "' xl/worksheets/sheet1.xml");
        double saldo = 0;
        for (size_t row = xml.find("<row"); row != std::string::npos; row = xml.find("<row", row + 1)) {
            const std::string fila = xml.substr(row, xml.find("</row>", row) - row);
            // Takes the rows where the code is the whole text of a cell, which leaves out
            // headings, totals and longer codes that contain it.
            if (fila.find(std::string(">") + codigo + "<") == std::string::npos) continue;
            // The first r=" in the text is the row's own number. For a row that starts with r="12"
            // this gives 12, and the cells wanted are then J12 and M12.
            const std::string n = fila.substr(fila.find("r=\"") + 3, fila.find('"', fila.find("r=\"") + 3) - fila.find("r=\"") - 3);
            auto valor = [&](const std::string& col) {
                const size_t c = fila.find("r=\"" + col + n + "\"");
                if (c == std::string::npos) return 0.0;
                // The value has to lie before the end of this cell. Without comparing v with fin,
                // an empty cell would take the figure of the next one that has a value.
                const size_t v = fila.find("<v>", c), fin = fila.find("</c>", c);
                if (v == std::string::npos || v > fin) return 0.0;
                return cifra(fila.substr(v + 3, fila.find("</v>", v) - v - 3));
            };
            // Column J holds the quantity that came in and column M the one that went out, so a
            // row adds to the balance or takes from it.
            saldo += valor("J") - valor("M");
        }
        return saldo;
    }

    // A guide without asserting its answer (the races expect refusals too).
    Respuesta pedirGuia(const char* codigo, double cantidad, bool directo = false) {
        // Builds the same body as guia() but hands back the answer, and directo chooses a direct
        // dispatch. linea() runs inside the racing thread; it is a plain SELECT, which PostgreSQL
        // does not block on the row locks the gate holds, so the wait happens in the write itself.
        Json b = qztest::trasladoGuiaPorAgencia(nro, kAgencia, kConductor);
        b.update(Json{{"despacho_directo", directo}, {"items", Json::array({Json{{"id", linea(codigo)}, {"cantidad", cantidad}}})}});
        return pedir("POST", "/api/guias/nueva", b);
    }
    // An EG07 guide of the portal through the gateway, as the user's own client sends it.
    Respuesta importarEG07(const std::string& nroGuia, const char* codigo, double cantidad) const {
        const std::string url = db.restUrl.substr(db.restUrl.find("//") + 2);
        httplib::Client c(url.substr(0, url.find(':')), std::stoi(url.substr(url.find(':') + 1)));
        c.set_read_timeout(60, 0);
        // This path skips the program, so what refuses a bad import here is the database function
        // and not a check in the program. The outer key is the name of the function's parameter.
        const Json cuerpo{{"p_payload",
                           {{"filas", Json::array({Json{{"nro_guia", nroGuia}, {"nro_oc_asociada", "PORTAL-SUNAT-EG07"},
                                                        {"codigo_producto", codigo}, {"cantidad_despachada", cantidad},
                                                        {"fecha", "10/12/2026"}, {"estado", "IMPORTADA EG07 SUNAT"},
                                                        {"estado_sunat", "EMITIDA PORTAL SUNAT"}}})}}}};
        auto res = c.Post("/rest/v1/rpc/quirsola_importar_guia_eg07",
                          httplib::Headers{{"apikey", db.apiKey}, {"Authorization", "Bearer " + db.tokenDe("EXIST1")}},
                          cuerpo.dump(), "application/json");
        if (!res) return {};
        return {res->status, res->body, qztest::cuerpoJson(res->body)};
    }

    // Two writes released together: a transaction of the database holds the stock locks of the
    // products and the line rows of the order until both writes wait on a lock (pg_locks), then
    // lets them go at once.
    std::pair<Respuesta, Respuesta> aLaVez(const std::function<Respuesta()>& a, const std::function<Respuesta()>& b) const {
        // The gate is closed while this table is empty. It has to be emptied before the gate's
        // thread starts: a row left by the round before would open it at once.
        db.sql("CREATE TABLE IF NOT EXISTS qz_compuerta (abierta boolean); TRUNCATE qz_compuerta;");
        std::thread compuerta([&] {
            // COMMIT frees the stock locks and the row locks together. The loop sees the row
            // inserted by another session because, at PostgreSQL's default isolation, each query
            // in the block reads what has been committed by then.
            db.sql("BEGIN; SELECT quirsola_interno.bloquear_existencias(ARRAY[" + lit(kP1) + ", " + lit(kP2) + ", " + lit(kP3) + "]); "
                   "SELECT count(*) FROM (SELECT id FROM bd_control WHERE nro_oc = " + lit(nro) + " FOR UPDATE) f; "
                   "DO $$ BEGIN WHILE NOT EXISTS (SELECT 1 FROM qz_compuerta) LOOP PERFORM pg_sleep(0.005); END LOOP; END $$; "
                   "COMMIT;");
        });
        // Polls every 5 ms for 3000 tries, at least 15 seconds, and reports a timeout as false. It
        // does not assert, because the threads started here must still be joined.
        auto esperar = [&](const std::string& consulta, const std::string& meta) {
            for (int i = 0; i < 3000; ++i) {
                if (db.sql(consulta) == meta) return true;
                std::this_thread::sleep_for(5ms);
            }
            return false;
        };
        // The gate is recognised by the text of its query. The asking query contains that text
        // too, so its own process has to be left out or it would count itself.
        const bool cerrada = esperar("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%qz_compuerta) LOOP%' "
                                     "AND state = 'active' AND pid <> pg_backend_pid()", "1");
        Respuesta ra, rb;
        // The writes start after the wait for the gate. Each thread fills its own Respuesta, and
        // neither is read until both are joined, so no lock is needed around them.
        std::thread ta([&] { ra = a(); });
        std::thread tb([&] { rb = b(); });
        // Both wait on the gate's locks (a write that takes neither runs through at once).
        const bool esperan = esperar("SELECT count(DISTINCT pid) >= 2 FROM pg_locks WHERE NOT granted", "t");
        // Opens the gate even when a wait above timed out; otherwise the gate's transaction would
        // loop on and the joins below would not return.
        db.sql("INSERT INTO qz_compuerta VALUES (true)");
        ta.join();
        tb.join();
        compuerta.join();
        // The checks come after the joins: a thread object destroyed while still running ends the
        // whole test program.
        EXPECT_TRUE(cerrada) << "la compuerta no tomó sus bloqueos";
        EXPECT_TRUE(esperan) << "las dos escrituras no esperaron a la vez";
        return {ra, rb};
    }

    // The rules every case ends with.
    void comprobar() const {
        // EXPECT throughout, so one product that disagrees does not hide the others; the trace
        // says which code failed.
        for (const char* codigo : kProductos) {
            SCOPED_TRACE(codigo);
            const double base = stockBase(codigo);
            EXPECT_GE(base, -1e-9) << "stock bajo cero";
            // Half a unit of the second decimal is allowed, since the page and the book are read
            // as shown figures. The tests with four decimals compare more strictly on their own.
            EXPECT_NEAR(stockPagina(codigo), base, 0.005) << "kardex y la comprobación de la base";
            EXPECT_NEAR(stockLibro(codigo), base, 0.005) << "13.1 y la comprobación de la base";
        }
        // string_agg over no rows is NULL and arrives as an empty text, so "" means no line breaks
        // the rule; otherwise the message lists the order, the product and the three quantities.
        // Annulled and replaced versions are left out because they no longer order anything. The
        // margin is one unit of the fourth decimal.
        const std::string malas = db.sql(
            "SELECT string_agg(nro_oc || ' ' || cod_prod || ' pide ' || cant_pedida || ' recibido ' || "
            "quirsola_interno.ingresado_linea(id) || ' despachado ' || coalesce(cant_despachada, 0), '; ') FROM bd_control "
            "WHERE estado_pago NOT LIKE '%ANULAD%' AND estado_pago NOT LIKE '%REEMPLAZ%' "
            "AND (cant_pedida < quirsola_interno.ingresado_linea(id) - 0.0001 OR cant_pedida < coalesce(cant_despachada, 0) - 0.0001)");
        EXPECT_EQ(malas, "") << "líneas vigentes por debajo de lo recibido o despachado";
    }
    // Ordered, dispatched and pending in one text: an order of 10 with a guide of 6 and a return
    // of 4 reads 10/2/8, since 6 - 4 = 2 and 10 - 2 = 8.
    std::string lineaTexto(const char* codigo) const {
        return db.sql("SELECT cant_pedida || '/' || cant_despachada || '/' || saldo_pendiente_despacho FROM bd_control WHERE id = " +
                      std::to_string(linea(codigo)));
    }
};

// pasos receives the fixture as an argument, so the table can be built from lambdas that capture
// nothing; this is why the fixture's helpers are public.
struct Caso {
    const char* name;
    std::function<void(Existencias&)> pasos;
};

TEST_F(Existencias, CadaCasoTerminaConLasExistenciasIgualesYLasLineasSobreLoHecho) {
    const Caso casos[] = {
        {"devolución y luego baja: ni la salida ni la devolución de la guía cuentan",
         [](Existencias& t) {
             t.ordenNueva({{kP1, 10}, {kP2, 4}});
             t.recibir(kP1, 10);
             const std::string g = t.guia(kP1, 6);
             t.aceptar(g);
             // 10 received less 6 on the guide.
             EXPECT_NEAR(t.stockBase(kP1), 4, 1e-9);
             Respuesta r = t.regularizar(g, "DEVOLUCION", 4);
             ASSERT_EQ(r.status, 200) << r.texto;
             EXPECT_NEAR(t.stockBase(kP1), 8, 1e-9);
             // Checked in the middle as well, because the BAJA that follows cancels the return and
             // the final state would no longer show it counted in the page and the book.
             t.comprobar();
             r = t.regularizar(g, "BAJA");
             ASSERT_EQ(r.status, 200) << r.texto;
             // The guide's exit of 6 and its return of 4 drop out together, which gives the 10
             // received. Dropping the exit alone would give 14, four more than ever came in.
             EXPECT_NEAR(t.stockBase(kP1), 10, 1e-9);
             EXPECT_EQ(t.lineaTexto(kP1), "10/0/10");
         }},
        {"devolución y luego anulación interna: la guía aceptada no se anula",
         [](Existencias& t) {
             t.ordenNueva({{kP1, 10}, {kP2, 4}});
             t.recibir(kP1, 10);
             const std::string g = t.guia(kP1, 6);
             t.aceptar(g);
             ASSERT_EQ(t.regularizar(g, "DEVOLUCION", 4).status, 200);
             Respuesta r = t.regularizar(g, "ANULAR_INTERNA");
             EXPECT_EQ(r.status, 409) << r.texto;
             // The refusal leaves things as the return left them: 10 - 6 + 4 = 8 in stock and 6 -
             // 4 = 2 still dispatched on the line.
             EXPECT_NEAR(t.stockBase(kP1), 8, 1e-9);
             EXPECT_EQ(t.lineaTexto(kP1), "10/2/8");
         }},
        {"baja y luego un intento de devolución",
         [](Existencias& t) {
             t.ordenNueva({{kP1, 10}, {kP2, 4}});
             t.recibir(kP1, 10);
             const std::string g = t.guia(kP1, 6);
             t.aceptar(g);
             ASSERT_EQ(t.regularizar(g, "BAJA").status, 200);
             Respuesta r = t.regularizar(g, "DEVOLUCION", 4);
             EXPECT_EQ(r.status, 409) << r.texto;
             // After the BAJA the six units count as not having left, so a return of 4 would raise
             // the stock to 14. The empty table shows the refusal stored nothing.
             EXPECT_EQ(t.db.sql("SELECT count(*) FROM bd_devoluciones"), "0");
             EXPECT_NEAR(t.stockBase(kP1), 10, 1e-9);
             EXPECT_EQ(t.lineaTexto(kP1), "10/0/10");
         }},
        {"recepción, nota de salida y reversión de la recepción",
         [](Existencias& t) {
             t.ordenNueva({{kP1, 10}, {kP2, 4}});
             const int64_t id = t.recibir(kP1, 10);
             Respuesta r = t.salida(kP1, 10);
             ASSERT_EQ(r.status, 200) << r.texto;
             r = t.revertir(id);
             EXPECT_EQ(r.status, 409) << r.texto;
             // The ten units left with the exit note, so undoing their entry would give 0 - 10 =
             // -10. The expected text stops before the closing bracket because the message may go
             // on after the figure.
             EXPECT_NE(r.body.value("error", "").find(std::string("el stock de ") + kP1 + " quedaría en -10 (stock actual 0"),
                       std::string::npos)
                 << r.texto;
             EXPECT_EQ(t.db.sql("SELECT estado FROM bd_almacen_movimientos WHERE id = " + std::to_string(id)), "ACTIVO");
         }},
        {"reversión y nota de salida a la vez (20 rondas)",
         [](Existencias& t) {
             // 100 ordered leaves room for twenty receptions of 5 even if no reversal wins.
             t.ordenNueva({{kP1, 100}, {kP2, 4}});
             for (int ronda = 0; ronda < 20; ++ronda) {
                 SCOPED_TRACE("ronda " + std::to_string(ronda));
                 const int64_t id = t.recibir(kP1, 5);
                 Respuesta rev, sal;
                 // No gate here: the two requests just start together and the overlap is left to
                 // chance. aLaVez() is the version that makes both wait first.
                 std::thread a([&] { rev = t.revertir(id); });
                 std::thread b([&] { sal = t.salida(kP1, 5); });
                 a.join();
                 b.join();
                 // Exactly one of the two takes the five units.
                 EXPECT_NE(rev.status == 200, sal.status == 200) << rev.texto << " | " << sal.texto;
                 // The two routes refuse with different codes, 409 for the reversal and 400 for
                 // the exit note, so a 500 from either would fail here.
                 EXPECT_TRUE(rev.status == 200 || rev.status == 409) << rev.texto;
                 EXPECT_TRUE(sal.status == 200 || sal.status == 400) << sal.texto;
                 // Whichever wins, five units go and the round ends at 0, which is also where the
                 // next one starts.
                 EXPECT_NEAR(t.stockBase(kP1), 0, 1e-9);
             }
         }},
        {"MOD por debajo de lo recibido",
         [](Existencias& t) {
             t.ordenNueva({{kP1, 10}, {kP2, 4}});
             t.recibir(kP1, 8);
             const std::string antes = t.nro;
             // 3 is below the 8 received, so the whole MOD is refused and the order keeps its
             // number.
             Respuesta r = t.mod({{kP1, 3}, {kP2, 4}});
             EXPECT_NE(r.status, 200) << r.texto;
             EXPECT_NE(r.body.value("error", "").find(std::string("El ítem 1 (") + kP1 + ") de la MOD pide 3 y ya se recibieron 8"),
                       std::string::npos)
                 << r.texto;
             EXPECT_EQ(t.nro, antes);
             // Leaving the product out is the same breach by another road: the new version would
             // order none of the 8 units already received.
             r = t.mod({{kP2, 4}});
             EXPECT_NE(r.status, 200) << "una MOD que quita la línea recibida: " << r.texto;
             // Exactly what was received is accepted, so the limit includes the figure itself.
             r = t.mod({{kP1, 8}, {kP2, 4}});
             EXPECT_EQ(r.status, 200) << r.texto;
             EXPECT_NEAR(t.stockBase(kP1), 8, 1e-9);
         }},
        {"MOD que cambia el producto de una línea despachada",
         [](Existencias& t) {
             t.ordenNueva({{kP1, 10}, {kP2, 4}});
             t.recibir(kP1, 10);
             const std::string g = t.guia(kP1, 6);
             // The first line keeps its place and quantity but changes product while 6 units of
             // the old one are already dispatched on it.
             Respuesta r = t.mod({{kP3, 10}, {kP2, 4}});
             EXPECT_NE(r.status, 200) << r.texto;
             EXPECT_NE(r.body.value("error", "").find(std::string("cambia el producto ") + kP1 + " por " + kP3),
                       std::string::npos)
                 << r.texto;
             // Counted over the whole table, so a new version stored in part before the refusal
             // would be found as well.
             EXPECT_EQ(t.db.sql("SELECT count(*) FROM bd_control WHERE cod_prod = " + lit(kP3)), "0");
             // Annulling the guide gives the quantity back to the product that left.
             ASSERT_EQ(t.regularizar(g, "ANULAR_INTERNA").status, 200);
             EXPECT_EQ(t.lineaTexto(kP1), "10/0/10");
             EXPECT_NEAR(t.stockBase(kP1), 10, 1e-9);
         }},
        {"MOD que parte una línea despachada en dos del mismo producto",
         [](Existencias& t) {
             // The goods in stock came in on another order: what this one received would bind its line.
             t.ordenNueva({{kP1, 10}});
             t.recibir(kP1, 10);
             // nro now names the second order, and guia() and mod() act on it. Stock is kept by
             // product and not by order, so its guide can take units received on the first.
             t.ordenNueva({{kP1, 10}, {kP2, 4}});
             const std::string g = t.guia(kP1, 6);
             // The dispatched quantity stays whole on the first line of the product. With 4
             // ordered there it would exceed the order by 2, although both lines together still
             // add up to 10.
             Respuesta r = t.mod({{kP1, 4}, {kP2, 4}, {kP1, 6}});
             EXPECT_NE(r.status, 200) << "la primera línea del producto conserva lo despachado: " << r.texto;
             // With 6 on the first line the dispatch fits: the lines end as 6/6 and 4/0, and the
             // stock is not touched, 10 - 6 = 4.
             r = t.mod({{kP1, 6}, {kP2, 4}, {kP1, 4}});
             ASSERT_EQ(r.status, 200) << r.texto;
             EXPECT_EQ(t.db.sql("SELECT string_agg(cant_pedida || '/' || cant_despachada, ',' ORDER BY item_nro) FROM bd_control "
                                "WHERE nro_oc = " + lit(t.nro) + " AND cod_prod = " + lit(kP1)),
                       "6/6,4/0");
             EXPECT_NEAR(t.stockBase(kP1), 4, 1e-9);
             ASSERT_EQ(t.regularizar(g, "ANULAR_INTERNA").status, 200);
             EXPECT_NEAR(t.stockBase(kP1), 10, 1e-9);
         }},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.name);
        sembrar();
        // An ASSERT inside pasos leaves the lambda and not this loop, so comprobar() and the
        // remaining cases still run after a failed step.
        c.pasos(*this);
        comprobar();
    }
}

// What the database answers to one statement: "" when it runs, else its refusal.
std::string rechazoDe(const qztest::LocalDb& db, const std::string& sentencia) {
    // The statement runs inside a temporary function that catches the error and returns its
    // message, so a refusal comes back as a result to compare. The function lives in pg_temp and
    // goes with the session. A statement that is accepted keeps its effects.
    return db.sql("CREATE FUNCTION pg_temp.rechazo(q text) RETURNS text LANGUAGE plpgsql AS $f$ BEGIN EXECUTE q; RETURN ''; "
                  "EXCEPTION WHEN others THEN RETURN SQLERRM; END $f$; SELECT pg_temp.rechazo(" + lit(sentencia) + ")");
}

// Every write that lowers the stock or undoes an entry, against another, released together from
// two connections, 20 rounds each: the stock never falls below zero, and what each accepted write
// did is there.
TEST_F(Existencias, DosEscriturasALaVezNuncaDejanElStockBajoCero) {
    // What preparar leaves for the two writes of a round. A race that needs no guide leaves guia
    // empty, and one that needs no reception leaves recepcion at 0.
    struct Ronda {
        int64_t recepcion = 0;
        std::string guia;
    };
    // preparar runs alone, before the gate exists; a and b are the writes released together. The
    // round number is passed to them so that the EG07 import can use a new guide number in each
    // round.
    struct Carrera {
        const char* name;
        std::function<void(Existencias&, Ronda&, int)> preparar;
        std::function<Respuesta(Existencias&, const Ronda&, int)> a, b;
        bool ambasPueden;  // whether both may be accepted (in one order of arrival)
    };
    auto revertir = [](Existencias& t, const Ronda& r, int) { return t.revertir(r.recepcion); };
    auto recibir5 = [](Existencias& t, Ronda& r, int) { r.recepcion = t.recibir(kP1, 5); };
    const Carrera carreras[] = {
        {"reversión y guía", recibir5, revertir, [](Existencias& t, const Ronda&, int) { return t.pedirGuia(kP1, 5); }, false},
        {"reversión e importación EG07", recibir5, revertir,
         [](Existencias& t, const Ronda&, int n) { return t.importarEG07("EG07-" + std::to_string(100 + n), kP1, 5); }, false},
        {"reversión y nota de salida", recibir5, revertir, [](Existencias& t, const Ronda&, int) { return t.salida(kP1, 5); },
         false},
        {"reversión y devolución con reingreso",
         [](Existencias& t, Ronda& r, int) {
             // With nothing else in stock the five units are out on the guide, so a reversal
             // arriving first is refused (0 - 5). If the return arrives first it brings them back
             // and the reversal can then pass. The return itself is accepted in either order.
             r.recepcion = t.recibir(kP1, 5);
             r.guia = t.guia(kP1, 5);
             t.aceptar(r.guia);
         },
         revertir, [](Existencias& t, const Ronda& r, int) { return t.regularizar(r.guia, "DEVOLUCION", 5); }, true},
        {"baja de un despacho directo devuelto y nota de salida",
         [](Existencias& t, Ronda& r, int) {
             // A direct dispatch takes nothing from the stock, yet its return brings five units
             // in. The BAJA cancels that return and so needs those same five units, which the exit
             // note also wants.
             Respuesta g = t.pedirGuia(kP1, 5, true);
             ASSERT_EQ(g.status, 200) << g.texto;
             r.guia = g.body.value("nro_guia", "");
             t.aceptar(r.guia);
             ASSERT_EQ(t.regularizar(r.guia, "DEVOLUCION", 5).status, 200);
         },
         [](Existencias& t, const Ronda& r, int) { return t.regularizar(r.guia, "BAJA"); },
         [](Existencias& t, const Ronda&, int) { return t.salida(kP1, 5); }, false},
    };
    for (const Carrera& c : carreras) {
        SCOPED_TRACE(c.name);
        sembrar();
        // 100 ordered covers twenty rounds of 5, both in receptions and in guides, so a refusal in
        // a late round comes from the stock and not from the order's quantity.
        ordenNueva({{kP1, 100}, {kP2, 4}});
        for (int ronda = 0; ronda < 20; ++ronda) {
            SCOPED_TRACE("ronda " + std::to_string(ronda));
            Ronda r;
            // Stops the test when preparar hits an ASSERT, since that ASSERT by itself would leave
            // just the lambda and the race would run on a half-prepared round.
            ASSERT_NO_FATAL_FAILURE(c.preparar(*this, r, ronda));
            const double antes = stockBase(kP1);
            // Capturing r and c by reference is sound because aLaVez() joins both threads before
            // it returns.
            auto [ra, rb] = aLaVez([&] { return c.a(*this, r, ronda); }, [&] { return c.b(*this, r, ronda); });
            // A refusal is the database's own, never an answer that may have stored the write.
            for (const Respuesta* x : {&ra, &rb})
                EXPECT_TRUE(x->status == 200 || (x->status >= 400 && x->texto.find("pudo quedar") == std::string::npos &&
                                                 x->body.value("error", x->body.value("message", "")) != ""))
                    << x->status << " " << x->texto;
            if (!c.ambasPueden) {
                // Comparing the two booleans for inequality demands one acceptance and one
                // refusal: two acceptances would take ten units where five exist, and two refusals
                // would mean a write was turned away for no reason.
                EXPECT_NE(ra.status == 200, rb.status == 200) << ra.texto << " | " << rb.texto;
            } else {
                // The return does not depend on the reversal. Whether the reversal passed is left
                // open here and settled by the stock below.
                EXPECT_EQ(rb.status, 200) << rb.texto;
            }
            const double despues = stockBase(kP1);
            EXPECT_GE(despues, -1e-9) << "stock bajo cero: " << ra.texto << " | " << rb.texto;
            // Each accepted write took five units out, except a return, which brings them back.
            const double esperado = antes - (ra.status == 200 ? 5 : 0) + (rb.status == 200 ? (c.ambasPueden ? 5 : -5) : 0);
            EXPECT_NEAR(despues, esperado, 1e-9) << ra.texto << " | " << rb.texto;
        }
        comprobar();
    }
}

// A stock write locks the codes it changes, not the firm: while a transaction holds the stock lock
// of one product, every write that lowers the stock of another product goes through, and an exit
// of the held product waits for it (on an advisory lock, pg_locks) and then decides with what it
// left.
TEST_F(Existencias, LasEscriturasDeOtroProductoNoEsperanSuStock) {
    sembrar();
    // The exit of kP1 at the end and the writes on kP2 are on the same order, so sharing an order
    // must not make them wait either.
    ordenNueva({{kP1, 10}, {kP2, 10}});
    recibir(kP1, 5);
    // The id is kept for the reversal that closes the list of writes. From here kP2 goes 6, then 5
    // with the guide below, and 4, 3 and 2 with the exit note, the second guide and the import.
    const int64_t recepcion = recibir(kP2, 6);
    const std::string devuelta = guia(kP2, 1);
    // Accepted so that the return in the list below can be made on it.
    aceptar(devuelta);
    db.sql("CREATE TABLE IF NOT EXISTS qz_compuerta (abierta boolean); TRUNCATE qz_compuerta;");
    std::thread compuerta([&] {
        // Holds the stock lock of kP1 alone. Unlike the gate in aLaVez() it takes no row of the
        // order, so a write on kP2 that waits here is waiting for the wrong product.
        db.sql("BEGIN; SELECT quirsola_interno.bloquear_existencias(ARRAY[" + lit(kP1) + "]); "
               "DO $$ BEGIN WHILE NOT EXISTS (SELECT 1 FROM qz_compuerta) LOOP PERFORM pg_sleep(0.005); END LOOP; END $$; "
               "COMMIT;");
    });
    // Waits for one of the states; the index of the first that holds, or -1.
    auto esperar = [&](const std::vector<std::function<bool()>>& estados) {
        // At least 30 seconds of polling. The states are tried in the order given, so when two
        // hold at once the earlier one is reported.
        for (int i = 0; i < 6000; ++i) {
            for (size_t k = 0; k < estados.size(); ++k)
                if (estados[k]()) return static_cast<int>(k);
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    };
    // Counts waits on advisory locks, the kind the stock lock uses. A wait for a row of a table
    // has another locktype and is not taken for it.
    auto alguienEspera = [&] { return db.sql("SELECT count(*) > 0 FROM pg_locks WHERE locktype = 'advisory' AND NOT granted") == "t"; };
    ASSERT_EQ(esperar({[&] {
                  return db.sql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%qz_compuerta) LOOP%' "
                                "AND state = 'active' AND pid <> pg_backend_pid()") == "1";
              }}),
              0)
        << "la compuerta no tomó el bloqueo";

    struct Escritura {
        const char* name;
        std::function<Respuesta(Existencias&)> hacer;
    } otras[] = {
        {"nota de salida", [](Existencias& t) { return t.salida(kP2, 1); }},
        {"guía", [](Existencias& t) { return t.pedirGuia(kP2, 1); }},
        {"importación EG07", [](Existencias& t) { return t.importarEG07("EG07-300", kP2, 1); }},
        {"devolución con reingreso", [&devuelta](Existencias& t) { return t.regularizar(devuelta, "DEVOLUCION", 1); }},
        {"reversión de la recepción", [recepcion](Existencias& t) {
             // Four of the six received have left by now: a new entry of four lets the six go back.
             t.recibir(kP2, 4);
             // With the return kP2 is at 3 and with the new entry at 7, so taking back the first
             // reception of 6 leaves 1. From 3 alone it would have been refused. The order of 10
             // just holds both receptions, 6 + 4.
             return t.revertir(recepcion);
         }},
    };
    for (const Escritura& x : otras) {
        SCOPED_TRACE(x.name);
        Respuesta r;
        // Set after r is filled, so the polling thread learns that the write has ended without
        // touching r, which is read after the join.
        std::atomic<bool> lista = false;
        std::thread t([&] {
            r = x.hacer(*this);
            lista = true;
        });
        const int estado = esperar({[&] { return lista.load(); }, alguienEspera});
        // State 1 means the write is stuck behind the gate and -1 that neither was seen. Without
        // opening the gate here the join could wait forever.
        if (estado != 0) db.sql("INSERT INTO qz_compuerta VALUES (true)");  // lets it finish
        t.join();
        EXPECT_EQ(estado, 0) << "esperó el bloqueo de otro producto";
        EXPECT_EQ(r.status, 200) << r.texto;
    }

    Respuesta r;
    // The gate is still closed if the writes above went through, so this exit of kP1 is expected
    // to appear among the waiting advisory locks.
    std::thread t([&] { r = salida(kP1, 5); });
    const bool espero = esperar({alguienEspera}) == 0;
    // Done before the check on espero, so that both threads can end whatever the outcome.
    db.sql("INSERT INTO qz_compuerta VALUES (true)");
    t.join();
    compuerta.join();
    EXPECT_TRUE(espero) << "la salida del producto bloqueado no esperó";
    EXPECT_EQ(r.status, 200) << r.texto;
    // kP1 had 5 and all of it left; kP2 ends at the 1 left by the reversal. Both figures are
    // compared as text in one query, so a remainder far behind the decimal point would show.
    EXPECT_EQ(db.sql("SELECT quirsola_kardex_stock_codigo(" + lit(kP1) + ") || ' ' || quirsola_kardex_stock_codigo(" + lit(kP2) + ")"),
              "0 1");
    comprobar();
}

// What was received leaves exactly, through the program: after receptions of 6.034 and 2, an exit
// of 8.034 is taken, leaves the stock at 0 (never -1.8e-15, "-0.00" on the page) and nothing more
// can leave; a reversal of either reception is refused.
TEST_F(Existencias, LoRecibidoSaleExactamente) {
    sembrar();
    ordenNueva({{kP1, 10}});
    const int64_t primera = recibir(kP1, 6.034);
    recibir(kP1, 2);
    Respuesta r = salida(kP1, 8.034);
    ASSERT_EQ(r.status, 200) << r.texto;
    // Compared as text and without a margin: a remainder such as -1.8e-15 would pass a comparison
    // with tolerance but not this one.
    EXPECT_EQ(db.sql("SELECT quirsola_kardex_stock_codigo(" + lit(kP1) + ")"), "0");
    EXPECT_EQ(celdaStockPagina(kP1).find('-'), std::string::npos) << celdaStockPagina(kP1);
    // The three requests run while the array is built, in the order written, each against a stock
    // of 0. Being refused, none changes what the next one meets.
    const std::pair<Respuesta, const char*> rechazos[] = {
        {salida(kP1, 0.0001), "supera el stock disponible 0"},
        {revertir(primera), "el stock de EXI000001 quedaría en -6.034 (stock actual 0"},
        {pedirGuia(kP1, 0.0001), "dejaría el stock de EXI000001 en -0.0001 (stock actual 0)"},
    };
    for (const auto& [respuesta, error] : rechazos) {
        // The routes differ in the code they refuse with, so the status is only required to be an
        // error and the text tells the reasons apart.
        EXPECT_GE(respuesta.status, 400) << respuesta.texto;
        EXPECT_NE(respuesta.texto.find(error), std::string::npos) << respuesta.texto;
    }
    comprobar();
}

// The program's decimal sum gives what the database's numeric sum gives: each stored quantity read
// as its 15 significant digits, added exactly.
TEST(SumaCantidades, SumaComoLaBase) {
    // Needs neither database nor program. Plain doubles would fail these rows: 0.1 + 0.2 - 0.3
    // leaves about 5.6e-17 in binary, where the decimal sum has to give 0.
    struct Caso {
        const char* name;
        std::vector<double> cantidades;  // negative ones leave
        double want;
    } casos[] = {
        {"lo recibido sale exactamente", {6.034, 2.0, -8.034}, 0},
        {"décimos que en binario no son exactos", {0.1, 0.2, -0.3}, 0},
        {"cuatro decimales", {8.0936, -33.2985}, -25.2049},
        {"una recepción negativa", {-3.5, 1.25}, -2.25},
        {"miles de movimientos pequeños", std::vector<double>(10000, 0.0001), 1},
        {"una cifra grande y otra pequeña", {12345678.1234, -0.0001}, 12345678.1233},
        {"más de 15 cifras: se leen las 15 que lee la base", {0.1234567890123456789}, 0.123456789012346},
        {"una cantidad que no es un número no cuenta", {NAN, 2}, 2},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.name);
        qz::SumaCantidades suma;
        for (double x : c.cantidades) {
            // NAN is not less than 0, so it goes to sumar(), which has to ignore it: the last row
            // expects 2 and not NAN.
            if (x < 0) suma.restar(-x);
            else suma.sumar(x);
        }
        // Exact equality on purpose, since any margin would hide the remainders this sum exists to
        // avoid.
        EXPECT_EQ(suma.valor(), c.want);
        // -0.0 compares equal to 0, so the line above cannot tell them apart; the sign bit can,
        // and it is what would print as "-0".
        EXPECT_FALSE(std::signbit(suma.valor()) && suma.valor() == 0) << "-0";
    }
}

// Quantities leave as stored: with four-decimal quantities the movement CSV and both books add up,
// to the last decimal, to the stock of the kardex page and of the database.
TEST_F(Existencias, LosLibrosYElCSVLlevanLosCuatroDecimales) {
    sembrar();
    // Written straight into the tables because the exit exceeds the entries, which the program
    // would refuse: 8.0936 + 0.0001 - 33.2986 = -25.2049. With the stock below zero on purpose,
    // this test does not end with comprobar().
    db.sql("INSERT INTO bd_almacen_movimientos (nia, fecha, nro_oc, codigo_producto, descripcion, um, cantidad, costo_unitario, "
           "moneda, estado) VALUES ('NIA-910001', '01/12/2026', 'OC-2026-09100', 'DEC-A', 'A', 'UND', 8.0936, 10, 'PEN', 'ACTIVO'), "
           "('NIA-910002', '02/12/2026', 'OC-2026-09100', 'DEC-A', 'A', 'UND', 0.0001, 10, 'PEN', 'ACTIVO');"
           "INSERT INTO bd_kardex_movimientos (documento, tipo, fecha, nro_oc, codigo_producto, descripcion, um, cantidad, "
           "costo_unitario, moneda, estado) VALUES ('NS-2026-91001', 'SALIDA', '03/12/2026', 'OC-2026-09100', 'DEC-A', 'A', 'UND', "
           "33.2986, 10, 'PEN', 'ACTIVO');");
    EXPECT_EQ(db.sql("SELECT trim_scale(round(quirsola_kardex_stock_codigo('DEC-A')::numeric, 4))"), "-25.2049");

    Respuesta pagina = pedir("GET", "/module/kardex?q=DEC-A");
    // The angle brackets make it the whole text of a cell, so a figure with further digits or one
    // cut to two decimals does not match.
    EXPECT_NE(pagina.texto.find(">-25.2049<"), std::string::npos) << "el stock del kardex";
    EXPECT_NE(pagina.texto.find(">0.0001<"), std::string::npos) << "la entrada de 0.0001";

    Respuesta csv = pedir("GET", "/module/kardex/export.csv?year=TODOS&month=TODOS&q=DEC-A");
    ASSERT_EQ(csv.status, 200);
    for (const char* celda : {"8.0936", "0.0001", "33.2986"}) EXPECT_NE(csv.texto.find(celda), std::string::npos) << celda;
    // In ten-thousandths, so the sum is exact.
    auto diezMil = [](const std::string& t) { return std::llround(cifra(t) * 10000); };
    int64_t saldo = 0;
    // Starting at the first line break skips the header row. The second condition stops at the
    // break that ends the file, after which there is no row.
    for (size_t i = csv.texto.find('\n'); i != std::string::npos && i + 1 < csv.texto.size(); i = csv.texto.find('\n', i + 1)) {
        std::vector<std::string> campos;
        std::string campo;
        // Splits on semicolons, drops the quotes and stops at either kind of line end; the last
        // field has no separator after it and is added after the loop.
        for (size_t j = i + 1; j < csv.texto.size() && csv.texto[j] != '\n' && csv.texto[j] != '\r'; ++j) {
            if (csv.texto[j] == ';') {
                campos.push_back(campo);
                campo.clear();
            } else if (csv.texto[j] != '"') {
                campo += csv.texto[j];
            }
        }
        campos.push_back(campo);
        // Field 3 is the code, 8 the entry and 9 the exit. The three rows give 80936 + 1 - 332986
        // = -252049.
        if (campos.size() >= 10 && campos[3] == "DEC-A") saldo += diezMil(campos[8]) - diezMil(campos[9]);
    }
    EXPECT_EQ(saldo, -252049) << "el CSV";
    EXPECT_EQ(std::llround(stockLibro("DEC-A") * 10000), -252049) << "el 13.1";
}

// Amounts in decimal: every price with up to four decimals is stored as written, 2.75 × 1 with IGV
// is 3.25 stored, listed in the treasury, paid, printed and in the workbook, and what the database
// would refuse the program refuses first in the same words.
TEST_F(Existencias, LosMontosSonLosEscritosAlCentimo) {
    sembrar();
    // Large, tiny and four-decimal prices. The longest has 15 significant digits, which a double
    // still gives back unchanged, so the stored figure can be compared for equality.
    for (double precio : {1234567.89, 0.0001, 9999.9999, 123456.7891, 99999999999.9999, 4374883.83, 1500000.01}) {
        SCOPED_TRACE(precio);
        Json f = formulario({{kP1, 1}});
        f["items"][0]["precio"] = precio;
        Respuesta r = pedir("POST", "/api/ordenes/nueva", f);
        ASSERT_EQ(r.status, 200) << r.texto;
        EXPECT_EQ(cifra(db.sql("SELECT valor_unitario FROM bd_control WHERE nro_oc = " + lit(r.body.value("nro", "")))), precio);
    }

    Json f = formulario({{kP1, 1}});
    // A case that sits on the half cent: 2.75 × 1.18 = 3.245, to be stored as 3.25. The printed
    // tax agrees, 0.495 shown as 0.50, and 2.75 + 0.50 = 3.25.
    f["items"][0]["precio"] = 2.75;
    Respuesta r = pedir("POST", "/api/ordenes/nueva", f);
    ASSERT_EQ(r.status, 200) << r.texto;
    nro = r.body.value("nro", "");
    EXPECT_EQ(db.sql("SELECT total_con_igv || ' ' || saldo_pendiente_pago FROM bd_control WHERE nro_oc = " + lit(nro)), "3.25 3.25");
    // Creating the order also creates its row in bd_pagos. It has to carry the same total, because
    // the treasury collects against it.
    EXPECT_EQ(db.sql("SELECT total_oc || ' ' || saldo_pendiente FROM bd_pagos WHERE nro_orden = " + lit(nro)), "3.25 3.25");

    Respuesta impreso = pedir("GET", "/module/ordenes/imprimir?nro=" + nro);
    ASSERT_EQ(impreso.status, 200);
    for (const char* cifraImpresa : {"2.75", "0.50", "3.25"})
        EXPECT_NE(impreso.texto.find(cifraImpresa), std::string::npos) << cifraImpresa;
    // 3.24 is what cutting or a binary rounding of 3.245 would print, so its absence is checked
    // along with the presence of 3.25.
    EXPECT_EQ(impreso.texto.find("3.24"), std::string::npos);
    {
        httplib::Client c("127.0.0.1", e.port);
        auto res = c.Get("/module/ordenes/export.xlsx?nro=" + nro, httplib::Headers{{"Cookie", e.cookie}});
        ASSERT_TRUE(res && res->status == 200);
        const std::string archivo = e.pila.root + "/orden.xlsx";
        std::ofstream(archivo, std::ios::binary) << res->body;
        // Reads the sheets and the shared strings together, since a workbook may keep a cell's
        // text in either. The redirection hides unzip's complaint when the latter does not exist.
        const std::string hojas = qztest::sh("unzip -p '" + archivo + "' 'xl/worksheets/*.xml' xl/sharedStrings.xml 2>/dev/null");
        EXPECT_NE(hojas.find("3.25"), std::string::npos) << "el total en el libro";
        EXPECT_EQ(hojas.find("3.24"), std::string::npos);
    }

    // Three lines of 0.3333: the printed quantities are the ordered ones and the printed lines
    // (0.39 each) add up to the printed subtotal, which with the IGV gives the stored total.
    {
        Json tres = formulario({{kP1, 0.3333}, {kP2, 0.3333}, {kP3, 0.3333}});
        // 0.3333 × 1.18 = 0.393294, so a line is 0.39 and the three make 1.17; the tax is 0.2106,
        // or 0.21, and the total 1.38. Adding the unrounded lines first would give 1.39, which is
        // how this case tells the two ways apart.
        for (auto& it : tres["items"]) it["precio"] = 1.18;
        Respuesta g = pedir("POST", "/api/ordenes/nueva", tres);
        ASSERT_EQ(g.status, 200) << g.texto;
        const std::string otra = g.body.value("nro", "");
        // DISTINCT folds the three lines into one value; if their totals differed the text would
        // hold more than one.
        EXPECT_EQ(db.sql("SELECT DISTINCT total_con_igv FROM bd_control WHERE nro_oc = " + lit(otra)), "1.38");
        Respuesta doc = pedir("GET", "/module/ordenes/imprimir?nro=" + otra);
        ASSERT_EQ(doc.status, 200);
        size_t veces = 0;
        for (size_t i = doc.texto.find(">0.3333<"); i != std::string::npos; i = doc.texto.find(">0.3333<", i + 1)) ++veces;
        // The count matters because a document that showed 0.33 on one of the lines would still
        // contain the text elsewhere.
        EXPECT_EQ(veces, 3u) << "las cantidades impresas";
        for (const char* impreso : {">0.39<", " 1.17<", " 0.21<", " 1.38<"})
            EXPECT_NE(doc.texto.find(impreso), std::string::npos) << impreso;
    }

    // Pays the order in nro, which is still the one of 3.25; the order with three lines was kept
    // in its own variable.
    auto pagar = [&](double monto, double porcentaje) {
        return pedir("POST", "/api/tesoreria/pago",
                     Json{{"nro_orden", nro}, {"monto", monto}, {"medio", "TRANSFERENCIA"}, {"operacion", "OP-1"},
                          {"tipo_tributo", "NINGUNO"}, {"porcentaje", porcentaje}, {"observacion", ""}});
    };
    struct Rechazo {
        double monto, porcentaje;
        const char* error;
    } rechazos[] = {
        {1.005, 0, "El monto admite hasta 2 decimales"},
        {0.00001, 0, "El monto admite hasta 2 decimales"},
        {1, 1234.56, "El porcentaje tributario debe estar entre 0 y 100"},
    };
    // Refused payments must leave the balance alone, since the full 3.25 is paid further down and
    // has to bring it to exactly 0.
    for (const Rechazo& x : rechazos) {
        SCOPED_TRACE(x.error);
        r = pagar(x.monto, x.porcentaje);
        EXPECT_EQ(r.status, 400) << r.texto;
        EXPECT_EQ(r.body.value("error", ""), x.error) << r.texto;
    }
    // The database refuses the same, in the same words.
    EXPECT_NE(rechazoDe(db, "SELECT quirsola_registrar_pago('{\"nro_orden\":\"" + nro +
                                "\",\"monto\":1.005,\"usuario\":\"EXIST1\"}')")
                  .find("El monto admite hasta 2 decimales"),
              std::string::npos);
    // The single row is the one created with the order; a payment stored despite its refusal would
    // add to it.
    EXPECT_EQ(db.sql("SELECT count(*) FROM bd_pagos WHERE nro_orden = " + lit(nro)), "1") << "nada guardado";
    Respuesta tesoreria = pedir("GET", "/module/tesoreria");
    EXPECT_NE(tesoreria.texto.find("3.25"), std::string::npos) << "la tesorería lista el total";
    r = pagar(3.25, 0);
    ASSERT_EQ(r.status, 200) << r.texto;
    EXPECT_EQ(db.sql("SELECT total_pagado || ' ' || saldo_pendiente_pago FROM bd_control WHERE nro_oc = " + lit(nro)), "3.25 0");

    // A quantity of 0.0001 is listed as ordered, not as 0.00.
    Json poca = formulario({{kP3, 0.0001}});
    r = pedir("POST", "/api/ordenes/nueva", poca);
    ASSERT_EQ(r.status, 200) << r.texto;
    Respuesta lista = pedir("GET", "/module/ordenes");
    EXPECT_NE(lista.texto.find(">0.0001<"), std::string::npos) << "la lista de órdenes";
}

// NO-KARDEX is one rule: an order made with it, or switched by a correction or a MOD before
// anything moved, leaves its goods out of the database's check, the kardex page, the 13.1 book
// and the exit form alike; once goods moved under a line, neither a correction nor a MOD may
// switch it, and the refusal names what depends on it.
TEST_F(Existencias, NoKardexEsUnaSolaReglaYNoCambiaConMovimientos) {
    // Sends the same items the order already has, so no_kardex is the only thing that changes. A
    // correction keeps the order's number, so nro is not touched.
    auto corregir = [](Existencias& t, bool noKardex) {
        Json f = formulario({{kP1, 10}, {kP2, 4}});
        f["guardar_modo"] = "CORREGIR";
        f["modificar_de"] = t.nro;
        f["no_kardex"] = noKardex;
        auto lineas = qz::cargarOrdenExacta(t.nro);
        f["revision"] = lineas ? qz::revisionOrden(*lineas) : "";
        return t.pedir("POST", "/api/ordenes/nueva", f);
    };
    // The same change made through a new version: on acceptance nro moves to the MOD, and after a
    // refusal it still names the order it started from.
    auto modificar = [](Existencias& t, bool noKardex) {
        Json f = formulario({{kP1, 10}, {kP2, 4}});
        f["guardar_modo"] = "MOD";
        f["modificar_de"] = t.nro;
        f["no_kardex"] = noKardex;
        auto lineas = qz::cargarOrdenExacta(t.nro);
        f["revision"] = lineas ? qz::revisionOrden(*lineas) : "";
        Respuesta r = t.pedir("POST", "/api/ordenes/nueva", f);
        if (r.status == 200) t.nro = r.body.value("nro", t.nro);
        return r;
    };
    // The exit form's stock of the product on the live order.
    auto stockFormulario = [](Existencias& t) {
        // A product missing from the form reads as 0, the same as one with no stock. The loop at
        // the end therefore asks for this figure only when stock is expected.
        Respuesta r = t.pedir("GET", "/api/kardex/orden?nro=" + t.nro);
        for (const Json& it : r.body.value("items", Json::array()))
            if (it.value("codigo", "") == kP1) return it.value("stock_actual", 0.0);
        return 0.0;
    };
    // stock is what kP1 must show at the end of the steps in each of the readings.
    struct Caso {
        const char* name;
        std::function<void(Existencias&)> pasos;
        double stock;
    } casos[] = {
        {"creada NO-KARDEX con una guía: la guía no es salida en ninguna parte",
         [](Existencias& t) {
             Json f = formulario({{kP1, 10}, {kP2, 4}});
             f["no_kardex"] = true;
             Respuesta r = t.pedir("POST", "/api/ordenes/nueva", f);
             ASSERT_EQ(r.status, 200) << r.texto;
             t.nro = r.body.value("nro", "");
             // Six units go out with nothing received. The guide is accepted because goods of such
             // an order are not counted, and the stock stays at 0 instead of -6.
             EXPECT_EQ(t.pedirGuia(kP1, 6).status, 200);
         },
         0},
        {"corrección a NO-KARDEX antes de moverse: la recepción se rechaza después",
         [&](Existencias& t) {
             t.ordenNueva({{kP1, 10}, {kP2, 4}});
             Respuesta r = corregir(t, true);
             ASSERT_EQ(r.status, 200) << r.texto;
             // The switch was accepted because nothing had moved; from then on the order takes no
             // receptions, which keeps its stock at 0.
             r = t.pedir("POST", "/api/almacen/recepcion", Json{{"control_id", t.linea(kP1)}, {"cantidad", 5}});
             EXPECT_NE(r.status, 200) << r.texto;
         },
         0},
        {"corrección a NO-KARDEX con una recepción: rechazada y nombra la recepción",
         [&](Existencias& t) {
             t.ordenNueva({{kP1, 10}, {kP2, 4}});
             t.recibir(kP1, 10);
             Respuesta r = corregir(t, true);
             EXPECT_NE(r.status, 200) << r.texto;
             // Looks for the prefix of the reception's document number, so the message has to name
             // what stands in the way and not just say no.
             EXPECT_NE(r.body.value("error", "").find("NIA-"), std::string::npos) << r.texto;
             EXPECT_NE(r.body.value("error", "").find("NO-KARDEX"), std::string::npos) << r.texto;
         },
         10},
        {"MOD a NO-KARDEX con una recepción y una salida: rechazada",
         [&](Existencias& t) {
             t.ordenNueva({{kP1, 10}, {kP2, 4}});
             t.recibir(kP1, 10);
             // 10 received less 4 leaves the 6 the case expects after the refused MOD.
             ASSERT_EQ(t.salida(kP1, 4).status, 200);
             const std::string antes = t.nro;
             Respuesta r = modificar(t, true);
             EXPECT_NE(r.status, 200) << r.texto;
             EXPECT_NE(r.body.value("error", "").find("NS-"), std::string::npos) << r.texto;
             EXPECT_EQ(t.nro, antes);
         },
         6},
        {"MOD que quita NO-KARDEX a una orden con guía: rechazada",
         [&](Existencias& t) {
             Json f = formulario({{kP1, 10}, {kP2, 4}});
             f["no_kardex"] = true;
             Respuesta r = t.pedir("POST", "/api/ordenes/nueva", f);
             ASSERT_EQ(r.status, 200) << r.texto;
             t.nro = r.body.value("nro", "");
             const std::string g = t.guia(kP1, 6);
             // The opposite switch: counting these goods again would turn the guide into an exit
             // of 6 that no reception covers, so the refusal must name the guide.
             r = modificar(t, false);
             EXPECT_NE(r.status, 200) << r.texto;
             EXPECT_NE(r.body.value("error", "").find(g), std::string::npos) << r.texto;
         },
         0},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.name);
        sembrar();
        c.pasos(*this);
        EXPECT_NEAR(stockBase(kP1), c.stock, 1e-9) << "la comprobación de la base";
        EXPECT_NEAR(stockPagina(kP1), c.stock, 0.005) << "el kardex";
        EXPECT_NEAR(stockLibro(kP1), c.stock, 0.005) << "el 13.1";
        // The form is asked only about the goods that count. Cases ending at 0 may have no line
        // for the product, or an order outside the kardex.
        if (c.stock != 0) {
            EXPECT_NEAR(stockFormulario(*this), c.stock, 1e-9) << "el formulario de salidas";
        }
        comprobar();
    }
}

// One table of movements, written straight into the tables: each product holds one kind of
// history and its stock by the rule. The database's check, the rule in the program, the kardex
// page (computed and over the socket), the movement list and the 13.1 book all give it.
TEST_F(Existencias, LaBaseYElProgramaCuentanLasMismasExistencias) {
    sembrar();
    // stock follows from the history: DIF-B is 20 + 5 - 7 = 18, as the annulled exit does not
    // count; DIF-C is 10 - 6 + 4 = 8, as the unit returned without reentry stays out; DIF-G is 4 +
    // 6 - 3 = 7, as receptions on a replaced version still count; DIF-H is 2 - 2 + 2 = 2, as a
    // return that does not say is taken as a reentry.
    struct Producto {
        const char* codigo;
        const char* historia;
        double stock;
    } productos[] = {
        {"DIF-A", "recepción de 10 y otra de 3 revertida", 10},
        {"DIF-B", "recepción de 20, NI de 5, NS de 7 y una NS de 2 anulada", 18},
        {"DIF-C", "recepción de 10, guía aceptada de 6, devolución de 4 con reingreso y de 1 sin él", 8},
        {"DIF-D", "recepción de 10, guía de 6 dada de baja tras una devolución de 4 con reingreso", 10},
        {"DIF-E", "recepción de 10 y guía de 5 anulada internamente", 10},
        {"DIF-F", "recepción de 5 y guía de despacho directo de 3", 5},
        {"DIF-G", "recepción de 4 en la orden reemplazada, de 6 en su MOD y guía de 3 en la MOD", 7},
        {"DIF-H", "recepción de 2, guía de 2 y devolución de 2 sin indicar reingreso", 2},
        {"DIF-I", "recepción de 5, NS de 1, guía de 2 y devolución de 1 en una orden NO-KARDEX por su columna", 0},
        {"DIF-J", "recepción de 4 en la orden reemplazada por una MOD marcada NO-KARDEX en su garantía", 0},
        {"DIF-K", "recepción de 3 y una línea NO-KARDEX del mismo producto en otra orden", 3},
        {"DIF-L", "recepciones de 6.034 y 2.0 y NS de 8.034: sale exactamente lo recibido", 0},
        {"DIF-M", "recepciones de 0.1, 0.2 y 0.0003, guía de 0.3", 0.0003},
    };
    // Direct inserts reach states that would take many requests to build, such as a mark held only
    // in garantia. Guides have to go in before the returns, because the last statement finds
    // guia_origen_id by joining on the guide number; a guide missing there would drop its return
    // without an error.
    db.sql(R"SQL(
INSERT INTO bd_control (item_nro, nro_oc, cod_prod, descripcion, um, cant_pedida, cant_despachada, valor_unitario, moneda,
                        tipo_orden, estado_pago, total_con_igv, total_pagado) VALUES
  (1, 'OC-2026-09001', 'DIF-G', 'TUBO', 'UND', 20, 0, 10, 'SOLES', 'OC', 'REEMPLAZADA POR OC-2026-09001MOD01', 236, 0),
  (1, 'OC-2026-09001MOD01', 'DIF-G', 'TUBO', 'UND', 20, 3, 10, 'SOLES', 'OC', 'PENDIENTE', 236, 0);
INSERT INTO bd_control (item_nro, nro_oc, cod_prod, descripcion, um, cant_pedida, cant_despachada, valor_unitario, moneda,
                        tipo_orden, estado_pago, total_con_igv, total_pagado, no_kardex, garantia) VALUES
  (1, 'OC-2026-09002', 'DIF-I', 'TUBO', 'UND', 20, 2, 10, 'SOLES', 'OC', 'PENDIENTE', 236, 0, true, '12 MESES'),
  (1, 'OC-2026-09003', 'DIF-J', 'TUBO', 'UND', 20, 0, 10, 'SOLES', 'OC', 'REEMPLAZADA POR OC-2026-09003MOD01', 236, 0, false, ''),
  (1, 'OC-2026-09003MOD01', 'DIF-J', 'TUBO', 'UND', 20, 0, 10, 'SOLES', 'OC', 'PENDIENTE', 236, 0, NULL, '[NO-KARDEX]'),
  (1, 'OC-2026-09004', 'DIF-K', 'TUBO', 'UND', 20, 0, 10, 'SOLES', 'OC', 'PENDIENTE', 236, 0, true, '[NO-KARDEX]');
INSERT INTO bd_almacen_movimientos (nia, fecha, nro_oc, codigo_producto, descripcion, um, cantidad, costo_unitario, moneda, estado) VALUES
  ('NIA-900011', '01/12/2026', 'OC-2026-09002', 'DIF-I', 'I', 'UND', 5, 10, 'PEN', 'ACTIVO'),
  ('NIA-900012', '01/12/2026', 'OC-2026-09003', 'DIF-J', 'J', 'UND', 4, 10, 'PEN', 'ACTIVO'),
  ('NIA-900013', '01/12/2026', 'OC-2026-09000', 'DIF-K', 'K', 'UND', 3, 10, 'PEN', 'ACTIVO');
INSERT INTO bd_kardex_movimientos (documento, tipo, fecha, nro_oc, codigo_producto, descripcion, um, cantidad, costo_unitario, moneda, estado) VALUES
  ('NS-2026-90003', 'SALIDA', '03/12/2026', 'OC-2026-09002', 'DIF-I', 'I', 'UND', 1, 10, 'PEN', 'ACTIVO');
INSERT INTO bd_guias (nro_guia, fecha, nro_oc_asociada, codigo_producto, cantidad_despachada, estado, estado_sunat, detalle_json) VALUES
  ('T001-90009', '04/12/2026', 'OC-2026-09002', 'DIF-I', 2, 'ACEPTADA SUNAT', 'ACEPTADA SUNAT', '{}');
INSERT INTO bd_almacen_movimientos (nia, fecha, nro_oc, codigo_producto, descripcion, um, cantidad, costo_unitario, moneda, estado) VALUES
  ('NIA-900001', '01/12/2026', 'OC-2026-09000', 'DIF-A', 'A', 'UND', 10, 10, 'PEN', 'ACTIVO'),
  ('NIA-900002', '01/12/2026', 'OC-2026-09000', 'DIF-A', 'A', 'UND', 3, 10, 'PEN', 'REVERTIDO'),
  ('NIA-900003', '01/12/2026', 'OC-2026-09000', 'DIF-B', 'B', 'UND', 20, 10, 'PEN', 'ACTIVO'),
  ('NIA-900004', '01/12/2026', 'OC-2026-09000', 'DIF-C', 'C', 'UND', 10, 10, 'PEN', 'ACTIVO'),
  ('NIA-900005', '01/12/2026', 'OC-2026-09000', 'DIF-D', 'D', 'UND', 10, 10, 'PEN', 'ACTIVO'),
  ('NIA-900006', '01/12/2026', 'OC-2026-09000', 'DIF-E', 'E', 'UND', 10, 10, 'PEN', 'ACTIVO'),
  ('NIA-900007', '01/12/2026', 'OC-2026-09000', 'DIF-F', 'F', 'UND', 5, 10, 'PEN', 'ACTIVO'),
  ('NIA-900008', '01/12/2026', 'OC-2026-09001', 'DIF-G', 'G', 'UND', 4, 10, 'PEN', 'ACTIVO'),
  ('NIA-900009', '02/12/2026', 'OC-2026-09001MOD01', 'DIF-G', 'G', 'UND', 6, 10, 'PEN', 'ACTIVO'),
  ('NIA-900010', '01/12/2026', 'OC-2026-09000', 'DIF-H', 'H', 'UND', 2, 10, 'PEN', 'ACTIVO'),
  ('NIA-900014', '01/12/2026', 'OC-2026-09000', 'DIF-L', 'L', 'UND', 6.034, 10, 'PEN', 'ACTIVO'),
  ('NIA-900015', '01/12/2026', 'OC-2026-09000', 'DIF-L', 'L', 'UND', 2.0, 10, 'PEN', 'ACTIVO'),
  ('NIA-900016', '01/12/2026', 'OC-2026-09000', 'DIF-M', 'M', 'UND', 0.1, 10, 'PEN', 'ACTIVO'),
  ('NIA-900017', '01/12/2026', 'OC-2026-09000', 'DIF-M', 'M', 'UND', 0.2, 10, 'PEN', 'ACTIVO'),
  ('NIA-900018', '01/12/2026', 'OC-2026-09000', 'DIF-M', 'M', 'UND', 0.0003, 10, 'PEN', 'ACTIVO');
INSERT INTO bd_kardex_movimientos (documento, tipo, fecha, nro_oc, codigo_producto, descripcion, um, cantidad, costo_unitario, moneda, estado) VALUES
  ('NI-2026-90001', 'INGRESO', '02/12/2026', 'OC-2026-09000', 'DIF-B', 'B', 'UND', 5, 10, 'PEN', 'ACTIVO'),
  ('NS-2026-90001', 'SALIDA', '03/12/2026', 'OC-2026-09000', 'DIF-B', 'B', 'UND', 7, 10, 'PEN', 'ACTIVO'),
  ('NS-2026-90002', 'SALIDA', '03/12/2026', 'OC-2026-09000', 'DIF-B', 'B', 'UND', 2, 10, 'PEN', 'ANULADO'),
  ('NS-2026-90004', 'SALIDA', '03/12/2026', 'OC-2026-09000', 'DIF-L', 'L', 'UND', 8.034, 10, 'PEN', 'ACTIVO');
INSERT INTO bd_guias (nro_guia, fecha, nro_oc_asociada, codigo_producto, cantidad_despachada, estado, estado_sunat, detalle_json) VALUES
  ('T001-90003', '04/12/2026', 'OC-2026-09000', 'DIF-C', 6, 'ACEPTADA SUNAT', 'ACEPTADA SUNAT', '{}'),
  ('T001-90004', '04/12/2026', 'OC-2026-09000', 'DIF-D', 6, 'ANULADA (BAJA SUNAT SOL)', 'BAJA CONFIRMADA SOL', '{}'),
  ('T001-90005', '04/12/2026', 'OC-2026-09000', 'DIF-E', 5, 'ANULADA INTERNA', 'NO ENVIADA (ANULADA)', '{}'),
  ('T001-90006', '04/12/2026', 'OC-2026-09000', 'DIF-F', 3, 'ACEPTADA SUNAT', 'ACEPTADA SUNAT', '{"despacho_directo": true}'),
  ('T001-90007', '04/12/2026', 'OC-2026-09001MOD01', 'DIF-G', 3, 'ACEPTADA SUNAT', 'ACEPTADA SUNAT', '{}'),
  ('T001-90008', '04/12/2026', 'OC-2026-09000', 'DIF-H', 2, 'ACEPTADA SUNAT', 'ACEPTADA SUNAT', '{}'),
  ('T001-90010', '04/12/2026', 'OC-2026-09000', 'DIF-M', 0.3, 'ACEPTADA SUNAT', 'ACEPTADA SUNAT', '{}');
INSERT INTO bd_devoluciones (guia_origen_id, guia_devolucion, fecha, nro_oc, codigo_producto, cantidad_devuelta, reingreso_kardex)
SELECT g.id, d.doc, '05/12/2026', g.nro_oc_asociada, g.codigo_producto, d.cant, d.reingreso
  FROM (VALUES ('T001-90003', 'EG01-1', 4.0, true), ('T001-90003', 'EG01-2', 1.0, false),
               ('T001-90004', 'EG01-3', 4.0, true), ('T001-90008', 'EG01-4', 2.0, NULL::boolean),
               ('T001-90009', 'EG01-5', 1.0, true)) d(guia, doc, cant, reingreso)
  JOIN bd_guias g ON g.nro_guia = d.guia;
)SQL");

    // Read by the program's own functions, called inside the test process on the same database.
    // The page and the movement list have separate reading modes, so both are loaded and compared.
    auto pagina = qz::leerFuentesKardex(qz::LecturaKardex::Pagina);
    ASSERT_TRUE(pagina) << pagina.error();
    auto lista = qz::leerFuentesKardex(qz::LecturaKardex::Lista);
    ASSERT_TRUE(lista) << lista.error();
    // The rule receives the raw sources and, built from the order lines, the keys to leave out of
    // the kardex. This is where the column of DIF-I and the mark of DIF-J take effect.
    const auto regla = qz::existenciasPorCodigo(pagina->recepciones, pagina->internos, pagina->guias, pagina->devoluciones,
                                                qz::ClavesSinKardex(pagina->lineas));
    std::map<std::string, double> enPagina, enLista;
    for (const auto& p : qz::buildKardexPage(*pagina, "", "", "").Rows) enPagina[p.Codigo] = p.Stock;
    // The movement list has no stock of its own, so entries less exits are added per product in
    // plain doubles. That is why it gets a margin of 1e-9 below while the others must match
    // exactly.
    for (const auto& m : qz::kardexMovimientosFiltrados(*lista, "TODOS", "TODOS", "")) enLista[m.Codigo] += m.Entrada - m.Salida;

    // Both sum in decimal: the stock is the written figure exactly, in the database's text and in the
    // program's rule and page.
    for (const Producto& p : productos) {
        SCOPED_TRACE(std::string(p.codigo) + ": " + p.historia);
        // The database's text is compared with the expected figure written out plainly, so 0.0003
        // has to arrive as that and not as a nearby number.
        EXPECT_EQ(db.sql(std::string("SELECT quirsola_kardex_stock_codigo('") + p.codigo + "')"), qz::numberPlain(p.stock))
            << "la comprobación de la base";
        auto r = regla.find(p.codigo);
        // A product absent from the rule's result counts as 0, the value expected for those
        // outside the kardex.
        EXPECT_EQ(r == regla.end() ? 0 : r->second, p.stock) << "la regla del programa";
        EXPECT_EQ(enPagina[p.codigo], p.stock) << "el kardex";
        EXPECT_EQ(celdaStockPagina(p.codigo).find('-'), std::string::npos) << "la página servida: " << celdaStockPagina(p.codigo);
        EXPECT_NEAR(enLista[p.codigo], p.stock, 1e-9) << "la lista de movimientos";
        EXPECT_NEAR(stockPagina(p.codigo), p.stock, 0.005) << "la página servida";
        EXPECT_NEAR(stockLibro(p.codigo), p.stock, 0.005) << "el 13.1";
    }
}

// Quantities and prices beyond four decimals, or so small that four make them 0, are refused on
// every path, by the program and by the database function behind it; totals are stored in cents.
TEST_F(Existencias, LasCifrasSonLasQueGuardanElKardexYLosLibros) {
    sembrar();
    ordenNueva({{kP1, 10}, {kP2, 4}});
    // The reception gives the exit, the guide and the return something to act on, so a refusal in
    // the table is about the figure and not about missing stock.
    recibir(kP1, 10);
    const int64_t l1 = linea(kP1);
    const std::string id = std::to_string(l1);
    // A guide already accepted, because the return case needs one it could otherwise be made on.
    const std::string devuelta = guia(kP1, 2);
    aceptar(devuelta);
    const std::string filaGuia = db.sql("SELECT min(id) FROM bd_guias WHERE nro_guia = " + lit(devuelta));
    // programa sends the figure through the running program and sentencia gives the same figure to
    // the database function directly. Both must refuse it, so the rule holds for a caller that
    // skips the program. An empty sentencia leaves out the second half.
    struct Caso {
        const char* name;
        std::function<Respuesta(Existencias&)> programa;  // the path through the running program
        const char* error;
        std::string sentencia;  // the same through the database function
    } casos[] = {
        {"orden con una cantidad de 1e-12",
         [](Existencias& t) { return t.pedir("POST", "/api/ordenes/nueva", formulario({{kP1, 1e-12}})); },
         "La cantidad del ítem 1 admite hasta 4 decimales",
         "SELECT quirsola_crear_orden('OC', false, 2026, '[{\"item_nro\":1,\"cod_prod\":\"X\",\"cant_pedida\":1e-12,"
         "\"valor_unitario\":1}]'::jsonb, '{}'::jsonb, '{}'::jsonb)"},
        {"orden con un precio de cinco decimales",
         [](Existencias& t) {
             Json f = formulario({{kP1, 1}});
             f["items"][0]["precio"] = 0.00005;
             return t.pedir("POST", "/api/ordenes/nueva", f);
         },
         "El precio del ítem 1 admite hasta 4 decimales",
         "SELECT quirsola_crear_orden('OC', false, 2026, '[{\"item_nro\":1,\"cod_prod\":\"X\",\"cant_pedida\":1,"
         "\"valor_unitario\":0.00005}]'::jsonb, '{}'::jsonb, '{}'::jsonb)"},
        {"MOD con una cantidad de cinco decimales",
         [](Existencias& t) { return t.mod({{kP1, 10.00001}, {kP2, 4}}); },
         "La cantidad del ítem 1 admite hasta 4 decimales", ""},
        {"recepción de 0.00001",
         [l1](Existencias& t) { return t.pedir("POST", "/api/almacen/recepcion", Json{{"control_id", l1}, {"cantidad", 0.00001}}); },
         "La cantidad recibida admite hasta 4 decimales",
         "SELECT quirsola_registrar_recepcion('{\"control_id\":" + id + ",\"cantidad\":0.00001,\"usuario\":\"EXIST1\"}')"},
        {"nota de salida de 1e-12",
         [](Existencias& t) { return t.salida(kP1, 1e-12); },
         "La cantidad admite hasta 4 decimales",
         "SELECT quirsola_registrar_movimiento_kardex('{\"tipo\":\"SALIDA\",\"fecha\":\"10/12/2026\",\"nro_oc\":\"" + nro +
             "\",\"usuario\":\"EXIST1\",\"items\":[{\"id\":" + id + ",\"cantidad\":1e-12}]}')"},
        {"guía de 2.00001",
         [l1](Existencias& t) {
             Json b = qztest::trasladoGuiaPorAgencia(t.nro, kAgencia, kConductor);
             b.update(Json{{"despacho_directo", false}, {"items", Json::array({Json{{"id", l1}, {"cantidad", 2.00001}}})}});
             return t.pedir("POST", "/api/guias/nueva", b);
         },
         "admite hasta 4 decimales", ""},
        {"devolución de 1.00005",
         [&devuelta](Existencias& t) { return t.regularizar(devuelta, "DEVOLUCION", 1.00005); },
         "La cantidad devuelta admite hasta 4 decimales",
         "SELECT quirsola_restituir_guia_v48(" + lit(devuelta) + ", 'DEVOLUCION', '{\"guia_id\":" + filaGuia +
             ",\"cantidad\":1.00005,\"emisor\":\"" + kFrio + "\",\"referencia\":\"EG01-00000077\",\"reingreso\":true,"
             "\"motivo\":\"devuelto\"}'::jsonb, 'EXIST1', 'Elsa')"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.name);
        // Row counts of the five tables joined in one text, taken again after the refusals. A
        // write stored in part by either path would change one of them.
        const std::string antes = db.sql("SELECT (SELECT count(*) FROM bd_control) || '/' || (SELECT count(*) FROM bd_guias) || '/' || "
                                         "(SELECT count(*) FROM bd_almacen_movimientos) || '/' || (SELECT count(*) FROM bd_kardex_movimientos) "
                                         "|| '/' || (SELECT count(*) FROM bd_devoluciones)");
        Respuesta r = c.programa(*this);
        EXPECT_EQ(r.status, 400) << r.texto;
        EXPECT_NE(r.body.value("error", "").find(c.error), std::string::npos) << r.texto;
        if (!c.sentencia.empty()) {
            // Only the common part of the message is required from the database, whatever the
            // program puts before it.
            EXPECT_NE(rechazoDe(db, c.sentencia).find("admite hasta 4 decimales"), std::string::npos);
        }
        EXPECT_EQ(db.sql("SELECT (SELECT count(*) FROM bd_control) || '/' || (SELECT count(*) FROM bd_guias) || '/' || "
                         "(SELECT count(*) FROM bd_almacen_movimientos) || '/' || (SELECT count(*) FROM bd_kardex_movimientos) "
                         "|| '/' || (SELECT count(*) FROM bd_devoluciones)"),
                  antes)
            << "nada guardado";
    }

    // A total is stored as the page shows it: 3 × 10.1234 with IGV is 35.836836, stored as 35.84.
    Json f = formulario({{kP1, 3}});
    f["items"][0]["precio"] = 10.1234;
    Respuesta r = pedir("POST", "/api/ordenes/nueva", f);
    ASSERT_EQ(r.status, 200) << r.texto;
    const std::string otra = r.body.value("nro", "");
    EXPECT_EQ(db.sql("SELECT total_con_igv || ' ' || saldo_pendiente_pago FROM bd_control WHERE nro_oc = " + lit(otra)), "35.84 35.84");
    // The payment row takes the rounded total too, so what is owed equals what the order shows.
    EXPECT_EQ(db.sql("SELECT total_oc || ' ' || saldo_pendiente FROM bd_pagos WHERE nro_orden = " + lit(otra)), "35.84 35.84");
    comprobar();
}

// Every number a person types, as the page sends it, on each form: read from its text, refused in
// its own words past its decimals or past the largest figure kept exactly, and otherwise stored and
// printed as the very figure typed. The bodies are texts: a JSON library would round
// 5.0000000000000001 before it left.
TEST_F(Existencias, LoTecleadoSeGuardaYSeImprimeComoSeEscribio) {
    sembrar();
    ordenNueva({{kP1, 10}, {kP2, 4}});
    recibir(kP1, 10);
    const std::string l1 = std::to_string(linea(kP1));
    // Four decimals, so the register and the management page checked at the end have something to
    // lose if they round.
    const std::string devuelta = guia(kP1, 2.3456);
    aceptar(devuelta);
    const std::string filaGuia = db.sql("SELECT min(id) FROM bd_guias WHERE nro_guia = " + lit(devuelta));
    // Takes the body as finished text. pedir() would pass it through the JSON library, whose
    // doubles turn 5.0000000000000001 into 5 before the program sees it.
    auto enviarTexto = [&](const std::string& path, const std::string& body) {
        httplib::Client c("127.0.0.1", e.port);
        c.set_read_timeout(60, 0);
        auto res = c.Post(path, httplib::Headers{{"Cookie", e.cookie}}, body, "application/json");
        return res ? Respuesta{res->status, res->body, qztest::cuerpoJson(res->body)} : Respuesta{};
    };
    // The order form with one item and a discount, written as the page writes them.
    auto orden = [](const std::string& cantidad, const std::string& precio, const std::string& descuento) {
        // Replaces figures in the text of a valid form. It relies on how formulario() is written
        // out: the quantity 1 as 1.0 and the price 10 without decimals.
        std::string f = formulario({{kP3, 1}}).dump();
        const std::string item = "\"cantidad\":1.0";
        f.replace(f.find(item), item.size(), "\"cantidad\":" + cantidad);
        const std::string p = "\"precio\":10";
        f.replace(f.find(p), p.size(), "\"precio\":" + precio);
        // Drops the closing brace, appends the discount as one more field and closes the object
        // again.
        return f.substr(0, f.size() - 1) + ",\"descuento\":" + descuento + "}";
    };
    auto pago = [&](const std::string& monto, const std::string& porcentaje) {
        return "{\"nro_orden\":\"" + nro + "\",\"monto\":" + monto +
               ",\"medio\":\"TRANSFERENCIA\",\"operacion\":\"OP-9\",\"tipo_tributo\":\"NINGUNO\",\"porcentaje\":" +
               porcentaje + ",\"observacion\":\"\"}";
    };
    auto guiaCon = [&](const std::string& cantidad, const std::string& peso) {
        Json b = qztest::trasladoGuiaPorAgencia(nro, kAgencia, kConductor);
        // 7 and 1 are placeholders for the quantity and the weight, replaced in the text below.
        // The lengths 12 and 8 are those of "cantidad":7 and "peso":1, so a placeholder with more
        // digits would need them changed.
        b.update(Json{{"despacho_directo", false}, {"peso", 1}, {"items", Json::array({Json{{"id", std::stoll(l1)}, {"cantidad", 7}}})}});
        std::string t = b.dump();
        t.replace(t.find("\"cantidad\":7"), 12, "\"cantidad\":" + cantidad);
        t.replace(t.find("\"peso\":1"), 8, "\"peso\":" + peso);
        return t;
    };
    // Ends right after the colon of cantidad: the case adds the figure and the closing brace.
    const std::string devolucion = "{\"nro_guia\":\"" + devuelta + "\",\"modo\":\"DEVOLUCION\",\"motivo\":\"Regularización\","
                                   "\"confirmado\":true,\"guia_id\":" + filaGuia + ",\"emisor\":\"" + kFrio +
                                   "\",\"referencia\":\"EG01-00000078\",\"reingreso\":true,\"cantidad\":";
    const std::string inexacta = " lleva más dígitos de los que el sistema guarda exactos";
    // The rows separate the limits: 1e9 is accepted both as a quantity and as a price, and their
    // product of 1e18 is refused as an amount, while twelve nines already exceed the largest
    // quantity and are refused for that first.
    struct Caso {
        const char* name;
        std::string path, body;
        const char* error;  // "" when it is stored
    } casos[] = {
        {"orden: descuento de tres decimales", "/api/ordenes/nueva", orden("1", "66.25", "0.125"), "El descuento admite hasta 2 decimales"},
        {"orden: 1e9 × 1e9", "/api/ordenes/nueva", orden("1e9", "1e9", "0"),
         "El importe del ítem 1 supera 9,999,999,999,999.99, la mayor cifra que el sistema guarda exacta"},
        {"orden: doce nueves por doce nueves", "/api/ordenes/nueva", orden("999999999999", "999999999999", "0"),
         "La cantidad del ítem 1 supera 99,999,999,999.9999, la mayor cifra que el sistema guarda exacta"},
        {"orden: 5.0000000000000001", "/api/ordenes/nueva", orden("5.0000000000000001", "10", "0"),
         "La cifra «5.0000000000000001»"},
        {"pago de 99.999999999999999", "/api/tesoreria/pago", pago("99.999999999999999", "0"), "La cifra «99.999999999999999»"},
        {"% tributario de tres decimales", "/api/tesoreria/pago", pago("1", "12.345"), "El % tributario admite hasta 2 decimales"},
        {"guía con un peso de cinco decimales", "/api/guias/nueva", guiaCon("1", "1.23456"), "El peso admite hasta 4 decimales"},
        {"guía de 1.00000000000000001", "/api/guias/nueva", guiaCon("1.00000000000000001", "1"), "La cifra «1.00000000000000001»"},
        {"devolución de cinco decimales", "/api/guias/regularizar", devolucion + "1.00005}", "La cantidad devuelta admite hasta 4 decimales"},
        {"recepción de 2.00000000000000001", "/api/almacen/recepcion",
         "{\"control_id\":" + l1 + ",\"cantidad\":2.00000000000000001}", "La cifra «2.00000000000000001»"},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.name);
        // bd_pagos is among the counts here because two of the cases try to pay; a stored payment
        // would show as a new row.
        const std::string antes = db.sql("SELECT (SELECT count(*) FROM bd_control) || '/' || (SELECT count(*) FROM bd_guias) || '/' || "
                                         "(SELECT count(*) FROM bd_pagos) || '/' || (SELECT count(*) FROM bd_almacen_movimientos) "
                                         "|| '/' || (SELECT count(*) FROM bd_devoluciones)");
        Respuesta r = enviarTexto(c.path, c.body);
        EXPECT_EQ(r.status, 400) << r.texto;
        // rfind from position 0 gives 0 only when the message starts with the expected text, so
        // the refusal has to open with it.
        EXPECT_EQ(r.body.value("error", "").rfind(c.error, 0), 0u) << r.texto;
        // For figures with too many digits the message quotes them as typed and then gives the
        // reason. Both parts are checked, since the quoted text shows it was not rounded on the
        // way.
        if (std::string_view(c.error).starts_with("La cifra")) {
            EXPECT_NE(r.body.value("error", "").find(inexacta), std::string::npos) << r.texto;
        }
        EXPECT_EQ(db.sql("SELECT (SELECT count(*) FROM bd_control) || '/' || (SELECT count(*) FROM bd_guias) || '/' || "
                         "(SELECT count(*) FROM bd_pagos) || '/' || (SELECT count(*) FROM bd_almacen_movimientos) "
                         "|| '/' || (SELECT count(*) FROM bd_devoluciones)"),
                  antes)
            << "nada guardado";
    }

    // What is taken is stored and printed as typed: the order's discount is the one its total
    // used, on the page, the document and the workbook; the guide's quantity keeps its four
    // decimals on the register, the management page and its "máximo a devolver".
    Respuesta r = enviarTexto("/api/ordenes/nueva", orden("2.3456", "66.25", "0.13"));
    ASSERT_EQ(r.status, 200) << r.texto;
    const std::string otra = r.body.value("nro", "");
    // 2.3456 × 66.25 = 155.396 → 155.40; less 0.13 is 155.27, with IGV 27.95: 183.22.
    EXPECT_EQ(db.sql("SELECT cant_pedida || ' ' || descuento || ' ' || total_con_igv FROM bd_control WHERE nro_oc = " + lit(otra)),
              "2.3456 0.13 183.22");
    Respuesta doc = pedir("GET", "/module/ordenes/imprimir?nro=" + otra);
    ASSERT_EQ(doc.status, 200);
    // The subtotal before and after the discount, the tax and the total all have to be on the
    // paper, so a document that recomputed one of them with other rounding would miss a figure.
    for (const char* impreso : {">2.3456<", "155.40", "0.13", "155.27", "27.95", "183.22"})
        EXPECT_NE(doc.texto.find(impreso), std::string::npos) << impreso;
    Respuesta registro = pedir("GET", "/module/guias");
    EXPECT_NE(registro.texto.find(">2.3456<"), std::string::npos) << "el registro de guías";
    Respuesta gestion = pedir("GET", "/module/guias/gestionar?nro=" + devuelta);
    // Nothing of this guide has been returned, since the attempt above was refused, so the most
    // that can be returned is its full quantity.
    EXPECT_NE(gestion.texto.find("máximo 2.3456<"), std::string::npos) << "el máximo a devolver";
}

}  // namespace
}  // namespace existencias
