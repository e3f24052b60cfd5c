// The kardex routes against the real database through the gateway (1,000-row pages): the worked
// example on the page, in the CSV and in the books read back by LibreOffice; whole-table reads past
// the page cap; failed reads; hostile texts; and every route through the running program.
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <httplib.h>

#include "frame/auth.h"
#include "frame/password.h"
#include "frame/settings.h"
#include "inventory/kardex.h"
#include "tests/kardex/ejemplo.h"
#include "tests/support/erp_sin_base.h"
#include "tests/support/process.h"
#include "tests/support/requests.h"
#include "tests/support/sql.h"
#include "tests/support/stack.h"
#include "tests/support/respuesta.h"

namespace {

using namespace std::chrono_literals;
using qztest::lit;
using namespace qzkardex;

// Inserts rows as they are (texts, numbers, JSON, nulls), whatever columns each carries.
void insertar(const qztest::LocalDb& db, const std::string& tabla, const qz::Rows& filas) {
    // With no rows there would be no columns either, and "INSERT INTO t ()" is not valid SQL.
    // Fixtures leave some of the five lists empty, so this case does occur.
    if (filas.empty()) return;
    // The union of the keys, since rows may differ in them. A set gives each name once and in one
    // fixed order, so the single list built below serves both the INSERT and the SELECT. Keys must
    // be real column names of the table. A key one row lacks arrives as NULL for that row, while a
    // column no row names takes the table's default.
    std::set<std::string> columnas;
    for (const auto& f : filas)
        for (auto it = f.begin(); it != f.end(); ++it) columnas.insert(it.key());
    std::string lista;
    for (const auto& c : columnas) lista += (lista.empty() ? "" : ", ") + c;
    db.sql("INSERT INTO " + tabla + " (" + lista + ") SELECT " + lista + " FROM json_populate_recordset(NULL::" + tabla +
           ", " + lit(qz::Value(filas).dump()) + ")");
}

// Spreads the five sources over their tables. Mind the names: receptions go to
// bd_almacen_movimientos and internal notes to bd_kardex_movimientos. It adds to what is there, so
// it relies on SetUp having emptied the tables.
void cargar(const qztest::LocalDb& db, const Fuentes& f) {
    insertar(db, "bd_control", f.lineas);
    insertar(db, "bd_guias", f.guias);
    insertar(db, "bd_almacen_movimientos", f.recepciones);
    insertar(db, "bd_kardex_movimientos", f.internos);
    insertar(db, "bd_devoluciones", f.devoluciones);
}

bool tiene(const qz::Response& w, const std::string& s) { return w.body.find(s) != std::string::npos; }

// The cell texts of the first table row holding the marker, tags left out.
std::vector<std::string> fila(const std::string& html, const std::string& marca) {
    // A missing marker gives an empty vector, so a comparison with the expected cells fails
    // instead of reading past the text.
    size_t at = html.find(marca);
    if (at == std::string::npos) return {};
    // The row is the one that opens last before the marker, and its opening tag must be a bare
    // <tr> without attributes. Cells are searched as "<td", so those may carry attributes.
    size_t ini = html.rfind("<tr>", at), fin = html.find("</tr>", at);
    std::vector<std::string> celdas;
    for (size_t p = html.find("<td", ini); p != std::string::npos && p < fin; p = html.find("<td", p + 1)) {
        size_t a = html.find('>', p) + 1, b = html.find("</td>", a);
        std::string t;
        bool tag = false;
        // Drops the markup inside the cell but leaves entities as they are: a quote in a
        // description comes back as &#34;, and the expected cells are written that way.
        for (char c : html.substr(a, b - a)) {
            if (c == '<') tag = true;
            else if (c == '>') tag = false;
            else if (!tag) t += c;
        }
        celdas.push_back(t);
    }
    return celdas;
}

// Text of the element with that id, up to the next tag. The id must be the last attribute, because
// the marker takes in the closing "\">". The fallback text can equal no figure, so a missing
// element shows up as a failed comparison.
std::string cifra(const std::string& html, const std::string& id) {
    const std::string marca = "id=\"" + id + "\">";
    size_t at = html.find(marca);
    if (at == std::string::npos) return "<no está>";
    at += marca.size();
    return html.substr(at, html.find('<', at) - at);
}

using Tabla = std::vector<std::vector<std::string>>;

// Splits a comma-separated file with double quotes into rows of cells. The table starts with one
// row holding one empty cell, and characters are appended to the last cell of the last row. A file
// that cannot be opened reads as empty text and gives an empty table, so callers check the size
// before indexing.
Tabla leerCSV(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Tabla t(1, std::vector<std::string>(1));
    bool q = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        // Inside quotes, commas and line breaks are plain text, and a doubled quote stands for
        // one: "Acero corrugado 1/2""" reads as Acero corrugado 1/2". The extra ++i skips the
        // second quote of the pair, which would otherwise close the cell.
        if (q) {
            if (c == '"' && i + 1 < s.size() && s[i + 1] == '"') t.back().back() += '"', ++i;
            else if (c == '"') q = false;
            else t.back().back() += c;
        } else if (c == '"') q = true;
        else if (c == ',') t.back().emplace_back();
        else if (c == '\n') t.emplace_back(1);
        else if (c != '\r') t.back().back() += c;
    }
    // The line break that ends the file has already opened a new row with one empty cell; it is
    // taken off here. Blank lines further up stay as rows, which keeps row numbers equal to those
    // of the sheet.
    if (t.back().size() == 1 && t.back()[0].empty()) t.pop_back();
    return t;
}

// Common ground of the tests: one shared database, emptied of the kardex tables before each test,
// and a session cookie sent with each handler call. Since the tables are shared, two of these
// tests must not run against the same database at once.
class KardexBd : public ::testing::Test {
protected:
    qztest::LocalDb& db = qztest::LocalDb::shared();
    std::string cookie;

    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without
        // the gateway.
        ASSERT_TRUE(db.ready()) << "la pasarela REST no arrancó";
        db.truncate({"bd_control", "bd_kardex_movimientos", "bd_almacen_movimientos", "bd_guias", "bd_devoluciones",
                     "bd_proyectos"});
        cookie = "quirsola_session=" + qz::addSessionForTest(qz::User{"ALM1", "Ana Almacén", "OPERADOR", "ACTIVO"});
    }

    // Calls the handler directly, past the router; the routes themselves are covered by the test
    // of the running program. The query must come already percent-encoded, as in a URL.
    qz::Response get(void (*h)(qz::Response&, const qz::Request&), const std::string& path,
                     const std::string& query = "") const {
        qz::Response w;
        h(w, qztest::jsonRequest("GET", path, query, "", cookie));
        return qztest::entera(w);
    }
};

TEST_F(KardexBd, EjemploEnLaPagina) {
    cargar(db, ejemplo());
    qz::Response w = get(qz::handleKardex, "/module/kardex");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(cifra(w.body, "k-productos"), "2");
    // Steel 100 + 50 received and 10 returned, plus 10 valves: 170. The 30 of the reverted NIA-3
    // would make it 200.
    EXPECT_EQ(cifra(w.body, "k-entradas"), "170");
    // Steel 20 by the internal note and 60 by the guide, plus 4 valves: 84. The annulled guide's
    // 15 are left out.
    EXPECT_EQ(cifra(w.body, "k-salidas"), "84");
    EXPECT_EQ(cifra(w.body, "k-stock"), "86");
    // The product keeps the texts of its first counted row (the reception's).
    EXPECT_EQ(fila(w.body, "<b>ACE-01</b>"),
              (std::vector<std::string>{"ACE-01", "Material ACE-01", "UND", "160", "80", "80", "PEN",
                                        "41.88", "3350.00", "OC-2026-00010", "Torre Norte", ""}));
    EXPECT_EQ(fila(w.body, "<b>VAL-02</b>"),
              (std::vector<std::string>{"VAL-02", "Material VAL-02", "UND", "10", "4", "6", "USD", "5.00",
                                        "30.00", "OC-2026-00011", "Torre Norte", ""}));
    // The returned steel, last of the processing order.
    EXPECT_EQ(fila(w.body, "<td>EG07-15</td>"),
              (std::vector<std::string>{"12/12/2026", "EG07-15", "ENTRADA · DEVOLUCIÓN / REINGRESO", "ACE-01",
                                        "Acero corrugado 1/2&#34;", "VAR", "1-001-2026", "Torre Norte", "10", "", "40.00",
                                        "PEN"}));
    EXPECT_TRUE(tiene(w, "0 líneas [NO-KARDEX] excluidas · 0 entradas históricas inferidas"));
    EXPECT_FALSE(tiene(w, "NIA-3")) << "a reverted reception is not counted";
    EXPECT_FALSE(tiene(w, "T001-000124")) << "an annulled guide is not counted";

    // A period filters movements only; q filters products after the totals.
    qz::Response dic = get(qz::handleKardex, "/module/kardex", "year=2026&month=11&q=val");
    // "val" in lower case finds VAL-02. One product is listed, yet the stock stays at 86 (80 of
    // steel and 6 valves) because the totals are taken before the search.
    EXPECT_EQ(cifra(dic.body, "k-productos"), "1");
    EXPECT_EQ(cifra(dic.body, "k-stock"), "86");
    // NIA-1 is steel, so its presence under q=val shows that the search leaves the movements
    // alone; NIA-2 is gone because it is from December.
    EXPECT_TRUE(tiene(dic, "<td>NIA-1</td>"));
    EXPECT_FALSE(tiene(dic, "<td>NIA-2</td>"));
    EXPECT_TRUE(tiene(dic, "<option value=\"11\" selected>11 Noviembre</option>")) << dic.body;
    EXPECT_TRUE(tiene(dic, "<option value=\"2026\" selected>2026</option>"));
    EXPECT_TRUE(tiene(dic, "href=\"/module/kardex/libro.xlsx?year=2026&month=11&q=val&tc=3.75\"")) << dic.body;
    EXPECT_TRUE(tiene(dic, "name=\"tc\" value=\"3.75\""));

    // The T.C. box keeps what was typed; the three book links carry it as the books read it.
    struct Tc {
        const char* query;
        // What the box must show again, even when the rate is refused.
        const char* caja;
        // What the links must carry: the rate in its shortest form, or 3.75 when the typed one is
        // refused.
        const char* enlace;
        bool aviso;
    } tcs[] = {
        {"tc=3%2C80", "3,80", "3.8", false},
        {"tc=3.752", "3.752", "3.752", false},
        {"tc=3.7512", "3.7512", "3.75", true},
        {"tc=1000.5", "1000.5", "3.75", true},
        {"tc=4", "4", "4", false},
        {"tc=abc", "abc", "3.75", true},
        {"tc=-3.8", "-3.8", "3.75", true},
        {"tc=", "3.75", "3.75", false},
    };
    // The cases mark the limits: a decimal comma is accepted and 3,80 becomes 3.8; three decimals
    // pass and four do not; 1000.5, letters and negatives are refused. An empty rate is no
    // mistake: it takes 3.75 without a notice.
    for (const Tc& c : tcs) {
        qz::Response t = get(qz::handleKardex, "/module/kardex", std::string("year=2026&month=12&q=&") + c.query);
        EXPECT_TRUE(tiene(t, std::string("name=\"tc\" value=\"") + c.caja + "\"")) << c.query;
        // The closing quote belongs to the expected text, so a link with 3.752 cannot pass for one
        // with 3.75.
        for (const char* libro : {"12.1.xlsx", "13.1.xlsx", "libro.xlsx"})
            EXPECT_TRUE(tiene(t, std::string("/module/kardex/") + libro + "?year=2026&month=12&q=&tc=" + c.enlace + "\""))
                << c.query << " " << libro;
        EXPECT_EQ(tiene(t, "id=\"tc-aviso\""), c.aviso) << c.query;
        if (c.aviso) {
            EXPECT_TRUE(tiene(t, std::string("T.C. «") + c.caja + "» no es un tipo de cambio válido: los libros usan 3.75."))
                << c.query;
        }
    }
}

// Quantities and unit costs go out as stored, with the decimals they have.
TEST_F(KardexBd, EjemploEnElCSV) {
    cargar(db, ejemplo());
    qz::Response w = get(qz::handleKardexExportCSV, "/module/kardex/export.csv", "year=&month=&q=");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_NE(w.header("Content-Disposition").find("Kardex_Movimientos.csv"), std::string::npos);
    // Rows follow the text of the date, day first, which is why 28/11/2026 comes after 12/12/2026.
    // The issues and the return take description, unit, cost center, currency and cost from the
    // order line: the guide's own "Según guía", KG and 9-999-2026 do not appear, and the valve's
    // blank currency becomes USD. Receptions keep their own texts. A quote in a description is
    // doubled and the cell quoted.
    EXPECT_EQ(w.body,
              "\xEF\xBB\xBF"
              "FECHA;DOCUMENTO;TIPO;CODIGO;DESCRIPCION;UM;CC;PROYECTO;ENTRADA;SALIDA;COSTO UNITARIO;MONEDA\n"
              "03/12/2026;NIA-4;ENTRADA · RECEPCIÓN FÍSICA;VAL-02;Material VAL-02;UND;1-001-2026;Torre Norte;10;0;5;USD\n"
              "04/12/2026;NS-2026-0002;SALIDA · NS INTERNA;VAL-02;\"Válvula esférica 2\"\"\";UND;1-001-2026;Torre Norte;0;4;5;USD\n"
              "05/12/2026;NIA-2;ENTRADA · RECEPCIÓN FÍSICA;ACE-01;Material ACE-01;UND;1-001-2026;Torre Norte;50;0;46;PEN\n"
              "08/12/2026;NS-2026-0001;SALIDA · NS INTERNA;ACE-01;\"Acero corrugado 1/2\"\"\";VAR;1-001-2026;Torre Norte;0;20;40;PEN\n"
              "10/12/2026;T001-000123;SALIDA · GUÍA / DESPACHO;ACE-01;\"Acero corrugado 1/2\"\"\";VAR;1-001-2026;Torre Norte;0;60;40;PEN\n"
              "12/12/2026;EG07-15;ENTRADA · DEVOLUCIÓN / REINGRESO;ACE-01;\"Acero corrugado 1/2\"\"\";VAR;1-001-2026;Torre Norte;10;0;40;PEN\n"
              "28/11/2026;NIA-1;ENTRADA · RECEPCIÓN FÍSICA;ACE-01;Material ACE-01;UND;1-001-2026;Torre Norte;100;0;40;PEN\n");

    // A period without movements still yields the byte order mark and the heading row.
    qz::Response vacio = get(qz::handleKardexExportCSV, "/module/kardex/export.csv", "year=2020");
    EXPECT_EQ(vacio.body, "\xEF\xBB\xBF"
                          "FECHA;DOCUMENTO;TIPO;CODIGO;DESCRIPCION;UM;CC;PROYECTO;ENTRADA;SALIDA;COSTO UNITARIO;MONEDA\n");
}

TEST_F(KardexBd, LibrosLeidosPorLibreOffice) {
    // Each book is written to disk and its sheet names are read from the package, then a single
    // LibreOffice run converts them all to CSV, and the figures are checked on that result.
    cargar(db, ejemplo());
    const std::string dir = qztest::tempDir("kardex-libros");
    struct Caso {
        void (*h)(qz::Response&, const qz::Request&);
        const char* path;
        const char* prefijo;
        // Base name of the saved book. LibreOffice puts it before the sheet name in each CSV, as
        // in l131-FORMATO_13_1_SUNAT.csv.
        const char* archivo;
        std::vector<std::string> hojas;
    } casos[] = {
        {qz::handleKardex121XLSX, "/module/kardex/12.1.xlsx", "Kardex_12_1_", "l121", {"FORMATO_12_1_SUNAT"}},
        {qz::handleKardex131XLSX, "/module/kardex/13.1.xlsx", "Kardex_13_1_", "l131", {"FORMATO_13_1_SUNAT"}},
        {qz::handleKardexLibroXLSX, "/module/kardex/libro.xlsx", "Kardex_Integral_", "libro",
         {"FORMATO_12_1_SUNAT", "FORMATO_13_1_SUNAT", "RESUMEN_STOCK"}},
    };
    // HOME and the profile lie in the test's own directory, so the run neither needs nor disturbs
    // the user's LibreOffice, and timeout ends a conversion that hangs. The filter options ask for
    // commas, double quotes and UTF-8, which leerCSV expects, and the final -1 for a file per
    // sheet. The loop below appends the book names.
    std::string cmd = "cd '" + dir + "' && HOME='" + dir + "' timeout 120 soffice -env:UserInstallation=file://" + dir +
                      "/perfil --headless --convert-to 'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,true,false,false,-1'"
                      " --outdir '" + dir + "/csv'";
    for (const Caso& c : casos) {
        qz::Response w = get(c.h, c.path, "year=2026&month=12&q=ACE-01&tc=3%2C80");
        ASSERT_EQ(w.status, 200) << c.path << " " << w.body;
        const std::string cd = w.header("Content-Disposition");
        EXPECT_NE(cd.find(c.prefijo), std::string::npos) << cd;
        EXPECT_NE(cd.find(".xlsx"), std::string::npos) << cd;
        // The stamp is Lima's time (UTC-5) while the suite runs under UTC.
        const size_t at = cd.find(c.prefijo);
        // Without the prefix there is no stamp to parse; the check above has already failed, and
        // npos plus the length would wrap round to a wrong position.
        if (at != std::string::npos) {
            std::tm t{};
            ASSERT_NE(strptime(cd.substr(at + std::strlen(c.prefijo), 15).c_str(), "%Y%m%d_%H%M%S", &t), nullptr) << cd;
            // Both sides count Lima's wall clock as if it were UTC: timegm reads the 15 characters
            // of the stamp that way, and five hours are taken from the present time. A stamp in
            // UTC would be off by 18000 seconds, far beyond the 120 allowed for the time the test
            // takes.
            const long diferencia = static_cast<long>(timegm(&t)) - static_cast<long>(std::time(nullptr) - 5 * 3600);
            EXPECT_LE(std::labs(diferencia), 120) << cd;
        }
        // The temporary stream closes at the end of the statement, so the book is complete on disk
        // before unzip reads it.
        std::ofstream(dir + "/" + c.archivo + ".xlsx", std::ios::binary) << w.body;
        // The sheets the package declares, in order.
        std::string wb = qztest::sh("unzip -p '" + dir + "/" + c.archivo + ".xlsx' xl/workbook.xml");
        std::vector<std::string> nombres;
        // The space after "<sheet" keeps the enclosing <sheets> element from counting as a sheet.
        for (size_t p = wb.find("<sheet "); p != std::string::npos; p = wb.find("<sheet ", p + 1)) {
            size_t a = wb.find("name=\"", p) + 6;
            nombres.push_back(wb.substr(a, wb.find('"', a) - a));
        }
        EXPECT_EQ(nombres, c.hojas) << c.path;
        cmd += std::string(" '") + c.archivo + ".xlsx'";
    }
    int status = 0;
    std::string salida = qztest::sh(cmd + " 2>&1", &status);
    ASSERT_EQ(status, 0) << salida;

    // One CSV per sheet; every book opened.
    const Tabla t131 = leerCSV(dir + "/csv/l131-FORMATO_13_1_SUNAT.csv");
    ASSERT_GE(t131.size(), 4u) << salida;
    EXPECT_EQ(t131[0][0], "FORMATO 13.1: REGISTRO DE INVENTARIO PERMANENTE VALORIZADO");
    EXPECT_EQ(t131[1][0], "QUIRSOLA Business Suite | RUC 20555000123 | PERIODO 2026-12 | TC USD 3.8000");
    // December only: the book starts the steel at 0 on its first December movement.
    // Numbers come back in LibreOffice's general form; codes and numbers of documents stay text.
    const Tabla want = {
        {"05/12/2026", "00", "NIA", "2", "ENTRADA · RECEPCIÓN FÍSICA", "ACE-01", "Material ACE-01", "UND", "1-001-2026",
         "50", "46", "2300", "0", "0", "0", "2300"},
        {"08/12/2026", "00", "", "NS-2026-0001", "SALIDA · NS INTERNA", "ACE-01", "Acero corrugado 1/2\"", "VAR",
         "1-001-2026", "0", "0", "0", "20", "46", "920", "1380"},
        {"10/12/2026", "09", "T001", "000123", "SALIDA · GUÍA / DESPACHO", "ACE-01", "Acero corrugado 1/2\"", "VAR",
         "1-001-2026", "0", "0", "0", "60", "46", "2760", "-1380"},
        {"12/12/2026", "09", "EG07", "15", "ENTRADA · DEVOLUCIÓN / REINGRESO", "ACE-01", "Acero corrugado 1/2\"", "VAR",
         "1-001-2026", "10", "40", "400", "0", "0", "0", "-980"},
    };
    // Four heading rows, then one per movement. This has to be an ASSERT, since the loop indexes
    // up to the last expected row.
    ASSERT_EQ(t131.size(), 4 + want.size());
    // The balance runs 50 x 46 = 2300, less 20 x 46 = 920 leaves 1380, less 60 x 46 = 2760 leaves
    // -1380, and the return at 40 adds 400 for -980. The issues go out at the running average of
    // 46, not at the order's 40. Document numbers split into series and number, T001 and 000123,
    // except for the NS note, which stays whole with a blank series.
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(t131[4 + i], want[i]) << i;

    const Tabla t121 = leerCSV(dir + "/csv/l121-FORMATO_12_1_SUNAT.csv");
    ASSERT_EQ(t121.size(), 8u);
    EXPECT_EQ(t121[3].size(), 11u);
    EXPECT_EQ(t121[7][10], "-20") << "on hand after the return: 50 - 20 - 60 + 10";

    const Tabla resumen = leerCSV(dir + "/csv/libro-RESUMEN_STOCK.csv");
    // Four heading rows and a single product, because q=ACE-01 also narrows the books.
    ASSERT_EQ(resumen.size(), 5u);
    // 50 + 10 in and 80 out leave -20, and the value equals the last balance of format 13.1.
    EXPECT_EQ(resumen[4], (std::vector<std::string>{"ACE-01", "Material ACE-01", "UND", "60", "80", "-20", "-980"}));
    EXPECT_TRUE(std::filesystem::exists(dir + "/csv/libro-FORMATO_12_1_SUNAT.csv"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/csv/libro-FORMATO_13_1_SUNAT.csv"));
}

TEST_F(KardexBd, LecturasCompletasMasAllaDelTopeDePagina) {
    // At 1,000 rows a page the 5,200 receptions take six pages and the 1,500 returns two, so a
    // reader that stops at the first page falls short in both tables.
    db.sql("INSERT INTO bd_almacen_movimientos (nia, fecha, nro_oc, codigo_producto, cantidad, costo_unitario, moneda, estado)"
           " SELECT 'NIA-' || i, '01/12/2026', 'OC-2026-00090', 'MAS-1', 1, 2, 'SOLES', 'ACTIVO' FROM generate_series(1, 5200) i");
    db.sql("INSERT INTO bd_devoluciones (guia_devolucion, fecha, nro_oc, codigo_producto, cantidad_devuelta)"
           " SELECT 'T001-' || i, '02/12/2026', 'OC-2026-00090', 'MAS-1', 1 FROM generate_series(1, 1500) i");
    qz::Response w = get(qz::handleKardex, "/module/kardex");
    ASSERT_EQ(w.status, 200) << w.body.substr(0, 500);
    // 5200 + 1500. The returns are inserted without reingreso_kardex and still count as entries.
    EXPECT_EQ(cifra(w.body, "k-entradas"), "6700");
    qz::Response csv = get(qz::handleKardexExportCSV, "/module/kardex/export.csv");
    // One line break per movement plus the heading's; none of the inserted texts contains one.
    EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 1 + 5200 + 1500);
}

TEST_F(KardexBd, LecturasFallidas) {
    cargar(db, ejemplo());
    // Without the returns the ledger is still shown.
    db.sql("ALTER TABLE bd_devoluciones RENAME TO bd_devoluciones_fuera");
    qz::Response sinDev = get(qz::handleKardex, "/module/kardex");
    qz::Response csvSinDev = get(qz::handleKardexExportCSV, "/module/kardex/export.csv");
    // The name is put back before anything is checked. The database is shared and SetUp only
    // empties tables, so a test that left early would break the ones after it.
    db.sql("ALTER TABLE bd_devoluciones_fuera RENAME TO bd_devoluciones");
    // The usual 170 less the 10 returned.
    EXPECT_EQ(cifra(sinDev.body, "k-entradas"), "160") << sinDev.body.substr(0, 2000);
    EXPECT_EQ(csvSinDev.status, 200);
    EXPECT_FALSE(tiene(csvSinDev, "EG07-15"));

    // Any other read failing: the error card, and no export byte.
    db.sql("ALTER TABLE bd_kardex_movimientos RENAME TO bd_kardex_movimientos_fuera");
    qz::Response page = get(qz::handleKardex, "/module/kardex");
    qz::Response csv = get(qz::handleKardexExportCSV, "/module/kardex/export.csv");
    qz::Response libro = get(qz::handleKardexLibroXLSX, "/module/kardex/libro.xlsx");
    db.sql("ALTER TABLE bd_kardex_movimientos_fuera RENAME TO bd_kardex_movimientos");
    // The page answers 200 and carries the error inside it, without the filter form, whereas the
    // exports below answer 500 in plain text so that no browser saves an error as a book.
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(tiene(page, "id=\"error\">Supabase HTTP ")) << page.body;
    EXPECT_FALSE(tiene(page, "<form"));
    for (const qz::Response* r : {&csv, &libro}) {
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r->header("Content-Disposition"), "");
        EXPECT_TRUE(r->body.starts_with("Supabase HTTP ")) << r->body;
    }
}

TEST_F(KardexBd, TextosHostilesEscapados) {
    // Closes a script, both kinds of quote and a tag, so it would break out of an element's text
    // as well as of an attribute.
    const std::string hostil = "<script>alert(1)</script>\"'><img src=x onerror=alert(2)>";
    Fuentes f;
    qz::Row r = recepcion("NIA-1", "01/12/2026", "OC-2026-00099", "HOS-1", 1, 1, "");
    r["descripcion"] = hostil;
    r["proyecto"] = hostil;
    f.recepciones = {r};
    cargar(db, f);
    // Here the hostile text comes in the request: q decodes to a quote, a bracket and a script,
    // and month to &x=1. It must be escaped as HTML in the search box and percent-encoded in the
    // links.
    qz::Response w = get(qz::handleKardex, "/module/kardex", "q=%22%3E%3Cscript%3Ealert(3)%3C%2Fscript%3E&month=%26x%3D1");
    ASSERT_EQ(w.status, 200);
    EXPECT_FALSE(tiene(w, "<script>alert(3)"));
    EXPECT_TRUE(tiene(w, "value=\"&#34;&gt;&lt;script&gt;alert(3)&lt;/script&gt;\"")) << w.body;
    // The month's & has to stay %26; written bare, it would end the month and add a parameter x to
    // the link.
    EXPECT_TRUE(tiene(w, "export.csv?year=&month=%26x%3D1&q=%22%3E%3Cscript%3Ealert%283%29%3C%2Fscript%3E\""))
        << w.body;
    // Asked again without filters, so that the stored row is listed and its description and
    // project reach the page.
    qz::Response todo = get(qz::handleKardex, "/module/kardex");
    EXPECT_FALSE(tiene(todo, "<script>alert(1)"));
    EXPECT_FALSE(tiene(todo, "<img src=x"));
    EXPECT_TRUE(tiene(todo, "<td>&lt;script&gt;alert(1)&lt;/script&gt;&#34;&#39;&gt;&lt;img src=x onerror=alert(2)&gt;</td>"));
}

// ---- the running program ----

TEST_F(KardexBd, RutasPorElProgramaEnMarcha) {
    cargar(db, ejemplo());
    // SetUp does not empty this table, so the users of other tests are removed here before KAR is
    // added.
    db.truncate({"bd_usuarios"});
    auto hash = qz::hashPassword("Kardex-Clave-1", 1000);
    ASSERT_TRUE(hash);
    db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES ('KAR', 'Karina Almacén',"
           " 'LOGISTICA', 'ACTIVO', " + lit(*hash) + ")");
    const std::string home = qztest::tempDir("qz-kardex-erp");
    qztest::Child erp;
    int puerto = 0;
    // An ASSERT inside a helper returns from the helper alone; this wrapper also ends the test
    // when the program does not start.
    ASSERT_NO_FATAL_FAILURE(qztest::arrancarErp(erp, puerto, home,
                                                {"QUIRSOLA_REST_URL=" + db.restUrl, "QUIRSOLA_REST_KEY=" + db.apiKey}, 30s));
    const std::string sesion = qztest::iniciarSesion(puerto, "KAR", "Kardex-Clave-1");
    ASSERT_FALSE(sesion.empty());
    httplib::Client c("127.0.0.1", puerto);
    const httplib::Headers h = {{"Cookie", sesion}};

    struct Caso {
        std::string path;
        std::string tipo;
        // Text sought in the raw body. A ZIP package keeps the names of its parts uncompressed, so
        // a book can be recognized without unpacking it; sheet3.xml appears in the integral book,
        // which has three sheets.
        std::string contiene;
    } casos[] = {
        {"/module/kardex?year=2026&month=12", "text/html; charset=utf-8", "<b>ACE-01</b>"},
        {"/module/kardex/export.csv?year=2026&month=12&q=", "text/csv", "12/12/2026;EG07-15;"},
        {"/module/kardex/12.1.xlsx?year=2026&month=12&q=&tc=3.75", "spreadsheetml", "xl/worksheets/sheet1.xml"},
        {"/module/kardex/13.1.xlsx?year=2026&month=12&q=&tc=3.75", "spreadsheetml", "xl/worksheets/sheet1.xml"},
        {"/module/kardex/libro.xlsx?year=2026&month=12&q=&tc=3.75", "spreadsheetml", "xl/worksheets/sheet3.xml"},
    };
    for (const Caso& k : casos) {
        auto res = c.Get(k.path, h);
        // An empty result means that the request itself failed, and the lines below would
        // dereference it.
        ASSERT_TRUE(res) << k.path;
        EXPECT_EQ(res->status, 200) << k.path << " " << res->body.substr(0, 300);
        EXPECT_NE(res->get_header_value("Content-Type").find(k.tipo), std::string::npos) << k.path;
        EXPECT_NE(res->body.find(k.contiene), std::string::npos) << k.path;
    }
    // Without a session the guard answers before any read.
    auto anon = c.Get("/module/kardex/libro.xlsx");
    // No cookie is sent, and httplib does not follow redirects unless told to, so the 303 itself
    // is seen and not the page it leads to.
    ASSERT_TRUE(anon);
    EXPECT_EQ(anon->status, 303);
    erp.kill();
}

}  // namespace
