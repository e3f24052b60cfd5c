// Rights held by the database, over real sockets (the program, the gateway, PostgreSQL): what the
// public key alone reaches, what a LOGISTICA user's own token may not do, which tokens the REST
// layer refuses, and a blocked user refused from the moment the block commits.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>

#include "tests/support/erp_sin_base.h"
#include "tests/support/jwt.h"
#include "tests/support/sql.h"
#include "tests/support/stack.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Answer {
    int status = 0;
    std::string body;
};

// The tables the REST layer offers.
const char* const kTablas[] = {"bd_usuarios",       "bd_auditoria",           "bd_perfil_empresa",     "periodos_estado",
                               "rrhh_colaboradores", "rrhh_planilla_mensual", "rrhh_distribucion_cc", "bd_maestros",
                               "bd_proyectos",      "bd_direcciones_ruc",     "bd_control",            "bd_pagos",
                               "bd_guias",          "bd_devoluciones",        "bd_almacen_movimientos", "bd_kardex_movimientos"};

struct Derechos : ::testing::Test {
    qztest::LocalDb& db = qztest::LocalDb::shared();
    qztest::Child erp;
    int port = 0;
    std::string home;

    void SetUp() override {
        ASSERT_TRUE(db.ready());
        db.truncate({"bd_usuarios", "bd_auditoria", "bd_pagos"});
        // Users as an earlier version of the program stored them: a bcrypt value, a PBKDF2 one.
        db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES "
               "('ADMIN1', 'ADMINISTRADORA', 'ADMINISTRADOR', 'ACTIVO', extensions.crypt('Admin-Clave-1', extensions.gen_salt('bf', 4))), "
               "('LOGI1', 'LOGISTICA UNO', 'LOGISTICA', 'ACTIVO', extensions.crypt('Logi-Clave-1', extensions.gen_salt('bf', 4))), "
               "('LOGI2', 'LOGISTICA DOS', 'LOGISTICA', 'ACTIVO', extensions.crypt('Logi-Clave-2', extensions.gen_salt('bf', 4)))");
        home = qztest::tempDir("qz-derechos");
        ASSERT_NO_FATAL_FAILURE(qztest::arrancarErp(
            erp, port, home, {"QUIRSOLA_REST_URL=" + db.restUrl, "QUIRSOLA_REST_KEY=" + db.apiKey}, 30s));
    }
    void TearDown() override { erp.kill(); }

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    httplib::Client programa() const {
        httplib::Client c("127.0.0.1", port);
        c.set_follow_location(false);
        c.set_read_timeout(60, 0);
        return c;
    }
    std::string signIn(const std::string& usuario, const std::string& clave) const {
        auto res = programa().Post("/api/login", {{"Origin", origin()}, {"Sec-Fetch-Site", "same-origin"}},
                                   Json{{"User", usuario}, {"Pass", clave}}.dump(), "application/json");
        if (!res || res->status != 200) return "";
        std::string cookie = res->get_header_value("Set-Cookie");
        return cookie.substr(0, cookie.find(';'));
    }
    // A payment through the program, as the treasury page sends it.
    Answer pago(const std::string& cookie, const std::string& clave) const {
        auto res = programa().Post("/api/tesoreria/pago",
                                   {{"Cookie", cookie}, {"Origin", origin()}, {"Sec-Fetch-Site", "same-origin"},
                                    {"Sec-Fetch-Mode", "cors"}, {"Accept", "application/json"}, {"Idempotency-Key", clave}},
                                   R"({"nro_orden":"OC-2026-00001","monto":10,"medio":"TRANSFERENCIA","operacion":"OP-1","observacion":""})",
                                   "application/json");
        return res ? Answer{res->status, res->body} : Answer{};
    }
    // A request straight to the REST layer with the public key and the given bearer token.
    Answer rest(const std::string& method, const std::string& path, const std::string& body, const std::string& bearer) const {
        httplib::Client c(db.restUrl);
        c.set_read_timeout(30, 0);
        httplib::Headers h{{"apikey", db.apiKey}, {"Authorization", "Bearer " + bearer}, {"Prefer", "return=minimal"}};
        httplib::Result r = method == "GET"     ? c.Get("/rest/v1/" + path, h)
                            : method == "POST"  ? c.Post("/rest/v1/" + path, h, body, "application/json")
                            : method == "PATCH" ? c.Patch("/rest/v1/" + path, h, body, "application/json")
                                                : c.Delete("/rest/v1/" + path, h);
        return r ? Answer{r->status, r->body} : Answer{};
    }
    // The token the database signs at sign-in, asked for through the REST layer with the public key.
    std::string tokenDe(const std::string& usuario, const std::string& clave) const {
        auto a = rest("POST", "rpc/quirsola_iniciar_sesion", Json{{"p_usuario", usuario}, {"p_clave", clave}}.dump(), db.apiKey);
        auto j = Json::parse(a.body, nullptr, false);
        return j.is_object() && j.contains("token") ? j["token"].get<std::string>() : "";
    }
    // A digest of every row of every offered table: equal before and after means nothing changed.
    std::string huellaDeLaBase() const {
        std::string q;
        for (auto t : kTablas) q += std::string(q.empty() ? "" : " || ") + "(SELECT coalesce(md5(string_agg(x::text, ',' ORDER BY x::text)), '') FROM " + t + " x)";
        return db.scalar("SELECT md5(" + q + ")");
    }
    std::string secreto() const {
        std::ifstream in(db.dir + "/jwt.secret");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(Derechos, ThePublicKeyAloneOpensNothingButSignInAndTheCompanyProfile) {
    const std::string antes = huellaDeLaBase();
    for (auto t : kTablas) {
        SCOPED_TRACE(t);
        // The company profile's key is its RUC; every other table's is its id.
        const bool perfil = std::string(t) == "bd_perfil_empresa";
        const std::string clave = perfil ? "ruc" : "id";
        EXPECT_EQ(rest("GET", std::string(t) + "?select=*&limit=1", "", db.apiKey).status, perfil ? 200 : 401);
        EXPECT_EQ(rest("POST", t, R"({")" + clave + R"(":"987654"})", db.apiKey).status, 401);
        EXPECT_EQ(rest("PATCH", std::string(t) + "?" + clave + "=neq.0", R"({")" + clave + R"(":"987654"})", db.apiKey).status, 401);
        EXPECT_EQ(rest("DELETE", std::string(t) + "?" + clave + "=neq.0", "", db.apiKey).status, 401);
    }
    // Every entry point but sign-in, called with each of its parameters.
    auto funciones = Json::parse(db.scalar("SELECT json_agg(json_build_object('f', p.proname, 'args', coalesce(p.proargnames, '{}'))) "
                                           "FROM pg_proc p WHERE p.pronamespace = 'public'::regnamespace "
                                           "AND p.proname LIKE 'quirsola\\_%' AND p.prorettype <> 'trigger'::regtype"));
    ASSERT_TRUE(funciones.is_array() && funciones.size() > 30) << funciones.dump();
    for (auto& f : funciones) {
        const std::string name = f["f"];
        Json args = Json::object();
        for (auto& a : f["args"]) args[a.get<std::string>()] = nullptr;
        auto a = rest("POST", "rpc/" + name, args.dump(), db.apiKey);
        // Signing in, and signing out of no session, answer the public key (and change nothing).
        if (name == "quirsola_iniciar_sesion" || name == "quirsola_cerrar_sesion") {
            EXPECT_EQ(a.status, 200) << a.body;
            continue;
        }
        EXPECT_EQ(a.status, 401) << name << " " << args.dump() << ": " << a.body;
    }
    EXPECT_EQ(huellaDeLaBase(), antes);
}

TEST_F(Derechos, ALogisticaUsersTokenReachesTheBusinessButNotTheRightsOrTheTrail) {
    const std::string logi = tokenDe("logi1", " Logi-Clave-1 ");
    ASSERT_FALSE(logi.empty());
    db.sql("INSERT INTO bd_auditoria (usuario, modulo, accion) VALUES ('ADMIN1', 'SEGURIDAD', 'PRUEBA')");
    // What any active user may do.
    EXPECT_EQ(rest("GET", "bd_pagos?select=id&limit=1", "", logi).status, 200);
    EXPECT_EQ(rest("GET", "bd_usuarios?select=usuario,rol", "", logi).body, R"([{"usuario":"LOGI1","rol":"LOGISTICA"}])");
    const std::string antes = huellaDeLaBase();
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        const char* body;
        int status;
    } cases[] = {
        {"raise its own role", "PATCH", "bd_usuarios?usuario=eq.LOGI1", R"({"rol":"ADMINISTRADOR"})", 403},
        {"change another user", "PATCH", "bd_usuarios?usuario=eq.LOGI2", R"({"estado":"BLOQUEADO"})", 403},
        {"create a user", "POST", "bd_usuarios", R"({"usuario":"INTRUSO","rol":"ADMINISTRADOR","estado":"ACTIVO","clave":"x"})", 403},
        {"delete a user", "DELETE", "bd_usuarios?usuario=eq.LOGI1", "", 403},
        {"read the passwords", "GET", "bd_usuarios?select=usuario,clave", "", 403},
        {"read every column", "GET", "bd_usuarios?select=*", "", 403},
        {"read the audit trail", "GET", "bd_auditoria?select=*", "", 403},
        {"change an audit row", "PATCH", "bd_auditoria?id=gt.0", R"({"detalle_cambio":"borrado"})", 403},
        {"delete the audit trail", "DELETE", "bd_auditoria?id=gt.0", "", 403},
        {"write an audit row under another name", "POST", "bd_auditoria", R"({"usuario":"ADMIN1","modulo":"SEGURIDAD","accion":"X"})", 403},
        {"the company profile", "PATCH", "bd_perfil_empresa?ruc=eq.20555000123", R"({"razon_social":"OTRA"})", 403},
    };
    for (auto& c : cases) {
        auto a = rest(c.method, c.path, c.body, logi);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    }
    EXPECT_EQ(huellaDeLaBase(), antes);
    // A function that writes an audit row writes it under the token's user, whatever it was told.
    auto auditada = rest("POST", "rpc/quirsola_orden_auditar_v35",
                         R"({"p_usuario":"ADMIN1","p_nombre":"ADMINISTRADORA","p_accion":"X","p_nro":"OC-1","p_detalle":"d"})", logi);
    EXPECT_EQ(auditada.status, 204) << auditada.body;
    EXPECT_EQ(db.scalar("SELECT usuario || '|' || nombre_completo FROM bd_auditoria WHERE documento_ref = 'OC-1'"), "LOGI1|LOGISTICA UNO");
    // The program's own guard says the same of the administrator's pages.
    const std::string cookie = signIn("LOGI1", "Logi-Clave-1");
    ASSERT_FALSE(cookie.empty());
    auto page = programa().Get("/admin/usuarios", {{"Cookie", cookie}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403);
}

TEST_F(Derechos, TokensTheRestLayerRefuses) {
    const std::string logi = tokenDe("LOGI1", "Logi-Clave-1");
    ASSERT_EQ(std::count(logi.begin(), logi.end(), '.'), 2);
    const std::string header = logi.substr(0, logi.find('.'));
    const std::string firma = logi.substr(logi.rfind('.'));
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto claims = [&](const std::string& role, long long exp) {
        return R"({"role":")" + role + R"(","usuario":"LOGI1","rol":"LOGISTICA","exp":)" + std::to_string(exp) + "}";
    };
    struct Case {
        const char* name;
        std::string token;
        int status;
    } cases[] = {
        {"its own token", logi, 200},
        {"the role claim changed", header + "." + qztest::b64url(claims("service_role", now + 600)) + firma, 401},
        {"signed with another secret", qztest::firmarJwt(claims("authenticated", now + 600), "otro-secreto-que-no-es-el-del-proyecto"), 401},
        {"alg none", qztest::b64url(R"({"alg":"none","typ":"JWT"})") + "." + qztest::b64url(claims("authenticated", now + 600)) + ".", 401},
        {"past its expiry", qztest::firmarJwt(claims("authenticated", now - 120), secreto()), 401},
        {"no token at all", "", 401},
    };
    for (auto& c : cases) {
        httplib::Client cli(db.restUrl);
        httplib::Headers h{{"apikey", c.name == std::string("no token at all") ? std::string() : db.apiKey}};
        if (!c.token.empty()) h.emplace("Authorization", "Bearer " + c.token);
        auto r = cli.Get("/rest/v1/bd_pagos?select=id&limit=1", h);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    }
}

TEST_F(Derechos, ABlockedUserIsRefusedOnItsNextRequestAlsoWhenTheBlocksAnswerWasLost) {
    const std::string admin = signIn("ADMIN1", "Admin-Clave-1");
    const std::string logi1 = signIn("LOGI1", "Logi-Clave-1");
    const std::string logi2 = signIn("LOGI2", "Logi-Clave-2");
    ASSERT_FALSE(admin.empty());
    ASSERT_FALSE(logi1.empty());
    ASSERT_FALSE(logi2.empty());
    // Signed in and active: the database answers the payment itself (no such order).
    auto activo = pago(logi1, "clave-envio-0000000001");
    EXPECT_NE(activo.body.find("La orden OC-2026-00001 no existe"), std::string::npos) << activo.body;

    // A block committed whose answer never reached the administrator's program: no program
    // ended LOGI1's session, yet the database refuses him at once, not a minute later.
    db.sql("UPDATE bd_usuarios SET estado = 'BLOQUEADO' WHERE usuario = 'LOGI1'");
    auto bloqueado = pago(logi1, "clave-envio-0000000002");
    EXPECT_EQ(bloqueado.status, 401) << bloqueado.body;
    EXPECT_EQ(Json::parse(bloqueado.body, nullptr, false).value("error", ""), "Su sesión terminó: vuelva a ingresar") << bloqueado.body;
    // The session has ended: his pages send him to the sign-in page.
    auto pagina = programa().Get("/dashboard", {{"Cookie", logi1}, {"Sec-Fetch-Mode", "navigate"}});
    ASSERT_TRUE(pagina);
    EXPECT_EQ(pagina->status, 303);

    // Blocked by the administrator through the program: refused on his next request.
    auto res = programa().Post("/api/admin/usuarios/estado", {{"Cookie", admin}, {"Origin", origin()}, {"Sec-Fetch-Site", "same-origin"}},
                               R"({"Usuario":"LOGI2","Estado":"BLOQUEADO"})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(pago(logi2, "clave-envio-0000000003").status, 401);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_pagos"), "0");
    // The administrator's block is on the trail under his own name.
    EXPECT_EQ(db.scalar("SELECT usuario || '|' || nombre_completo FROM bd_auditoria WHERE accion = 'CAMBIO ESTADO USUARIO'"),
              "ADMIN1|ADMINISTRADORA");
}

}  // namespace
