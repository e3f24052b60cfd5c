// Sign-in and user administration against the real database through the gateway.
#include <gtest/gtest.h>

#include "frame/admin_users.h"
#include "frame/auth.h"
#include "frame/password.h"
#include "frame/rest.h"
#include "frame/settings.h"
#include "tests/support/stack.h"

namespace qz {
namespace {

struct Db : ::testing::Test {
    qztest::LocalDb& db = qztest::LocalDb::shared();
    void SetUp() override { db.truncate({"bd_usuarios", "bd_auditoria"}); }
    void addUser(const std::string& usuario, const std::string& clave, const std::string& estado, const std::string& rol = "LOGISTICA") {
        db.sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES ('" + usuario + "', 'NOMBRE " + usuario +
               "', '" + rol + "', '" + estado + "', '" + clave + "')");
    }
};

Response login(const std::string& body) {
    Request r;
    r.method = "POST";
    r.body = body;
    Response w;
    handleLogin(w, r);
    return w;
}

TEST_F(Db, SignInAnswers) {
    auto hash = hashPassword("Correcta-1", 1000);
    ASSERT_TRUE(hash);
    addUser("ANA", *hash, "ACTIVO");
    addUser("BETO", *hash, "BLOQUEADO");
    addUser("CARLA", *hash, "INACTIVO");
    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* error;  // "" → success
    } cases[] = {
        {"usuario desconocido", R"({"User":"NADIE","Pass":"Correcta-1"})", 401, "usuario o contraseña incorrectos"},
        {"clave equivocada", R"({"User":"ANA","Pass":"correcta-1"})", 401, "usuario o contraseña incorrectos"},
        {"bloqueado", R"({"User":"BETO","Pass":"Correcta-1"})", 401, "usuario o contraseña incorrectos"},
        {"inactivo", R"({"User":"CARLA","Pass":"Correcta-1"})", 401, "usuario o contraseña incorrectos"},
        {"minúsculas y blancos", R"({"user":"  ana ","pass":" Correcta-1 "})", 200, ""},
    };
    for (auto& c : cases) {
        Response w = login(c.body);
        EXPECT_EQ(w.status, c.status) << c.name;
        if (*c.error) {
            EXPECT_EQ(w.body, std::string("{\"error\":\"") + c.error + "\",\"ok\":false}\n") << c.name;
            EXPECT_EQ(w.header("Set-Cookie"), "") << c.name;
            continue;
        }
        EXPECT_EQ(w.body, "{\"ok\":true,\"redirect\":\"/dashboard\"}\n");
        std::string cookie = w.header("Set-Cookie");
        EXPECT_TRUE(cookie.starts_with("quirsola_session=")) << cookie;
        EXPECT_NE(cookie.find("; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
        Request next;
        next.headers.emplace("Cookie", cookie.substr(0, cookie.find(';')));
        auto s = sessionFromRequest(next);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->user.usuario, "ANA");
    }
}

TEST_F(Db, LegacyUnhashedPasswordSignsInOnceAndIsReplacedByItsHash) {
    addUser("VIEJO", "clave plana", "ACTIVO");
    EXPECT_EQ(login(R"({"User":"viejo","Pass":"clave plana"})").status, 200);
    std::string stored = db.sql("SELECT clave FROM bd_usuarios WHERE usuario = 'VIEJO'");
    // Replaced by a bcrypt value the database itself checks.
    EXPECT_TRUE(stored.starts_with("$2a$10$")) << stored;
    EXPECT_EQ(login(R"({"User":"viejo","Pass":"clave plana"})").status, 200);
    EXPECT_EQ(login(R"({"User":"viejo","Pass":"clave"})").status, 401);
}

struct AdminApi : Db {
    std::string adminCookie, userCookie;
    void SetUp() override {
        Db::SetUp();
        adminCookie = "quirsola_session=" + addSessionForTest({"JEFE", "JEFE DE SISTEMAS", "ADMINISTRADOR", "ACTIVO"});
        userCookie = "quirsola_session=" + addSessionForTest({"OPER", "OPERADOR", "LOGISTICA", "ACTIVO"});
    }
    Response call(void (*h)(Response&, const Request&), const std::string& body, const std::string& cookie, std::string method = "POST") {
        Request r;
        r.method = method;
        r.body = body;
        r.headers.emplace("Cookie", cookie);
        Response w;
        h(w, r);
        return w;
    }
};

TEST_F(AdminApi, SaveAndStateRefusalsAndWrites) {
    struct Case {
        const char* name;
        void (*handler)(Response&, const Request&);
        std::string body;
        bool admin;
        std::string method;
        int status;
        std::string answer;
    } cases[] = {
        {"método", handleAdminUsuarioGuardarAPI, "{}", true, "GET", 405, R"({"error":"Método no permitido","ok":false})"},
        {"no administrador", handleAdminUsuarioGuardarAPI, "{}", false, "POST", 403,
         R"({"error":"Solo un ADMINISTRADOR puede realizar esta operación","ok":false})"},
        {"cuerpo inválido", handleAdminUsuarioGuardarAPI, "[", true, "POST", 400, R"({"error":"Solicitud inválida","ok":false})"},
        {"faltan datos", handleAdminUsuarioGuardarAPI, R"({"Usuario":"x","Nombre":" ","Rol":"R"})", true, "POST", 400,
         R"({"error":"Complete usuario, nombre y rol","ok":false})"},
        {"nuevo sin clave", handleAdminUsuarioGuardarAPI, R"({"Usuario":"nuevo","Nombre":"n","Rol":"r"})", true, "POST", 400,
         R"({"error":"Para un usuario nuevo debe indicar una clave","ok":false})"},
        {"clave de siete caracteres", handleAdminUsuarioGuardarAPI,
         R"({"usuario":"nuevo","nombre":"luz díaz","rol":"almacen","estado":"","clave":" S3cretá "})", true, "POST", 400,
         R"({"error":"La clave debe tener al menos 8 caracteres","ok":false})"},
        {"crear", handleAdminUsuarioGuardarAPI, R"({"usuario":"nuevo","nombre":"luz díaz","rol":"almacen","estado":"","clave":" S3creta1 "})",
         true, "POST", 200, R"({"message":"Usuario creado","ok":true})"},
        {"actualizar sin clave", handleAdminUsuarioGuardarAPI, R"({"Usuario":"NUEVO","Nombre":"Luz","Rol":"GERENCIA","Estado":"raro"})",
         true, "POST", 200, R"({"message":"Usuario actualizado","ok":true})"},
        {"estado inválido", handleAdminUsuarioEstadoAPI, R"({"Usuario":"NUEVO","Estado":"OTRO"})", true, "POST", 400,
         R"({"error":"Usuario/estado inválido","ok":false})"},
        {"bloquearse a sí mismo", handleAdminUsuarioEstadoAPI, R"({"Usuario":"jefe","Estado":"bloqueado"})", true, "POST", 400,
         R"({"error":"No puede bloquear su propia sesión administrativa","ok":false})"},
        {"activarse a sí mismo", handleAdminUsuarioEstadoAPI, R"({"Usuario":"jefe","Estado":"ACTIVO"})", true, "POST", 200,
         R"({"message":"Estado actualizado","ok":true})"},
        // A state set on no user is refused: it changed nothing and leaves no audit row.
        {"usuario inexistente", handleAdminUsuarioEstadoAPI, R"({"Usuario":"fantasma","Estado":"BLOQUEADO"})", true, "POST", 400,
         R"({"error":"El usuario FANTASMA no existe","ok":false})"},
    };
    // The administrator's own record, which he may set active, is the one his session was given.
    for (auto& c : cases) {
        Response w = call(c.handler, c.body, c.admin ? adminCookie : userCookie, c.method);
        EXPECT_EQ(w.status, c.status) << c.name;
        EXPECT_EQ(w.body, c.answer + "\n") << c.name;
    }
    EXPECT_EQ(db.sql("SELECT usuario || '|' || nombre_completo || '|' || rol || '|' || estado FROM bd_usuarios "
                     "WHERE usuario NOT IN ('JEFE', 'OPER')"),
              "NUEVO|LUZ|GERENCIA|RARO");
    // Sent as typed, stored by the database as bcrypt, which it checks at sign-in.
    std::string clave = db.sql("SELECT clave FROM bd_usuarios WHERE usuario = 'NUEVO'");
    EXPECT_TRUE(clave.starts_with("$2a$10$")) << "la clave se conserva hasheada";
    EXPECT_EQ(db.sql("SELECT extensions.crypt('S3creta1', clave) = clave FROM bd_usuarios WHERE usuario = 'NUEVO'"), "t");
    EXPECT_EQ(db.sql("SELECT accion || '|' || documento_ref || '|' || detalle_cambio || '|' || usuario FROM bd_auditoria ORDER BY id"),
              "CREAR USUARIO|NUEVO|Rol: ALMACEN | Estado: ACTIVO|JEFE\n"
              "ACTUALIZAR USUARIO|NUEVO|Rol: GERENCIA | Estado: RARO | Nombre: LUZ|JEFE\n"
              "CAMBIO ESTADO USUARIO|JEFE|Nuevo estado: ACTIVO|JEFE");
}

TEST_F(AdminApi, PagesRefuseNonAdministratorsAndFilterTheAudit) {
    Response w = call(handleAdminUsuariosPage, "", userCookie, "GET");
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.body, "Solo ADMINISTRADOR\n");
    db.sql("INSERT INTO bd_auditoria (usuario, nombre_completo, modulo, accion, documento_ref, detalle_cambio) VALUES "
           "('JEFE', 'AUDITORÍA EN EL NOMBRE', 'SEGURIDAD', 'AUDITORÍA DE PRUEBA', 'X', 'uno'),"
           "('JEFE', 'solo nombre', 'BACKUP', 'DESCARGA', 'Y', 'dos')");
    Request r;
    r.rawQuery = "q=" + std::string("auditor%C3%ADa");
    r.headers.emplace("Cookie", adminCookie);
    Response page;
    handleAuditoriaPage(page, r);
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("AUDITORÍA DE PRUEBA"), std::string::npos);
    EXPECT_EQ(page.body.find("DESCARGA"), std::string::npos);
}

}  // namespace
}  // namespace qz

namespace qz {
namespace {

std::chrono::steady_clock::duration clockOffset{};
std::chrono::steady_clock::time_point shiftedNow() { return std::chrono::steady_clock::now() + clockOffset; }
std::chrono::system_clock::time_point shiftedWall() {
    return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(clockOffset);
}

struct Revocation : Db {
    void SetUp() override {
        Db::SetUp();
        clockOffset = {};
        setSessionClockForTest(shiftedNow);
        setWallClockForTest(shiftedWall);
    }
    void TearDown() override {
        setSessionClockForTest(nullptr);
        setWallClockForTest(nullptr);
    }
    std::string signIn(const std::string& usuario, const std::string& rol = "LOGISTICA") {
        auto hash = hashPassword("Correcta-1", 1000);
        addUser(usuario, hash.value_or(""), "ACTIVO", rol);
        Response w = login("{\"User\":\"" + usuario + "\",\"Pass\":\"Correcta-1\"}");
        std::string cookie = w.header("Set-Cookie");
        return cookie.substr(0, cookie.find(';'));
    }
    static std::optional<Session> sessionOf(const std::string& cookie) {
        Request r;
        r.headers.emplace("Cookie", cookie);
        return sessionFromRequest(r);
    }
};

TEST_F(Revocation, ChangesInTheDatabaseReachOpenSessionsWithinAMinute) {
    const std::string otraClave = hashPassword("Otra-Clave-2", 1000).value_or("");
    struct Case {
        const char* name;
        std::string change;  // SQL on the user's row
        bool kept;
        const char* nombre;  // the session's full name after the check
    } cases[] = {
        {"bloqueado", "estado = 'BLOQUEADO'", false, ""},
        {"inactivo", "estado = 'INACTIVO'", false, ""},
        {"otro rol", "rol = 'ADMINISTRADOR'", false, ""},
        {"solo el nombre", "nombre_completo = 'NOMBRE NUEVO'", true, "NOMBRE NUEVO"},
        {"borrado", "usuario = 'OTRO'", false, ""},
        {"contraseña nueva", "clave = '" + otraClave + "'", false, ""},
    };
    for (auto& c : cases) {
        db.truncate({"bd_usuarios"});
        clockOffset = {};
        std::string cookie = signIn("ANA");
        db.sql("UPDATE bd_usuarios SET " + c.change + " WHERE usuario = 'ANA'");
        clockOffset = std::chrono::seconds(30);
        auto before = sessionOf(cookie);
        ASSERT_TRUE(before) << c.name << ": la copia de menos de un minuto vale";
        EXPECT_EQ(before->user.nombreCompleto, "NOMBRE ANA") << c.name;
        clockOffset = std::chrono::seconds(61);
        auto after = sessionOf(cookie);
        EXPECT_EQ(after.has_value(), c.kept) << c.name;
        if (after) { EXPECT_EQ(after->user.nombreCompleto, c.nombre) << c.name; }
        if (!c.kept) { EXPECT_FALSE(sessionOf(cookie)) << c.name << ": la sesión terminó"; }
    }
    // The hash that replaces an unhashed legacy password at sign-in is not a new password.
    db.truncate({"bd_usuarios"});
    clockOffset = {};
    addUser("LEO", "Legado-1", "ACTIVO");
    Response w = login(R"({"User":"LEO","Pass":"Legado-1"})");
    ASSERT_EQ(w.status, 200) << w.body;
    ASSERT_NE(db.sql("SELECT clave FROM bd_usuarios WHERE usuario = 'LEO'"), "Legado-1");
    std::string cookie = w.header("Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    clockOffset = std::chrono::seconds(61);
    EXPECT_TRUE(sessionOf(cookie));
}

TEST_F(Revocation, AdministrationEndsTheUsersSessionsAtOnce) {
    std::string jefe = signIn("JEFE", "ADMINISTRADOR");
    std::string ana = signIn("ANA");
    std::string beto = signIn("BETO");
    auto call = [&](void (*h)(Response&, const Request&), const std::string& body) {
        Request r;
        r.method = "POST";
        r.body = body;
        r.headers.emplace("Cookie", jefe);
        Response w;
        h(w, r);
        return w.status;
    };
    EXPECT_EQ(call(handleAdminUsuarioEstadoAPI, R"({"Usuario":"ana","Estado":"BLOQUEADO"})"), 200);
    EXPECT_FALSE(sessionOf(ana));
    EXPECT_TRUE(sessionOf(beto)) << "other users keep theirs";
    EXPECT_EQ(call(handleAdminUsuarioGuardarAPI, R"({"Usuario":"BETO","Nombre":"Beto","Rol":"ALMACEN","Estado":"ACTIVO"})"), 200);
    EXPECT_FALSE(sessionOf(beto));
    EXPECT_TRUE(sessionOf(jefe));
    // His own record saved with the same rights keeps the session he works in; demoted, it ends.
    EXPECT_EQ(call(handleAdminUsuarioGuardarAPI, R"({"Usuario":"jefe","Nombre":"Jefe","Rol":"ADMINISTRADOR","Clave":"Nueva-Clave-9"})"),
              200);
    EXPECT_TRUE(sessionOf(jefe));
    clockOffset = std::chrono::seconds(61);
    EXPECT_TRUE(sessionOf(jefe)) << "the session he works in goes on with the password he just set";
    EXPECT_EQ(call(handleAdminUsuarioGuardarAPI, R"({"Usuario":"jefe","Nombre":"Jefe","Rol":"GERENCIA"})"), 200);
    EXPECT_FALSE(sessionOf(jefe));
}

TEST_F(Revocation, AnOutageAtSignInIsNotAWrongPassword) {
    signIn("ANA");
    const std::string url = setting("rest_url");
    overrideSetting("rest_url", "http://127.0.0.1:9");
    Response w = login(R"({"User":"ANA","Pass":"Correcta-1"})");
    overrideSetting("rest_url", url);
    EXPECT_EQ(w.status, 503);
    EXPECT_EQ(w.body, "{\"error\":\"No se pudo conectar con la base de datos. Intente nuevamente.\",\"ok\":false}\n");
    EXPECT_EQ(w.header("Set-Cookie"), "");
    EXPECT_EQ(login(R"({"User":"ANA","Pass":"otra-clave"})").status, 401);
}

}  // namespace
}  // namespace qz

namespace qz {
namespace {

// A session left idle keeps a live token: the renewal takes a fresh one before the old lapses, and
// a user the database no longer holds active loses the session at that renewal.
TEST_F(Revocation, IdleSessionsGetAFreshTokenBeforeTheirsLapses) {
    std::string ana = signIn("ANA");
    std::string sid = ana.substr(ana.find('=') + 1);
    auto jwtOf = [&] {
        std::shared_lock lock(app().lock);
        auto it = app().sessions.find(sid);
        return it == app().sessions.end() ? std::string() : it->second.jwt;
    };
    // When the program renews the session's token at the latest.
    auto renewalOf = [&] {
        std::shared_lock lock(app().lock);
        auto it = app().sessions.find(sid);
        return it == app().sessions.end() ? std::chrono::system_clock::time_point() : it->second.jwtRenovar;
    };
    ASSERT_FALSE(jwtOf().empty());
    const auto first = renewalOf();
    renovarTokensPorVencer();
    EXPECT_EQ(renewalOf(), first) << "a token far from lapsing stays";
    // Past three quarters of its hour, still within the session's twelve.
    clockOffset = std::chrono::minutes(50);
    renovarTokensPorVencer();
    EXPECT_FALSE(jwtOf().empty());
    EXPECT_GT(renewalOf(), shiftedWall()) << "a fresh token, renewed again later";
    db.sql("UPDATE bd_usuarios SET estado = 'BLOQUEADO' WHERE usuario = 'ANA'");
    clockOffset = std::chrono::minutes(100);
    renovarTokensPorVencer();
    EXPECT_TRUE(jwtOf().empty()) << "the blocked user's session ended at its renewal";
}

}  // namespace
}  // namespace qz
