// The catalogue, its JSON search, page and CSV export against the real database through the gateway.
#include <gtest/gtest.h>

#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/settings.h"
#include "masterdata/catalogo.h"
#include "tests/support/catalogo_banco.h"
#include "tests/support/stack.h"
#include "tests/support/respuesta.h"

namespace qz {
namespace {

// These tests put rows in the real tables, read them back through the catalogue loaders and the
// page, JSON and CSV handlers, and compare what comes out. The database object is shared, so SetUp
// empties the three tables before each test and then opens a session, whose cookie call() places
// on every request. Expected totals therefore start from the historic dataset, which needs no
// table rows, and add what the test inserts. Later tests use one loader's result as the reference
// for another, and the last one points the gateway setting at a dead port.
struct CatalogoDb : ::testing::Test {
    qztest::LocalDb& db = qztest::LocalDb::shared();
    std::string cookie;
    void SetUp() override {
        db.truncate({"bd_proyectos", "bd_control", "bd_maestros"});
        cookie = std::string(kSessionCookie) + "=" + addSessionForTest(User{"ANA", "ANA PRUEBA", "LOGISTICA", "ACTIVO"});
    }
    // The handler is invoked directly, so routing plays no part and the path is a filler. The
    // query is passed on still encoded, which means a test must escape its own values, as in
    // q=a%26b.
    Response call(void (*h)(Response&, const Request&), const std::string& rawQuery) {
        Request r;
        r.path = "/x";
        r.rawQuery = rawQuery;
        r.headers.emplace("Cookie", cookie);
        Response w;
        h(w, r);
        return qztest::entera(w);
    }
};

// A closing newline adds no empty element: "a\nb\n" gives two lines, so an export's size is its
// header plus its rows. The split knows nothing of CSV quoting, and a line break inside a field
// would count as another line.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        // Without a further newline the tail runs to the end of the text, and start then lands
        // past the size, which ends the loop.
        if (nl == std::string::npos) nl = s.size();
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

TEST_F(CatalogoDb, EmptyTablesGiveTheHistoricDataset) {
    auto cat = cargarCatalogo();
    ASSERT_TRUE(cat) << cat.error();
    // This is the baseline for the other counts: with 4122 historic rows, the next test expects
    // 4124 after adding two new cost centres. The equal index size shows that no row is left
    // without an entry of its own.
    EXPECT_EQ(cat->filas.size(), 4122u);
    EXPECT_EQ(cat->indice.size(), 4122u);
    EXPECT_TRUE(cat->ordenesVigentes.empty());
    for (const auto& v : cat->filas) ASSERT_EQ(v.Fuente, "EXCEL") << v.CCNorm;

    Response csv = call(handleProyectosExportCSV, "");
    ASSERT_EQ(csv.status, 200);
    ASSERT_TRUE(csv.body.starts_with("\xEF\xBB\xBF"));
    // The three bytes of the UTF-8 byte order mark are cut first, or the first header cell would
    // not compare equal.
    auto rows = lines(csv.body.substr(3));
    ASSERT_EQ(rows.size(), 4123u);
    EXPECT_EQ(rows[0], "AÑO;UNIDAD;CC BASE;CC VIGENTE;MOD;PROYECTO;CLIENTE;RUC;RESPONSABLE;MERCADO;FECHA CC;VENTA S;VENTA USD;ESTADO;FUENTE");
    for (size_t i = 1; i < rows.size(); ++i) ASSERT_TRUE(rows[i].ends_with(";EXCEL")) << rows[i];

    // A year that matches nothing is still a valid export, not an error.
    Response none = call(handleProyectosExportCSV, "year=1999");
    EXPECT_EQ(lines(none.body.substr(3)).size(), 1u);  // the header alone

    Response api = call(handleCentrosCostoAPI, "");
    ASSERT_EQ(api.status, 200);
    auto j = parseLoose(api.body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["ok"], true);
    // The count is that of the rows sent, not of the matches: 4122 rows exist and the unfiltered
    // answer stops at 500.
    EXPECT_EQ((*j)["count"], 500.0);
    ASSERT_EQ((*j)["rows"].size(), 500u);
    // Years are compared as text, which orders four-digit years correctly. The starting value
    // sorts after any real year, so the first row passes, and from there the years may only stay
    // equal or fall.
    std::string prev = "9999";
    for (const auto& row : (*j)["rows"]) {
        EXPECT_LE(row["Anio"].get<std::string>(), prev);
        prev = row["Anio"].get<std::string>();
        EXPECT_EQ(row["Estado"], "ACTIVO");
    }
    // The raw text is checked as well because a parsed object no longer shows the order in which
    // the keys were written.
    EXPECT_TRUE(api.body.starts_with("{\"count\":500,\"ok\":true,\"rows\":[{\"CCBase\":")) << api.body.substr(0, 80);
    auto todos = parseLoose(call(handleCentrosCostoAPI, "year=todos").body);
    EXPECT_EQ((*todos)["count"], 0.0);
}

TEST_F(CatalogoDb, ProjectsOrdersAndMastersOnThePage) {
    // The project has no RUC, and its client differs from the master row in case, accents and
    // dots, so the number can only be filled in if both names are reduced to the same form.
    db.sql("INSERT INTO bd_proyectos (cc, proyecto_hvac, cliente, ruc_dni, soles) VALUES "
           "('900123-2026', 'OBRA ORBITAL', 'Ingeniería Ñ Uno S.A.C.', '', 500)");
    db.sql("INSERT INTO bd_maestros (tipo_registro, ruc, razon_social) VALUES ('CLIENTE', '20123456780', 'INGENIERIA N UNO SAC')");
    // Both lines of OC-2026-00001 repeat the order's total of 100, one order is cancelled, and
    // 800777-2026 exists in no table but this one.
    db.sql("INSERT INTO bd_control (item_nro, nro_oc, centro_costo, proyecto, estado_pago, moneda, total_con_igv) VALUES "
           "(1, 'OC-2026-00001', '900123-2026', '', 'PENDIENTE', 'SOLES', 100),"
           "(2, 'OC-2026-00001', '900123-2026', '', 'PENDIENTE', 'SOLES', 100),"
           "(1, 'OS-2026-00002', '900123-2026', '', 'PENDIENTE', 'USD', 40),"
           "(1, 'OC-2026-00003', '900123-2026', '', 'ANULADA', 'SOLES', 999),"
           "(1, 'OC-2026-00004', '800777-2026', 'SOLO ORDEN', 'PENDIENTE', 'SOLES', 7)");
    auto cat = cargarCatalogo();
    ASSERT_TRUE(cat) << cat.error();
    // 4122 historic rows, plus the inserted project, plus the cost centre known only from its
    // order.
    EXPECT_EQ(cat->filas.size(), 4124u);
    // Lines are counted here, not orders: two of OC-2026-00001 and one each of OS-2026-00002 and
    // OC-2026-00004. The cancelled line is left out.
    EXPECT_EQ(cat->ordenesVigentes.size(), 4u);
    ASSERT_FALSE(cat->ordenesVigentes.empty());
    EXPECT_EQ(cat->ordenesVigentes.front().size(), 44u);
    const CentroCostoVista* v = cat->buscar("900123-2026");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->RUC, "20123456780");
    // The source text joins each origin that contributed: the project row, its orders and the
    // master row that supplied the RUC.
    EXPECT_EQ(v->Fuente, "SUPABASE + ORDEN + MAESTROS");
    EXPECT_EQ(v->Unidad, "ORBITA");

    Response page = call(handleCentrosCostos, "q=obra+orbital&unit=ORBITA");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<title>Proyectos y Centros de Costo - QUIRSOLA Business Suite</title>"), std::string::npos);
    EXPECT_NE(page.body.find("<b id=\"count\">1</b>"), std::string::npos);
    // The total ignores the filters: one row is listed, but the whole catalogue is still counted.
    EXPECT_NE(page.body.find("<b id=\"total-master\">4124</b>"), std::string::npos);
    EXPECT_NE(page.body.find("<b id=\"vinculados\">2</b>"), std::string::npos);
    EXPECT_NE(page.body.find("<td class=\"num\">2</td>"), std::string::npos);       // two current orders
    EXPECT_NE(page.body.find("<td class=\"num\">100.00</td>"), std::string::npos);  // soles: the total once, not per line
    EXPECT_NE(page.body.find("<td class=\"num\">40.00</td>"), std::string::npos);   // dollars
    EXPECT_NE(page.body.find("/module/ordenes/nueva?cc=900123-2026"), std::string::npos);
    EXPECT_NE(page.body.find("+ NUEVO PROYECTO / C.C."), std::string::npos);
    // The export link carries the filters, each escaped as a query value.
    Response other = call(handleCentrosCostos, "year=2026&q=a%26b+%3Cc%3E");
    // The query decodes to "a&b <c>" and is encoded twice on the way out: each value for the URL,
    // where the blank becomes %20, and the separators between parameters for the HTML attribute.
    EXPECT_NE(other.body.find("export.csv?year=2026&amp;unit=&amp;state=&amp;q=a%26b%20%3Cc%3E\""), std::string::npos)
        << other.body.substr(other.body.find("export.csv?"), 90);
    EXPECT_NE(other.body.find("value=\"a&amp;b &lt;c&gt;\""), std::string::npos);

    // The page compares the unit exactly; the export without regard to case and never searches it.
    EXPECT_NE(call(handleCentrosCostos, "unit=orbita&q=obra+orbital").body.find("<b id=\"count\">0</b>"), std::string::npos);
    EXPECT_EQ(lines(call(handleProyectosExportCSV, "unit=orbita&q=obra+orbital").body.substr(3)).size(), 2u);
    EXPECT_EQ(lines(call(handleProyectosExportCSV, "q=800777").body.substr(3)).size(), 2u);  // the order-only C.C.
}

// A page that shows only the current lines reads them alone: the same rows, in the same order and
// with the same columns, as the catalogue is built from.
TEST_F(CatalogoDb, CurrentLinesAloneAreTheCatalogues) {
    db.sql("INSERT INTO bd_proyectos (cc, proyecto_hvac) VALUES ('900123-2026', 'OBRA ORBITAL')");
    // Four lines should survive: both of 00001, the MOD01 that replaced 00002, and the MOD02 of
    // 00005. The first version of 00005 is still PENDIENTE and drops out only because a higher
    // modification exists; 00003 is cancelled.
    db.sql("INSERT INTO bd_control (item_nro, nro_oc, centro_costo, proyecto, estado_pago, moneda, total_con_igv) VALUES "
           "(1, 'OC-2026-00001', '900123-2026', '', 'PENDIENTE', 'SOLES', 100),"
           "(2, 'OC-2026-00001', '900123-2026', 'B', 'PENDIENTE', 'SOLES', 100),"
           "(1, 'OC-2026-00002', '900123-2026', '', 'REEMPLAZADA POR OC-2026-00002-MOD01', 'SOLES', 5),"
           "(1, 'OC-2026-00002-MOD01', '900123-2026', '', 'PENDIENTE', 'USD', 6),"
           "(1, 'OC-2026-00003', '800777-2026', '', 'ANULADA', 'SOLES', 999),"
           "(1, 'OC-2026-00005', '800777-2026', '', 'PENDIENTE', 'SOLES', 1),"
           "(1, 'OC-2026-00005-MOD02', '800777-2026', '', 'PENDIENTE', 'SOLES', 2)");
    for (const char* columnas : {kColumnasControl, kColumnasControlCatalogo}) {
        SCOPED_TRACE(columnas);
        auto cat = cargarCatalogo(columnas);
        ASSERT_TRUE(cat) << cat.error();
        auto solas = cargarOrdenesVigentes(columnas);
        ASSERT_TRUE(solas) << solas.error();
        // The fixed count comes first because two loaders that were wrong in the same way would
        // still agree with each other. The size check after it keeps the loop's indexes within
        // both lists.
        ASSERT_EQ(solas->size(), 4u);
        ASSERT_EQ(solas->size(), cat->ordenesVigentes.size());
        for (size_t i = 0; i < solas->size(); ++i)
            EXPECT_EQ((*solas)[i].fila(), cat->ordenesVigentes[i].fila()) << i;
    }
}

// The benchmark's own rows (modified versions, replaced and cancelled orders of OC and OS, projects
// with and without RUC, master rows): the catalogue read with its column lists, by ids, is the one
// made from whole lines read page after page, row for row, and so is every caller's column list.
TEST_F(CatalogoDb, TheBenchmarksRowsGiveTheSameCatalogueEitherWay) {
    qztest::llenarCatalogoDelBanco(db);
    // The reference is built once, outside the loop, so both column lists are measured against the
    // same catalogue.
    auto antes = qztest::catalogoComoAntes();
    ASSERT_TRUE(antes) << antes.error();
    ASSERT_GT(antes->filas.size(), 4122u);  // the order lines and projects added rows of their own
    for (const char* columnas : {kColumnasControl, kColumnasControlCatalogo}) {
        SCOPED_TRACE(columnas);
        auto cat = cargarCatalogo(columnas);
        ASSERT_TRUE(cat) << cat.error();
        ASSERT_EQ(cat->filas.size(), antes->filas.size());
        // A fatal check stops at the first differing row, since one shifted row would otherwise
        // report thousands of failures.
        for (size_t i = 0; i < cat->filas.size(); ++i) ASSERT_EQ(cat->filas[i], antes->filas[i]) << i << " " << cat->filas[i].CCNorm;
        EXPECT_EQ(cat->indice, antes->indice);
    }
}

TEST_F(CatalogoDb, UnreachableDatabase) {
    // The working URL is copied before the override and put back straight after the three calls,
    // ahead of every check, so that a failed expectation cannot leave later tests without a
    // database.
    const std::string url = db.restUrl;
    overrideSetting("rest_url", "http://127.0.0.1:1");
    Response api = call(handleCentrosCostoAPI, "");
    Response csv = call(handleProyectosExportCSV, "");
    Response page = call(handleCentrosCostos, "");
    overrideSetting("rest_url", url);
    EXPECT_EQ(api.status, 500);
    EXPECT_TRUE(api.body.starts_with("{\"error\":\"")) << api.body;
    EXPECT_NE(api.body.find("\"ok\":false"), std::string::npos);
    EXPECT_EQ(csv.status, 500);
    // A failed export must not carry the download header, or the browser would save the error text
    // as if it were the file.
    EXPECT_EQ(csv.header("Content-Disposition"), "");
    // Unlike the other two, the page answers 200 and shows the error in its body, with no table at
    // all rather than an empty one that could pass for "no projects".
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<b>Error:</b>"), std::string::npos);
    EXPECT_EQ(page.body.find("id=\"tabla\""), std::string::npos);
}

}  // namespace
}  // namespace qz
