// The product interfaces against a stand-in database whose answers the test chooses: the
// creation's confirmation rule, the edit's confirmation, read failures, the page and the export.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "frame/loose.h"
#include "frame/settings.h"
#include "masterdata/productos.h"
#include "tests/productos/stack.h"
#include "tests/rest/fake_server.h"

namespace prodtest {
namespace {

using qz::Value;

// Serves the master table from a list and each database function from a chosen answer.
struct FakeDB {
    // Rows are served in list order and unfiltered, whatever conditions the request carries, so
    // tests must push them in the order they want the program to see.
    qz::Value maestros = Value::array();
    std::map<std::string, std::pair<int, std::string>> rpc;  // function -> status, body
    // Affects only reads of the master table. Functions take their status from the map above, so a
    // test can break one and not the other.
    int tableStatus = 200;
    // Declared after the fields its handler reads: members are destroyed in reverse order, so the
    // server goes first. The handler captures this, so a FakeDB must not be copied or moved.
    qztest::FakeServer server{[this](const httplib::Request& req, httplib::Response& res) {
        if (req.path.starts_with("/rest/v1/rpc/")) {
            // 13 is the length of "/rest/v1/rpc/", which leaves the bare function name as the key.
            // A function without a chosen answer gets 404.
            auto it = rpc.find(req.path.substr(13));
            if (it == rpc.end()) return void(res.status = 404);
            res.status = it->second.first;
            res.set_content(it->second.second, "application/json");
            return;
        }
        if (req.path == "/rest/v1/bd_maestros") {
            res.status = tableStatus;
            long off = req.has_param("offset") ? std::stol(req.get_param_value("offset")) : 0;
            Value page = Value::array();
            // Pages hold at most 1000 rows. With 1005 rows, offset 1000 returns the last five, and
            // an offset past the end returns an empty list.
            for (size_t i = off; i < maestros.size() && page.size() < 1000; ++i) page.push_back(maestros[i]);
            res.set_content(tableStatus == 200 ? page.dump() : "{\"message\":\"caída\"}", "application/json");
            return;
        }
        res.status = 201;  // the audit insert
    }};
    // The settings can be set only here, once the server member exists and knows its origin. They
    // are global, so the destructor blanks the address, which would otherwise outlive the server.
    FakeDB() {
        qz::overrideSetting("rest_url", server.origin());
        qz::overrideSetting("rest_key", "clave");
    }
    ~FakeDB() { qz::overrideSetting("rest_url", ""); }
    // Counts from the start of the server, not from the last call, so a test that loops over cases
    // has to compare before and after.
    size_t posts(const std::string& path) const {
        size_t n = 0;
        for (auto& s : server.seen()) n += s.method == "POST" && s.path == path;
        return n;
    }
};

// Provider and model are null, not empty, so that the handlers are exercised with the nulls a
// database row can hold.
Value producto(double id, std::string codigo, std::string desc, std::string um = "NIU") {
    return Value{{"id", id}, {"tipo_registro", "PRODUCTO"}, {"codigo_prod", codigo}, {"descripcion", desc},
                 {"proveedor", nullptr}, {"um", um}, {"modelo_medida", nullptr}};
}

TEST(ProductoCreacionFake, AnswerMustConfirmTheStoredProduct) {
    FakeDB db;
    auto u = operador();
    // Each case overwrites or adds one key in this answer. It holds one blank between the words
    // while the request below has two, so the confirmed case also shows that descriptions are
    // compared with blanks folded.
    Value good{{"ok", true}, {"codigo", "VEN000734"}, {"descripcion", "VENTILADOR AXIAL"}, {"um", "NIU"}};
    struct Case {
        const char* name;
        const char* key;
        Value v;
        int status;
    } cases[] = {
        {"confirmed", "ok", true, 200},
        {"five digits", "codigo", "VEN07340", 502},
        {"other description after folding", "descripcion", "VENTILADOR RADIAL", 502},
        {"unit differs", "um", "NIUX", 502},
        {"ok false", "ok", false, 502},
        {"duplicate wins over the rest", "duplicate", true, 409},
    };
    for (auto& c : cases) {
        // A fresh copy per case keeps one case's change out of the next. The duplicate case still
        // has "ok" true and a valid code, which shows that "duplicate" is looked at first.
        Value a = good;
        a[c.key] = c.v;
        db.rpc["quirsola_crear_producto"] = {200, a.dump()};
        size_t auditsBefore = db.posts("/rest/v1/bd_auditoria");
        auto r = run(qz::handleCrearProductoAPI, "POST", "",
                     R"({"descripcion":"ventilador  axial","prefijo":"ven","um":"niu"})", &u);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.w.body;
        size_t audits = db.posts("/rest/v1/bd_auditoria") - auditsBefore;
        if (c.status == 502) {
            EXPECT_EQ(r.json["error"], "No se pudo confirmar el registro. Busque el producto antes de intentar nuevamente.");
        }
        if (c.status == 409) {
            EXPECT_EQ(r.json["error"], "El producto ya existe.");
            EXPECT_EQ(r.json["producto"]["codigo"], "VEN000734");
        }
        // The audit row goes with the creation in the function's transaction, never after it.
        EXPECT_EQ(audits, 0u) << c.name;
    }
    // The function is called with the upper-cased values.
    for (auto& s : db.server.seen())
        if (s.path == "/rest/v1/rpc/quirsola_crear_producto") {
            // The description goes out in upper case with its double blank intact; folding belongs
            // to the comparison only. The audit reference is sent as the literal "{codigo}", since
            // the request has just a prefix and the final code arrives with the answer.
            auto p = Value::parse(s.body);
            EXPECT_EQ(p["p_descripcion"], "VENTILADOR  AXIAL");
            EXPECT_EQ(p["p_auditoria"]["accion"], "CREACIÓN");
            EXPECT_EQ(p["p_auditoria"]["documento_ref"], "{codigo}");
            EXPECT_EQ(p["p_prefijo"], "VEN");
            EXPECT_EQ(p["p_um"], "NIU");
            EXPECT_EQ(p["p_proveedor"], "");
        }

    // A refusal by the function keeps its status and its message, unlike the unconfirmed answers
    // above, which become 502.
    db.rpc["quirsola_crear_producto"] = {400, R"({"message":"sin permiso"})"};
    auto failed = run(qz::handleCrearProductoAPI, "POST", "", R"({"descripcion":"X Y","um":"NIU"})", &u);
    EXPECT_EQ(failed.status, 400);
    EXPECT_NE(failed.json["error"].get<std::string>().find("sin permiso"), std::string::npos);
}

TEST(ProductoCreacionFake, PreviewPassesTheTypedCaseAndTheValueUnchanged) {
    FakeDB db;
    auto u = operador();
    db.rpc["quirsola_preview_producto"] = {200, R"({"prefijo":"VAL","correlativo":12,"codigo_preview":"VAL000012"})"};
    // The query decodes to " Válvula " with a blank at each end. The function must receive it
    // trimmed but in the typed case, unlike the creation, which sends upper case.
    auto r = run(qz::handleProductoSugerirAPI, "GET", "descripcion=+V%C3%A1lvula+&prefijo=", "", &u);
    ASSERT_EQ(r.status, 200) << r.w.body;
    EXPECT_EQ(r.json["correlativo"], 12.0);
    for (auto& s : db.server.seen())
        if (s.path == "/rest/v1/rpc/quirsola_preview_producto") {
            EXPECT_EQ(Value::parse(s.body)["p_descripcion"], "Válvula");
        }
    // The body is not JSON either, so the handler has to report the failure without parsing an
    // answer.
    db.rpc["quirsola_preview_producto"] = {500, "roto"};
    EXPECT_EQ(run(qz::handleProductoSugerirAPI, "GET", "descripcion=tubo", "", &u).status, 500);
}

TEST(ProductoEdicionFake, AnswerMustNameTheSameRow) {
    FakeDB db;
    auto u = operador();
    // The request names row 7, and the answer has to name it again. The text "7.9" is accepted
    // because it is read as a number and cut to 7, while 8 or a false "ok" counts as not confirmed
    // even though the HTTP status is 200.
    const std::string body = R"({"id":7,"codigo":"VAL000001","codigo_anterior":"VAL000001","descripcion":"V","um":"NIU"})";
    struct Case {
        const char* name;
        std::string answer;
        int status;
    } cases[] = {
        {"same id", R"({"ok":true,"id":7,"codigo":"VAL000001"})", 200},
        {"id as text", R"({"ok":true,"id":"7.9","codigo":"VAL000001"})", 200},
        {"other id", R"({"ok":true,"id":8,"codigo":"VAL000001"})", 409},
        {"ok false", R"({"ok":false,"id":7})", 409},
    };
    for (auto& c : cases) {
        db.rpc["quirsola_editar_producto_v52"] = {200, c.answer};
        auto r = run(qz::handleEditarProductoV47, "POST", "", body, &u);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 409) {
            EXPECT_EQ(r.json["error"], "Actualización no confirmada; recargue") << c.name;
        }
    }
    EXPECT_EQ(db.posts("/rest/v1/bd_auditoria"), 0u);  // the function writes the edit's audit row
    auto seen = db.server.seen();
    // The last request seen is the edit call, as nothing is sent after it. The earlier state is
    // built from the request: the code comes from "codigo_anterior", and the missing model becomes
    // an empty string instead of null.
    auto p = Value::parse(seen.back().body);
    EXPECT_EQ(p["p_usuario"], "LOGI1");
    EXPECT_EQ(p["p_antes"]["codigo"], "VAL000001");
    EXPECT_EQ(p["p_antes"]["modelo"], "");
}

TEST(ProductosFake, ReadFailures) {
    FakeDB db;
    // Each reader reports the same failed read in its own form: JSON with the cause, plain text
    // for the export, and a page that still answers 200 with the error inside.
    db.tableStatus = 503;
    auto u = operador();
    auto api = run(qz::handleProductosAPI, "GET", "q=x", "", &u);
    EXPECT_EQ(api.status, 500);
    EXPECT_NE(api.json["error"].get<std::string>().find("Supabase HTTP 503"), std::string::npos);
    auto xlsx = run(qz::handleExportProductosV47, "GET", "", "", &u);
    EXPECT_EQ(xlsx.status, 500);
    EXPECT_EQ(xlsx.w.body, "No se pudo consultar el catálogo\n");
    // The method is checked before the catalogue is read; otherwise this would be 500 as well.
    EXPECT_EQ(run(qz::handleExportProductosV47, "POST", "", "", &u).status, 405);
    auto page = run(qz::handleProductosPage, "GET", "", "", &u);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.w.body.find("Supabase HTTP 503"), std::string::npos);
    EXPECT_EQ(page.w.body.find("id=\"tabla\""), std::string::npos);  // only the top bar and the error
    EXPECT_EQ(run(qz::handleCrearProductoAPI, "POST", "", R"({"descripcion":"X","um":"NIU"})", &u).status, 500);
}

TEST(ProductosPageFake, PopupModeDataAttributesAndPaging) {
    FakeDB db;
    // 201 matches for "codo" are enough to force a second page. Their ids fall from 300 to 100, so
    // the special rows below, with ids 50, 40 and 30, stay last in descending order.
    for (int i = 0; i < 201; ++i) db.maestros.push_back(producto(300 - i, "COD" + std::to_string(i), "CODO"));
    // Quotes, a tag in the code and a closing script tag in the description would break out of an
    // attribute or script if written raw. The empty unit is what makes "Por confirmar" appear.
    db.maestros.push_back(producto(50, "\"><script>alert(1)</script>", "O'Brien \"x\" </script>", ""));
    db.maestros.push_back(producto(40, "DUP000001", "REPETIDO"));
    db.maestros.push_back(producto(30, "DUP000001", "REPETIDO"));
    auto u = operador();
    // Only the exact value "1" turns on pop-up mode; "true" and "11" do not. Page 7 of 2 is
    // brought back to the last page, and the page links carry both the search and the pop-up flag,
    // or the next click would lose them.
    struct Case {
        const char* name;
        std::string query;
        std::vector<std::string> has, hasNot;
    } cases[] = {
        {"pop-up mode", "popup=1&q=o%27brien",
         {"data-popup=\"1\"", ">USAR</button>", "name=\"popup\" value=\"1\"", "href=\"/module/productos?popup=1\"",
          "data-descripcion=\"O&#39;Brien &#34;x&#34; &lt;/script&gt;\"", "Por confirmar"},
         {"Editar datos", "← Almacén", ">Exportar Excel completo<", "<script>alert(1)"}},
        {"popup true is not pop-up", "popup=true", {">Editar datos</button>", "← Almacén", "Exportar Excel completo"}, {">USAR<"}},
        {"popup 11 is not pop-up", "popup=11", {"data-popup=\"\""}, {">USAR<"}},
        {"paging carries the query", "q=codo&page=1",
         {"Página 1 de 2", "href=\"/module/productos?q=codo&amp;page=2\"", "Siguiente →"}, {"← Anterior"}},
        {"last page", "q=codo&page=7&popup=1", {"Página 2 de 2", "href=\"/module/productos?q=codo&amp;page=1&amp;popup=1\""}, {"Siguiente →"}},
        {"duplicate row cannot be picked", "q=repetido&popup=1",
         {"Código repetido · revisar", "disabled title=\"Código ambiguo; consultar al administrador\""}, {}},
        {"duplicate row cannot be edited", "q=repetido", {"disabled title=\"Código ambiguo; requiere conciliación\""}, {}},
    };
    for (auto& c : cases) {
        auto r = run(qz::handleProductosPage, "GET", c.query, "", &u);
        ASSERT_EQ(r.status, 200) << c.name;
        for (auto& s : c.has) EXPECT_NE(r.w.body.find(s), std::string::npos) << c.name << ": " << s;
        for (auto& s : c.hasNot) EXPECT_EQ(r.w.body.find(s), std::string::npos) << c.name << ": " << s;
    }
    auto b = bloqueado();
    auto r = run(qz::handleProductosPage, "GET", "", "", &b);
    EXPECT_EQ(r.w.body.find("id=\"np-desc\""), std::string::npos);  // no creation panel
    EXPECT_EQ(r.w.body.find(">Editar datos<"), std::string::npos);
}

TEST(ProductosExportFake, WorkbookOpensWithTheSixHeaders) {
    FakeDB db;
    db.maestros.push_back(producto(2, "DUP000001", "CÁMARA"));
    // The second code differs from the first in case and a blank, yet both rows must be marked as
    // duplicates. The exported cells keep the codes as stored.
    db.maestros.push_back(producto(1, "dup 000001", "TUBO"));
    auto u = operador();
    auto r = run(qz::handleExportProductosV47, "GET", "", "", &u);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.w.header("Content-Disposition").find("Catalogo_QUIRSOLA.xlsx"), std::string::npos);
    // An xlsx file is a ZIP archive, which begins with "PK". This check still runs where
    // LibreOffice is absent and the rest is skipped.
    ASSERT_TRUE(r.w.body.starts_with("PK"));

    if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "LibreOffice no está instalado";
    // The process id in the name keeps parallel runs from sharing a folder.
    auto dir = std::filesystem::temp_directory_path() / ("qz-prod-xlsx-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    { std::ofstream(dir / "c.xlsx", std::ios::binary) << r.w.body; }
    // A profile inside the temporary folder keeps the conversion apart from a LibreOffice the user
    // has open, and the timeout stops a hung conversion from blocking the suite.
    std::string cmd = "cd " + dir.string() + " && timeout 120 soffice -env:UserInstallation=file://" + dir.string() +
                      "/profile --headless --convert-to csv:\"Text - txt - csv (StarCalc)\":44,34,76 c.xlsx >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(dir / "c.csv");
    std::string header, row1, row2, extra;
    std::getline(in, header);
    std::getline(in, row1);
    std::getline(in, row2);
    EXPECT_EQ(header, "Código,Descripción,Unidad de medida,Proveedor,Modelo / medida,Código duplicado");
    EXPECT_EQ(row1, "DUP000001,CÁMARA,NIU,,,SÍ");
    EXPECT_EQ(row2, "dup 000001,TUBO,NIU,,,SÍ");
    // A blank last line is tolerated, but a third row of data is not.
    EXPECT_FALSE(std::getline(in, extra) && !extra.empty());
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace prodtest
