// The order screens through the running program over a real socket, against the real database
// behind the gateway: the list and entry pages, the folder choice and the PDF/XLSX pair printed by
// the real headless browser, with a scripted dialog helper standing in for the native dialog.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "frame/password.h"
#include "frame/value.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/stack.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ProgramaOrdenes : public ::testing::Test {
protected:
    qztest::LocalDb& db = qztest::LocalDb::shared();
    std::string home = qztest::tempDir("qz-ordenes-erp");
    // Built from home, so it must stay declared after it.
    std::string folder = home + "/Mis órdenes";
    qztest::Child erp;
    int port = 0;
    // Numbers the log files, so a second program started by a test does not write into the first
    // one's: erp-1.log, then erp-2.log. It is mutable because startErp is const.
    mutable int started = 0;
    std::string cookie;

    // The order of the steps matters: the helper script must exist before a dialog is asked for,
    // the user before the login, and the port is read from the output that startErp waited for.
    void SetUp() override {
        ASSERT_TRUE(db.ready()) << "la pasarela REST no arrancó";
        db.truncate({"bd_control", "bd_usuarios", "bd_auditoria"});
        auto hash = qz::hashPassword("Clave-Segura-1", 1000);
        ASSERT_TRUE(hash);
        db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES ('LOGI', 'Lucía Logística', "
               "'LOGISTICA', 'ACTIVO', '" + *hash + "');"
               "INSERT INTO bd_control (item_nro, nro_oc, fecha, ruc, cliente, proyecto, centro_costo, moneda, descripcion,"
               " cod_prod, um, cant_pedida, valor_unitario, total_con_igv, estado_pago, tipo_orden) VALUES"
               " (1, 'OC-2026-00031', '10/12/2026', '20601234567', 'ÑANDÚ INSUMOS S.A.C.', 'Torre Norte', '900777-2026',"
               " 'SOLES', 'VÁLVULA DE BOLA 1\"', 'VAL000001', 'NIU', 2, 50, 118, 'PENDIENTE', 'OC');");
        fs::create_directories(folder);
        // The script notes the folder it was told to start in and answers with the chosen folder
        // in base64. Neither output ends in a newline, so a test can compare the noted path byte
        // for byte.
        std::string helper = home + "/helper.sh";
        {
            // The inner block closes the file before the program runs the script; Linux refuses to
            // execute a file that is still open for writing.
            std::ofstream h(helper);
            h << "#!/bin/sh\nprintf '%s' \"$QUIRSOLA_EXPORT_FOLDER\" > '" << home << "/inicio'\nprintf '%s' '"
              << qz::base64Encode(folder) << "'\n";
        }
        ::chmod(helper.c_str(), 0755);
        erp = startErp({"QUIRSOLA_DIALOG_HELPER=" + helper});
        port = portOf(erp);
        cookie = login(port);
    }
    qztest::Child startErp(std::vector<std::string> env) const {
        // LOCALAPPDATA places the remembered folder under home, and the fixture never creates
        // none.json. The list type is spelled out because the compiler cannot deduce one from
        // literals mixed with strings.
        for (const std::string& e : std::initializer_list<std::string>{"QUIRSOLA_BROWSER=none", "LOCALAPPDATA=" + home, "QUIRSOLA_CONFIG=" + home + "/none.json",
                              "QUIRSOLA_REST_URL=" + db.restUrl, "QUIRSOLA_REST_KEY=" + db.apiKey})
            env.push_back(e);
        auto child = qztest::spawn(QZ_BINARY_DIR "/frame/quirsola-erp", {}, env, home + "/erp-" + std::to_string(++started) + ".log");
        // The printed address ends in a slash and a newline, so after this wait the port is
        // complete in the output. EXPECT is used because ASSERT cannot leave a function that
        // returns a value.
        EXPECT_TRUE(child.waitFor("/\n", 60s)) << child.output;
        return child;
    }
    // 17 is the length of the searched prefix, and the conversion stops at the slash: 8123/ after
    // the prefix gives 8123. Without an address the result is 0.
    static int portOf(const qztest::Child& child) {
        size_t at = child.output.find("http://127.0.0.1:");
        return at == std::string::npos ? 0 : std::stoi(child.output.substr(at + 17));
    }
    // Keeps the name and value before the first semicolon of Set-Cookie, which is the form the
    // Cookie header needs, and drops the cookie's attributes. Without an answer it returns an
    // empty text.
    static std::string login(int port) {
        httplib::Client c("127.0.0.1", port);
        auto res = c.Post("/api/login", R"({"User":"LOGI","Pass":"Clave-Segura-1"})", "application/json");
        EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "sin respuesta");
        if (!res) return "";
        std::string set = res->get_header_value("Set-Cookie");
        return set.substr(0, set.find(';'));
    }
    // The program is stopped before its folder is removed, since its log file lies in there.
    void TearDown() override {
        erp.kill();
        fs::remove_all(home);
    }
    // 0 stands for the fixture's own program. Redirects are not followed so that a test sees the
    // 303 itself, and the long read time leaves room for the browser to print the PDF.
    httplib::Client client(int at = 0) const {
        httplib::Client c("127.0.0.1", at == 0 ? port : at);
        c.set_follow_location(false);
        c.set_read_timeout(120, 0);
        return c;
    }
    httplib::Headers headers(bool carpeta = true) const {
        httplib::Headers h{{"Cookie", cookie}};
        if (carpeta) h.emplace("X-Quirsola-Carpeta", "1");
        return h;
    }
};

TEST_F(ProgramaOrdenes, PagesFolderAndPairThroughTheListener) {
    auto c = client();
    auto lista = c.Get("/module/ordenes", headers(false));
    ASSERT_TRUE(lista);
    EXPECT_EQ(lista->status, 200);
    EXPECT_NE(lista->body.find("<td>OC-2026-00031<td>"), std::string::npos);
    auto entrada = c.Get("/module/ordenes/nueva?source=oc-2026-00031", headers(false));
    ASSERT_TRUE(entrada);
    EXPECT_EQ(entrada->status, 200);
    EXPECT_NE(entrada->body.find("var SOURCE = \"OC-2026-00031\";"), std::string::npos);
    auto sinSesion = c.Get("/module/ordenes/nueva");
    ASSERT_TRUE(sinSesion);
    EXPECT_EQ(sinSesion->status, 303);

    // This request lacks both the session and the folder header and gets 401; the next one lacks
    // only the header and gets 405. The session is therefore judged first.
    auto anon = c.Post("/api/ordenes/carpeta", "{}", "application/json");
    ASSERT_TRUE(anon);
    EXPECT_EQ(anon->status, 401);
    auto sinCabecera = c.Post("/api/ordenes/carpeta", headers(false), "{}", "application/json");
    ASSERT_TRUE(sinCabecera);
    EXPECT_EQ(sinCabecera->status, 405);

    auto elegida = c.Post("/api/ordenes/carpeta", headers(), "{}", "application/json");
    ASSERT_TRUE(elegida);
    EXPECT_EQ(elegida->status, 200) << elegida->body;
    EXPECT_EQ(qztest::readFile(home + "/QUIRSOLA/ERP/carpeta_exportacion_ordenes.txt"), folder);

    auto par = c.Post("/api/ordenes/guardar-ambos", headers(), R"({"Nro":" OC-2026-00031 "})", "application/json");
    ASSERT_TRUE(par);
    ASSERT_EQ(par->status, 200) << par->body;
    // The helper overwrites this file each time it runs, so it holds what the latest dialog was
    // given.
    EXPECT_EQ(qztest::readFile(home + "/inicio"), folder) << "the dialog starts in the remembered folder";
    auto body = nlohmann::json::parse(par->body);
    ASSERT_EQ(body["archivos"].size(), 2u);
    std::string pdf = qztest::readFile(folder + "/" + body["archivos"][0].get<std::string>());
    std::string xlsx = qztest::readFile(folder + "/" + body["archivos"][1].get<std::string>());
    EXPECT_TRUE(pdf.starts_with("%PDF-"));
    EXPECT_TRUE(xlsx.starts_with("PK"));
    EXPECT_TRUE(body["archivos"][0].get<std::string>().starts_with("OC-2026-00031"));

    // The first pair is still in the folder, so the same names are refused with 409 and the PDF
    // must hold the same bytes as before.
    auto otra = c.Post("/api/ordenes/guardar-ambos", headers(), R"({"Nro":"OC-2026-00031"})", "application/json");
    ASSERT_TRUE(otra);
    EXPECT_EQ(otra->status, 409);
    EXPECT_NE(otra->body.find("Ya existe OC-2026-00031"), std::string::npos) << otra->body;
    EXPECT_EQ(qztest::readFile(folder + "/" + body["archivos"][0].get<std::string>()), pdf) << "nothing overwritten";
}

// A page past a lowered bound is refused whole; the list at a size past the engine's former fixed
// bound of 64 MiB (long descriptions stand in for tens of thousands of lines) is sent whole.
TEST_F(ProgramaOrdenes, ListLargerThanTheFormerBoundIsSentWholeAndAFailureIsNeverACutPage) {
    // Measured first, because its size sets the bound of the second program, which serves the same
    // single order.
    auto pequena = client().Get("/module/ordenes", headers(false));
    ASSERT_TRUE(pequena);
    ASSERT_EQ(pequena->status, 200);
    // One byte short of the whole page: all of it but its end was written when the bound is hit.
    qztest::Child bajo = startErp({"QUIRSOLA_MAX_PAGE_BYTES=" + std::to_string(pequena->body.size() - 1)});
    int bajoPort = portOf(bajo);
    httplib::Headers h{{"Cookie", login(bajoPort)}};
    auto cortada = client(bajoPort).Get("/module/ordenes", h);
    bajo.kill();
    ASSERT_TRUE(cortada);
    EXPECT_EQ(cortada->status, 500);
    EXPECT_EQ(cortada->body, "Error al generar la página\n");
    EXPECT_EQ(cortada->get_header_value("Content-Type"), "text/plain; charset=utf-8");

    // VÁLVULA with its blank takes 9 bytes in UTF-8, so one description has about 45,000 bytes and
    // 1600 of them about 72,000,000, above the 67,108,864 of 64 MiB.
    constexpr int kLines = 1600;
    db.sql("INSERT INTO bd_control (item_nro, nro_oc, fecha, ruc, cliente, proyecto, centro_costo, moneda, descripcion,"
           " cod_prod, um, cant_pedida, valor_unitario, total_con_igv, estado_pago, tipo_orden)"
           " SELECT 1, 'OC-2026-' || lpad(g::text, 5, '0'), '10/12/2026', '20601234567', 'ÑANDÚ INSUMOS S.A.C.', 'Torre Norte',"
           " '900777-2026', 'SOLES', repeat('VÁLVULA ', 5000) || g, 'VAL000001', 'NIU', 2, 50, 118, 'PENDIENTE', 'OC'"
           " FROM generate_series(1001, 1000 + " + std::to_string(kLines) + ") g;");
    // On a busy machine the program's read of the whole list may outlast its 20 s exchange with the
    // database: it then answers the page with the read's error, whole. That answer is asked again
    // until the list itself comes; the failure page is never cut either.
    const std::string ultima = "<tr data-nro=\"OC-2026-0" + std::to_string(1000 + kLines) + "\">";
    httplib::Result lista(nullptr, httplib::Error::Unknown);
    // Ends at the first answer that holds the last order, or after ten minutes; in the second case
    // the checks below fail on the missing rows.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);;) {
        lista = client().Get("/module/ordenes", headers(false));
        ASSERT_TRUE(lista);
        ASSERT_EQ(lista->status, 200) << lista->body.substr(0, 300);
        ASSERT_NE(lista->body.rfind("</html>"), std::string::npos) << lista->body.substr(0, 300);
        // The closing tag has 7 characters, so at most 8 more may follow it.
        EXPECT_GT(lista->body.rfind("</html>"), lista->body.size() - 16) << "the page ends whole";
        if (lista->body.find(ultima) != std::string::npos || std::chrono::steady_clock::now() > deadline) break;
    }
    EXPECT_GT(lista->body.size(), size_t{64} << 20);
    EXPECT_NE(lista->body.rfind("</html>"), std::string::npos);
    EXPECT_GT(lista->body.rfind("</html>"), lista->body.size() - 16) << "the page ends whole";
    for (int n = 1001; n <= 1000 + kLines; ++n) {
        std::string nro = "OC-2026-0" + std::to_string(n);
        ASSERT_NE(lista->body.find("<tr data-nro=\"" + nro + "\"><td><td>" + nro + "<td>"), std::string::npos) << nro;
    }
    // One more than inserted here: the order from SetUp is still listed.
    EXPECT_NE(lista->body.find("<b id=\"k-count\">" + std::to_string(kLines + 1) + "</b>"), std::string::npos);
}

}  // namespace
