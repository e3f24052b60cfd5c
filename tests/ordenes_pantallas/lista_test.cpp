// The orders list page against the real database through the gateway: link states, counters
// taken before the filters, the year and text filters, load mode and what a read-only user sees.
#include <gtest/gtest.h>

#include <string>

#include "frame/auth.h"
#include "frame/http/http.h"
#include "frame/settings.h"
#include "frame/tabla.h"
#include "masterdata/catalogo.h"
#include "masterdata/codigos.h"
#include "orders/lista.h"
#include "tests/support/columnas.h"
#include "tests/support/requests.h"
#include "tests/support/sql.h"
#include "tests/support/stack.h"

namespace {

using qztest::lit;

// Tests fill this by position, so the order of the fields matters: reordering them would silently
// move values into other columns. A case that gives only number and cost centre gets a pending
// order of the default supplier.
struct Linea {
    std::string nro, cc, estado = "PENDIENTE", proveedor = "PROVEEDOR ANDINO S.A.C.", descripcion = "TUBO PVC 2\"",
                 proyecto = "";
};

// The supplier goes into the column cliente, and the project stays empty unless a case sets it.
// The statement ends with a semicolon so that several can be joined into one batch.
std::string insertar(const Linea& l) {
    return "INSERT INTO bd_control (item_nro, nro_oc, fecha, ruc, cliente, proyecto, centro_costo, moneda, descripcion,"
           " cod_prod, cant_pedida, total_con_igv, estado_pago) VALUES (1, " +
           lit(l.nro) + ", '10/12/2026', '20100070970', " + lit(l.proveedor) + ", " + lit(l.proyecto) + ", " +
           lit(l.cc) + ", 'SOLES', " + lit(l.descripcion) + ", 'MAT000001', 2, 118, " + lit(l.estado) + ");";
}

class ListaOrdenesPagina : public ::testing::Test {
protected:
    qztest::LocalDb& db = qztest::LocalDb::shared();

    void SetUp() override {
        ASSERT_TRUE(db.ready()) << "la pasarela REST no arrancó";
        db.useGateway();
        // The database is shared by the tests, so each one starts from empty tables. With
        // bd_proyectos empty, the cost centres the lines link to come from the orders themselves.
        db.truncate({"bd_control", "bd_proyectos", "bd_maestros"});
        std::string sql;
        // Four of the six lines are current: 00005 is cancelled and 00004 is replaced by its
        // MOD01. Of those four, 00001, 00003 and MOD01 hold a cost centre and 00002 holds none,
        // hence the counters 3 and 1 in the tests below.
        for (const Linea& l : {
                 Linea{"OC-2026-00001", "900777-2026", "PENDIENTE", "PROVEEDOR ANDINO S.A.C.", "CODO GALVANIZADO"},
                 Linea{"OC-2026-00002", "", "PENDIENTE", "PROVEEDOR ANDINO S.A.C.", "CABLE THW"},
                 Linea{"OC-2025-00003", "TALLER CENTRAL", "PENDIENTE", "FERRETERIA SUR", "PERNO"},
                 Linea{"OC-2026-00004", "555111-2019", "REEMPLAZADA", "PROVEEDOR ANDINO S.A.C.", "VERSION ANTERIOR"},
                 Linea{"OC-2026-00004MOD01", "900777-2026", "PENDIENTE", "PROVEEDOR ANDINO S.A.C.", "VERSION NUEVA"},
                 Linea{"OC-2026-00005", "900777-2026", "ANULADA", "PROVEEDOR ANDINO S.A.C.", "ANULADA"},
             })
            sql += insertar(l);
        db.sql(sql);
    }

    // Calls the route's handler directly, without a socket. Each call registers a session for the
    // given user and sends its cookie, so a test changes what the page allows by passing another
    // user.
    qz::Response pagina(const std::string& query, const qz::User& u = {"LOGI1", "Lucía Logística", "LOGISTICA", "ACTIVO"}) {
        std::string cookie = "quirsola_session=" + qz::addSessionForTest(u);
        qz::Response w;
        qz::handleOrdenes(w, qztest::jsonRequest("GET", "/module/ordenes", query, "", cookie));
        return w;
    }
    // Finds the tag by its id and returns the text up to the next tag. A missing id gives "?",
    // which no expected value equals, so a lost counter cannot pass for an empty one.
    static std::string contador(const std::string& body, const std::string& id) {
        auto at = body.find("id=\"" + id + "\">");
        if (at == std::string::npos) return "?";
        at = body.find('>', at) + 1;
        return body.substr(at, body.find('<', at) - at);
    }
    // The number must fill the whole cell, so OC-2026-00004 is not found in the row of
    // OC-2026-00004MOD01. The pattern ends in another opening tag because the page writes its
    // cells without closing tags.
    static bool lista(const std::string& body, const std::string& nro) {
        return body.find("<td>" + nro + "<td>") != std::string::npos;
    }
};

TEST_F(ListaOrdenesPagina, ModesFiltersAndCountersBeforeTheFilters) {
    struct Case {
        const char* name;
        std::string query;
        // Kept as text because contador returns what the page prints. Only the count moves with
        // the filters; in load mode the replaced line adds to it but to neither of the other two.
        std::string count, linked, nocc;
        std::vector<std::string> shown, hidden;
    } cases[] = {
        {"default mode: current orders, no cancelled or replaced line", "", "4", "3", "1",
         {"OC-2026-00001", "OC-2026-00002", "OC-2025-00003", "OC-2026-00004MOD01"}, {"OC-2026-00004", "OC-2026-00005"}},
        {"year 2026 drops codes without a year; counters unchanged", "year=2026", "2", "3", "1",
         {"OC-2026-00001", "OC-2026-00004MOD01"}, {"OC-2026-00002", "OC-2025-00003"}},
        {"year 2025 drops the 2025 order whose code holds no year", "year=2025", "0", "3", "1", {}, {"OC-2025-00003"}},
        {"year TODOS keeps all", "year=TODOS", "4", "3", "1", {"OC-2025-00003", "OC-2026-00002"}, {}},
        {"text searches the description", "q=perno", "1", "3", "1", {"OC-2025-00003"}, {"OC-2026-00001"}},
        {"text does not search the supplier", "q=FERRETERIA", "0", "3", "1", {}, {"OC-2025-00003"}},
        {"load mode with blanks around 1 lists replaced versions", "cargar=%201%20", "5", "3", "1",
         {"OC-2026-00004", "OC-2026-00004MOD01"}, {"OC-2026-00005"}},
        {"cargar 11 is not load mode", "cargar=11", "4", "3", "1", {}, {"OC-2026-00004"}},
        {"cargar 0 is not load mode", "cargar=0", "4", "3", "1", {}, {"OC-2026-00004"}},
    };
    // The year is the one in the cost centre, not in the order number or date: 900777-2026 passes
    // year=2026, while OC-2026-00002 with a blank cost centre and OC-2025-00003 with TALLER
    // CENTRAL pass neither 2026 nor 2025.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qz::Response w = pagina(c.query);
        ASSERT_EQ(w.status, 200);
        EXPECT_EQ(contador(w.body, "k-count"), c.count);
        EXPECT_EQ(contador(w.body, "k-linked"), c.linked);
        EXPECT_EQ(contador(w.body, "k-nocc"), c.nocc);
        for (const std::string& n : c.shown) EXPECT_TRUE(lista(w.body, n)) << n;
        for (const std::string& n : c.hidden) EXPECT_FALSE(lista(w.body, n)) << n;
    }
}

TEST_F(ListaOrdenesPagina, LinkStatesAndYears) {
    qz::Response w = pagina("");
    ASSERT_EQ(w.status, 200);
    // The line with a blank cost centre, the linked ones and the one the catalogue lacks (the last
    // cell of a row runs to the next row's tag).
    EXPECT_NE(w.body.find("<td class=enlace>SIN C.C.<"), std::string::npos);
    EXPECT_NE(w.body.find("<td class=enlace>AUTOMÁTICO<"), std::string::npos);
    // The year choices come from the linked cost centres: 2026 from 900777-2026. OC-2025-00003
    // links to TALLER CENTRAL, which holds no year, so its number adds no 2025.
    EXPECT_NE(w.body.find("<option value=\"2026\">2026</option>"), std::string::npos);
    EXPECT_EQ(w.body.find("<option value=\"2025\""), std::string::npos) << "a code without a year adds none";
    // In load mode the replaced version's cost centre is missing from the catalogue of current orders.
    qz::Response carga = pagina("cargar=1");
    auto fila = carga.body.find("<td>OC-2026-00004<td>");
    ASSERT_NE(fila, std::string::npos);
    // 26 is the length of the expected text including the sign that opens the next tag, so the
    // cell must end right after the state.
    EXPECT_EQ(carga.body.substr(carga.body.find("class=enlace>", fila), 26), "class=enlace>VALIDAR C.C.<");
    EXPECT_EQ(carga.body.find("<option value=\"2019\""), std::string::npos) << "an unlinked line adds no year";
}

// Checks the linking without the page, on a catalogue built by hand with one cost centre and on
// three lines: one that matches it, one with an unknown code and one with blanks only.
TEST_F(ListaOrdenesPagina, PureLinkStates) {
    qz::CatalogoCC cat;
    qz::CentroCostoVista fila;
    fila.CCBase = "900777-2026";
    fila.CCVigente = "900777-2026-A";
    fila.Anio = "2026";
    fila.Unidad = "HVAC";
    fila.Proyecto = "Torre";
    fila.Cliente = "CLIENTE SAC";
    fila.RUC = "20111111111";
    cat.filas.push_back(fila);
    // The index leads from a normalised code to its position in filas, here 0 for the only entry;
    // an entry in filas alone would have no key to be found by.
    cat.indice[qz::normalizarCC("900777-2026")] = 0;
    qz::Rows lineas = {
        {{"id", 3}, {"nro_oc", "OC-2026-00010"}, {"centro_costo", "900777-2026"}, {"cliente_final", "OTRO SAC"},
         {"cliente_final_ruc", "20222222222"}},
        {{"id", 2}, {"nro_oc", "OC-2026-00011"}, {"centro_costo", "123456-2024"}, {"proyecto", "Propio"}},
        {{"id", 1}, {"nro_oc", "OC-2026-00012"}, {"centro_costo", "  "}},
    };
    qz::ListaOrdenes l = qz::listaOrdenes(cat, lineas, {});
    ASSERT_EQ(l.rows.size(), 3u);
    EXPECT_EQ(l.rows[0].Enlace, qz::kEnlaceAutomatico);
    EXPECT_EQ(l.rows[0].CCVigente, "900777-2026-A");
    EXPECT_EQ(l.rows[0].Proyecto, "Torre");
    EXPECT_EQ(l.rows[0].Cliente, "OTRO SAC") << "the end client stored on the order wins";
    EXPECT_EQ(l.rows[0].RUC, "20222222222");
    EXPECT_EQ(l.rows[1].Enlace, qz::kEnlaceValidar);
    // Without a link nothing is taken from the catalogue: the current code and the client stay
    // empty, and only the project stored on the line is shown.
    EXPECT_EQ(l.rows[1].CCVigente, "");
    EXPECT_EQ(l.rows[1].Proyecto, "Propio");
    EXPECT_EQ(l.rows[1].Cliente, "");
    EXPECT_EQ(l.rows[2].Enlace, qz::kEnlaceSinCC);
    EXPECT_EQ(l.linked, 1);
    EXPECT_EQ(l.noCC, 1);
    EXPECT_EQ(l.years, std::vector<std::string>{"2026"});

    // The same lines as a compact table, with the filters, give the same rows and counters.
    lineas.push_back({{"id", 0}, {"nro_oc", "OC-2026-00013"}, {"estado_pago", " anulada "}, {"cant_pedida", "2.5"}});
    lineas[1]["cant_pedida"] = 4;
    lineas[1]["valor_unitario"] = "1.25";
    const qz::TablaFilas compactas(lineas);
    // The two forms of the lines are compared with each other, not with fixed values. PROPIO is in
    // capitals while the line holds Propio, so the text filter meets a difference of case.
    for (const qz::FiltroOrdenes& f : {qz::FiltroOrdenes{}, qz::FiltroOrdenes{false, "2026", ""},
                                      qz::FiltroOrdenes{false, "", "PROPIO"}}) {
        const qz::ListaOrdenes a = qz::listaOrdenes(cat, lineas, f), b = qz::listaOrdenes(cat, compactas, f);
        qz::Value ja = qz::Value::array(), jb = qz::Value::array();
        for (const auto& v : a.rows) ja.push_back(qz::ordenVistaJSON(v));
        for (const auto& v : b.rows) jb.push_back(qz::ordenVistaJSON(v));
        EXPECT_EQ(ja, jb) << f.year << f.q;
        EXPECT_EQ(a.linked, b.linked);
        EXPECT_EQ(a.noCC, b.noCC);
        EXPECT_EQ(a.years, b.years);
    }
}

// The page reads only kColumnasListaOrdenes of the lines: the list, its counters and the catalogue
// it links to come out the same as from whole lines, whatever the other columns hold.
TEST(ListaOrdenesColumnas, TheColumnsAskedForAreAllTheListReads) {
    const auto todas = qztest::columnasDe(qz::kColumnasControl), pocas = qztest::columnasDe(qz::kColumnasListaOrdenes);
    // If both lists were the same, trimming the lines would change nothing and the comparison
    // below would prove nothing.
    ASSERT_GT(todas.size(), pocas.size());
    const struct {
        const char* nro;
        const char* cc;
        const char* estado;
        const char* clienteFinal;
    } lineas[] = {
        {"OC-2026-00001", "900777-2026", "PENDIENTE", ""},
        {"OC-2026-00001", "900777-2026", "PENDIENTE", ""},
        {"OS-2026-00002MOD01", "900778-2026 MOD 01", "PARCIAL", "CLIENTE FINAL SAC"},
        {"OS-2026-00002", "900778-2026", "PENDIENTE", ""},
        {"OC-2026-00003", "", "PENDIENTE", ""},
        {"OC-2026-00004", "900779-2026", "ANULADA", ""},
    };
    qz::Rows enteras;
    // Counts down, so each line has an id of its own, and its parity alternates the currency: 50
    // gives SOLES, 49 gives USD.
    int64_t id = 50;
    for (const auto& l : lineas) {
        enteras.push_back(qztest::filaEntera(
            todas, id,
            {{"nro_oc", l.nro}, {"centro_costo", l.cc}, {"estado_pago", l.estado}, {"cliente_final", l.clienteFinal},
             {"cliente_final_ruc", *l.clienteFinal ? "20999999999" : ""}, {"moneda", id % 2 ? "USD" : "SOLES"}},
            {"cant_pedida", "cant_despachada", "saldo_pendiente_despacho", "valor_unitario", "total_con_igv",
             "descuento", "total_pagado", "saldo_pendiente_pago"}));
        --id;
    }
    const qz::Rows recortadas = qztest::soloColumnas(enteras, pocas);
    const qz::Rows proyectos = {{{"cc", "900777-2026"}, {"proyecto_hvac", "TORRE"}, {"cliente", "ACME SAC"},
                                 {"ruc_dni", "20111111111"}}};
    // Runs the same steps on either set of lines: drop what is not current, build the catalogue
    // from the rest, link the list to it. One string holds the rows, the counters and both sizes,
    // so a single comparison covers them.
    auto vista = [&](const qz::Rows& lineas, const qz::FiltroOrdenes& f) {
        const qz::Rows vigentes = qz::filtrarOrdenesVigentes(lineas);
        const qz::CatalogoCC cat = qz::catalogoCentrosCostos(proyectos, vigentes);
        const qz::ListaOrdenes l = qz::listaOrdenes(cat, vigentes, f);
        qz::Value out = qz::Value::array();
        for (const auto& v : l.rows) out.push_back(qz::ordenVistaJSON(v));
        return out.dump() + " " + std::to_string(l.linked) + " " + std::to_string(l.noCC) + " " +
               std::to_string(l.years.size()) + " " + std::to_string(cat.filas.size());
    };
    for (const qz::FiltroOrdenes& f : {qz::FiltroOrdenes{}, qz::FiltroOrdenes{false, "2026", "TORRE"}})
        EXPECT_EQ(vista(recortadas, f), vista(enteras, f)) << f.year << f.q;
}

TEST_F(ListaOrdenesPagina, WriteActionsOnlyForUsersWhoMayOperate) {
    qz::Response activo = pagina("");
    qz::Response bloqueado = pagina("", {"LOGI2", "Luis Lectura", "LOGISTICA", "BLOQUEADO"});
    // Each mark must be on the active user's page as well as absent from the blocked one's;
    // without the first check a renamed button would pass as withheld. Both users have the role
    // LOGISTICA and differ in their state.
    for (const char* part : {"id=\"nueva\"", "id=\"cargar\"", "id=\"mi-carpeta\"", "class=a-cargar>", "class=a-mod>",
                             "class=a-clonar>", "class=anular>"}) {
        EXPECT_NE(activo.body.find(part), std::string::npos) << part;
        EXPECT_EQ(bloqueado.body.find(part), std::string::npos) << part;
    }
    for (const char* part : {"class=a-ver>", "class=a-pdf>", "class=a-xlsx>"})
        EXPECT_NE(bloqueado.body.find(part), std::string::npos) << part;
}

TEST_F(ListaOrdenesPagina, ValuesInLinksAreEncodedAndTextsEscaped) {
    db.truncate({"bd_control"});
    db.sql(insertar({"OC-2026-00020", "900777-2026", "PENDIENTE", "<b>PROV</b>", "<script>alert(1)</script> & \"x\""}));
    // Decoded, q is a quote and a bracket followed by a script tag: a text that would close the
    // field's value attribute if it were written back as received.
    qz::Response w = pagina("q=%22%3E%3Cscript%3E&year=%3Cb%3E");
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(w.body.find("<script>alert(1)"), std::string::npos);
    EXPECT_EQ(w.body.find("\"><script>"), std::string::npos);
    EXPECT_NE(w.body.find("value=\"&#34;&gt;&lt;script&gt;\""), std::string::npos) << w.body.substr(0, 0);

    db.sql(insertar({"OC-2026-00021&x=<1>", "900777-2026"}));
    qz::Response todo = pagina("");
    // The number travels once as an escaped attribute and once as text; the addresses are built
    // from the attribute by the page's script, which encodes it as a query value.
    EXPECT_NE(todo.body.find("<tr data-nro=\"OC-2026-00021&amp;x=&lt;1&gt;\"><td><td>OC-2026-00021&amp;x=&lt;1&gt;<td>"), std::string::npos);
    EXPECT_NE(todo.body.find("<td>OC-2026-00021&amp;x=&lt;1&gt;<td>"), std::string::npos);
    // One occurrence is the row's attribute and one its cell; a third would mean that the number
    // was also written into an address or another attribute.
    size_t veces = 0;
    for (size_t at = todo.body.find("OC-2026-00021"); at != std::string::npos; at = todo.body.find("OC-2026-00021", at + 1)) ++veces;
    EXPECT_EQ(veces, 2u);
    EXPECT_EQ(todo.body.find("?nro=OC-2026"), std::string::npos);
    EXPECT_NE(todo.body.find("a.setAttribute(\"href\", ruta + encodeURIComponent(nro));"), std::string::npos);
    EXPECT_NE(todo.body.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &#34;x&#34;"), std::string::npos);
}

TEST_F(ListaOrdenesPagina, FailedCatalogueLoadShowsTheError) {
    // Nothing is expected to listen on this port, so the load fails. The gateway is set again
    // right after the request, before the checks, so that the wrong address does not outlast this
    // test.
    qz::overrideSetting("rest_url", "http://127.0.0.1:1");
    qz::Response w = pagina("");
    db.useGateway();
    EXPECT_EQ(w.status, 200);
    EXPECT_NE(w.body.find("id=\"error\""), std::string::npos);
    EXPECT_EQ(w.body.find("id=\"ordenes\""), std::string::npos);
}

}  // namespace
