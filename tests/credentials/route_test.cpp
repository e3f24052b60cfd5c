// POST /api/apisperu/credenciales driven in-process, with a stand-in database that records the audit rows.
#include <httplib.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "frame/app.h"
#include "frame/auth.h"
#include "frame/http/http.h"
#include "frame/settings.h"
#include "masterdata/api_credentials.h"
#include "test_support.h"

using namespace credtest;

namespace {

// Records every body posted to the REST layer (the audit trail) and answers 201.
class AuditRecorder {
public:
    AuditRecorder() {
        svr_.Post(R"(/rest/v1/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            posts_.push_back(req.path + " " + req.body);
            res.status = 201;
        });
        port_ = svr_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { svr_.listen_after_bind(); });
        // stop() is a no-op until the loop runs: a test over before it began would never end.
        while (!svr_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~AuditRecorder() {
        svr_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    std::vector<std::string> posts() {
        std::lock_guard lock(mu_);
        return posts_;
    }

private:
    httplib::Server svr_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::string> posts_;
};

class Route : public CredentialsEnv {
protected:
    void SetUp() override {
        CredentialsEnv::SetUp();
        qz::overrideSetting("rest_url", "http://127.0.0.1:" + std::to_string(audit.port()));
        qz::overrideSetting("rest_key", "clave-de-prueba");
        active = qz::addSessionForTest(qz::User{"LOGISTICA1", "Ana Logística", "OPERADOR", "ACTIVO"});
        blocked = qz::addSessionForTest(qz::User{"BLOQUEADO", "Pedro", "OPERADOR", "BLOQUEADO"});
    }
    void TearDown() override {
        qz::overrideSetting("rest_url", "");
        qz::overrideSetting("rest_key", "");
        CredentialsEnv::TearDown();
    }
    qz::Response post(const std::string& body, const std::string& contentType = "application/json",
                      const std::string& session = "", const std::string& method = "POST") {
        qz::Request r;
        r.method = method;
        r.path = "/api/apisperu/credenciales";
        r.body = body;
        if (!contentType.empty()) r.headers.emplace("Content-Type", contentType);
        r.headers.emplace("Cookie", std::string(qz::kSessionCookie) + "=" + (session.empty() ? active : session));
        qz::Response w;
        qz::handleAPICredentials(w, r);
        return w;
    }
    static std::string body(const std::string& gre, const std::string& padron) {
        return qz::Value{{"gre", gre}, {"padron", padron}}.dump();
    }

    AuditRecorder audit;
    std::string active, blocked;
};

qz::Value json(const qz::Response& w) { return qz::Value::parse(w.body, nullptr, false); }

TEST_F(Route, Refusals) {
    std::string big = "{\"gre\":\"" + std::string(1 << 20, 'a') + "\"}";
    struct Case {
        const char* name;
        std::string method, contentType, session, body;
        int status;
        std::string error;
    } cases[] = {
        {"GET", "GET", "application/json", "", "", 405, "Método no permitido"},
        {"no session", "POST", "application/json", "desconocida", body("", padronToken()), 401, "Sesión no válida"},
        {"not an operating user", "POST", "application/json", "BLOCKED", body("", padronToken()), 403,
         "Su rol no tiene permiso para emitir documentos logísticos"},
        {"text/plain", "POST", "text/plain", "", body("", padronToken()), 415, "Formato no permitido"},
        {"Application/JSON in other case", "POST", "Application/JSON", "", body("", padronToken()), 415, "Formato no permitido"},
        {"no content type", "POST", "", "", body("", padronToken()), 415, "Formato no permitido"},
        {"not JSON", "POST", "application/json", "", "{gre:", 400, "Solicitud inválida"},
        {"a list", "POST", "application/json", "", "[]", 400, "Solicitud inválida"},
        {"a number for gre", "POST", "application/json", "", R"({"gre":12,"padron":""})", 400, "Solicitud inválida"},
        {"over 1 MiB", "POST", "application/json", "", big, 400, "Solicitud inválida"},
        {"both blank", "POST", "application/json", "", body(" ", ""), 400, "ingrese al menos una credencial nueva"},
        {"GRE token as RUC/DNI", "POST", "application/json", "", body("", greToken()), 400,
         "RUC/DNI: token incorrecto para este servicio"},
        {"RS256 of 255 bytes", "POST", "application/json", "",
         body(jwt(R"({"alg":"RS256"})", R"({"company":"20555000123"})", 255), ""), 400, "GRE: firma JWT incompleta"},
        {"company as a number", "POST", "application/json", "",
         body(jwt(R"({"alg":"RS256"})", R"({"company":20555000123})", 256), ""), 400,
         "GRE: se requiere el token GRE de la empresa 20555000123"},
    };
    for (const auto& c : cases) {
        std::string session = c.session == "BLOCKED" ? blocked : c.session;
        auto w = post(c.body, c.contentType, session, c.method);
        EXPECT_EQ(w.status, c.status) << c.name;
        auto j = json(w);
        EXPECT_EQ(j.value("ok", true), false) << c.name;
        EXPECT_EQ(j.value("error", std::string()), c.error) << c.name;
        EXPECT_EQ(w.header("Cache-Control"), "no-store") << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(qz::credentialsPath()));
    EXPECT_TRUE(audit.posts().empty());
}

TEST_F(Route, SavesAndAuditsWithoutTokens) {
    const std::string gre = greToken(), padron = padronToken();
    auto w = post(qz::Value{{"GRE", " " + gre + " "}, {"Padron", padron}, {"otra", 1}}.dump(), "application/json; charset=utf-8");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(json(w), (qz::Value{{"ok", true}, {"message", "Credenciales guardadas en esta PC"}}));
    EXPECT_EQ(w.header("Cache-Control"), "no-store");
    auto read = qz::loadAPICredentials();
    EXPECT_EQ(read.creds.GRE, gre);
    EXPECT_EQ(read.creds.Padron, padron);

    auto posts = audit.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_TRUE(posts[0].starts_with("/rest/v1/rpc/quirsola_registrar_auditoria ")) << posts[0];
    auto row = qz::Value::parse(posts[0].substr(posts[0].find(' ') + 1), nullptr, false);
    EXPECT_EQ(row.value("p_modulo", ""), "APISPERÚ");
    EXPECT_EQ(row.value("p_accion", ""), "CONFIGURAR CREDENCIALES");
    EXPECT_EQ(row.value("p_documento_ref", ""), "20555000123");
    EXPECT_EQ(row.value("p_detalle", ""), "Credenciales actualizadas localmente; valores omitidos");
    // Who acted is the session token's user, which the database reads; the body names nobody.
    EXPECT_FALSE(row.contains("usuario") || row.contains("p_usuario")) << posts[0];
    for (const std::string& secret : {gre, padron, gre.substr(gre.rfind('.') + 1, 24)}) {
        EXPECT_EQ(posts[0].find(secret), std::string::npos);
        EXPECT_EQ(w.body.find(secret), std::string::npos);
    }

    // Only a RUC/DNI token afterwards: the GRE token stays.
    auto again = post(body("", padronToken("\"jti\":2")));
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(qz::loadAPICredentials().creds.GRE, gre);
}

TEST_F(Route, BytesAfterTheFirstJSONValueAreIgnored) {
    auto w = post(body("", padronToken()) + " {\"gre\": 5} basura");
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(qz::loadAPICredentials().creds.Padron, padronToken());
}

TEST_F(Route, UnreadableStoreIsReportedAndKept) {
    writeAll(qz::credentialsPath(), "no es un sobre");
    auto w = post(body(greToken(), ""));
    EXPECT_EQ(w.status, 400);
    EXPECT_EQ(json(w).value("error", ""), "no se pudieron leer las credenciales locales");
    EXPECT_EQ(readFile(qz::credentialsPath()), "no es un sobre");
}

}  // namespace
