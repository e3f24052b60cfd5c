// Sessions the database holds, over real sockets (the gateway, PostgreSQL and the program): what
// ends one and keeps its token and renewal refused, the renewal secret serving once, the sign-in's
// count of failures and its lock, and the project's keys of both forms.
#include <gtest/gtest.h>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "frame/password.h"
#include "tests/support/erp_sin_base.h"
#include "tests/support/proxy_corte.h"
#include "tests/support/sql.h"
#include "tests/support/stack.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kSesionTerminada = "Su sesión terminó: vuelva a ingresar";
constexpr const char* kSesionAusente =
    "La base de datos ya no tiene esta sesión: pudo ser restaurada de una copia anterior a su ingreso. "
    "Vuelva a ingresar con su usuario y contraseña y repita lo que estaba haciendo";
constexpr const char* kIncorrectos = "usuario o contraseña incorrectos";
constexpr const char* kBloqueo = "Demasiados intentos fallidos con este usuario: espere unos minutos antes de volver a intentar";

struct Answer {
    int status = 0;
    std::string body;
    std::string autenticar;  // WWW-Authenticate
    Json json() const { return Json::parse(body, nullptr, false); }
};

struct Sesiones : ::testing::Test {
    qztest::LocalDb& db = qztest::LocalDb::shared();

    void SetUp() override {
        ASSERT_TRUE(db.ready());
        db.truncate({"bd_usuarios", "bd_auditoria", "quirsola_interno.intentos_ingreso", "quirsola_interno.intentos_origen"});
        db.sql("UPDATE quirsola_interno.ajustes_ingreso SET vida_token_segundos = 3600, fallos_permitidos = 5, bloqueo_segundos = 60, "
               "fallos_por_origen = 20, ventana_origen_segundos = 600");
        // ANA's password has the program's own bcrypt cost, so her wrong guesses cost what an
        // unknown name's do.
        db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES "
               "('ADMIN1', 'ADMINISTRADORA', 'ADMINISTRADOR', 'ACTIVO', extensions.crypt('Admin-Clave-1', extensions.gen_salt('bf', 4))), "
               "('ANA', 'ANA TORRES', 'LOGISTICA', 'ACTIVO', extensions.crypt('Ana-Clave-1', extensions.gen_salt('bf', 10)))");
    }

    // A request straight to the REST layer with a project key and, when given, a bearer token.
    Answer rest(const std::string& method, const std::string& path, const std::string& body, const std::string& bearer = "",
                const std::string& apikey = "") const {
        httplib::Client c(db.restUrl);
        c.set_read_timeout(60, 0);
        httplib::Headers h{{"apikey", apikey.empty() ? db.publishableKey : apikey}};
        if (!bearer.empty()) h.emplace("Authorization", "Bearer " + bearer);
        httplib::Result r = method == "GET" ? c.Get("/rest/v1/" + path, h) : c.Post("/rest/v1/" + path, h, body, "application/json");
        if (!r) return {};
        return Answer{r->status, r->body, r->get_header_value("WWW-Authenticate")};
    }
    // A sign-in as the program makes it: with the password's PBKDF2 digest when the database asks for it.
    Answer iniciar(const std::string& usuario, const std::string& clave) const {
        Json params{{"p_usuario", usuario}, {"p_clave", clave}};
        Answer a = rest("POST", "rpc/quirsola_iniciar_sesion", params.dump());
        const Json derivar = a.json().is_object() ? a.json().value("derivar", Json()) : Json();
        if (!derivar.is_object()) return a;
        auto derivada = qz::derivarClave(clave, derivar.value("sal", ""), derivar.value("vueltas", 0));
        if (!derivada) return a;
        params["p_derivada"] = *derivada;
        return rest("POST", "rpc/quirsola_iniciar_sesion", params.dump());
    }
    Json sesion(const std::string& usuario, const std::string& clave) const {
        auto a = iniciar(usuario, clave);
        auto j = a.json();
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_TRUE(j.is_object() && j.value("ok", false)) << a.body;
        return j;
    }
    Answer renovar(const Json& s) const {
        return rest("POST", "rpc/quirsola_renovar_sesion", Json{{"p_sesion", s["sesion"]}, {"p_secreto", s["secreto"]}}.dump());
    }
    // The user's own row read with the session's token: what any signed-in user may read.
    Answer propio(const Json& s) const { return rest("GET", "bd_usuarios?select=usuario", "", s["token"]); }
    Answer comoAdmin(const std::string& funcion, const Json& payload) const {
        return rest("POST", "rpc/" + funcion, Json{{"p_payload", payload}}.dump(), sesion("ADMIN1", "Admin-Clave-1")["token"]);
    }
};

TEST_F(Sesiones, WhatEndsASessionKeepsItsTokenAndItsRenewalRefused) {
    struct Case {
        const char* name;
        std::function<void(const Json& s)> terminar;
    } cases[] = {
        {"sign-out", [&](const Json& s) { EXPECT_EQ(rest("POST", "rpc/quirsola_cerrar_sesion", "{}", s["token"]).status, 200); }},
        {"a new password",
         [&](const Json&) {
             auto a = comoAdmin("quirsola_guardar_usuario", {{"usuario", "ANA"}, {"nombre_completo", "ANA TORRES"}, {"rol", "LOGISTICA"},
                                                             {"estado", "ACTIVO"}, {"clave", "Otra-Clave-22"}});
             EXPECT_EQ(a.status, 200) << a.body;
         }},
        {"a block and an unblock",
         [&](const Json&) {
             for (const char* estado : {"BLOQUEADO", "ACTIVO"}) {
                 auto a = comoAdmin("quirsola_cambiar_estado_usuario", {{"usuario", "ANA"}, {"estado", estado}});
                 EXPECT_EQ(a.status, 200) << estado << ": " << a.body;
             }
         }},
        {"another role",
         [&](const Json&) {
             auto a = comoAdmin("quirsola_guardar_usuario",
                                {{"usuario", "ANA"}, {"nombre_completo", "ANA TORRES"}, {"rol", "ALMACEN"}, {"estado", "ACTIVO"}});
             EXPECT_EQ(a.status, 200) << a.body;
         }},
        {"the user deleted and the name given to someone new",
         [&](const Json&) {
             db.sql("DELETE FROM bd_usuarios WHERE usuario = 'ANA'");
             db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES "
                    "('ANA', 'ANA NUEVA', 'ADMINISTRADOR', 'ACTIVO', extensions.crypt('Nueva-Clave-1', extensions.gen_salt('bf', 4)))");
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        const Json s = sesion("ana", "Ana-Clave-1");
        ASSERT_EQ(propio(s).body, R"([{"usuario":"ANA"}])");
        c.terminar(s);
        auto leido = propio(s);
        EXPECT_EQ(leido.status, 401) << leido.body;
        EXPECT_EQ(leido.json().value("message", ""), kSesionTerminada) << leido.body;
        EXPECT_EQ(leido.autenticar, "Bearer");
        auto renovado = renovar(s);
        EXPECT_EQ(renovado.status, 401) << renovado.body;
        EXPECT_FALSE(renovado.json().contains("token")) << renovado.body;
    }
}

// A database restored from a copy taken before the sign-in holds no row of the session: its token
// and its renewal are refused with that said, not as a session that ended.
TEST_F(Sesiones, ASessionTheDatabaseHoldsNoRowOfIsToldAsARestore) {
    const Json s = sesion("ana", "Ana-Clave-1");
    ASSERT_EQ(propio(s).body, R"([{"usuario":"ANA"}])");
    db.sql("DELETE FROM quirsola_interno.sesiones WHERE id = " + qztest::lit(s["sesion"].get<std::string>()));
    auto leido = propio(s);
    EXPECT_EQ(leido.status, 401) << leido.body;
    EXPECT_EQ(leido.json().value("message", ""), kSesionAusente) << leido.body;
    auto renovado = renovar(s);
    EXPECT_EQ(renovado.status, 401) << renovado.body;
    EXPECT_EQ(renovado.json().value("message", ""), kSesionAusente) << renovado.body;
    EXPECT_FALSE(renovado.json().contains("token")) << renovado.body;
}

TEST_F(Sesiones, TheRenewalSecretServesOnceAndALapsedTokenRenewsWithIt) {
    db.sql("UPDATE quirsola_interno.ajustes_ingreso SET vida_token_segundos = 1");
    const Json s = sesion("ANA", "Ana-Clave-1");
    EXPECT_EQ(s["vence_en"], 1);
    // The renewal asks for no token, only the public key and the secret: a PC that slept past the
    // token's life renews as well as one that did not.
    db.sql("UPDATE quirsola_interno.ajustes_ingreso SET vida_token_segundos = 3600");
    const Json r = renovar(s).json();
    ASSERT_TRUE(r.is_object() && r.contains("token")) << r.dump();
    EXPECT_EQ(r["sesion"], s["sesion"]);
    EXPECT_NE(r["secreto"], s["secreto"]);
    EXPECT_EQ(propio(r).status, 200);
    EXPECT_EQ(renovar(s).status, 401) << "a secret already used";
    EXPECT_EQ(renovar(r).status, 200) << "the one the renewal gave";
    // The database keeps the secret as its digest only.
    EXPECT_EQ(db.scalar("SELECT count(*) FROM quirsola_interno.sesiones WHERE secreto_huella = " + qztest::lit(r["secreto"])), "0");
    // Twelve hours after sign-in the session is over, renewals or not.
    db.sql("UPDATE quirsola_interno.sesiones SET vence = now() - interval '1 second'");
    EXPECT_EQ(renovar(r).status, 401);
}

TEST_F(Sesiones, ThirtyWrongPasswordsLockTheNameAndAnUnknownNameIsAnsweredAlike) {
    // Two names from one address: the address's own limit across names stays out of the way.
    db.sql("UPDATE quirsola_interno.ajustes_ingreso SET fallos_por_origen = 1000");
    auto intentos = [&](const std::string& usuario) {
        std::vector<std::string> errores;
        for (int i = 0; i < 30; ++i) errores.push_back(iniciar(usuario, "mala-" + std::to_string(i)).json().value("error", "?"));
        return errores;
    };
    const auto ana = intentos("ANA");
    const auto nadie = intentos("NADIE");
    EXPECT_EQ(ana, nadie);
    for (int i = 0; i < 30; ++i) EXPECT_EQ(ana[i], i < 4 ? kIncorrectos : kBloqueo) << "intento " << i + 1;
    // The right password while the lock lasts is refused the same way, and opens no session.
    auto correcta = iniciar("ANA", "Ana-Clave-1");
    EXPECT_EQ(correcta.json().value("error", ""), kBloqueo) << correcta.body;
    EXPECT_EQ(db.scalar("SELECT count(*) FROM quirsola_interno.sesiones"), "0");
    // The lock left one row with the failures that made it, for the known name and the unknown
    // alike; the refusals before and during it wrote none.
    for (const char* u : {"ANA", "NADIE"}) {
        EXPECT_EQ(db.scalar("SELECT string_agg(detalle_cambio, ' / ') FROM bd_auditoria WHERE modulo = 'SEGURIDAD' "
                            "AND accion = 'BLOQUEO POR INTENTOS' AND documento_ref = " + qztest::lit(u)),
                  "5 intentos fallidos desde 127.0.0.1: bloqueado 60 s") << u;
    }
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_auditoria"), "2");
    // Once the lock has run out the right password signs in; the next lock lasts twice as long.
    db.sql("UPDATE quirsola_interno.intentos_ingreso SET bloqueado_hasta = now() - interval '1 second'");
    EXPECT_TRUE(iniciar("ANA", "Ana-Clave-1").json().contains("token"));
    for (int i = 0; i < 5; ++i) iniciar("ANA", "mala");
    EXPECT_EQ(db.scalar("SELECT round(extract(epoch FROM bloqueado_hasta - ultimo_fallo)) FROM quirsola_interno.intentos_ingreso "
                        "WHERE usuario = 'ANA'"),
              "120");
}

TEST_F(Sesiones, PbkdfValuesOfMoreRoundsThanTheEarlierProgramAreRefused) {
    const std::string sal = "c2FsLWRlLWRpZWNpc2Vpcy1ieXRlcw==", digest = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    // Met: a value already in the table signs in nobody and costs no rounds.
    db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES ('PBK', 'PBK', 'LOGISTICA', 'ACTIVO', " +
           qztest::lit("pbkdf2_sha256$10000000$" + sal + "$" + digest) + ")");
    EXPECT_EQ(iniciar("PBK", "lo-que-sea").json().value("error", ""), kIncorrectos);
    // Stored: an administrator cannot write one.
    auto a = comoAdmin("quirsola_guardar_usuario", {{"usuario", "PBK2"}, {"nombre_completo", "PBK"}, {"rol", "LOGISTICA"},
                                                    {"estado", "ACTIVO"}, {"clave", "pbkdf2_sha256$600001$" + sal + "$" + digest}});
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(db.scalar("SELECT count(*) FROM bd_usuarios WHERE usuario = 'PBK2'"), "0");
}

// The program over the same database, as staff use it: through a relay that keeps what it sends.
struct ProgramaSesiones : Sesiones {
    qztest::Child erp;
    int port = 0;
    std::unique_ptr<qztest::ProxyCorte> relevo;

    void arrancar(const std::string& clave) {
        relevo = std::make_unique<qztest::ProxyCorte>(db.restPort);
        ASSERT_NO_FATAL_FAILURE(qztest::arrancarErp(erp, port, qztest::tempDir("qz-sesiones"),
                                                    {"QUIRSOLA_REST_URL=" + relevo->url(), "QUIRSOLA_REST_KEY=" + clave}, 30s));
    }
    void TearDown() override { erp.kill(); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    httplib::Result post(const std::string& path, const std::string& cookie, const std::string& body) const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        httplib::Headers h{{"Origin", origin()}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}, {"Accept", "application/json"}};
        if (!cookie.empty()) h.emplace("Cookie", cookie);
        return c.Post(path, h, body, "application/json");
    }
    httplib::Result get(const std::string& path, const std::string& cookie) const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60, 0);
        return c.Get(path, {{"Cookie", cookie}, {"Sec-Fetch-Mode", "navigate"}});
    }
    std::string ingresar(const std::string& usuario, const std::string& clave) const {
        auto r = post("/api/login", "", Json{{"User", usuario}, {"Pass", clave}}.dump());
        if (!r || r->status != 200) return "";
        std::string cookie = r->get_header_value("Set-Cookie");
        return cookie.substr(0, cookie.find(';'));
    }
    // Whether any request that went through the relay carried a key of the current form as Bearer.
    bool bearerSb() const {
        static const std::regex kBearerSb("\r\nauthorization:[ \t]*bearer[ \t]+sb_", std::regex::icase);
        return std::regex_search(relevo->enviado(), kBearerSb);
    }
};

TEST_F(ProgramaSesiones, BothKeyFormsWorkAndNoCurrentFormKeyTravelsAsBearer) {
    for (const std::string& clave : {db.publishableKey, db.apiKey}) {
        SCOPED_TRACE(clave.substr(0, 15));
        SetUp();
        ASSERT_NO_FATAL_FAILURE(arrancar(clave));
        EXPECT_EQ(ingresar("ana", "mala"), "");
        const std::string cookie = ingresar("ana", "Ana-Clave-1");
        ASSERT_FALSE(cookie.empty());
        auto panel = get("/dashboard", cookie);
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->status, 200);
        auto salida = post("/api/logout", cookie, "");
        ASSERT_TRUE(salida);
        EXPECT_EQ(salida->status, 303);
        EXPECT_EQ(db.scalar("SELECT count(*) FROM quirsola_interno.sesiones WHERE terminada IS NULL"), "0") << "sign-out ended it";
        EXPECT_FALSE(bearerSb());
        EXPECT_NE(relevo->enviado().find("rpc/quirsola_iniciar_sesion"), std::string::npos);
        erp.kill();
    }
    // The administrators' tool with either form of the secret key.
    for (const auto& [publica, secreta] : {std::pair{db.publishableKey, db.secretKey}, std::pair{db.apiKey, db.serviceKey}}) {
        SCOPED_TRACE(secreta.substr(0, 10));
        relevo = std::make_unique<qztest::ProxyCorte>(db.restPort);
        int status = 0;
        const std::string out =
            qztest::sh("env QUIRSOLA_REST_URL=" + relevo->url() + " QUIRSOLA_REST_KEY=" + publica + " QUIRSOLA_REST_SERVICE_KEY=" + secreta +
                           " QUIRSOLA_ADMIN_PASSWORD=Herramienta-1 " QZ_BINARY_DIR "/frame/quirsola-admin create jefa 'Jefa de prueba' 2>&1",
                       &status);
        EXPECT_EQ(status, 0) << out;
        EXPECT_TRUE(iniciar("JEFA", "Herramienta-1").json().contains("token"));
        EXPECT_FALSE(bearerSb());
    }
}

TEST_F(ProgramaSesiones, OnlyRightsEndAProgramsSessionAndTheAdministratorLiftsALock) {
    ASSERT_NO_FATAL_FAILURE(arrancar(db.publishableKey));
    const std::string admin = ingresar("ADMIN1", "Admin-Clave-1");
    const std::string ana = ingresar("ANA", "Ana-Clave-1");
    ASSERT_FALSE(admin.empty());
    ASSERT_FALSE(ana.empty());
    // A name correction, and Activar on a user already ACTIVO: her session goes on.
    auto guardado = post("/api/admin/usuarios/guardar", admin, R"({"Usuario":"ana","Nombre":"Ana Torres Ruiz","Rol":"LOGISTICA","Estado":"ACTIVO","Clave":""})");
    ASSERT_TRUE(guardado);
    EXPECT_EQ(guardado->status, 200) << guardado->body;
    auto activar = post("/api/admin/usuarios/estado", admin, R"({"Usuario":"ANA","Estado":"ACTIVO"})");
    ASSERT_TRUE(activar);
    EXPECT_EQ(activar->status, 200) << activar->body;
    auto panel = get("/dashboard", ana);
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->status, 200);
    EXPECT_EQ(db.scalar("SELECT count(*) FROM quirsola_interno.sesiones WHERE usuario = 'ANA' AND terminada IS NULL"), "1");
    EXPECT_EQ(db.scalar("SELECT detalle_cambio FROM bd_auditoria WHERE accion = 'ACTUALIZAR USUARIO'"),
              "Rol: LOGISTICA | Estado: ACTIVO | Nombre: ANA TORRES RUIZ");

    // Five wrong guesses through the program lock her name; the administrator sees it and lifts it.
    for (int i = 0; i < 5; ++i) {
        auto r = post("/api/login", "", R"({"User":"ana","Pass":"mala"})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401);
        EXPECT_EQ(Json::parse(r->body).value("error", ""), i < 4 ? kIncorrectos : kBloqueo);
    }
    EXPECT_EQ(ingresar("ANA", "Ana-Clave-1"), "");
    auto pagina = get("/admin/usuarios", admin);
    ASSERT_TRUE(pagina);
    const std::string tarjeta = pagina->body.substr(pagina->body.find("id=\"bloqueos\""));
    EXPECT_NE(tarjeta.find("data-usuario=\"ANA\""), std::string::npos) << tarjeta.substr(0, 600);
    auto desbloqueo = post("/api/admin/usuarios/desbloquear", admin, R"({"Usuario":"ana"})");
    ASSERT_TRUE(desbloqueo);
    EXPECT_EQ(desbloqueo->status, 200) << desbloqueo->body;
    EXPECT_EQ(db.scalar("SELECT usuario FROM bd_auditoria WHERE accion = 'DESBLOQUEO DE INGRESO' AND documento_ref = 'ANA'"), "ADMIN1");
    EXPECT_FALSE(ingresar("ANA", "Ana-Clave-1").empty());

    // A cross-site link cannot sign anybody out; the page's own POST does.
    auto enlace = get("/api/logout", admin);
    ASSERT_TRUE(enlace);
    EXPECT_EQ(enlace->status, 405);
    auto sigue = get("/dashboard", admin);
    ASSERT_TRUE(sigue);
    EXPECT_EQ(sigue->status, 200);
}

// A press after the database went back to a copy taken before the sign-in says so, whether the
// press carries the token or first renews it, and so does the sign-in page a page is sent to; a session ended by a sign-out elsewhere, a new
// password or a block keeps its plain answer.
TEST_F(ProgramaSesiones, APressAfterARestoreOlderThanTheSignInSaysSo) {
    struct Case {
        const char* name;
        std::function<void(const std::string& admin)> terminar;
        bool ausente;
    } cases[] = {
        {"restored from a copy taken before the sign-in",
         [&](const std::string&) { db.sql("DELETE FROM quirsola_interno.sesiones WHERE usuario = 'ANA'"); }, true},
        {"signed out on another PC",
         [&](const std::string&) {
             db.sql("UPDATE quirsola_interno.sesiones SET terminada = now(), motivo = 'SALIDA' WHERE usuario = 'ANA'");
         },
         false},
        {"a new password",
         [&](const std::string& admin) {
             auto r = post("/api/admin/usuarios/guardar", admin,
                           R"({"Usuario":"ANA","Nombre":"ANA TORRES","Rol":"LOGISTICA","Estado":"ACTIVO","Clave":"Otra-Clave-22"})");
             ASSERT_TRUE(r);
             EXPECT_EQ(r->status, 200) << r->body;
         },
         false},
        {"a block",
         [&](const std::string& admin) {
             auto r = post("/api/admin/usuarios/estado", admin, R"({"Usuario":"ANA","Estado":"BLOQUEADO"})");
             ASSERT_TRUE(r);
             EXPECT_EQ(r->status, 200) << r->body;
         },
         false},
    };
    ASSERT_NO_FATAL_FAILURE(arrancar(db.publishableKey));
    // A token of one second is renewed by the next press; one of an hour goes with it.
    for (int vida : {3600, 1}) {
        for (auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (vida == 1 ? ", renewing first" : ", with the token"));
            for (const bool navegacion : {false, true}) {
                // A page is refused by the session guard's renewal before it reads anything; with
                // the token it would be refused by whichever of its reads runs on its own thread.
                if (navegacion && vida != 1) continue;
                SCOPED_TRACE(navegacion ? "a page" : "a button");
                SetUp();
                db.sql("UPDATE quirsola_interno.ajustes_ingreso SET vida_token_segundos = " + std::to_string(vida));
                const std::string admin = ingresar("ADMIN1", "Admin-Clave-1");
                const std::string ana = ingresar("ANA", "Ana-Clave-1");
                ASSERT_FALSE(admin.empty());
                ASSERT_FALSE(ana.empty());
                auto antes = get("/module/guias", ana);
                ASSERT_TRUE(antes);
                ASSERT_EQ(antes->status, 200);
                c.terminar(admin);
                if (vida == 1) {
                    // The token's renewal is due once its one second has passed.
                    const std::string desde = db.scalar("SELECT now()");
                    while (db.scalar("SELECT now() > " + qztest::lit(desde) + "::timestamptz + interval '1100 milliseconds'") != "t")
                        std::this_thread::sleep_for(50ms);
                }
                if (navegacion) {
                    auto r = get("/module/guias", ana);
                    ASSERT_TRUE(r);
                    EXPECT_EQ(r->status, 303);
                    EXPECT_EQ(r->get_header_value("Location"), c.ausente ? "/?aviso=sesion-ausente" : "/");
                    auto ingreso = get(r->get_header_value("Location"), "");
                    ASSERT_TRUE(ingreso);
                    EXPECT_EQ(ingreso->body.find(kSesionAusente) != std::string::npos, c.ausente);
                } else {
                    auto r = post("/api/guias/sunat", ana, R"({"nro_guia":"T001-99"})");
                    ASSERT_TRUE(r);
                    EXPECT_EQ(r->status, 401) << r->body;
                    const Json j = Json::parse(r->body, nullptr, false);
                    EXPECT_EQ(j.value("error", ""), c.ausente ? kSesionAusente : kSesionTerminada) << r->body;
                    EXPECT_EQ(j.value("sesion_ausente", false), c.ausente) << r->body;
                }
            }
        }
    }
}

}  // namespace
