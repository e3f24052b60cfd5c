// The running program against the real database: sign-in, uploads, cross-site refusals, the
// backup and revoked administrators, all over real sockets, on two instances sharing the database.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "frame/password.h"
#include "tests/support/stack.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Instance {
    qztest::Child child;
    int port = 0;
    std::string home;

    void start(const qztest::LocalDb& db) {
        home = qztest::tempDir("qz-programa");
        child = qztest::spawn(QZ_BINARY_DIR "/frame/quirsola-erp", {},
                              {"QUIRSOLA_BROWSER=none", "LOCALAPPDATA=" + home, "QUIRSOLA_CONFIG=" + home + "/none.json",
                               "QUIRSOLA_REST_URL=" + db.restUrl, "QUIRSOLA_REST_KEY=" + db.apiKey},
                              home + "/erp.log");
        ASSERT_TRUE(child.waitFor("/\n", 30s)) << child.output;
        auto at = child.output.find("http://127.0.0.1:");
        ASSERT_NE(at, std::string::npos);
        port = std::stoi(child.output.substr(at + 17));
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port);
        c.set_follow_location(false);
        c.set_read_timeout(60, 0);
        return c;
    }
    // Signs in as the login page does; the session cookie ("quirsola_session=…").
    std::string signIn(const std::string& usuario, const std::string& clave) const {
        auto res = client().Post("/api/login", {{"Origin", origin()}, {"Sec-Fetch-Site", "same-origin"}},
                                 Json{{"User", usuario}, {"Pass", clave}}.dump(), "application/json");
        if (!res || res->status != 200) return "";
        std::string cookie = res->get_header_value("Set-Cookie");
        return cookie.substr(0, cookie.find(';'));
    }
    int adminPageStatus(const std::string& cookie) const {
        auto res = client().Get("/admin/usuarios", {{"Cookie", cookie}});
        return res ? res->status : 0;
    }
};

std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QZ_SOURCE_DIR) + "/tests/fixtures/eg07/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class RunningProgram : public ::testing::Test {
protected:
    static qztest::LocalDb* db;
    static Instance a, b;
    static void SetUpTestSuite() {
        db = &qztest::LocalDb::shared();
        db->truncate({"bd_usuarios", "bd_auditoria", "bd_guias", "bd_kardex_movimientos", "bd_devoluciones"});
        auto hash = qz::hashPassword("Clave-Segura-1", 1000);
        for (const char* u : {"JEFE", "SEGUNDO"})
            db->sql(std::string("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES ('") + u +
                    "', 'ADMINISTRADOR " + u + "', 'ADMINISTRADOR', 'ACTIVO', '" + hash.value_or("") + "')");
        a.start(*db);
        b.start(*db);
    }
    static void TearDownTestSuite() {
        a.child.kill();
        b.child.kill();
    }
};
qztest::LocalDb* RunningProgram::db = nullptr;
Instance RunningProgram::a, RunningProgram::b;

TEST_F(RunningProgram, UserCreationFromAnotherSiteIsRefused) {
    std::string jefe = a.signIn("JEFE", "Clave-Segura-1");
    ASSERT_FALSE(jefe.empty());
    struct Case {
        const char* name;
        httplib::Headers headers;
        const char* type;
        int status;
    } cases[] = {
        {"Origin ajeno, texto plano", {{"Origin", "http://127.0.0.1:8000"}}, "text/plain", 403},
        {"Origin null, formulario", {{"Origin", "null"}}, "application/x-www-form-urlencoded", 403},
        {"Sec-Fetch-Site cross-site", {{"Sec-Fetch-Site", "cross-site"}}, "text/plain", 403},
        {"mismo origen", {{"Origin", a.origin()}, {"Sec-Fetch-Site", "same-origin"}}, "application/json", 200},
        {"sin cabeceras", {}, "application/json", 200},
    };
    int n = 0;
    for (auto& c : cases) {
        std::string usuario = "INTRUSO" + std::to_string(++n);
        httplib::Headers h = c.headers;
        h.emplace("Cookie", jefe);
        auto res = a.client().Post("/api/admin/usuarios/guardar", h,
                                   Json{{"Usuario", usuario}, {"Nombre", "X"}, {"Rol", "ADMINISTRADOR"}, {"Clave", "Intruso-123"}}.dump(), c.type);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
        EXPECT_EQ(db->scalar("SELECT count(*) FROM bd_usuarios WHERE usuario = '" + usuario + "'"), c.status == 200 ? "1" : "0") << c.name;
    }
}

TEST_F(RunningProgram, MultipartUploadReachesTheImport) {
    std::string jefe = a.signIn("JEFE", "Clave-Segura-1");
    httplib::MultipartFormDataItems files = {
        {"files", fixture("guia_valida.xml"), "guia_valida.xml", "text/xml"},
        {"files", fixture("minusculas.xml"), "minusculas.xml", "text/xml"},
    };
    auto res = a.client().Post("/api/guias/eg07/import", {{"Cookie", jefe}, {"Origin", a.origin()}}, files);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
    auto body = Json::parse(res->body, nullptr, false);
    EXPECT_EQ(body["imported"], 2) << res->body;
    EXPECT_EQ(db->scalar("SELECT string_agg(DISTINCT nro_guia, ',' ORDER BY nro_guia) FROM bd_guias"), "EG07-00000123,EG07-77");
}

TEST_F(RunningProgram, BackupHoldsKardexReturnsAndTheProfile) {
    db->sql("INSERT INTO bd_kardex_movimientos (documento, tipo, codigo_producto, cantidad) VALUES ('NI-000001', 'INGRESO', 'TUB000101', 4)");
    db->sql("INSERT INTO bd_devoluciones (guia_devolucion, cantidad_devuelta, nro_oc) VALUES ('T001-00000009', 1.5, 'OC-2026-0001')");
    std::string jefe = a.signIn("JEFE", "Clave-Segura-1");
    auto res = a.client().Get("/admin/backup.zip", {{"Cookie", jefe}});
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    std::string zip = a.home + "/respaldo.zip";
    std::ofstream(zip, std::ios::binary) << res->body;
    auto entry = [&](const std::string& name) { return Json::parse(qztest::sh("unzip -p '" + zip + "' '" + name + "'"), nullptr, false); };
    auto kardex = entry("bd_kardex_movimientos.json");
    ASSERT_TRUE(kardex.is_array()) << kardex;
    EXPECT_EQ(kardex[0]["documento"], "NI-000001");
    auto devoluciones = entry("bd_devoluciones.json");
    ASSERT_TRUE(devoluciones.is_array()) << devoluciones;
    EXPECT_EQ(devoluciones[0]["guia_devolucion"], "T001-00000009");
    auto perfil = entry("bd_perfil_empresa.json");
    ASSERT_TRUE(perfil.is_array()) << perfil;
    EXPECT_EQ(perfil[0]["ruc"], "20555000123");
    auto manifest = entry("manifest.json");
    EXPECT_EQ(manifest["tables"].back(), "bd_perfil_empresa");
}

TEST_F(RunningProgram, ZzBlockedAdministratorIsRefusedHereAtOnceAndOnTheOtherInstanceWithinAMinute) {
    std::string jefeA = a.signIn("JEFE", "Clave-Segura-1");
    std::string jefeB = b.signIn("JEFE", "Clave-Segura-1");
    std::string segundo = a.signIn("SEGUNDO", "Clave-Segura-1");
    ASSERT_EQ(a.adminPageStatus(jefeA), 200);
    ASSERT_EQ(b.adminPageStatus(jefeB), 200);
    auto blocked = std::chrono::steady_clock::now();
    auto res = a.client().Post("/api/admin/usuarios/estado", {{"Cookie", segundo}, {"Origin", a.origin()}},
                               R"({"Usuario":"JEFE","Estado":"BLOQUEADO"})", "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;

    EXPECT_EQ(a.adminPageStatus(jefeA), 303) << "this instance ends the sessions at once";
    auto reactivate = a.client().Post("/api/admin/usuarios/estado", {{"Cookie", jefeA}, {"Origin", a.origin()}},
                                      R"({"Usuario":"JEFE","Estado":"ACTIVO"})", "application/json");
    ASSERT_TRUE(reactivate);
    EXPECT_EQ(reactivate->status, 303);
    EXPECT_EQ(db->scalar("SELECT estado FROM bd_usuarios WHERE usuario = 'JEFE'"), "BLOQUEADO");

    // The other instance reads the user again once its copy is a minute old.
    int status = 200;
    while (status == 200 && std::chrono::steady_clock::now() - blocked < 65s) {
        std::this_thread::sleep_for(1s);
        status = b.adminPageStatus(jefeB);
    }
    EXPECT_EQ(status, 303);
    EXPECT_LE(std::chrono::steady_clock::now() - blocked, 62s);
    auto zip = b.client().Get("/admin/backup.zip", {{"Cookie", jefeB}});
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->status, 303);
}

}  // namespace
