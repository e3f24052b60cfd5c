// Sessions and guards: validity at exactly 12 hours, cookies, the three permission levels.
#include <gtest/gtest.h>

#include "frame/auth.h"
#include "frame/password.h"

namespace qz {
namespace {

std::chrono::steady_clock::time_point fakeNow;
std::chrono::steady_clock::time_point fakeClock() { return fakeNow; }

struct ClockFixture : ::testing::Test {
    void SetUp() override {
        fakeNow = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
        setSessionClockForTest(fakeClock);
    }
    void TearDown() override { setSessionClockForTest(nullptr); }
};

Request withCookie(const std::string& token) {
    Request r;
    r.headers.emplace("Cookie", "otra=1; quirsola_session=" + token);
    return r;
}

const User kActivo{"JPEREZ", "Juan Pérez", "LOGISTICA", "ACTIVO"};

TEST_F(ClockFixture, SessionValidAtExactlyTwelveHoursNotAfter) {
    std::string token = addSessionForTest(kActivo);
    Request r = withCookie(token);
    fakeNow += std::chrono::hours(12);
    EXPECT_TRUE(sessionFromRequest(r));
    Response w;
    bool ran = false;
    requireAuth([&](Response&, const Request&) { ran = true; })(w, r);
    EXPECT_TRUE(ran);

    fakeNow += std::chrono::nanoseconds(1);
    EXPECT_FALSE(sessionFromRequest(r));
    // The browser loading a page goes to the sign-in page; a page's script is told the session ended.
    Request navegacion = r;
    navegacion.headers.emplace("Sec-Fetch-Mode", "navigate");
    Response w2;
    requireAuth([&](Response&, const Request&) { FAIL() << "no debe correr"; })(w2, navegacion);
    EXPECT_EQ(w2.status, 303);
    EXPECT_EQ(w2.header("Location"), "/");
    for (const char* modo : {"cors", "same-origin", ""}) {
        Request script = r;
        if (*modo) script.headers.emplace("Sec-Fetch-Mode", modo);
        else script.headers.emplace("Accept", "application/json");
        Response ws;
        requireAuth([&](Response&, const Request&) { FAIL() << "no debe correr"; })(ws, script);
        EXPECT_EQ(ws.status, 401) << modo;
        EXPECT_EQ(ws.body, "{\"error\":\"Su sesi\u00f3n termin\u00f3: vuelva a ingresar\",\"ok\":false}\n") << modo;
    }
    for (const char* acepta : {"text/html,application/xhtml+xml", ""}) {
        Request sinMarca = r;
        if (*acepta) sinMarca.headers.emplace("Accept", acepta);
        Response wh;
        requireAuth([&](Response&, const Request&) { FAIL() << "no debe correr"; })(wh, sinMarca);
        EXPECT_EQ(wh.status, 303) << acepta;
    }
    Response w3;
    EXPECT_FALSE(requireLogisticaSession(w3, r));
    EXPECT_EQ(w3.status, 401);
    EXPECT_EQ(w3.body, "{\"error\":\"Sesi\u00f3n no v\u00e1lida\",\"ok\":false}\n");
}

TEST_F(ClockFixture, GuardsByUserState) {
    struct Case {
        const char* name;
        User user;
        int logistica;  // status of requireLogisticaSession (0: passes)
        int admin;      // status of requireAdminSession (0: passes)
    } cases[] = {
        {"activo", kActivo, 0, 403},
        {"estado en minúsculas con blancos", {"JP", "J", "x", " activo "}, 0, 403},
        {"bloqueado", {"JP", "J", "ADMINISTRADOR", "BLOQUEADO"}, 403, 0},
        {"nombre en blanco", {"  ", "J", "x", "ACTIVO"}, 403, 403},
        {"administrador", {"ADM", "A", " administrador ", "ACTIVO"}, 0, 0},
    };
    for (auto& c : cases) {
        Request r = withCookie(addSessionForTest(c.user));
        Response w;
        EXPECT_EQ(requireLogisticaSession(w, r).has_value(), c.logistica == 0) << c.name;
        if (c.logistica) {
            EXPECT_EQ(w.status, c.logistica) << c.name;
            EXPECT_NE(w.body.find("Su rol no tiene permiso para emitir documentos log"), std::string::npos) << c.name;
        }
        Response w2;
        EXPECT_EQ(requireAdminSession(w2, r).has_value(), c.admin == 0) << c.name;
        if (c.admin) {
            EXPECT_NE(w2.body.find("Solo un ADMINISTRADOR puede realizar esta operaci"), std::string::npos) << c.name;
        }
    }
}

TEST_F(ClockFixture, LogoutRemovesTheTokenAndDeletesTheCookie) {
    std::string token = addSessionForTest(kActivo);
    Request r = withCookie(token);
    // A link (a GET another site may show) signs nobody out.
    Response link;
    handleLogout(link, r);
    EXPECT_EQ(link.status, 405);
    EXPECT_TRUE(sessionFromRequest(r));
    r.method = "POST";
    Response w;
    handleLogout(w, r);
    EXPECT_EQ(w.status, 303);
    EXPECT_EQ(w.header("Location"), "/");
    EXPECT_EQ(w.header("Set-Cookie"), "quirsola_session=; Path=/; Max-Age=0");
    EXPECT_FALSE(sessionFromRequest(r));
    Response none;
    Request sinCookie;
    sinCookie.method = "POST";
    handleLogout(none, sinCookie);
    EXPECT_EQ(none.status, 303);
    EXPECT_EQ(none.header("Set-Cookie"), "quirsola_session=; Path=/; Max-Age=0");
}

TEST(Login, RefusalsBeforeTheDatabase) {
    struct Case {
        const char* name;
        const char* method;
        const char* body;
        int status;
        const char* want;
    } cases[] = {
        {"método", "GET", "", 405, "Método no permitido\n"},
        {"cuerpo no JSON", "POST", "{", 400, "Solicitud inválida\n"},
        {"User numérico", "POST", "{\"User\":5,\"Pass\":\"x\"}", 400, "Solicitud inválida\n"},
        {"campos en blanco", "POST", "{\"user\":\"  \",\"PASS\":\"x\"}", 401,
         "{\"error\":\"complete usuario y contraseña\",\"ok\":false}\n"},
        {"sin campos", "POST", "{}", 401, "{\"error\":\"complete usuario y contraseña\",\"ok\":false}\n"},
    };
    for (auto& c : cases) {
        Request r;
        r.method = c.method;
        r.body = c.body;
        Response w;
        handleLogin(w, r);
        EXPECT_EQ(w.status, c.status) << c.name;
        EXPECT_EQ(w.body, c.want) << c.name;
    }
}

TEST(Tokens, SixtyFourLowerHex) {
    auto a = newToken(), b = newToken();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

TEST(Passwords, HashCarriesMarkerAndVerifiesOnlyItsPassword) {
    auto h = hashPassword("Secreta 1", 1000);
    ASSERT_TRUE(h);
    EXPECT_TRUE(h->starts_with("pbkdf2_sha256$1000$"));
    EXPECT_TRUE(verifyPassword("Secreta 1", *h));
    EXPECT_FALSE(verifyPassword("secreta 1", *h));
    EXPECT_FALSE(verifyPassword("", *h));
    // Legacy unhashed values compare exactly.
    EXPECT_TRUE(verifyPassword("clave123", "clave123"));
    EXPECT_FALSE(verifyPassword("clave12", "clave123"));
    // A damaged hash never verifies.
    EXPECT_FALSE(verifyPassword("x", "pbkdf2_sha256$abc$$"));
    EXPECT_EQ(hashPassword("x")->rfind("pbkdf2_sha256$600000$", 0), 0u);
}

}  // namespace
}  // namespace qz
