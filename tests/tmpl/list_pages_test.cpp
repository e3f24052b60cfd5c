// The three largest list pages' templates (orders, guides register, warehouse) rendered with rows
// shaped as their handlers build them: markup per row within its budget, and hostile values kept
// inert in the lean rows (attributes, text, and the scripts that build addresses from them), and the
// rows sent in whole blocks under one header.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "frame/assets.h"
#include "tests/tmpl/render_helper.h"

using qz::Value;
using qz::testing::countOf;
using qz::testing::renderPage;

namespace {

// The page data for all three templates in one object, with the rows moved in. Count stays 1
// however many rows are given, so tests that compare pages set it to the real number. CanWrite
// defaults to true, and rows made ahead of the page must be given the same value or their markup
// could differ.
Value pagina(Value rows, bool canWrite = true) {
    return Value{{"Version", "1.0"},
                 {"User", {{"Usuario", "LOGI"}, {"NombreCompleto", "Lucía Logística"}, {"Rol", "LOGISTICA"}, {"Estado", "ACTIVO"}}},
                 {"Rows", std::move(rows)}, {"Moves", Value::array()}, {"Count", 1}, {"Linked", 1}, {"NoCC", 0},
                 {"SinOC", 0}, {"Years", Value::array({"2026"})}, {"Year", ""}, {"Query", ""}, {"Estado", ""},
                 {"Pedida", 10.0}, {"Recibida", 4.0}, {"Saldo", 6.0}, {"CanWrite", canWrite}, {"LoadMode", false}};
}

// An order line of ordinary length: the sizes the firm's lists carry.
Value orden(const std::string& nro, const std::string& proveedor = "FERRETERÍA INDUSTRIAL DEL SUR S.A.C.") {
    // Only the number and the supplier vary; the rest is fixed so that sizes can be compared
    // between runs. Descripcion holds a double quote, which takes five bytes once escaped, so a
    // template that prints it pays for the escaped length.
    return Value{{"ID", 123}, {"Nro", nro}, {"Fecha", "05/11/2026"}, {"CCOriginal", "900123-2026"}, {"CCBase", "900123-2026"},
                 {"CCVigente", "900123-2026"}, {"Proyecto", "EDIFICIO MULTIFAMILIAR LOS OLIVOS"},
                 {"Cliente", "CONSTRUCTORA ANDINA S.A.C."}, {"RUC", "20601234567"}, {"ProveedorOC", proveedor},
                 {"RUCProveedorOC", "20509876543"}, {"Unidad", "OC"}, {"Codigo", "TUB000123"},
                 {"Descripcion", "TUBERÍA PVC 2\" CLASE 10 x 5 m"}, {"UM", "NIU"}, {"Moneda", "SOLES"},
                 {"EstadoPago", "PENDIENTE"}, {"Responsable", "JUAN PÉREZ"}, {"Enlace", "AUTOMÁTICO"},
                 {"Cantidad", 10.0}, {"Despachada", 4.0}, {"Saldo", 6.0}, {"ValorUnitario", 25.5}, {"Total", 300.9}};
}

// The flag primera lets a test give two rows of the same guide number, the first with true and the
// next with false, as the hostile values test does. The last parameter lands in PuntoPartida.
Value guia(const std::string& nro, bool primera = true, const std::string& partida = "CAL. LAS PEÑAS 301 MIRAFLORES LIMA") {
    return Value{{"Primera", primera}, {"Anulada", false}, {"PuedeEnviar", true}, {"ID", 77}, {"NroGuia", nro},
                 {"Fecha", "05/11/2026"}, {"NroOC", "OC-2026-00123"}, {"CCBase", "900123-2026"}, {"CCVigente", "900123-2026"},
                 {"Proyecto", "EDIFICIO MULTIFAMILIAR LOS OLIVOS"}, {"Cliente", "CONSTRUCTORA ANDINA S.A.C."},
                 {"RUC", "20601234567"}, {"Unidad", "NIU"}, {"CodigoProducto", "TUB000123"}, {"Estado", "EMITIDA"},
                 {"EstadoSunat", "PENDIENTE"}, {"PuntoPartida", partida},
                 {"PuntoLlegada", "AV. NICOLÁS AYLLÓN 2450 ATE LIMA"}, {"Enlace", "OC → C.C. → PROYECTO"}, {"Cantidad", 4.0}};
}

// ID and Saldo reappear in the row opening that the hostile values test expects, as 9101 and 6, so
// a change here must be made there too. The saldo 6.0 is printed without its decimals.
Value linea(const std::string& nro, const std::string& descripcion = "TUBERÍA PVC 2\" CLASE 10 x 5 m") {
    return Value{{"ID", 9101}, {"NroOC", nro}, {"Fecha", "05/11/2026"}, {"RUC", "20509876543"},
                 {"Proveedor", "FERRETERÍA INDUSTRIAL DEL SUR S.A.C."}, {"Proyecto", "EDIFICIO MULTIFAMILIAR LOS OLIVOS"},
                 {"CC", "900123-2026"}, {"Codigo", "TUB000123"}, {"Descripcion", descripcion}, {"UM", "NIU"},
                 {"Moneda", "SOLES"}, {"Estado", "PARCIAL"}, {"Pedida", 10.0}, {"Recibida", 4.0}, {"Saldo", 6.0}, {"Costo", 25.5}};
}

// Bytes one more row adds to the page.
size_t bytesPorFila(std::string_view plantilla, const Value& fila, const char* clave = "Rows") {
    // The two pages differ only by a repeat of the same row, so header, scripts and styles cancel
    // out in the subtraction. Two rows fit in one block of the orders list, so no second block
    // wrapper is counted either.
    Value una = pagina(Value::array({fila}));
    Value dos = pagina(Value::array({fila, fila}));
    // The key is wrapped in a string so that its text is compared and not its address. For another
    // key the rows go to Moves and Rows is emptied, which leaves the measured list as the one that
    // grows.
    if (std::string(clave) != "Rows") {
        una["Moves"] = una["Rows"];
        dos["Moves"] = dos["Rows"];
        una["Rows"] = dos["Rows"] = Value::array();
    }
    auto a = renderPage(plantilla, una);
    auto b = renderPage(plantilla, dos);
    // EXPECT and not ASSERT, because the fatal gtest macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(b.status, 200) << b.body;
    // The sizes are unsigned: were the second page shorter, the result would wrap to a huge number
    // and fail the budget instead of passing as a small one.
    return b.body.size() - a.body.size();
}

TEST(ListPages, RowsStayWithinTheirBudget) {
    // Receptions have lower-case keys, unlike the other rows, and go into the page under Moves, so
    // this sample is measured through the warehouse template with its Rows list empty.
    const Value recepcion = {{"id", 5001.0}, {"nia", "NIA-000123"}, {"fecha", "05/11/2026"}, {"nro_oc", "OC-2026-00123"},
                             {"proveedor", "FERRETERÍA INDUSTRIAL DEL SUR S.A.C."}, {"guia_proveedor", "T001-000456"},
                             {"factura_proveedor", "F001-00001234"}, {"descripcion", "TUBERÍA PVC 2\" CLASE 10 x 5 m"},
                             {"cantidad", 4.0}, {"responsable", "ALBERTO ALMACENERO"}, {"estado", "ACTIVO"}};
    // Budgets count bytes, not characters: an accented letter such as Í takes two in UTF-8.
    // Lengthening a sample value that the template prints therefore uses up budget just as new
    // markup does.
    struct C {
        const char* name;
        const char* plantilla;
        Value fila;
        const char* clave;
        size_t budget;  // bytes of markup and text one row may add
    } cases[] = {
        {"orders list", "templates/ordenes.html", orden("OC-2026-00123"), "Rows", 700},
        {"guides register", "templates/guias.html", guia("T001-00000123"), "Rows", 380},
        {"warehouse lines", "templates/almacen.html", linea("OC-2026-00123"), "Rows", 250},
        {"warehouse receptions", "templates/almacen.html", recepcion, "Moves", 230},
    };
    for (const auto& c : cases) {
        size_t n = bytesPorFila(qz::asset(c.plantilla), c.fila, c.clave);
        // Not fatal, so one list over its budget does not hide the sizes of those after it.
        EXPECT_LE(n, c.budget) << c.name;
        // Keeps the measured size in gtest's report even when the case passes, so growth can be
        // seen before it reaches the budget.
        RecordProperty(c.name, static_cast<int>(n));
    }
}

TEST(ListPages, HostileValuesInLeanRowsStayInert) {
    // One value tries each way out at once: the double quote ends an attribute, the angle bracket
    // ends the tag, a script follows, and the ampersand and single quote must be escaped as well.
    const std::string nro = "OC-1\"><script>alert(1)</script>&x='";
    // The same text as the page must send it, in attributes and in text alike. Quotes become
    // numeric entities, while the equals sign and the parentheses stay as they are.
    const std::string attr = "OC-1&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&amp;x=&#39;";
    // No angle brackets here: this one tries to close a quoted attribute and add an event handler.
    // Escaping its quotes is enough to keep the raw string from appearing in the page.
    const std::string fuera = "\" onmouseover=\"alert(2)";
    struct C {
        const char* name;
        const char* plantilla;
        Value rows;
        std::string fila;  // the row's opening as it must be sent
    } cases[] = {
        {"orders list", "templates/ordenes.html", Value::array({orden(nro, fuera)}), "<tr data-nro=\"" + attr + "\"><td><td>"},
        {"guides register", "templates/guias.html", Value::array({guia(nro, true, fuera), guia(nro, false)}),
         "<tr data-guia=\"" + attr + "\" data-acc=enviar><td><td><b>" + attr + "</b>"},
        {"warehouse", "templates/almacen.html", Value::array({linea(nro, fuera)}),
         "<tr data-id=\"9101\" data-saldo=\"6\"><td><td><b>" + attr + "</b>"},
    };
    for (const auto& c : cases) {
        auto w = renderPage(qz::asset(c.plantilla), pagina(c.rows));
        ASSERT_EQ(w.status, 200) << c.name << ": " << w.body;
        // The pages' own scripts do not open with this text, so finding it means that a value got
        // through raw.
        EXPECT_EQ(w.body.find("<script>alert"), std::string::npos) << c.name;
        EXPECT_EQ(w.body.find(fuera), std::string::npos) << c.name;
        EXPECT_NE(w.body.find(c.fila), std::string::npos) << c.name;
        // Some rows open with a data attribute and others with a bare cell, so both openings are
        // added up. The guides case has two rows and must give 2; a fixed row in the template with
        // either opening would upset the sum.
        EXPECT_EQ(countOf(w.body, "<tr data-") + countOf(w.body, "<tr><td>"), c.rows.size()) << c.name;
        // Every page script closes where it opens: nothing a value carried ended one early.
        EXPECT_EQ(countOf(w.body, "<script"), countOf(w.body, "</script>")) << c.name;
    }
}

}  // namespace

namespace {

// The blocks a list's rows went out in: how many rows each holds, and the room each asks for
// before it is laid out.
std::vector<std::pair<size_t, std::string>> bloques(const std::string& html) {
    std::vector<std::pair<size_t, std::string>> out;
    // The marker ends just where the custom property's value begins, so the text from there to the
    // next quote is the room the block asks for.
    const std::string abre = "<div class=\"bloque\" style=\"--filas:";
    for (size_t at = html.find(abre); at != std::string::npos;) {
        const size_t valor = at + abre.size();
        // The next opening is looked up before the block is read, so that the closing found for
        // this block can be checked to come before it. With no next block the search gives npos,
        // which passes the check and ends the loop.
        const size_t siguiente = html.find(abre, valor);
        const size_t fin = html.find("</tbody></table></div>", valor);
        out.emplace_back(countOf(html.substr(valor, fin - valor), "<tr data-"), html.substr(valor, html.find('"', valor) - valor));
        EXPECT_TRUE(siguiente == std::string::npos || fin < siguiente) << "a block opens before the previous one closes";
        at = siguiente;
    }
    return out;
}

// The room asked for is 100 even when the last block is short: 101 rows make one block of 100 and
// one of a single row, both with room for 100. No rows make no blocks.
TEST(ListPages, RowsGoOutInWholeBlocksUnderOneHeader) {
    struct C {
        size_t rows;
        std::vector<std::pair<size_t, std::string>> blocks;
    } cases[] = {
        {0, {}},
        {1, {{1, "100"}}},
        {100, {{100, "100"}}},
        {101, {{100, "100"}, {1, "100"}}},
        {203, {{100, "100"}, {100, "100"}, {3, "100"}}},
    };
    for (const auto& c : cases) {
        Value rows = Value::array();
        // Numbering from 10000 keeps every order number the same length.
        for (size_t i = 0; i < c.rows; ++i) rows.push_back(orden("OC-2026-" + std::to_string(10000 + i)));
        auto w = renderPage(qz::asset("templates/ordenes.html"), pagina(std::move(rows)));
        ASSERT_EQ(w.status, 200) << c.rows << ": " << w.body;
        EXPECT_EQ(bloques(w.body), c.blocks) << c.rows;
        EXPECT_EQ(countOf(w.body, "<tr data-"), c.rows);
        EXPECT_EQ(countOf(w.body, "<thead>"), 1u) << c.rows;
        // The header has a table of its own and each block has another: 203 rows make 3 blocks and
        // so 4 tables, while an empty list still has the header's.
        EXPECT_EQ(countOf(w.body, "<table"), 1u + c.blocks.size()) << c.rows;
        EXPECT_EQ(countOf(w.body, "<table"), countOf(w.body, "</table>")) << c.rows;
    }
}

}  // namespace

namespace {

// A long list's rows made ahead of the page in slices on several threads are the very bytes the
// page makes from the same rows itself, hostile values and block boundaries included.
TEST(ListPages, RowsMadeInSlicesAreThoseThePageMakes) {
    const std::string hostil = "OC-1\"><script>alert(1)</script>";
    struct C {
        const char* plantilla;
        const char* parcial;
        // A plain function pointer, which lambdas without captures convert to. The lambdas give
        // the three row builders one signature, since guia takes a flag between its two texts.
        Value (*fila)(const std::string& nro, const std::string& texto);
    } cases[] = {
        {"templates/ordenes.html", "filas-ordenes", [](const std::string& n, const std::string& t) { return orden(n, t); }},
        {"templates/almacen.html", "filas-almacen", [](const std::string& n, const std::string& t) { return linea(n, t); }},
        {"templates/guias.html", "filas-guias", [](const std::string& n, const std::string& t) { return guia(n, true, t); }},
    };
    for (const auto& c : cases) {
        // The sizes cover no rows, a single one, exactly one full block, and long lists whose last
        // block is short: 4001 leaves 1 row over and 12345 leaves 45.
        for (size_t n : {0u, 1u, 100u, 4001u, 12345u}) {
            Value rows = Value::array();
            // A hostile row comes at 5, 1002, 1999, 2996 and so on. As 997 is not a multiple of
            // the block size, these fall at different places within their blocks: 5, 2, 99, 96.
            // Its second text tries to close the row and the table body.
            for (size_t i = 0; i < n; ++i)
                rows.push_back(i % 997 == 5 ? c.fila(hostil, "</td></tr></tbody>") : c.fila("OC-2026-" + std::to_string(10000 + i), "TUBO"));
            // This copy must be made before the rows are handed over below, since that call is
            // given the array itself to move from.
            Value enPagina = pagina(rows);
            enPagina["Count"] = static_cast<int64_t>(n);
            auto filas = qz::filasEnTramos(qz::asset(c.plantilla), c.parcial, std::move(rows.get_ref<Value::array_t&>()),
                                           Value{{"CanWrite", true}});
            ASSERT_TRUE(filas) << filas.error();
            Value enTramos = pagina(Value::array());
            // Rows is taken out and not just left empty, so this page can get its rows only from
            // Filas.
            enTramos.erase("Rows");
            enTramos["Count"] = static_cast<int64_t>(n);
            enTramos["Filas"] = std::move(*filas);
            auto a = renderPage(qz::asset(c.plantilla), enPagina);
            auto b = renderPage(qz::asset(c.plantilla), enTramos);
            ASSERT_EQ(a.status, 200) << c.plantilla << ": " << a.body.substr(0, 300);
            ASSERT_EQ(b.status, 200) << c.plantilla << ": " << b.body.substr(0, 300);
            // Header rows open with a heading cell and are subtracted, which leaves the n rows of
            // the list.
            EXPECT_EQ(countOf(b.body, "<tr") - countOf(b.body, "<tr><th>"), n) << c.plantilla;
            EXPECT_EQ(b.body.find("<script>alert"), std::string::npos) << c.plantilla;
            // Compared inside EXPECT_TRUE so that a difference does not print two whole pages,
            // which may hold thousands of rows.
            EXPECT_TRUE(a.body == b.body) << c.plantilla << ", " << n << " rows: the pages differ";
        }
    }
}

// The orders list's far blocks go out unparsed, each as the text of a script element the browser
// does not run, and nothing else changes: taken out of those wrappers, the page is the very bytes
// of the page with every block parsed, hostile values included, and none of them closes a wrapper.
TEST(ListPages, FarBlocksGoAsTextAndHoldTheSameRows) {
    // It begins by closing a script element, because the far blocks travel inside one: sent raw,
    // it would end the wrapper early and let the rest run.
    const std::string hostil = "OC-1\"></script><script>alert(1)</script>";
    const std::string abre = "\" data-diferido><script type=\"text/html\">", cierra = "</tbody></table></script></div>";
    // Undoes the wrapping by putting back the plain block's opening and closing. Each search
    // starts again from the beginning, and the loops end because neither replacement contains the
    // text searched for.
    auto sinEnvolver = [&](std::string html) {
        for (size_t p; (p = html.find(abre)) != std::string::npos;) html.replace(p, abre.size(), "\">");
        for (size_t p; (p = html.find(cierra)) != std::string::npos;) html.replace(p, cierra.size(), "</tbody></table></div>");
        return html;
    };
    // The sizes sit around ten blocks: 999 and 1000 rows make exactly 10 and defer none, 1001
    // makes 11 and defers 1, 1234 makes 13 and defers 3, and 4001 makes 41 and defers 31.
    for (size_t n : {0u, 1u, 999u, 1000u, 1001u, 1234u, 4001u}) {
        Value rows = Value::array();
        for (size_t i = 0; i < n; ++i)
            rows.push_back(orden(i % 997 == 5 ? hostil : "OC-2026-" + std::to_string(10000 + i), "</td></tr></tbody>"));
        Value entera = pagina(rows);
        entera["Count"] = static_cast<int64_t>(n);
        auto filas = qz::filasEnTramos(qz::asset("templates/ordenes.html"), "filas-ordenes",
                                       std::move(rows.get_ref<Value::array_t&>()), Value{{"CanWrite", true}});
        ASSERT_TRUE(filas) << filas.error();
        Value diferida = pagina(Value::array());
        diferida.erase("Rows");
        diferida["Count"] = static_cast<int64_t>(n);
        // The first ten blocks stay as parsed markup and the later ones are wrapped; the count
        // expected below depends on this same 10.
        diferida["Filas"] = qz::diferirBloques(std::move(*filas), 10);
        diferida["FilasCerradas"] = true;
        auto a = renderPage(qz::asset("templates/ordenes.html"), entera);
        auto b = renderPage(qz::asset("templates/ordenes.html"), diferida);
        ASSERT_EQ(b.status, 200) << b.body.substr(0, 300);
        // Rounds up to whole blocks: 1001 rows give 1100 / 100 = 11. The comparison with 10 below
        // comes before the subtraction because the unsigned result would wrap for short lists.
        const size_t bloques = (n + 99) / 100;
        EXPECT_EQ(countOf(b.body, abre), bloques > 10 ? bloques - 10 : 0) << n << " rows";
        EXPECT_EQ(countOf(b.body, cierra), countOf(b.body, abre)) << n << " rows";
        EXPECT_EQ(b.body.find("<script>alert"), std::string::npos);
        EXPECT_TRUE(sinEnvolver(b.body) == a.body) << n << " rows: the rows differ from the whole page's";
    }
}

// Markup made by a partial alone is the page's own only when the partial ends where it began, in
// the page's text; printed anywhere but the page's text it is ordinary text.
TEST(ListPages, FragmentsEndInThePageTextAndStayTextElsewhere) {
    const qz::tmpl::FuncMap sinFunciones;
    // Three partials: the first closes all it opens, the second stops inside an attribute's value,
    // and the third prints a ready fragment once as text and once in an attribute.
    auto t = qz::tmpl::parse(R"({{define "bien"}}<b title="{{.}}">{{.}}</b>{{end}})"
                             R"({{define "abierto"}}<a href="{{.}}{{end}})"
                             R"({{define "pagina"}}<p>{{.F}}</p><i title="{{.F}}"></i>{{end}})",
                             sinFunciones);
    ASSERT_TRUE(t) << t.error();
    const qz::tmpl::Limits limites;
    // Refused because it ends inside the address attribute: what the page printed next would land
    // there and not in its text. An unknown name is an error too, not an empty fragment.
    EXPECT_FALSE(qz::tmpl::executeFragment(*t, "abierto", Value("x"), limites));
    EXPECT_FALSE(qz::tmpl::executeFragment(*t, "ninguno", Value("x"), limites));
    auto f = qz::tmpl::executeFragment(*t, "bien", Value("<&>"), limites);
    ASSERT_TRUE(f) << f.error();
    // The fragment is passed on as the value it came as, without turning it into a string, since
    // its type is what tells ready markup from ordinary text. The result is of that same binary
    // kind, hence the byte copy below.
    auto p = qz::tmpl::executeFragment(*t, "pagina", Value{{"F", *f}}, limites);
    ASSERT_TRUE(p) << p.error();
    const std::string html(p->get_binary().begin(), p->get_binary().end());
    // In the paragraph the fragment appears unchanged, while in the title attribute it is escaped
    // a second time, so the ampersands of its own entities are escaped too.
    EXPECT_EQ(html, "<p><b title=\"&lt;&amp;&gt;\">&lt;&amp;&gt;</b></p>"
                    "<i title=\"&lt;b title=&#34;&amp;lt;&amp;amp;&amp;gt;&#34;&gt;&amp;lt;&amp;amp;&amp;gt;&lt;/b&gt;\"></i>");
}

}  // namespace
