// The orders report against the real database through the gateway: representative lines, the
// year/month/text filters, key figures without currency conversion, the CSV bytes, the workbook
// read back, a failed catalogue load and hostile texts on the page.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "frame/auth.h"
#include "frame/http/http.h"
#include "frame/saveas.h"
#include "frame/settings.h"
#include "masterdata/codigos.h"
#include "orders/reporte.h"
#include "tests/support/columnas.h"
#include "tests/support/requests.h"
#include "tests/support/sql.h"
#include "tests/support/stack.h"
#include "tests/support/respuesta.h"
#include "tests/writers/zip_read.h"

namespace {

using qztest::lit;
using qztest::num;

// One order as its lines carry it: every line repeats the header columns.
struct Orden {
    // The only field without a default, so every test names its order. Tests fill the struct with
    // designated initialisers, which must follow the order of declaration.
    std::string nro;
    std::string fecha = "10/12/2026";
    int lineas = 1;
    // Written into each line of the order, not split among them: three lines with 75 make a report
    // total of 75, not 225.
    double total = 100;
    double pagado = 0;
    std::string moneda = "SOLES";
    std::string estado = "PENDIENTE";
    std::string ruc = "20100070970";
    // Stored in the column cliente. The final client of the report is another value and comes from
    // the project of the cost centre.
    std::string proveedor = "PROVEEDOR ANDINO S.A.C.";
    std::string proyecto = "Torre Norte";
    std::string cc = "900777-2026";
    std::string condPago = "CRÉDITO 30 DÍAS";
    std::string lugar = "ALMACÉN LIMA";
};

// The rows of a CSV answer after its byte-order mark, split on ";" (no field here needs quotes).
std::vector<std::vector<std::string>> registros(const std::string& body) {
    std::vector<std::vector<std::string>> out;
    // The mark is optional here; left in place it would become part of the first header name.
    std::string rest = body.starts_with("\xEF\xBB\xBF") ? body.substr(3) : body;
    size_t at = 0;
    while (at < rest.size()) {
        size_t end = rest.find('\n', at);
        // A last line without a newline still counts as a record, while a closing newline starts
        // no empty one, because the position has then reached the end.
        if (end == std::string::npos) end = rest.size();
        std::string line = rest.substr(at, end - at);
        std::vector<std::string> fields;
        size_t from = 0;
        // A line with n separators gives n + 1 fields, since the rest after the last one is added
        // below: a;;b gives a, an empty field and b. Each record thus has at least one field,
        // which primeraColumna relies on.
        for (size_t sep; (sep = line.find(';', from)) != std::string::npos; from = sep + 1)
            fields.push_back(line.substr(from, sep - from));
        fields.push_back(line.substr(from));
        out.push_back(std::move(fields));
        at = end + 1;
    }
    return out;
}

// Joins the order numbers with commas, from the second record on because the first is the header.
// One string then checks both which orders came and in which sequence.
std::string primeraColumna(const std::string& csvBody) {
    std::string out;
    auto recs = registros(csvBody);
    for (size_t i = 1; i < recs.size(); ++i) out += (out.empty() ? "" : ",") + recs[i][0];
    return out;
}

// A worksheet read back: per row, its cells as "n:value" (number) or "s:text" (inline text).
std::vector<std::vector<std::string>> hojaLeida(const std::string& pkg) {
    std::vector<std::vector<std::string>> out;
    for (const zipread::Entry& e : zipread::unzipAll(pkg)) {
        if (e.name != "xl/worksheets/sheet1.xml") continue;
        pugi::xml_document doc;
        EXPECT_TRUE(doc.load_string(e.text.c_str()));
        for (pugi::xml_node row : doc.child("worksheet").child("sheetData").children("row")) {
            // Rows must be numbered without a gap, so the blank row of the sheet has to be present
            // as a row element of its own, and is read back as an empty list.
            EXPECT_EQ(row.attribute("r").as_int(), static_cast<int>(out.size() + 1));
            std::vector<std::string> cells;
            for (pugi::xml_node c : row.children("c")) {
                // The prefix keeps a number apart from a text that looks like it: a line count
                // written as text would read s:4 instead of n:4. A cell without content gives the
                // bare prefix.
                if (std::string(c.attribute("t").value()) == "inlineStr")
                    cells.push_back(std::string("s:") + c.child("is").child("t").text().get());
                else
                    cells.push_back(std::string("n:") + c.child("v").text().get());
            }
            out.push_back(std::move(cells));
        }
    }
    return out;
}

// The sheet's name is held in this part of the package, not in the worksheet itself. If the part
// is missing the result is empty, and the search for the name fails.
std::string libroHojas(const std::string& pkg) {
    for (const zipread::Entry& e : zipread::unzipAll(pkg))
        if (e.name == "xl/workbook.xml") return e.text;
    return "";
}

class Reporte : public ::testing::Test {
protected:
    qztest::LocalDb& db = qztest::LocalDb::shared();
    std::string cookie;

    void SetUp() override {
        ASSERT_TRUE(db.ready()) << "la pasarela REST no arrancó";
        db.useGateway();
        db.truncate({"bd_control", "bd_proyectos", "bd_maestros"});
        cookie = "quirsola_session=" + qz::addSessionForTest(qz::User{"LOGI1", "Lucía Logística", "LOGISTICA", "ACTIVO"});
    }

    void crear(const Orden& o) const { db.sql(crearSQL(o)); }
    // Each line repeats the header under its own item number, and the balance is derived: a total
    // of 100 with 30 paid stores 70. It only builds the text, so flota can send several orders as
    // one batch.
    static std::string crearSQL(const Orden& o) {
        std::string sql;
        for (int i = 1; i <= o.lineas; ++i)
            sql += "INSERT INTO bd_control (item_nro, nro_oc, fecha, ruc, cliente, proyecto, centro_costo, moneda,"
                   " descripcion, total_con_igv, total_pagado, saldo_pendiente_pago, estado_pago, cond_pago,"
                   " lugar_entrega) VALUES (" +
                   std::to_string(i) + ", " + lit(o.nro) + ", " + lit(o.fecha) + ", " + lit(o.ruc) + ", " +
                   lit(o.proveedor) + ", " + lit(o.proyecto) + ", " + lit(o.cc) + ", " + lit(o.moneda) + ", 'ITEM " +
                   std::to_string(i) + "', " + num(o.total) + ", " + num(o.pagado) + ", " + num(o.total - o.pagado) +
                   ", " + lit(o.estado) + ", " + lit(o.condPago) + ", " + lit(o.lugar) + ");";
        return sql;
    }

    // The fixture of the filter cases: dates in the three accepted forms, one unreadable date,
    // a modification, a cancelled order, a number stored in lower case, an OS of another year.
    void flota() const {
        // Only 900123-2026 has a project, so OC-2026-00001 alone gets a final client. Of the seven
        // orders five are listed: 00005 is cancelled and 00004 gives way to its MOD01.
        db.sql("INSERT INTO bd_proyectos (cc, proyecto_hvac, cliente, ruc_dni) VALUES "
               "('900123-2026', 'OBRA ORBITAL', 'Minera Ñandú S.A.', '20999888777');" +
               crearSQL({.nro = "OC-2026-00001", .fecha = "15/03/2026", .lineas = 2, .cc = "900123-2026"}) +
               crearSQL({.nro = "OS-2025-00002", .fecha = "2025-03-05", .total = 50, .moneda = "DOLARES", .ruc = "20600000001"}) +
               crearSQL({.nro = "OC-2026-00003", .fecha = "3/4/2026"}) +
               crearSQL({.nro = "OC-2026-00004", .fecha = "20/03/2026", .lineas = 5}) +
               crearSQL({.nro = "OC-2026-00004-MOD01", .fecha = "20/03/2026", .lineas = 3, .total = 75}) +
               crearSQL({.nro = "OC-2026-00005", .fecha = "21/03/2026", .estado = "ANULADO"}) +
               crearSQL({.nro = " oc-2026-00006 ", .fecha = "sin fecha"}));
    }

    qz::Request req(const std::string& path, const std::string& query) const {
        return qztest::jsonRequest("GET", path, query, "", cookie);
    }
    qz::Response pagina(const std::string& query = "") const {
        qz::Response w;
        qz::handleOrdenesReportePage(w, req("/module/ordenes/reporte", query));
        return w;
    }
    qz::Response csv(const std::string& query = "") const {
        qz::Response w;
        qz::handleOrdenesReporteCSV(w, req("/module/ordenes/reporte.csv", query));
        return qztest::entera(w);
    }
    qz::Response xlsx(const std::string& query = "") const {
        qz::Response w;
        qz::handleOrdenesReporteXLSX(w, req("/module/ordenes/reporte.xlsx", query));
        return qztest::entera(w);
    }
    static bool tiene(const qz::Response& w, const std::string& s) { return w.body.find(s) != std::string::npos; }
    // A missing id gives a marked text rather than an empty one, because an empty key figure is a
    // valid result when no row is left.
    static std::string cifra(const qz::Response& w, const std::string& id) {
        auto at = w.body.find("id=\"" + id + "\">");
        if (at == std::string::npos) return "<sin " + id + ">";
        at = w.body.find('>', at) + 1;
        return w.body.substr(at, w.body.find('<', at) - at);
    }
};

// The report reads only kColumnasLineasReporte of the lines (the catalogue's own among them): whole
// lines, every other column holding a text of its own, give the same rows and the same catalogue.
TEST(ReporteColumnas, TheColumnsAskedForAreAllItReads) {
    const auto todas = qztest::columnasDe(qz::kColumnasControl);
    const auto pocas = qztest::columnasDe(qz::kColumnasLineasReporte);
    // The catalogue is built from the same lines, so its columns must all be among those the
    // report asks for; the list of missing ones has to be empty.
    EXPECT_EQ(qztest::faltanColumnas(pocas, qz::kColumnasControlCatalogo), std::vector<std::string>{});
    qz::Rows enteras;
    int64_t id = 20;
    auto linea = [](const char* nro, const char* fecha, const char* cc, const char* estado) {
        return qz::Row{{"nro_oc", nro}, {"fecha", fecha}, {"centro_costo", cc}, {"estado_pago", estado}};
    };
    for (const qz::Row& l : {linea("OC-2026-00002", "10/12/2026", "900777-2026", "PENDIENTE"),
                             linea("OC-2026-00002", "10/12/2026", "900777-2026", "PENDIENTE"),
                             linea("OS-2026-00003", "09/11/2026", "", "PARCIAL"),
                             linea("OC-2026-00004", "01/10/2026", "900778-2026", "ANULADA")})
        enteras.push_back(
            qztest::filaEntera(todas, id--, l, {"total_con_igv", "total_pagado", "saldo_pendiente_pago"}));
    const qz::Rows proyectos = {{{"cc", "900777-2026"}, {"proyecto_hvac", "TORRE"}, {"cliente", "MINERA SAC"},
                                 {"ruc_dni", "20111111111"}}};
    // Takes either set of lines through the same steps: current lines, catalogue, filtered rows.
    // The text starts with the size of the catalogue, so a difference there shows even when the
    // rows agree.
    auto vista = [&](const qz::Rows& lineas, const qz::FiltroReporte& f) {
        const qz::Rows vigentes = qz::filtrarOrdenesVigentes(lineas);
        const qz::CatalogoCC cat = qz::catalogoCentrosCostos(proyectos, vigentes);
        std::string out = std::to_string(cat.filas.size());
        for (const auto& fila : qz::filasReporte(cat, vigentes, f))
            for (const std::string& c : qz::filaCSVReporte(fila)) out += "|" + c;
        return out;
    };
    // Dates are read day first, so month 12 fits the lines of 10/12/2026 and not the one of
    // 09/11/2026. The run without filters compares the other current lines too.
    for (const qz::FiltroReporte& f : {qz::FiltroReporte{}, qz::FiltroReporte{"2026", "12", "TORRE"}})
        EXPECT_EQ(vista(qztest::soloColumnas(enteras, pocas), f), vista(enteras, f)) << f.year << f.month << f.q;
}

// Numbers sort as text in descending order, so the OS of 2025 stands before each OC of 2026: S
// comes after C.
TEST_F(Reporte, FiltersKeepTheRightOrdersInDescendingNumberOrder) {
    flota();
    struct Case {
        const char* name;
        std::string query;
        std::string want;
    } cases[] = {
        {"sin filtros: la fecha ilegible también aparece", "",
         "OS-2025-00002,OC-2026-00006,OC-2026-00004-MOD01,OC-2026-00003,OC-2026-00001"},
        {"TODOS en ambos", "year=TODOS&month=TODOS",
         "OS-2025-00002,OC-2026-00006,OC-2026-00004-MOD01,OC-2026-00003,OC-2026-00001"},
        {"marzo de 2026", "year=2026&month=03", "OC-2026-00004-MOD01,OC-2026-00001"},
        {"marzo de todos los años", "year=TODOS&month=03", "OS-2025-00002,OC-2026-00004-MOD01,OC-2026-00001"},
        {"mes sin cero inicial no coincide", "year=2026&month=3", ""},
        {"año solo", "year=2025", "OS-2025-00002"},
        {"año con blancos se recorta", "year=+2025+", "OS-2025-00002"},
        {"abril desde d/m/yyyy", "month=04", "OC-2026-00003"},
        {"RUC del proveedor", "q=20600000001", "OS-2025-00002"},
        {"cliente final del catálogo, en minúsculas", "q=+%C3%B1and%C3%BA+", "OC-2026-00001"},
        {"número en minúsculas", "q=oc-2026-00006", "OC-2026-00006"},
        {"versión reemplazada no se lista", "q=OC-2026-00004&year=2026", "OC-2026-00004-MOD01"},
        {"anulada no se lista", "q=OC-2026-00005", ""},
        {"texto combinado con año", "q=OC-2026&year=2025", ""},
    };
    // One catalogue load for the whole table; the query keys are read as the routes read them.
    auto cat = qz::cargarCatalogo();
    ASSERT_TRUE(cat) << cat.error();
    // The same lines taken out of the compact table one by one, so that filasReporte can be
    // compared on equal data in both forms.
    qz::Rows lineasSueltas;
    for (size_t i = 0; i < cat->ordenesVigentes.size(); ++i) lineasSueltas.push_back(cat->ordenesVigentes[i].fila());
    for (const Case& c : cases) {
        // Going through filtroReporte tests the decoding and trimming too: +2025+ arrives as 2025
        // between blanks and must still match. The month is compared as two digits, so 3 finds
        // nothing where 03 does.
        const qz::FiltroReporte filtro = qz::filtroReporte(req("/module/ordenes/reporte.csv", c.query));
        auto filas = qz::filasReporte(*cat, cat->ordenesVigentes, filtro);
        std::string got;
        for (const auto& f : filas) got += (got.empty() ? "" : ",") + f.Nro;
        EXPECT_EQ(got, c.want) << c.name;
        // The same lines as loose rows give the same report, field by field.
        std::vector<std::vector<std::string>> compactas, sueltas;
        for (const auto& f : filas) compactas.push_back(qz::filaCSVReporte(f));
        for (const auto& f : qz::filasReporte(*cat, lineasSueltas, filtro)) sueltas.push_back(qz::filaCSVReporte(f));
        EXPECT_EQ(compactas, sueltas) << c.name;
    }
    // The same through the CSV route.
    EXPECT_EQ(primeraColumna(csv("year=TODOS&month=03").body), "OS-2025-00002,OC-2026-00004-MOD01,OC-2026-00001");
}

TEST_F(Reporte, RowsComeFromTheRepresentativeLineWithTheLineCount) {
    flota();
    // The newest line of an order carries its header: a later line with other data wins.
    db.sql("INSERT INTO bd_control (item_nro, nro_oc, fecha, cliente, ruc, centro_costo, proyecto, moneda, "
           "total_con_igv, total_pagado, saldo_pendiente_pago, estado_pago) VALUES (3, 'OC-2026-00003', '3/4/2026', "
           "'PROVEEDOR NUEVO', '20111111111', '900123-2026', 'P2', 'SOLES', 120, 20, 100, 'ADELANTO')");
    // Empty texts mean no filter. This call loads the catalogue itself, so it has to come after
    // the insert above.
    auto filas = qz::ordenesReporteFilas("", "", "");
    ASSERT_TRUE(filas) << filas.error();
    // The extra line belongs to an order already there, so the number of rows stays at five.
    ASSERT_EQ(filas->size(), 5u);
    // An absent number marks the test as failed and returns a default row, so the remaining checks
    // still run and report.
    auto fila = [&](const std::string& nro) {
        for (const auto& f : *filas)
            if (f.Nro == nro) return f;
        ADD_FAILURE() << "sin fila " << nro;
        return qz::OrdenReporteFila{};
    };
    const auto mod = fila("OC-2026-00004-MOD01");
    // These are the lines of the MOD01 alone; the five of the version it replaces are not added.
    EXPECT_EQ(mod.Lineas, 3);
    EXPECT_EQ(mod.Total, 75);
    EXPECT_EQ(mod.Anio, "2026");
    EXPECT_EQ(mod.Mes, "03");

    const auto os = fila("OS-2025-00002");
    EXPECT_EQ(os.Tipo, "OS");
    EXPECT_EQ(os.Fecha, "2025-03-05");  // as stored
    EXPECT_EQ(os.Moneda, "DOLARES");

    const auto uno = fila("OC-2026-00001");
    EXPECT_EQ(uno.Tipo, "OC");
    EXPECT_EQ(uno.ClienteFinal, "Minera Ñandú S.A.");
    EXPECT_EQ(uno.Lineas, 2);
    EXPECT_EQ(uno.CondPago, "CRÉDITO 30 DÍAS");
    EXPECT_EQ(uno.LugarEntrega, "ALMACÉN LIMA");

    // One line from flota plus the one inserted here, which supplies the whole header: supplier,
    // amounts, state and also the cost centre 900123-2026, from which the final client follows.
    const auto tres = fila("OC-2026-00003");
    EXPECT_EQ(tres.Lineas, 2);
    EXPECT_EQ(tres.Proveedor, "PROVEEDOR NUEVO");
    EXPECT_EQ(tres.RUCProveedor, "20111111111");
    EXPECT_EQ(tres.Pagado, 20);
    EXPECT_EQ(tres.Saldo, 100);
    EXPECT_EQ(tres.Estado, "ADELANTO");
    EXPECT_EQ(tres.ClienteFinal, "Minera Ñandú S.A.");
    EXPECT_EQ(tres.Mes, "04");

    // Stored in lower case between blanks, found here by the trimmed number in capitals. A date
    // that cannot be read is shown as stored, but yields neither year nor month.
    const auto seis = fila("OC-2026-00006");
    EXPECT_EQ(seis.Fecha, "sin fecha");
    EXPECT_EQ(seis.Anio, "");
    EXPECT_EQ(seis.Mes, "");
    EXPECT_EQ(seis.ClienteFinal, "");
}

TEST_F(Reporte, PageKeepsSolesAndDollarsApartAndKeepsTheFilters) {
    crear({.nro = "OC-2026-00010", .fecha = "01/03/2026", .total = 100, .pagado = 30});
    crear({.nro = "OC-2026-00011", .fecha = "02/03/2026", .total = 50, .moneda = "DOLARES"});
    crear({.nro = "OC-2026-00012", .fecha = "02/03/2026", .total = 0, .ruc = "20000000000"});
    // The blanks around the RUC are ignored when matching but kept when the text is written back.
    // The search drops OC-2026-00012, the only order of another supplier.
    qz::Response w = pagina("year=2026&month=03&q=+20100070970+");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(tiene(w, "<title>Reporte OC/OS</title>"));
    EXPECT_TRUE(tiene(w, "Reporte Mensual / Anual OC y OS"));
    EXPECT_TRUE(tiene(w, "<a href=\"/module/ordenes\">← Órdenes</a>"));
    EXPECT_TRUE(tiene(w, "v2026.12.55"));
    EXPECT_EQ(cifra(w, "k-count"), "2");
    // Amounts are added per currency, without conversion: 100 in soles and 50 in dollars stand
    // side by side. The balances below follow the same way, 100 - 30 = 70 and 50 - 0 = 50.
    EXPECT_EQ(cifra(w, "k-total"), "S/ 100.00 · US$ 50.00");
    EXPECT_EQ(cifra(w, "k-pagado"), "S/ 30.00 · US$ 0.00");
    EXPECT_EQ(cifra(w, "k-saldo"), "S/ 70.00 · US$ 50.00");
    EXPECT_TRUE(tiene(w, "<option value=\"2026\" selected>2026</option>"));
    // Offered although no order here belongs to 2025, so the choices are not limited to the years
    // of the orders.
    EXPECT_TRUE(tiene(w, "<option value=\"2025\">2025</option>"));
    EXPECT_TRUE(tiene(w, "<option value=\"03\" selected>03</option>"));
    EXPECT_TRUE(tiene(w, "<option value=\"TODOS\">TODOS LOS AÑOS</option>"));
    EXPECT_TRUE(tiene(w, "value=\" 20100070970 \""));  // Query untrimmed
    EXPECT_TRUE(tiene(w, "href=\"/module/ordenes/reporte.csv?year=2026&month=03&q=%2020100070970%20\""));
    EXPECT_TRUE(tiene(w, "href=\"/module/ordenes/reporte.xlsx?year=2026&month=03&q=%2020100070970%20\""));
    EXPECT_TRUE(tiene(w, "qzGuardarComo"));  // clicks on the downloads go through the save-as script
    EXPECT_FALSE(tiene(w, "OC-2026-00012"));
    EXPECT_LT(w.body.find("<b>OC-2026-00011</b>"), w.body.find("<b>OC-2026-00010</b>"));

    // An amount of 0 shows as an empty cell; with no rows every key figure is empty but Count.
    qz::Response cero = pagina("q=20000000000");
    EXPECT_TRUE(tiene(cero, "<td class=\"num\"></td>")) << cero.body;
    qz::Response nada = pagina("year=2019");
    EXPECT_EQ(cifra(nada, "k-count"), "0");
    EXPECT_EQ(cifra(nada, "k-total"), "");
    EXPECT_FALSE(tiene(nada, "<td>"));
}

TEST_F(Reporte, CsvBytesHeaderAndAmounts) {
    crear({.nro = "OC-2026-00020", .fecha = "05/06/2026", .lineas = 2, .total = 1234.5, .pagado = 1234.5,
           .proveedor = "ACEROS; \"DEL\" SUR", .cc = "900123-2026"});
    db.sql("INSERT INTO bd_proyectos (cc, proyecto_hvac, cliente) VALUES ('900123-2026', 'OBRA', 'CLIENTE UNO')");
    qz::Response w = csv();
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.header("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(w.header("Content-Disposition"), "attachment; filename=\"Reporte_OC_OS.csv\"");
    // The whole body is compared byte for byte. The supplier holds a semicolon and quotes, so its
    // field is quoted and its quotes doubled. The project is the line's Torre Norte and not the
    // catalogue's OBRA, while the final client does come from the catalogue.
    EXPECT_EQ(w.body,
              "\xEF\xBB\xBF"
              "NRO;FECHA;TIPO;CC;PROYECTO;CLIENTE FINAL;PROVEEDOR;RUC PROVEEDOR;CONDICION PAGO;LUGAR ENTREGA;MONEDA;"
              "TOTAL;PAGADO;SALDO;ESTADO;LINEAS\n"
              "OC-2026-00020;05/06/2026;OC;900123-2026;Torre Norte;CLIENTE UNO;\"ACEROS; \"\"DEL\"\" SUR\";20100070970;"
              "CRÉDITO 30 DÍAS;ALMACÉN LIMA;SOLES;1234.50;1234.50;0.00;PENDIENTE;2\n");

    db.truncate({"bd_control"});
    EXPECT_EQ(csv().body,
              "\xEF\xBB\xBF"
              "NRO;FECHA;TIPO;CC;PROYECTO;CLIENTE FINAL;PROVEEDOR;RUC PROVEEDOR;CONDICION PAGO;LUGAR ENTREGA;MONEDA;"
              "TOTAL;PAGADO;SALDO;ESTADO;LINEAS\n");
}

TEST_F(Reporte, WorkbookReadBack) {
    crear({.nro = "OS-2026-00030", .fecha = "2026-07-01", .lineas = 4, .total = 99.999, .pagado = 0.5,
           .proveedor = "A&B <SERVICIOS>"});
    qz::Response w = xlsx("year=+2026+&month=TODOS&q=os-2026");
    ASSERT_EQ(w.status, 200) << w.body;
    const std::string disp = w.header("Content-Disposition");
    EXPECT_TRUE(disp.starts_with("attachment; filename=\"REPORTE_OC_OS_")) << disp;
    EXPECT_TRUE(disp.ends_with(".xlsx\"")) << disp;
    // The name carries the time of the export, so only its beginning, ending and length can be
    // fixed; the sample gives the length.
    EXPECT_EQ(disp.size(), std::string("attachment; filename=\"REPORTE_OC_OS_20261215_123456.xlsx\"").size()) << disp;
    EXPECT_NE(libroHojas(w.body).find("name=\"REPORTE_OC_OS\""), std::string::npos);

    using V = std::vector<std::string>;
    // Amounts have two decimals: 99.999 gives 100.00 and the balance 99.499 gives 99.50. The year
    // appears trimmed, and the final client is an empty text because no project is stored.
    const std::vector<V> want = {
        {"s:REPORTE CONSOLIDADO OC / OS"},
        {"s:DERVANTIA S.A.C.", "s:RUC", "s:20555000123", "s:AÑO", "s:2026", "s:MES", "s:TODOS"},
        {},
        {"s:NRO", "s:FECHA", "s:TIPO", "s:C.C.", "s:PROYECTO", "s:CLIENTE FINAL", "s:PROVEEDOR", "s:RUC PROVEEDOR",
         "s:CONDICIÓN PAGO", "s:LUGAR ENTREGA", "s:MONEDA", "s:TOTAL", "s:PAGADO", "s:SALDO", "s:ESTADO", "s:LÍNEAS"},
        {"s:OS-2026-00030", "s:2026-07-01", "s:OS", "s:900777-2026", "s:Torre Norte", "s:", "s:A&B <SERVICIOS>",
         "s:20100070970", "s:CRÉDITO 30 DÍAS", "s:ALMACÉN LIMA", "s:SOLES", "n:100.00", "n:0.50", "n:99.50",
         "s:PENDIENTE", "n:4"},
    };
    EXPECT_EQ(hojaLeida(w.body), want);

    // No rows: only the four heading rows; the month as received, even when empty.
    qz::Response vacio = xlsx("year=2018");
    ASSERT_EQ(vacio.status, 200);
    auto hoja = hojaLeida(vacio.body);
    ASSERT_EQ(hoja.size(), 4u);
    EXPECT_EQ(hoja[1], (V{"s:DERVANTIA S.A.C.", "s:RUC", "s:20555000123", "s:AÑO", "s:2018", "s:MES", "s:"}));
}

TEST_F(Reporte, DownloadsCarryNamesTheSaveAsWrapperAccepts) {
    crear({.nro = "OC-2026-00040"});
    for (const qz::Response& w : {csv(), xlsx()}) {
        // Takes the file name out of the header each download really sends; no result means that
        // the wrapper would not accept the name.
        auto name = qz::exportName(w.header("Content-Disposition"));
        EXPECT_TRUE(name) << w.header("Content-Disposition");
    }
}

TEST_F(Reporte, FailedCatalogueLoad) {
    // All three answers are collected while the address is wrong, and the gateway is set again
    // before the checks. Nothing is expected to listen on this port.
    qz::overrideSetting("rest_url", "http://127.0.0.1:1");
    qz::Response page = pagina();
    qz::Response c = csv();
    qz::Response x = xlsx();
    db.useGateway();

    // The page itself reports the error, so it keeps status 200; a download has no page to show it
    // on and answers 500 with plain text.
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(tiene(page, "id=\"error\""));
    EXPECT_FALSE(tiene(page, "k-total"));
    EXPECT_FALSE(tiene(page, "<form"));
    for (const qz::Response* w : {&c, &x}) {
        EXPECT_EQ(w->status, 500);
        EXPECT_EQ(w->header("Content-Type"), "text/plain; charset=utf-8");
        // An attachment header left on the error answer would make a browser save the message as
        // if it were the report.
        EXPECT_EQ(w->header("Content-Disposition"), "");
        EXPECT_FALSE(w->body.starts_with("\xEF\xBB\xBF"));
        EXPECT_GT(w->body.size(), 1u);
        EXPECT_TRUE(w->body.ends_with("\n"));
    }
}

TEST_F(Reporte, HostileTextsAreEscapedOnThePage) {
    // Holds both kinds of quote and two tags, so it would break out of a cell's text as well as
    // out of an attribute in double or single quotes.
    const std::string hostil = "<script>alert(1)</script>\"'><img src=x onerror=alert(2)>";
    db.sql("INSERT INTO bd_proyectos (cc, proyecto_hvac, cliente) VALUES ('900555-2026', 'OBRA', " + lit(hostil) + ")");
    // The date is hostile as well, since one that cannot be read is shown as stored. The cost
    // centre stays valid, so that the hostile client of the project reaches the page.
    crear({.nro = "OC-2026-00050", .fecha = hostil, .moneda = hostil, .estado = hostil, .proveedor = hostil,
           .proyecto = hostil, .cc = "900555-2026", .condPago = hostil, .lugar = hostil});
    // The search text comes back in the field and in both download links.
    qz::Response w = pagina("q=%22%3E%3Cscript%3Ealert(3)%3C%2Fscript%3E&year=%22%3E%3Cb%3E");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_FALSE(tiene(w, "<script>alert(3)")) << w.body;
    EXPECT_TRUE(tiene(w, "value=\"&#34;&gt;&lt;script&gt;alert(3)&lt;/script&gt;\"")) << w.body;
    // In a link the text is percent-encoded as a query value, parentheses included, and not only
    // escaped as HTML.
    EXPECT_TRUE(tiene(w, "reporte.csv?year=%22%3E%3Cb%3E&month=&q=%22%3E%3Cscript%3Ealert%283%29%3C%2Fscript%3E\""))
        << w.body;

    qz::Response todo = pagina();
    ASSERT_EQ(todo.status, 200) << todo.body;
    // Without filters the order must be listed; the absence checks below would also pass on a page
    // without rows.
    EXPECT_EQ(cifra(todo, "k-count"), "1");
    EXPECT_FALSE(tiene(todo, "<script>alert(1)")) << todo.body;
    EXPECT_FALSE(tiene(todo, "<img src=x")) << todo.body;
    EXPECT_TRUE(tiene(todo, "<td>&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;&gt;&lt;img src=x onerror=alert(2)&gt;</td>"))
        << todo.body;
}

}  // namespace
