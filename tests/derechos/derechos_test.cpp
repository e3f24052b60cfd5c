// Rights held by the database, over real sockets (the program, the gateway, PostgreSQL): what the
// public key alone reaches, what every role's own token may not do (no business table written
// straight, payroll and the submission keys unread, a guide's send record only moving forward, an
// order withdrawn only when nothing touched it, every row under the token's user), which tokens
// the REST layer refuses, and a blocked user refused from the moment the block commits.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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
        // Users are written only through the administration's functions: the table takes no write.
        {"raise its own role", "PATCH", "bd_usuarios?usuario=eq.LOGI1", R"({"rol":"ADMINISTRADOR"})", 403},
        {"change another user", "PATCH", "bd_usuarios?usuario=eq.LOGI2", R"({"estado":"BLOQUEADO"})", 403},
        {"create a user", "POST", "bd_usuarios", R"({"usuario":"INTRUSO","rol":"ADMINISTRADOR","estado":"ACTIVO","clave":"x"})", 403},
        {"delete a user", "DELETE", "bd_usuarios?usuario=eq.LOGI1", "", 403},
        {"read the passwords", "GET", "bd_usuarios?select=usuario,clave", "", 403},
        {"read every column", "GET", "bd_usuarios?select=*", "", 403},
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
    // The audit trail is the administrator's: for anyone else it reads as empty, never as an error.
    EXPECT_EQ(rest("GET", "bd_auditoria?select=*", "", logi).body, "[]");
    // The order functions' audit helper is theirs alone: no caller names an order's audit row.
    auto ajena = rest("POST", "rpc/quirsola_orden_auditar_v35",
                      R"({"p_usuario":"ADMIN1","p_nombre":"ADMINISTRADORA","p_accion":"X","p_nro":"OC-1","p_detalle":"d"})", logi);
    EXPECT_GE(ajena.status, 400) << ajena.body;
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_auditoria WHERE documento_ref = 'OC-1'"), "0");
    // A row the program writes itself is the token's user's, with the full name the database holds.
    auto auditada = rest("POST", "rpc/quirsola_registrar_auditoria",
                         R"({"p_modulo":"BACKUP","p_accion":"X","p_documento_ref":"OC-1","p_detalle":"d"})", logi);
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

// The tables a signed-in user's token may read but never write straight.
const char* const kNegocio[] = {"periodos_estado", "rrhh_colaboradores", "rrhh_planilla_mensual", "rrhh_distribucion_cc",
                                "bd_maestros",     "bd_proyectos",       "bd_direcciones_ruc",    "bd_control",
                                "bd_pagos",        "bd_guias",           "bd_devoluciones",       "bd_almacen_movimientos",
                                "bd_kardex_movimientos", "bd_auditoria"};
const char* const kPlanilla[] = {"periodos_estado", "rrhh_colaboradores", "rrhh_planilla_mensual", "rrhh_distribucion_cc"};

// A fresh order of one line stored by the creation function with the caller's token, as the
// program saves it: what the function answered.
struct OrdenCreada {
    std::string nro;
    Json ids, compromisoId, auditoriaId;
};

struct DerechosPorRol : Derechos {
    // One user per role the users page offers, each with his own token.
    std::vector<std::pair<std::string, std::string>> tokens;  // role, token

    void SetUp() override {
        Derechos::SetUp();
        db.truncate({"bd_control", "bd_guias", "bd_devoluciones", "bd_almacen_movimientos", "bd_kardex_movimientos",
                     "bd_maestros", "bd_proyectos", "bd_direcciones_ruc", "periodos_estado", "rrhh_colaboradores",
                     "rrhh_planilla_mensual", "rrhh_distribucion_cc"});
    }

    std::vector<std::string> rolesDeLaPagina() {
        const std::string admin = signIn("ADMIN1", "Admin-Clave-1");
        auto page = programa().Get("/admin/usuarios", {{"Cookie", admin}});
        std::vector<std::string> roles;
        if (!page || page->status != 200) return roles;
        const std::string& b = page->body;
        const size_t desde = b.find("id=\"fRol\""), hasta = b.find("</select>", desde);
        for (size_t at = b.find("<option value=\"", desde); at != std::string::npos && at < hasta;
             at = b.find("<option value=\"", at + 1)) {
            const size_t v = at + 15;
            roles.push_back(b.substr(v, b.find('"', v) - v));
        }
        return roles;
    }
    void usuariosPorRol() {
        const auto roles = rolesDeLaPagina();
        ASSERT_GE(roles.size(), 8u) << "roles de la página de usuarios";
        for (const auto& rol : roles) {
            const std::string usuario = "R_" + rol;
            db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES (" + qztest::lit(usuario) +
                   ", 'USUARIO " + rol + "', " + qztest::lit(rol) +
                   ", 'ACTIVO', extensions.crypt('Clave-Rol-1', extensions.gen_salt('bf', 4)))");
            tokens.emplace_back(rol, tokenDe(usuario, "Clave-Rol-1"));
            ASSERT_FALSE(tokens.back().second.empty()) << rol;
        }
    }
    // One row in every business table, as the firm's data would have them.
    void sembrar() const {
        db.sql("INSERT INTO periodos_estado (ruc, periodo, estado) VALUES ('20555000123', '2026-11', 'CERRADO');"
               "INSERT INTO rrhh_colaboradores (nombres_apellidos, cargo, sueldo_base) VALUES ('ANA QUISPE', 'TÉCNICA', 3200);"
               "INSERT INTO rrhh_planilla_mensual (colaborador_id, periodo, sueldo_base, neto_pagar) VALUES (1, '2026-11', 3200, 2900);"
               "INSERT INTO rrhh_distribucion_cc (colaborador_id, periodo, centro_costo, porcentaje) VALUES (1, '2026-11', '1-001-2026', 100);"
               "INSERT INTO bd_maestros (tipo_registro, ruc, razon_social) VALUES ('PROVEEDOR', '20100070970', 'PROVEEDOR ANDINO S.A.C.');"
               "INSERT INTO bd_proyectos (cc, cliente) VALUES ('1-001-2026', 'CLIENTE NORTE');"
               "INSERT INTO bd_direcciones_ruc (ruc, direccion) VALUES ('20100070970', 'AV. LOS OLIVOS 100');"
               "INSERT INTO bd_control (item_nro, nro_oc, cant_pedida, valor_unitario, estado_pago) VALUES (1, 'OC-2026-00001', 25, 10, 'PENDIENTE');"
               "INSERT INTO bd_pagos (nro_orden, tipo_movimiento, monto_abonado, usuario) VALUES ('OC-2026-00001', 'COMPROMISO', 0, 'LOGI1');"
               "INSERT INTO bd_guias (nro_guia, bd_control_id, estado, estado_sunat, ticket_sunat) VALUES ('T001-1', 1, 'ACEPTADA SUNAT', 'ACEPTADA SUNAT', 'tk-1');"
               "INSERT INTO bd_devoluciones (guia_origen_id, cantidad_devuelta) VALUES (1, 1);"
               "INSERT INTO bd_almacen_movimientos (nia, bd_control_id, cantidad, estado, creado_por) VALUES ('NIA-1', 1, 5, 'ACTIVO', 'LOGI1');"
               "INSERT INTO bd_kardex_movimientos (documento, bd_control_id, cantidad, estado, creado_por) VALUES ('NI-1', 1, 5, 'ACTIVO', 'LOGI1');"
               "INSERT INTO bd_auditoria (usuario, modulo, accion, documento_ref) VALUES ('ADMIN1', 'ÓRDENES OC/OS', 'CREACIÓN', 'OC-2026-00001');"
               "INSERT INTO bd_auditoria (usuario, modulo, accion, documento_ref, detalle_cambio) VALUES "
               "('LOGI1', 'ENVÍO', 'quirsola_crear_orden', 'clave-de-otro-0001', '{\"nro\":\"OC-2026-00001\"}');"
               "ANALYZE");
    }
    Answer rpc(const std::string& funcion, const Json& args, const std::string& token) const {
        return rest("POST", "rpc/" + funcion, args.dump(), token);
    }
    OrdenCreada crearOrden(const std::string& token, const std::string& clave) const {
        Json linea{{"item_nro", 1}, {"fecha", "10/12/2026"}, {"tipo_orden", "OC"}, {"descripcion", "TUBO"}, {"um", "UND"},
                   {"cant_pedida", 4}, {"cant_despachada", 0}, {"saldo_pendiente_despacho", 4}, {"valor_unitario", 10},
                   {"moneda", "SOLES"}, {"total_pagado", 0}, {"saldo_pendiente_pago", 40}, {"estado_pago", "PENDIENTE"},
                   {"total_con_igv", 40}};
        Json compromiso{{"fecha", "10/12/2026"}, {"moneda", "PEN"}, {"total_oc", 40}, {"monto_abonado", 0},
                        {"saldo_pendiente", 40}, {"tipo_movimiento", "COMPROMISO"}, {"estado", "PENDIENTE"},
                        {"usuario", "ADMIN1"}};
        Json auditoria{{"usuario", "ADMIN1"}, {"nombre_completo", "ADMINISTRADORA"}, {"detalle", "prueba"},
                       {"clave_envio", clave + ".huella"}};
        auto a = rpc("quirsola_crear_orden",
                     Json{{"p_tipo", "OC"}, {"p_gg", false}, {"p_anio", 2026}, {"p_rows", Json::array({linea})},
                          {"p_compromiso", compromiso}, {"p_auditoria", auditoria}},
                     token);
        auto j = Json::parse(a.body, nullptr, false);
        EXPECT_EQ(a.status, 200) << a.body;
        if (!j.is_object()) return {};
        return {j.value("nro", ""), j.value("ids", Json()), j.value("compromiso_id", Json()), j.value("auditoria_id", Json())};
    }
    Answer retirar(const OrdenCreada& o, const std::string& token) const {
        return rpc("quirsola_retirar_orden_no_confirmada",
                   Json{{"p_nro", o.nro}, {"p_ids", o.ids}, {"p_compromiso_id", o.compromisoId}, {"p_auditoria_id", o.auditoriaId}},
                   token);
    }
};

TEST_F(DerechosPorRol, EveryRolesOwnTokenWritesNoBusinessTableStraightAndReadsAsThePagesRead) {
    ASSERT_NO_FATAL_FAILURE(usuariosPorRol());
    sembrar();
    const std::string antes = huellaDeLaBase();
    for (const auto& [rol, token] : tokens) {
        SCOPED_TRACE(rol);
        for (auto t : kNegocio) {
            SCOPED_TRACE(t);
            const struct {
                const char* method;
                std::string path, body;
            } escrituras[] = {
                {"POST", t, R"({"id":987654})"},
                {"PATCH", std::string(t) + "?id=gt.0", R"({"id":987654})"},
                {"DELETE", std::string(t) + "?id=gt.0", ""},
            };
            for (const auto& w : escrituras) {
                auto a = rest(w.method, w.path, w.body, token);
                EXPECT_EQ(a.status, 403) << w.method << ": " << a.body;
            }
        }
        // Payroll and periods: the administrator's backup alone reads them.
        const bool admin = rol == "ADMINISTRADOR";
        for (auto t : kPlanilla) {
            auto a = rest("GET", std::string(t) + "?select=id", "", token);
            EXPECT_EQ(a.status, 200) << t << ": " << a.body;
            EXPECT_EQ(a.body, admin ? R"([{"id":1}])" : "[]") << t;
        }
        // The audit trail: the administrator's, never its submission keys.
        auto trail = rest("GET", "bd_auditoria?select=modulo&documento_ref=in.(OC-2026-00001,clave-de-otro-0001)", "", token);
        EXPECT_EQ(trail.status, 200) << trail.body;
        EXPECT_EQ(trail.body, admin ? R"([{"modulo":"ÓRDENES OC/OS"}])" : "[]");
        EXPECT_EQ(rest("GET", "bd_auditoria?select=id&modulo=eq.ENVÍO", "", token).body, "[]");
        // What the pages read of the business stays readable.
        EXPECT_EQ(rest("GET", "bd_control?select=cant_pedida", "", token).body, R"([{"cant_pedida":25}])");
    }
    EXPECT_EQ(huellaDeLaBase(), antes);
}

TEST_F(DerechosPorRol, AGuidesSendRecordOnlyMovesForward) {
    const std::string logi = tokenDe("LOGI1", "Logi-Clave-1");
    sembrar();
    db.sql("UPDATE bd_guias SET detalle_json = '{\"origen\":\"X\",\"sunat_payload\":{\"tipoDoc\":\"09\"},\"sunat_envio\":{\"id\":\"r1\"}}';"
           "INSERT INTO bd_guias (nro_guia, estado, estado_sunat, ticket_sunat, detalle_json) VALUES "
           "('T001-2', 'REGISTRADA INTERNA', 'PENDIENTE CDR', 'tk-2', '{\"sunat_envio\":{\"id\":\"r2\"}}'),"
           "('T001-3', 'REGISTRADA INTERNA', 'NO ENVIADA', NULL, '{\"origen\":\"Y\"}')");
    const std::string guias = "SELECT md5(string_agg(g::text, ',' ORDER BY id)) FROM bd_guias g";
    const std::string antes = db.scalar(guias);
    // The request a staff member could send straight to the REST layer.
    auto directo = rest("PATCH", "bd_guias?nro_guia=eq.T001-1",
                        R"({"estado":"REGISTRADA INTERNA","estado_sunat":"NO ENVIADA","ticket_sunat":"","detalle_json":{}})", logi);
    EXPECT_EQ(directo.status, 403) << directo.body;

    struct Caso {
        const char* name;
        const char* nro;
        long long id;
        Json esperado, cambios;
    } rechazos[] = {
        {"an accepted guide back to sendable", "T001-1", 1,
         {{"estado", "ACEPTADA SUNAT"}, {"estado_sunat", "ACEPTADA SUNAT"}, {"ticket_sunat", "tk-1"}},
         {{"estado", "REGISTRADA INTERNA"}, {"estado_sunat", "NO ENVIADA"}, {"ticket_sunat", ""}}},
        {"an accepted guide's ticket emptied", "T001-1", 1,
         {{"estado", "ACEPTADA SUNAT"}, {"estado_sunat", "ACEPTADA SUNAT"}, {"ticket_sunat", "tk-1"}}, {{"ticket_sunat", ""}}},
        {"an accepted guide's claim rewritten", "T001-1", 1,
         {{"estado", "ACEPTADA SUNAT"}, {"estado_sunat", "ACEPTADA SUNAT"}, {"ticket_sunat", "tk-1"}},
         {{"detalle_json", {{"origen", "X"}, {"sunat_payload", {{"tipoDoc", "09"}}}}}}},
        {"an accepted guide rejected", "T001-1", 1,
         {{"estado", "ACEPTADA SUNAT"}, {"estado_sunat", "ACEPTADA SUNAT"}, {"ticket_sunat", "tk-1"}},
         {{"estado_sunat", "RECHAZADA SUNAT"}}},
        {"a sent guide's ticket replaced", "T001-2", 2,
         {{"estado", "REGISTRADA INTERNA"}, {"estado_sunat", "PENDIENTE CDR"}, {"ticket_sunat", "tk-2"}}, {{"ticket_sunat", "tk-9"}}},
        {"a sent guide refused at its send", "T001-2", 2,
         {{"estado", "REGISTRADA INTERNA"}, {"estado_sunat", "PENDIENTE CDR"}, {"ticket_sunat", "tk-2"}},
         {{"estado_sunat", "RECHAZADA AL ENVIAR"}}},
        {"a sent guide back to sendable", "T001-2", 2,
         {{"estado", "REGISTRADA INTERNA"}, {"estado_sunat", "PENDIENTE CDR"}, {"ticket_sunat", "tk-2"}},
         {{"estado_sunat", "NO ENVIADA"}}},
        {"a sendable guide accepted without a ticket", "T001-3", 3,
         {{"estado", "REGISTRADA INTERNA"}, {"estado_sunat", "NO ENVIADA"}, {"ticket_sunat", nullptr}},
         {{"estado", "ACEPTADA SUNAT"}, {"estado_sunat", "ACEPTADA SUNAT"}}},
        {"a claim that drops the guide's detail", "T001-3", 3,
         {{"estado", "REGISTRADA INTERNA"}, {"estado_sunat", "NO ENVIADA"}, {"ticket_sunat", nullptr}},
         {{"estado_sunat", "PENDIENTE CDR"}, {"detalle_json", {{"sunat_payload", {{"tipoDoc", "09"}}}}}}},
        {"another column", "T001-3", 3,
         {{"estado", "REGISTRADA INTERNA"}, {"estado_sunat", "NO ENVIADA"}, {"ticket_sunat", nullptr}},
         {{"cantidad_despachada", 1000}}},
    };
    for (const auto& c : rechazos) {
        auto a = rpc("quirsola_guia_compuerta",
                     Json{{"p_nro", c.nro}, {"p_ids", Json::array({c.id})}, {"p_esperado", c.esperado}, {"p_cambios", c.cambios}}, logi);
        EXPECT_GE(a.status, 400) << c.name << ": " << a.body;
    }
    EXPECT_EQ(db.scalar(guias), antes);

    // The claim of the sendable guide goes through, keeping its detail; read again, its state is
    // not the one the claim was made from, so a second claim changes nothing.
    const Json claim{{"p_nro", "T001-3"}, {"p_ids", Json::array({3})},
                     {"p_esperado", {{"estado", "REGISTRADA INTERNA"}, {"estado_sunat", "NO ENVIADA"}, {"ticket_sunat", nullptr}}},
                     {"p_cambios", {{"estado_sunat", "PENDIENTE CDR"},
                                    {"detalle_json", {{"origen", "Y"}, {"sunat_payload", {{"tipoDoc", "09"}}}, {"sunat_envio", {{"id", "r3"}}}}}}}};
    auto primero = rpc("quirsola_guia_compuerta", claim, logi);
    EXPECT_EQ(primero.status, 200) << primero.body;
    EXPECT_EQ(Json::parse(primero.body, nullptr, false).value("ids", Json()), Json::array({3})) << primero.body;
    auto segundo = rpc("quirsola_guia_compuerta", claim, logi);
    EXPECT_EQ(Json::parse(segundo.body, nullptr, false).value("ids", Json()), Json::array()) << segundo.body;
    EXPECT_EQ(db.scalar("SELECT estado_sunat || '|' || (detalle_json ->> 'origen') FROM bd_guias WHERE id = 3"), "PENDIENTE CDR|Y");
}

TEST_F(DerechosPorRol, TheWithdrawalRemovesOnlyAnUntouchedOrderOfTheSameUsersSave) {
    const std::string logi = tokenDe("LOGI1", "Logi-Clave-1");
    const std::string otro = tokenDe("LOGI2", "Logi-Clave-2");
    db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado) VALUES ('OPER1', 'OPERADOR UNO', 'OPERADOR', 'ACTIVO')");
    struct Caso {
        const char* name;
        std::string toque;  // SQL run on the stored order; {nro} and {id} are its number and line
        bool otroUsuario;
    } casos[] = {
        {"paid", "INSERT INTO bd_pagos (nro_orden, tipo_movimiento, monto_abonado) VALUES ('{nro}', 'PAGO', 10)", false},
        {"payment recorded on the commitment", "UPDATE bd_pagos SET monto_abonado = 10 WHERE nro_orden = '{nro}'", false},
        {"received", "INSERT INTO bd_almacen_movimientos (nia, nro_oc, bd_control_id, cantidad, estado) VALUES ('NIA-9', '{nro}', {id}, 1, 'ACTIVO')", false},
        {"in the kardex", "INSERT INTO bd_kardex_movimientos (documento, nro_oc, bd_control_id, cantidad, estado) VALUES ('NI-9', '{nro}', {id}, 1, 'ACTIVO')", false},
        {"guided", "INSERT INTO bd_guias (nro_guia, nro_oc_asociada, bd_control_id, estado) VALUES ('T001-9', '{nro}', {id}, 'REGISTRADA INTERNA')", false},
        {"modified", "INSERT INTO bd_control (item_nro, nro_oc, cant_pedida) VALUES (1, '{nro}-MOD1', 4)", false},
        {"a line added under its number", "INSERT INTO bd_control (item_nro, nro_oc, cant_pedida) VALUES (2, '{nro}', 4)", false},
        {"audited since", "INSERT INTO bd_auditoria (usuario, modulo, accion, documento_ref) VALUES ('LOGI2', 'ÓRDENES OC/OS', 'ANULACIÓN', '{nro}')", false},
        {"another user's save", "", true},
    };
    const std::string operador = db.tokenDe("OPER1");
    int n = 0;
    for (const auto& c : casos) {
        SCOPED_TRACE(c.name);
        db.truncate({"bd_control", "bd_pagos", "bd_guias", "bd_almacen_movimientos", "bd_kardex_movimientos"});
        const OrdenCreada o = crearOrden(logi, "clave-retiro-" + std::to_string(++n) + "-000000");
        ASSERT_FALSE(o.nro.empty());
        std::string toque = c.toque;
        for (auto [marca, valor] : {std::pair<std::string, std::string>{"{nro}", o.nro}, {"{id}", o.ids[0].dump()}})
            for (size_t at; (at = toque.find(marca)) != std::string::npos;) toque.replace(at, marca.size(), valor);
        if (!toque.empty()) db.sql(toque);
        const std::string antes = huellaDeLaBase();
        auto a = retirar(o, c.otroUsuario ? otro : logi);
        EXPECT_GE(a.status, 400) << a.body;
        EXPECT_EQ(huellaDeLaBase(), antes);
        // Nor does an operator's token that tries the audit ids one by one.
        for (int id = 1; id <= 12; ++id) {
            auto r = rpc("quirsola_retirar_orden_no_confirmada",
                         Json{{"p_nro", o.nro}, {"p_ids", o.ids}, {"p_compromiso_id", o.compromisoId}, {"p_auditoria_id", id}},
                         operador);
            EXPECT_GE(r.status, 400) << r.body;
        }
        EXPECT_EQ(huellaDeLaBase(), antes);
    }

    // Untouched, by the user who saved it: the lines and the commitment go, every audit row stays
    // with the withdrawal beside them, and the save's key creates the order again, under a number
    // no order had (the withdrawn one is never handed out again).
    db.truncate({"bd_control", "bd_pagos", "bd_guias", "bd_almacen_movimientos", "bd_kardex_movimientos"});
    const std::string clave = "clave-retiro-limpio-0000";
    const OrdenCreada o = crearOrden(logi, clave);
    const std::string auditoria = db.scalar("SELECT count(*) FROM bd_auditoria");
    auto a = retirar(o, logi);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_control") + "|" + db.scalar("SELECT count(*) FROM bd_pagos"), "0|0");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_auditoria"), std::to_string(std::stoi(auditoria) + 2));
    EXPECT_EQ(db.scalar("SELECT usuario FROM bd_auditoria WHERE accion = 'RETIRO NO CONFIRMADA' AND documento_ref = " +
                        qztest::lit(o.nro)),
              "LOGI1");
    auto previo = rpc("quirsola_envio_previo", Json{{"p_funcion", "quirsola_crear_orden"}, {"p_clave", clave + ".huella"}}, logi);
    const Json previoJson = Json::parse(previo.body, nullptr, false);
    EXPECT_TRUE(previoJson.is_object() && previoJson.contains("previo") && previoJson["previo"].is_null()) << previo.body;
    const OrdenCreada otra = crearOrden(logi, clave);
    EXPECT_EQ(o.nro, "OC-2026-00001");
    EXPECT_EQ(otra.nro, "OC-2026-00002");
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_control"), "1");
}

TEST_F(DerechosPorRol, EveryRowAFunctionWritesNamesTheTokensUser) {
    const std::string logi = tokenDe("LOGI1", "Logi-Clave-1");
    const std::string logi2 = signIn("LOGI2", "Logi-Clave-2");
    const OrdenCreada o = crearOrden(logi, "clave-quien-0000000001");
    ASSERT_EQ(o.nro, "OC-2026-00001");
    // A payment whose body names the administrator, straight to the function.
    auto a = rpc("quirsola_registrar_pago",
                 Json{{"p_payload", {{"nro_orden", o.nro}, {"monto", 10}, {"medio", "TRANSFERENCIA"}, {"usuario", "ADMIN1"},
                                     {"clave_envio", "clave-quien-0000000002.h"},
                                     {"auditoria", {{"usuario", "ADMIN1"}, {"modulo", "TESORERÍA"}, {"accion", "PAGO"},
                                                    {"documento_ref", o.nro}, {"detalle", "d"}}}}}},
                 logi);
    EXPECT_EQ(a.status, 200) << a.body;
    // The same through the program, its body naming the administrator too.
    auto res = programa().Post("/api/tesoreria/pago",
                               {{"Cookie", logi2}, {"Origin", origin()}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"},
                                {"Accept", "application/json"}, {"Idempotency-Key", "clave-quien-0000000003"}},
                               R"({"nro_orden":"OC-2026-00001","monto":5,"medio":"TRANSFERENCIA","usuario":"ADMIN1","observacion":""})",
                               "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(db.sql("SELECT string_agg(usuario, ',' ORDER BY id) FROM bd_pagos"), "LOGI1,LOGI1,LOGI2");
    EXPECT_EQ(db.sql("SELECT string_agg(DISTINCT usuario, ',') FROM bd_auditoria"), "LOGI1,LOGI2");
    EXPECT_EQ(db.sql("SELECT string_agg(DISTINCT nombre_completo, ',') FROM bd_auditoria"), "LOGISTICA DOS,LOGISTICA UNO");
}

TEST_F(DerechosPorRol, WhoRegisteredARowIsTheTokensUserOnEveryTableThatNamesHim) {
    // As a signed-in user's request runs: the token's claims in the transaction.
    const std::string comoLogi = "SELECT set_config('request.jwt.claims', '{\"role\":\"authenticated\",\"usuario\":\"LOGI1\"}', true); ";
    const struct {
        const char* tabla;
        const char* columna;
    } tablas[] = {{"bd_pagos", "usuario"}, {"bd_almacen_movimientos", "creado_por"}, {"bd_kardex_movimientos", "creado_por"}};
    for (const auto& t : tablas) {
        SCOPED_TRACE(t.tabla);
        const std::string tabla = t.tabla, columna = t.columna;
        db.sql("BEGIN; " + comoLogi + "INSERT INTO " + tabla + " (" + columna + ") VALUES ('ADMIN1'); COMMIT");
        EXPECT_EQ(db.scalar("SELECT " + columna + " FROM " + tabla + " ORDER BY id DESC LIMIT 1"), "LOGI1");
        // A later change keeps who registered the row.
        db.sql("BEGIN; " + comoLogi + "UPDATE " + tabla + " SET " + columna + " = 'ADMIN1'; COMMIT");
        EXPECT_EQ(db.scalar("SELECT string_agg(DISTINCT " + columna + ", ',') FROM " + tabla), "LOGI1");
        // The owner's own fixtures write what they write.
        db.sql("INSERT INTO " + tabla + " (" + columna + ") VALUES ('CARGA')");
        EXPECT_EQ(db.scalar("SELECT " + columna + " FROM " + tabla + " ORDER BY id DESC LIMIT 1"), "CARGA");
    }
}

TEST_F(DerechosPorRol, TheMasterAndAddressBookFunctionsChangeOnlyTheRowAsItStands) {
    const std::string logi = tokenDe("LOGI1", "Logi-Clave-1");
    db.sql("INSERT INTO bd_maestros (tipo_registro, ruc, razon_social, telefono, contacto) VALUES "
           "('PROVEEDOR', '20100070970', 'PROVEEDOR ANDINO S.A.C.', '011111', NULL),"
           "('PRODUCTO', '20100070970', 'TUBO', NULL, NULL);"
           "INSERT INTO bd_direcciones_ruc (ruc, direccion, fuente, ubigeo, es_fiscal, actualizado_en) VALUES "
           "('20100070970', 'AV. LOS OLIVOS 100', 'SELECCION_OC', '', false, '2020-01-01')");
    const std::string maestros = "SELECT string_agg(concat_ws('|', razon_social, telefono, contacto), ',' ORDER BY id) FROM bd_maestros";
    struct Caso {
        const char* name;
        Json args;
        int status;
        const char* actualizado;  // the answer's flag, for the calls that answer
        const char* filas;        // the master's rows afterwards
    } casos[] = {
        {"a blank filled, a value typed meanwhile kept", {{"p_id", 1}, {"p_cambios", Json::object()},
                                                          {"p_completar", {{"telefono", "099999"}, {"contacto", "ANA"}}}},
         200, "true", "PROVEEDOR ANDINO S.A.C.|011111|ANA,TUBO"},
        {"the official name replaces", {{"p_id", 1}, {"p_cambios", {{"razon_social", "ANDINO S.A.C."}}}, {"p_completar", Json::object()}},
         200, "true", "ANDINO S.A.C.|011111|ANA,TUBO"},
        {"a product is not a RUC's row", {{"p_id", 2}, {"p_cambios", {{"razon_social", "OTRO"}}}, {"p_completar", Json::object()}},
         200, "false", "ANDINO S.A.C.|011111|ANA,TUBO"},
        {"another column", {{"p_id", 1}, {"p_cambios", {{"codigo_prod", "X"}}}, {"p_completar", Json::object()}},
         400, nullptr, "ANDINO S.A.C.|011111|ANA,TUBO"},
        {"an empty name", {{"p_id", 1}, {"p_cambios", {{"razon_social", " "}}}, {"p_completar", Json::object()}},
         400, nullptr, "ANDINO S.A.C.|011111|ANA,TUBO"},
    };
    for (const auto& c : casos) {
        auto a = rpc("quirsola_maestro_actualizar", c.args, logi);
        EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
        if (c.actualizado) {
            EXPECT_EQ(Json::parse(a.body, nullptr, false).value("actualizado", Json()).dump(), c.actualizado) << c.name;
        }
        EXPECT_EQ(db.scalar(maestros), c.filas) << c.name;
    }

    // The address book: the row as the caller read it, or nothing.
    const Json leida{{"direccion", "AV. LOS OLIVOS 100"}, {"fuente", "SELECCION_OC"}, {"ubigeo", ""}, {"es_fiscal", false}};
    const Json cambios{{"ubigeo", "150101"}, {"fuente", "APISPERU_RUC"}, {"es_fiscal", true}, {"tipo", "DOMICILIO FISCAL"},
                       {"actualizado_en", "1999-01-01T00:00:00Z"}};
    Json otra = leida;
    otra["fuente"] = "MAESTROS";
    auto cambiada = rpc("quirsola_direccion_actualizar", Json{{"p_id", 1}, {"p_antes", otra}, {"p_cambios", cambios}}, logi);
    EXPECT_EQ(Json::parse(cambiada.body, nullptr, false).value("actualizado", true), false) << cambiada.body;
    Json noFiscal = cambios;
    noFiscal["es_fiscal"] = false;
    EXPECT_EQ(rpc("quirsola_direccion_actualizar", Json{{"p_id", 1}, {"p_antes", leida}, {"p_cambios", noFiscal}}, logi).status, 400);
    EXPECT_EQ(db.scalar("SELECT fuente || '|' || es_fiscal FROM bd_direcciones_ruc"), "SELECCION_OC|false");
    auto hecha = rpc("quirsola_direccion_actualizar", Json{{"p_id", 1}, {"p_antes", leida}, {"p_cambios", cambios}}, logi);
    EXPECT_EQ(Json::parse(hecha.body, nullptr, false).value("actualizado", false), true) << hecha.body;
    // Its time of update is the database's, whatever the PC sent.
    EXPECT_EQ(db.scalar("SELECT concat_ws('|', ubigeo, fuente, es_fiscal, tipo, actualizado_en > now() - interval '1 hour') "
                        "FROM bd_direcciones_ruc"),
              "150101|APISPERU_RUC|t|DOMICILIO FISCAL|t");
}

}  // namespace
