// The running program against the real database: sign-in, uploads, cross-site refusals, absurd
// amounts, the backup and revoked administrators, all over real sockets, on two instances sharing
// the database.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "frame/password.h"
#include "tests/support/erp_sin_base.h"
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
        ASSERT_NO_FATAL_FAILURE(qztest::arrancarErp(
            child, port, home, {"QUIRSOLA_REST_URL=" + db.restUrl, "QUIRSOLA_REST_KEY=" + db.apiKey}, 30s));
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

// A text too long for a database address is refused by the route before any request, and the
// requests after it are each answered for themselves.
TEST_F(RunningProgram, OverlongValuesAreRefusedAndLaterAnswersStayTheirOwn) {
    std::string jefe = a.signIn("JEFE", "Clave-Segura-1");
    ASSERT_FALSE(jefe.empty());
    const httplib::Headers mismoSitio{{"Origin", a.origin()}, {"Sec-Fetch-Site", "same-origin"}};
    httplib::Headers conJefe = mismoSitio;
    conJefe.emplace("Cookie", jefe);
    auto res = a.client().Post("/api/admin/usuarios/estado", conJefe,
                               Json{{"Usuario", std::string(70000, 'A')}, {"Estado", "BLOQUEADO"}}.dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body.substr(0, 300);
    EXPECT_EQ(Json::parse(res->body, nullptr, false).value("error", ""), "Solicitud inválida") << res->body.substr(0, 300);
    // A sign-in name of 200 KB names no user: the sign-in's own refusal, not an outage.
    res = a.client().Post("/api/login", mismoSitio, Json{{"User", std::string(200000, 'B')}, {"Pass", "x"}}.dump(),
                          "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << res->body.substr(0, 300);
    EXPECT_EQ(Json::parse(res->body, nullptr, false).value("error", ""), "usuario o contraseña incorrectos");
    for (int i = 0; i < 20; ++i) {
        if (i % 2 == 0) {
            EXPECT_FALSE(a.signIn(i % 4 == 0 ? "JEFE" : "SEGUNDO", "Clave-Segura-1").empty()) << "inicio de sesión " << i;
        } else {
            EXPECT_EQ(a.adminPageStatus(jefe), 200) << "página " << i;
        }
    }
    EXPECT_EQ(db->scalar("SELECT count(*) FROM bd_usuarios WHERE estado <> 'ACTIVO'"), "0");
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

// Absurd figures in the warehouse, treasury and kardex movement interfaces are refused as each
// interface refuses an invalid figure, before any write; ±1e12 is still an amount.
TEST_F(RunningProgram, AmountsBeyondTheBoundAreRefusedWithoutWriting) {
    db->truncate({"bd_control", "bd_almacen_movimientos", "bd_kardex_movimientos", "bd_pagos"});
    auto linea = [&](const char* nro, int item, const char* codigo) {
        return db->sql("INSERT INTO bd_control (item_nro, nro_oc, fecha, ruc, cliente, proyecto, centro_costo, cod_prod, descripcion,"
                       " um, cant_pedida, valor_unitario, total_con_igv, total_pagado, saldo_pendiente_pago, moneda, tipo_orden,"
                       " estado_pago) VALUES (" + std::to_string(item) + ", '" + nro + "', '10/12/2026', '20100070970',"
                       " 'PROVEEDOR ANDINO S.A.C.', 'Torre Norte', '1-001-2026', '" + codigo + "', 'Material', 'UND', 1e12, 1, 1e12,"
                       " 0, 1e12, 'SOLES', 'OC', 'PENDIENTE') RETURNING id");
    };
    const std::string recibir = linea("OC-2026-09001", 1, "TUB000201");
    const std::string mover = linea("OC-2026-09001", 2, "TUB000202");
    linea("OC-2026-09002", 1, "TUB000203");
    std::string jefe = a.signIn("JEFE", "Clave-Segura-1");
    ASSERT_FALSE(jefe.empty());
    const std::string audited = db->scalar("SELECT count(*) FROM bd_auditoria");

    struct Interface {
        const char* path;
        std::string body;  // "@" stands for the figure
        const char* invalid;
        const char* rows;  // what a successful call writes
        bool amount = true;  // a rate is refused past 100 anyway
        // The largest figure each takes: money to 1e12, a quantity to the largest kept exactly
        // with its four decimals.
        const char* cota = "1e12";
    } interfaces[] = {
        {"/api/almacen/recepcion", R"({"control_id":)" + recibir + R"(,"cantidad":@,"guia_proveedor":"GR-1"})", "Cantidad inválida",
         "SELECT count(*) FROM bd_almacen_movimientos", true, "99999999999.9999"},
        {"/api/tesoreria/pago", R"({"nro_orden":"OC-2026-09001","monto":@,"medio":"TRANSFERENCIA"})", "Solicitud inválida",
         "SELECT count(*) FROM bd_pagos"},
        {"/api/tesoreria/pago", R"({"nro_orden":"OC-2026-09001","monto":1,"porcentaje":@,"tipo_tributo":"NINGUNO"})",
         "Solicitud inválida", "SELECT count(*) FROM bd_pagos", false},
        {"/api/tesoreria/ajuste", R"({"nro_orden":"OC-2026-09002","nuevo_pagado":@,"motivo":"Corrección"})", "Solicitud inválida",
         "SELECT count(*) FROM bd_pagos"},
        {"/api/kardex/movimiento",
         R"({"tipo":"INGRESO","fecha":"2026-12-14","nro_oc":"OC-2026-09001","items":[{"id":)" + mover + R"(,"cantidad":@}]})",
         "Solicitud inválida", "SELECT count(*) FROM bd_kardex_movimientos", true, "99999999999.9999"},
    };
    struct Figure {
        const char* text;
        bool decodes;  // beyond a double (1e400) or not JSON at all, the body does not decode
    } figures[] = {{"1e13", true}, {"-1e13", true}, {"1e308", true}, {"-1e308", true}, {"1e400", false},
                   {"NaN", false}, {"Infinity", false}, {"-Infinity", false}};

    auto post = [&](const Interface& in, const std::string& figure) {
        std::string body = in.body;
        body.replace(body.find('@'), 1, figure);
        return a.client().Post(in.path, {{"Cookie", jefe}}, body, "application/json");
    };
    for (const Interface& in : interfaces) {
        const std::string before = db->scalar(in.rows);
        for (const Figure& f : figures) {
            auto res = post(in, f.text);
            ASSERT_TRUE(res) << in.path << " " << f.text;
            EXPECT_EQ(res->status, 400) << in.path << " " << f.text << ": " << res->body;
            auto body = Json::parse(res->body, nullptr, false);
            EXPECT_EQ(body["error"], f.decodes ? in.invalid : "Solicitud inválida") << in.path << " " << f.text;
            EXPECT_EQ(db->scalar(in.rows), before) << in.path << " " << f.text;
        }
    }
    EXPECT_EQ(db->scalar("SELECT count(*) FROM bd_auditoria"), audited);

    // The bound itself is an amount: each interface takes it and writes its row.
    for (const Interface& in : interfaces) {
        if (!in.amount) continue;
        const int before = std::stoi(db->scalar(in.rows));
        auto res = post(in, in.cota);
        ASSERT_TRUE(res) << in.path;
        EXPECT_EQ(res->status, 200) << in.path << ": " << res->body;
        EXPECT_EQ(std::stoi(db->scalar(in.rows)), before + 1) << in.path;
    }
    // Past it, a quantity is refused in words, before the database is asked.
    for (const Interface& in : interfaces) {
        if (std::string_view(in.cota) == "1e12") continue;
        const std::string before = db->scalar(in.rows);
        auto res = post(in, "1e12");
        ASSERT_TRUE(res) << in.path;
        EXPECT_EQ(res->status, 400) << in.path << ": " << res->body;
        EXPECT_NE(res->body.find("supera 99,999,999,999.9999, la mayor cifra que el sistema guarda exacta"), std::string::npos)
            << in.path << ": " << res->body;
        EXPECT_EQ(db->scalar(in.rows), before) << in.path;
    }
    auto alive = a.client().Get("/");
    ASSERT_TRUE(alive);
    EXPECT_EQ(alive->status, 200);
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
    while (status == 200 && std::chrono::steady_clock::now() - blocked < 180s) {
        std::this_thread::sleep_for(1s);
        status = b.adminPageStatus(jefeB);
    }
    EXPECT_EQ(status, 303);
    // A minute and the time a loaded machine may take to answer; a copy kept for ever shows here.
    EXPECT_LE(std::chrono::steady_clock::now() - blocked, 120s);
    auto zip = b.client().Get("/admin/backup.zip", {{"Cookie", jefeB}});
    ASSERT_TRUE(zip);
    EXPECT_EQ(zip->status, 303);
}

}  // namespace
