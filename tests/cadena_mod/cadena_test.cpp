// An order's ledger through its MODs, driven through the running program over real sockets: guides
// issued before a MOD and then annulled, returned or cancelled on SUNAT's portal, new guides on the
// MOD, a correction below what was dispatched, a cancellation with a guide standing, payments and
// adjustments on every version. After every step each live line's balance is what it ordered less
// what its live guides hold, and the voucher's paid figure is the sum of the live movements it
// lists, the paid total of the lines and of the live ledger rows of every version.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "orders/lineas.h"
#include "tests/support/cuerpos_registro.h"
#include "tests/support/orden_fixture.h"

namespace cadenamod {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using qztest::cifra;
using qztest::lit;
using qztest::Respuesta;

// Fixed identities for both scenarios. The supplier, the client, the cost centre and the two
// products are seeded by sembrar and then sent in the forms, so the two sides must keep the same
// values.
constexpr const char* kFrio = "20601234567";        // FRIO ANDINO S.A.C., the cost centre's client
constexpr const char* kPachacamac = "20509876543";  // CONSTRUCTORA PACHACAMAC S.A., the supplier
constexpr const char* kAgencia = "20498765432";     // TRANSPORTES CHASKI E.I.R.L.
constexpr const char* kConductor = "45678901";
constexpr const char* kCC = "190771-GR-2026";
constexpr const char* kP1 = "ABC000001";
constexpr const char* kP2 = "ABC000002";

// The stack and the program that goes through the gateway, started once.
struct Entorno : qztest::ErpSobrePila {
    // The program is pointed at the gateway of the same stack whose database the tests query, so
    // SQL run here sees what the program has just written.
    Entorno() : ErpSobrePila("qzcadena") { arrancar(pila.db.restUrl); }
};

// How the guide issued before the MOD is regularised.
enum class Regularizacion { Anulacion, Devolucion, Baja };

// One pass of the long scenario: how many times the order is modified before the guide of its
// first version is undone, and by which of the three routes.
struct Caso {
    const char* name;
    int mods;  // 1: A→B, 2: A→B→C
    Regularizacion modo;
};

// Both tests share one running program and one database, so each pass has to start with sembrar.
// The usual rhythm is to set paso, send a request with pedir or one of its wrappers, assert on the
// reply, then call comprobar with the number of the live version.
class CadenaMOD : public ::testing::Test {
protected:
    Entorno& e = qztest::compartido<Entorno>();
    const qztest::LocalDb& db = e.pila.db;
    std::string paso;  // the step the checks run after, for the messages

    // The ports are checked before the login, so a program that never started is reported with its
    // own output and not as a failed session. A fatal failure inside a helper only leaves that
    // helper, hence the ASSERT_NO_FATAL_FAILURE wrapper.
    void SetUp() override {
        ASSERT_GT(e.pila.sandbox.port, 0) << "quirsola-sandbox no arrancó";
        ASSERT_GT(e.port, 0) << "el programa no arrancó: " << e.erp.output;
        ASSERT_NO_FATAL_FAILURE(e.iniciarSesion("CADENA1", "Carla Cadena", "Cadena-2026"));
    }

    // Empties the tables and puts back one cost centre, two products and the supplier's address.
    // comprobar sums over whole tables without filtering by order, so a row left from an earlier
    // case would upset its totals.
    void sembrar() const {
        db.truncate({"bd_control", "bd_pagos", "bd_auditoria", "bd_maestros", "bd_direcciones_ruc", "bd_proyectos",
                     "bd_guias", "bd_devoluciones", "bd_almacen_movimientos", "bd_kardex_movimientos"});
        db.sql(std::string("INSERT INTO bd_proyectos (cc, ruc_dni, cliente, proyecto_hvac) VALUES (") + lit(kCC) + ", " +
               lit(kFrio) + ", 'FRIO ANDINO', 'CHILLER PLANTA ATE');"
               "INSERT INTO bd_maestros (tipo_registro, codigo_prod, descripcion, um) VALUES "
               "('PRODUCTO', " + lit(kP1) + ", 'TUBO', 'UND'), ('PRODUCTO', " + lit(kP2) + ", 'CODO', 'UND');"
               "INSERT INTO bd_direcciones_ruc (ruc, razon_social, tipo, direccion, ubigeo, fuente, es_fiscal) VALUES (" +
               lit(kPachacamac) + ", 'CONSTRUCTORA PACHACAMAC S.A.', 'DOMICILIO FISCAL', "
               "'CAL. LAS PEÑAS 301 MIRAFLORES', '150122', 'APISPERU_RUC', true);");
    }

    // Any method other than GET is sent as a POST with a JSON body. A connection that fails or
    // times out gives back an empty Respuesta, so the caller's check on the status is what reports
    // it.
    Respuesta pedir(const std::string& method, const std::string& path, const Json& body = nullptr) const {
        httplib::Client c("127.0.0.1", e.port);
        c.set_read_timeout(60, 0);
        httplib::Headers h{{"Cookie", e.cookie}};
        auto res = method == "GET" ? c.Get(path, h) : c.Post(path, h, body.dump(), "application/json");
        if (!res) return {};
        return {res->status, res->body, qztest::cuerpoJson(res->body)};
    }

    // The order form: P1 and P2 at the given quantities and unit prices.
    static Json formulario(double p1, double precio1, double p2) {
        // Only P1's price is a parameter; P2 stays at 10. The first version is worth 10 × 10 + 4 ×
        // 10 = 140 before anything is added, and the first MOD, at price 11, is worth 150 with the
        // same quantities.
        Json f = qztest::ordenNuevaOC("Ana Pérez");
        f["cc"] = kCC;
        f["cc_referencia"] = kCC;
        f["proveedor_ruc"] = kPachacamac;
        f["proveedor_nombre"] = "constructora";
        f["proveedor_direccion"] = "CAL. LAS PEÑAS 301 MIRAFLORES";
        f["items"] = Json::array({Json{{"codigo", kP1}, {"descripcion", "Tubo"}, {"um", "UND"}, {"cantidad", p1}, {"precio", precio1}},
                                  Json{{"codigo", kP2}, {"descripcion", "Codo"}, {"um", "UND"}, {"cantidad", p2}, {"precio", 10}}});
        return f;
    }
    // Turns a new-order form into an edit of nro, either a MOD or a CORREGIR. The revision is
    // computed from the lines as stored at the moment of the call, so build the form right before
    // posting it and after the previous step has finished; an order that cannot be loaded gives an
    // empty revision.
    static Json sobre(Json f, const std::string& modo, const std::string& nro) {
        f["guardar_modo"] = modo;
        f["modificar_de"] = nro;
        auto lineas = qz::cargarOrdenExacta(nro);
        f["revision"] = lineas ? qz::revisionOrden(*lineas) : "";
        return f;
    }

    // The match on the number is exact. After a MOD the same product has a row in each version,
    // and passing the old number would return the replaced line.
    std::string lineaId(const std::string& nro, const char* codigo) const {
        return db.sql("SELECT id FROM bd_control WHERE nro_oc = " + lit(nro) + " AND cod_prod = " + lit(codigo));
    }

    // A guide of the live version through the registration interface; its number.
    std::string guia(const std::string& nro, const std::vector<std::pair<const char*, double>>& cantidades) {
        // Guide items point to order lines by row id, not by product code. std::stoll throws if
        // the lookup did not return a number, which stops the test at once when the line does not
        // exist.
        Json items = Json::array();
        for (const auto& [codigo, cantidad] : cantidades)
            items.push_back(Json{{"id", std::stoll(lineaId(nro, codigo))}, {"cantidad", cantidad}});
        Json b = qztest::trasladoGuiaPorAgencia(nro, kAgencia, kConductor);
        b.update(Json{{"despacho_directo", true}, {"items", items}});
        Respuesta r = pedir("POST", "/api/guias/nueva", b);
        // A fatal assertion cannot be used in a function that returns a value, so a rejected guide
        // is recorded here and callers check that the number is not empty.
        EXPECT_EQ(r.status, 200) << paso << ": " << r.texto;
        return r.body.value("nro_guia", "");
    }
    // What SUNAT's acceptance leaves on the rows (the send itself belongs to other suites).
    void aceptar(const std::string& nroGuia) const {
        // A guide has a row per product, so the update goes by number and reaches them together.
        // The new state does not contain ANULAD, so comprobar still counts the guide as live.
        db.sql("UPDATE bd_guias SET estado = 'ACEPTADA SUNAT', estado_sunat = 'ACEPTADA SUNAT', ticket_sunat = 'tk-" +
               nroGuia + "', detalle_json = '{\"sunat_payload\":{\"tipoDoc\":\"09\"}}' WHERE nro_guia = " + lit(nroGuia));
    }
    // Adds the reason and the confirmation that the three modes have in common; the caller
    // supplies only what is particular to its mode.
    Respuesta regularizar(Json body) const {
        body.update(Json{{"motivo", "Regularización de prueba"}, {"confirmado", true}});
        return pedir("POST", "/api/guias/regularizar", body);
    }

    // The rule after every step.
    void comprobar(const std::string& nroVigente, bool vigente = true) {
        // Compares three views of the same facts: guides against lines, the treasury page against
        // the ledger table, and the voucher against both. The trace puts the step's name on each
        // failure. A fatal failure returns from here only, and the calling test carries on with
        // its next step.
        SCOPED_TRACE(paso);
        // What the live guides hold of each product, less what came back.
        std::map<std::string, double> enGuias;
        // Grouping by product is enough because a product has a single live line. A guide for 6
        // with 4 returned counts as 2, and coalesce keeps a guide without returns from turning the
        // sum into null.
        const std::string guias = db.sql(
            "SELECT g.codigo_producto || '=' || sum(g.cantidad_despachada - coalesce((SELECT sum(d.cantidad_devuelta) "
            "FROM bd_devoluciones d WHERE d.guia_origen_id = g.id), 0)) FROM bd_guias g "
            "WHERE position('ANULAD' IN upper(g.estado)) = 0 GROUP BY g.codigo_producto");
        // Splits the reply into rows of the form code=quantity. The last row may have no line
        // break after it, so its end is taken as the end of the text; an empty reply leaves the
        // map empty.
        for (size_t at = 0; at < guias.size();) {
            size_t fin = guias.find('\n', at);
            if (fin == std::string::npos) fin = guias.size();
            const std::string fila = guias.substr(at, fin - at);
            enGuias[fila.substr(0, fila.find('='))] = cifra(fila.substr(fila.find('=') + 1));
            at = fin + 1;
        }
        // Annulled and replaced lines are left out, which leaves the live version. A null in one
        // of the columns makes that whole concatenation null and string_agg drops it, so it shows
        // up below as a missing line.
        const std::string vivas = db.sql(
            "SELECT string_agg(cod_prod || ':' || cant_pedida || ':' || cant_despachada || ':' || saldo_pendiente_despacho "
            "|| ':' || total_pagado, ',' ORDER BY id) FROM bd_control WHERE estado_pago NOT LIKE '%ANULAD%' "
            "AND estado_pago NOT LIKE '%REEMPLAZ%'");
        double pagadoLineas = 0;
        int lineas = 0;
        for (size_t at = 0; at < vivas.size();) {
            size_t fin = vivas.find(',', at);
            if (fin == std::string::npos) fin = vivas.size();
            std::vector<std::string> c;
            const std::string fila = vivas.substr(at, fin - at);
            // The condition is <= so that an empty last field is still added: with a text ending
            // in a colon, p lands on the size, an empty field is stored and the loop ends.
            for (size_t p = 0; p <= fila.size();) {
                size_t q = fila.find(':', p);
                if (q == std::string::npos) q = fila.size();
                c.push_back(fila.substr(p, q - p));
                p = q + 1;
            }
            at = fin + 1;
            // Checked before the fields are read by position.
            ASSERT_EQ(c.size(), 5u) << fila;
            const double pedido = cifra(c[1]), despachado = cifra(c[2]), saldo = cifra(c[3]);
            // The balance stops at zero: 10 ordered and 6 dispatched leave 4, and dispatching more
            // than was ordered would leave 0, not a negative figure.
            EXPECT_NEAR(saldo, std::max(pedido - despachado, 0.0), 1e-6) << fila;
            // Indexing the map creates a zero for a product without live guides, so such a line is
            // required to show nothing dispatched.
            EXPECT_NEAR(despachado, enGuias[c[0]], 1e-6) << fila << ": lo que guardan sus guías vigentes";
            // The lines repeat the paid total of the whole order, so the value is assigned and not
            // added; adding would double it with two lines. The figure of the last line is the one
            // compared with the voucher.
            pagadoLineas = cifra(c[4]);
            ++lineas;
        }
        // The form has two products, hence two live lines. Without this count an empty result
        // would skip the loop above and pass unnoticed.
        EXPECT_EQ(lineas, vigente ? 2 : 0) << vivas;

        // The ledger: every annulled row is marked on the treasury page.
        Respuesta pagina = pedir("GET", "/module/tesoreria");
        ASSERT_EQ(pagina.status, 200);
        size_t marcadas = 0;
        // The separator before the word and the closing tag after it tie the match to the end of a
        // table cell, so ANULADO elsewhere on the page is not counted.
        for (size_t at = pagina.texto.find(" · ANULADO</td>"); at != std::string::npos;
             at = pagina.texto.find(" · ANULADO</td>", at + 1))
            ++marcadas;
        EXPECT_EQ(std::to_string(marcadas), db.sql("SELECT count(*) FROM bd_pagos WHERE estado = 'ANULADO'"));
        if (!vigente) return;

        // IS DISTINCT FROM keeps rows whose estado is null among the live ones; a plain <> would
        // silently drop them.
        const double vivosLibro = cifra(db.sql(
            "SELECT coalesce(sum(monto_abonado), 0) FROM bd_pagos WHERE estado IS DISTINCT FROM 'ANULADO'"));
        // The voucher is asked for by the live number alone, yet it has to list the movements
        // recorded under earlier versions too.
        Respuesta voucher = pedir("GET", "/module/tesoreria/voucher?nro=" + nroVigente);
        ASSERT_EQ(voucher.status, 200) << voucher.texto;
        const std::string& v = voucher.texto;
        const size_t pagadoEn = v.find("<b>Pagado:</b> ");
        ASSERT_NE(pagadoEn, std::string::npos);
        // 15 is the length of the label searched for above, trailing space included. The amount
        // runs up to the next tag, and its thousands commas are removed before it is parsed.
        std::string pagado = v.substr(pagadoEn + 15, v.find('<', pagadoEn + 15) - pagadoEn - 15);
        std::erase(pagado, ',');
        if (pagado.empty()) pagado = "0";  // the voucher leaves a zero amount blank
        // The listed movements: Fecha, Orden, Tipo, Abono, ...
        double listados = 0;
        size_t filas = 0;
        // Walks the rows of the table body only, so a heading or a total outside it is not taken
        // for a movement.
        for (size_t tr = v.find("<tr>", v.find("<tbody>")); tr != std::string::npos && tr < v.find("</tbody>");
             tr = v.find("<tr>", tr + 1)) {
            std::vector<std::string> celdas;
            // The search is for an unclosed <td so that cells with attributes match as well; the
            // content then starts after the next >.
            for (size_t td = v.find("<td", tr); td != std::string::npos && td < v.find("</tr>", tr);
                 td = v.find("<td", td + 1)) {
                const size_t desde = v.find('>', td) + 1;
                celdas.push_back(v.substr(desde, v.find("</td>", desde) - desde));
            }
            ASSERT_GE(celdas.size(), 4u);
            ++filas;
            // An annulled movement still counts as a listed row but adds nothing to the sum.
            if (celdas[2].find("ANULADO") == std::string::npos) listados += cifra(celdas[3]);
        }
        EXPECT_EQ(std::to_string(filas), db.sql("SELECT count(*) FROM bd_pagos")) << "every version's movements";
        // Half a cent of tolerance: amounts with two decimals must agree exactly, while rounding
        // noise from adding doubles is let through.
        EXPECT_NEAR(cifra(pagado), listados, 0.005) << "Pagado y los movimientos vigentes listados";
        EXPECT_NEAR(listados, vivosLibro, 0.005) << "los movimientos vigentes de todas las versiones";
        EXPECT_NEAR(listados, pagadoLineas, 0.005) << "el pagado de las líneas";
    }
};

// Each case is one long chain in which a step builds on the state left by the one before, so steps
// cannot be reordered or removed without redoing the expected figures. P1 starts at 10 and P2 at
// 4, and six cases cross one or two MODs with the three ways of undoing the guide.
TEST_F(CadenaMOD, LosSaldosYElPagadoSostienenCadaPaso) {
    const Caso casos[] = {
        {"A→B, anulación interna", 1, Regularizacion::Anulacion},
        {"A→B, devolución", 1, Regularizacion::Devolucion},
        {"A→B, baja en SOL", 1, Regularizacion::Baja},
        {"A→B→C, anulación interna", 2, Regularizacion::Anulacion},
        {"A→B→C, devolución", 2, Regularizacion::Devolucion},
        {"A→B→C, baja en SOL", 2, Regularizacion::Baja},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.name);
        sembrar();

        paso = "orden nueva";
        Respuesta r = pedir("POST", "/api/ordenes/nueva", formulario(10, 10, 4));
        ASSERT_EQ(r.status, 200) << r.texto;
        std::string nro = r.body.value("nro", "");
        ASSERT_FALSE(nro.empty()) << r.texto;
        comprobar(nro);

        paso = "pago en la primera versión";
        r = pedir("POST", "/api/tesoreria/pago", Json{{"nro_orden", nro}, {"monto", 10}, {"medio", "TRANSFERENCIA"}});
        ASSERT_EQ(r.status, 200) << r.texto;
        comprobar(nro);

        paso = "guía antes de la MOD";
        // Leaves P1 with 6 dispatched and 4 pending, and P2 fully dispatched. The later refusals
        // and balances are built on these figures.
        const std::string g1 = guia(nro, {{kP1, 6}, {kP2, 4}});
        ASSERT_FALSE(g1.empty());
        // The return and the cancellation on the portal run on a guide marked as accepted; the
        // internal annulment runs on one left as it was issued.
        if (c.modo != Regularizacion::Anulacion) aceptar(g1);
        comprobar(nro);

        // Each MOD raises P1's price by one and keeps the quantities, and nro moves on to the new
        // version so that later steps act on the live one.
        for (int m = 1; m <= c.mods; ++m) {
            paso = "MOD " + std::to_string(m);
            r = pedir("POST", "/api/ordenes/nueva", sobre(formulario(10, 10 + m, 4), "MOD", nro));
            ASSERT_EQ(r.status, 200) << paso << ": " << r.texto;
            nro = r.body.value("nro", "");
            ASSERT_FALSE(nro.empty());
            // The new version's line must inherit what was dispatched under the old one: 6 gone
            // and 4 pending, not 0 and 10.
            EXPECT_EQ(db.sql("SELECT cant_despachada || '/' || saldo_pendiente_despacho FROM bd_control WHERE id = " +
                             lineaId(nro, kP1)),
                      "6/4");
            comprobar(nro);

            paso = "pago o ajuste en la versión " + std::to_string(m + 1);
            // The payment sends an amount, 70, while the adjustment sends the paid total it wants,
            // 100, so the ledger receives both kinds of movement on different versions.
            if (m == 1) r = pedir("POST", "/api/tesoreria/pago", Json{{"nro_orden", nro}, {"monto", 70}, {"medio", "CHEQUE"}});
            else r = pedir("POST", "/api/tesoreria/ajuste", Json{{"nro_orden", nro}, {"nuevo_pagado", 100}, {"motivo", "CAJA"}});
            ASSERT_EQ(r.status, 200) << paso << ": " << r.texto;
            comprobar(nro);
        }

        paso = "corrección por debajo de lo despachado";
        // The price is that of the live version, so the only change is P1's quantity, 2, below the
        // 6 already dispatched.
        r = pedir("POST", "/api/ordenes/nueva", sobre(formulario(2, 10 + c.mods, 4), "CORREGIR", nro));
        EXPECT_EQ(r.status, 409) << r.texto;
        EXPECT_NE(r.body.value("error", "").find("El ítem 1 (ABC000001) de la orden " + nro + " pide 2 y ya se despacharon 6"),
                  std::string::npos)
            << r.texto;
        // Removing the second item asks to drop P2, which has 4 dispatched. The error must call it
        // item 2 although the form sent holds a single item.
        Json sinP2 = formulario(10, 10 + c.mods, 4);
        sinP2["items"].erase(1);
        r = pedir("POST", "/api/ordenes/nueva", sobre(sinP2, "CORREGIR", nro));
        EXPECT_EQ(r.status, 409) << r.texto;
        EXPECT_NE(r.body.value("error", "").find("El ítem 2 (ABC000002) de la orden " + nro + " ya tiene 4 despachado"),
                  std::string::npos)
            << r.texto;
        // The two refusals must have left lines and ledger as they were.
        comprobar(nro);

        paso = "anulación de la orden con una guía en pie";
        r = pedir("POST", "/api/ordenes/anular", Json{{"Nro", nro}, {"Motivo", "ya no se necesita"}});
        // The default is true, so a reply without an ok field fails the check as well.
        EXPECT_EQ(r.body.value("ok", true), false) << r.texto;
        // The guide was issued under the first version's number, and it must still block the
        // cancellation of the latest one.
        EXPECT_NE(r.body.value("error", "").find("la guía " + g1 + " sin anular"), std::string::npos) << r.texto;
        comprobar(nro);

        paso = "regularización de la guía anterior a la MOD";
        double libre = 10;  // what P1 has left to dispatch afterwards
        switch (c.modo) {
        case Regularizacion::Anulacion:
            r = regularizar(Json{{"nro_guia", g1}, {"modo", "ANULAR_INTERNA"}});
            break;
        case Regularizacion::Devolucion:
            // A return refers to one row of the guide, so it needs that row's id besides the
            // number. Only 4 of the 6 come back.
            r = regularizar(Json{{"nro_guia", g1}, {"modo", "DEVOLUCION"},
                                 {"guia_id", std::stoll(db.sql("SELECT id FROM bd_guias WHERE nro_guia = " + lit(g1) +
                                                               " AND codigo_producto = " + lit(kP1)))},
                                 {"cantidad", 4}, {"emisor", kFrio}, {"referencia", "EG01-000077"}, {"reingreso", false}});
            // The guide still holds 6 - 4 = 2 of P1, and 10 - 2 = 8 remain.
            libre = 8;
            break;
        case Regularizacion::Baja:
            r = regularizar(Json{{"nro_guia", g1}, {"modo", "BAJA"}, {"confirmar_guia", g1},
                                 {"confirmar_ruc", "20555000123"}, {"referencia", "CONSTANCIA SOL 0001"}});
            break;
        }
        ASSERT_EQ(r.status, 200) << r.texto;
        // The quantity has to return to the live version's line even though the guide was issued
        // before the MOD.
        EXPECT_EQ(db.sql("SELECT cant_despachada || '/' || saldo_pendiente_despacho FROM bd_control WHERE id = " +
                         lineaId(nro, kP1)),
                  c.modo == Regularizacion::Devolucion ? "2/8" : "0/10");
        comprobar(nro);

        paso = "guía nueva sobre la MOD por todo el saldo";
        // Asking for the whole remainder proves that the freed balance can really be used: P1 ends
        // with 10 dispatched in the three modes, as 0 + 10 or as 2 + 8.
        const std::string g2 = guia(nro, {{kP1, libre}});
        EXPECT_FALSE(g2.empty());
        comprobar(nro);

        paso = "anulación de todos los pagos";
        // The annulled movements stay listed on the voucher while its paid figure falls to zero,
        // the case in which comprobar finds the amount blank.
        r = pedir("POST", "/api/tesoreria/ajuste", Json{{"nro_orden", nro}, {"nuevo_pagado", 0}, {"motivo", "ERROR"}, {"anular", true}});
        ASSERT_EQ(r.status, 200) << r.texto;
        comprobar(nro);

        paso = "pago tras la anulación";
        // A new payment must count by itself, without bringing back the amounts annulled just
        // before.
        r = pedir("POST", "/api/tesoreria/pago", Json{{"nro_orden", nro}, {"monto", 20}, {"medio", "EFECTIVO"}});
        ASSERT_EQ(r.status, 200) << r.texto;
        comprobar(nro);
    }
}

// A MOD whose transaction is still open when the guide of its source is annulled: the annulment
// waits for it and gives the quantity back on the MOD's line, never on the line it replaced.
TEST_F(CadenaMOD, UnaAnulacionDuranteUnaMODDevuelveALaLineaDeLaMOD) {
    sembrar();
    paso = "orden y guía";
    Respuesta r = pedir("POST", "/api/ordenes/nueva", formulario(10, 10, 4));
    ASSERT_EQ(r.status, 200) << r.texto;
    const std::string nro = r.body.value("nro", "");
    const std::string g1 = guia(nro, {{kP1, 6}});
    ASSERT_FALSE(g1.empty());

    // The database function is called directly because a request to the program would leave no way
    // to hold its transaction open. The new version's lines are copies of the current ones without
    // id and created_at, so only the version changes and P1 keeps its 6 dispatched.
    const std::string mod = "SELECT quirsola_modificar_orden_v35(" + lit(nro) +
                            ", (SELECT jsonb_agg(to_jsonb(c) - 'id' - 'created_at' ORDER BY id) FROM bd_control c WHERE nro_oc = " +
                            lit(nro) + "), quirsola_orden_filas_v35(quirsola_orden_ids_v35(" + lit(nro) + ")), 'U', 'U')";
    // The MOD keeps its locks for a while after its function returned.
    std::thread modificar([&] { db.sql("BEGIN; " + mod + "; SELECT pg_sleep(1.5); COMMIT;"); });
    // The annulment must start once the MOD holds its advisory lock, or it could finish first and
    // the wait would not be exercised. Up to 500 tries with 10 ms pauses give it about five
    // seconds.
    bool bloqueada = false;
    for (int i = 0; i < 500 && !bloqueada; ++i) {
        bloqueada = db.sql("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted") != "0";
        if (!bloqueada) std::this_thread::sleep_for(10ms);
    }
    r = regularizar(Json{{"nro_guia", g1}, {"modo", "ANULAR_INTERNA"}});
    // Joined before the assertions: a fatal one returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    modificar.join();
    ASSERT_TRUE(bloqueada) << "la MOD nunca tomó su bloqueo";
    ASSERT_EQ(r.status, 200) << r.texto;
    // In id order the replaced line comes first and keeps its 6/4, while the line of the MOD gets
    // the 6 back and shows 0/10.
    EXPECT_EQ(db.sql("SELECT string_agg(nro_oc || ' ' || cant_despachada || '/' || saldo_pendiente_despacho, ', ' ORDER BY id) "
                     "FROM bd_control WHERE cod_prod = " + lit(kP1)),
              nro + " 6/4, " + nro + "MOD01 0/10");
    paso = "tras la MOD y la anulación";
    comprobar(nro + "MOD01");
}

}  // namespace
}  // namespace cadenamod
