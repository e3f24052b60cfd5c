// Request bodies at the running program, with the database behind the gateway: a body is read only
// for a request its route lets send one (its own site, its guard passed, within its limit), and a
// refused body is never taken into memory, however much of it the peer sends or announces.
#include <gtest/gtest.h>

#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "frame/password.h"
#include "tests/support/erp_sin_base.h"
#include "tests/support/process.h"
#include "tests/support/raw_socket.h"
#include "tests/support/stack.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kUsuario = "CUERPOS";
constexpr const char* kClave = "Clave-Cuerpos-1";

// One program pointed at the gateway, and the session of the administrator it signed in.
struct Program {
    qztest::Child child;
    int port = 0;
    std::string cookie;

    void start(const qztest::LocalDb& db) {
        std::string home = qztest::tempDir("qz-cuerpos");
        ASSERT_NO_FATAL_FAILURE(qztest::arrancarErp(
            child, port, home, {"QUIRSOLA_REST_URL=" + db.restUrl, "QUIRSOLA_REST_KEY=" + db.apiKey}, 60s));
        cookie = qztest::iniciarSesion(port, kUsuario, kClave);
        ASSERT_FALSE(cookie.empty());
    }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    bool alive() const {
        httplib::Client c("127.0.0.1", port);
        auto res = c.Get("/favicon.ico");
        return res && res->status == 200;
    }
    // A field of /proc/<pid>/status in kB (VmRSS, VmHWM); -1 when it cannot be read.
    long memoryKb(const std::string& field) const {
        std::ifstream in("/proc/" + std::to_string(child.pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
        return -1;
    }
};

class Bodies : public ::testing::Test {
protected:
    static inline qztest::LocalDb* db = nullptr;
    static inline Program erp;
    static void SetUpTestSuite() {
        db = &qztest::LocalDb::shared();
        ASSERT_TRUE(db->ready());
        auto hash = qz::hashPassword(kClave, 1000);
        ASSERT_TRUE(hash);
        db->truncate({"bd_usuarios"});
        db->sql(std::string("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES ('") + kUsuario +
                "', 'Quien Prueba Cuerpos', 'ADMINISTRADOR', 'ACTIVO', '" + *hash + "')");
        erp.start(*db);
    }
    static void TearDownTestSuite() { erp.child.kill(); }
};

int statusOf(const std::string& answer) {
    if (!answer.starts_with("HTTP/1.1 ")) return 0;
    return std::stoi(answer.substr(9, 3));
}

// Whether the answer's head says the connection ends with it.
bool announcesClose(const std::string& answer) {
    std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return head.find("\r\nconnection: close\r\n") != std::string::npos;
}

// Requests that announce a large body the program must not read: each is sent on 20 connections
// at once, the whole body following its head without waiting (as a flood would), and answered
// from its head alone, once, with the connection closed. Afterwards the program's peak memory is
// within 100 MB of what it held before, and it goes on serving.
TEST_F(Bodies, RefusedBodiesAreAnsweredUnreadAndTakeNoMemory) {
    const std::string big(60u << 20, 'x');
    const std::string length = "Content-Length: " + std::to_string(big.size()) + "\r\n";
    const std::string cookie = "Cookie: " + erp.cookie + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    const std::string script = "Accept: application/json\r\n";
    struct Case {
        const char* name;
        std::string head;  // whole, blank line included
        bool sendBody;     // the 60 MiB follow the head (otherwise they are announced and never sent)
        int status;
        const char* text;
    } cases[] = {
        {"inicio de sesión con 60 MiB", "POST /api/login HTTP/1.1\r\n" + erp.host() + json + length + "\r\n", true, 413,
         "Solicitud demasiado grande"},
        {"inicio de sesión con 60 MiB anunciados y nunca enviados", "POST /api/login HTTP/1.1\r\n" + erp.host() + json + length + "\r\n",
         false, 413, "Solicitud demasiado grande"},
        {"inicio de sesión con 60 MiB tras Expect",
         "POST /api/login HTTP/1.1\r\n" + erp.host() + json + length + "Expect: 100-continue\r\n\r\n", false, 413,
         "Solicitud demasiado grande"},
        {"ruta protegida sin sesión", "POST /api/admin/usuarios/guardar HTTP/1.1\r\n" + erp.host() + json + script + length + "\r\n", true,
         401, "Su sesión terminó: vuelva a ingresar"},
        {"ruta protegida sin sesión, en trozos",
         "POST /api/tesoreria/pago HTTP/1.1\r\n" + erp.host() + json + script + "Transfer-Encoding: chunked\r\n\r\n", false, 401,
         "Su sesión terminó: vuelva a ingresar"},
        {"ruta protegida sin sesión tras Expect",
         "POST /api/guias/eg07/import HTTP/1.1\r\n" + erp.host() + script + length + "Expect: 100-continue\r\n\r\n", false, 401,
         "Su sesión terminó: vuelva a ingresar"},
        {"ruta que mira la sesión ella misma", "POST /api/ordenes/guardar-ambos HTTP/1.1\r\n" + erp.host() + json + length + "\r\n", true,
         401, "Sesión no válida"},
        {"salida sin sesión", "POST /api/exit HTTP/1.1\r\n" + erp.host() + length + "\r\n", true, 303, ""},
        {"otro sitio con sesión", "POST /api/admin/usuarios/guardar HTTP/1.1\r\n" + erp.host() + cookie + "Origin: http://127.0.0.1:1\r\n" +
                                      "Content-Type: text/plain\r\n" + length + "\r\n",
         true, 403, "Acceso no permitido"},
        {"otro sitio con sesión, no-cors", "POST /api/tesoreria/pago HTTP/1.1\r\n" + erp.host() + cookie +
                                               "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n" + length + "\r\n",
         true, 403, "Acceso no permitido"},
        {"otro sitio contra el inicio de sesión", "POST /api/login HTTP/1.1\r\n" + erp.host() + "Origin: null\r\n" + json + length + "\r\n",
         true, 403, "Acceso no permitido"},
        {"JSON con sesión sobre 1 MiB", "POST /api/tesoreria/pago HTTP/1.1\r\n" + erp.host() + cookie + json + length + "\r\n", true, 413,
         "Solicitud demasiado grande"},
    };
    long before = erp.memoryKb("VmRSS");
    ASSERT_GT(before, 0);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<qztest::RawSocket> conns;
        for (int i = 0; i < 20; ++i) {
            conns.emplace_back(erp.port);
            ASSERT_TRUE(conns.back().ok());
            ASSERT_TRUE(conns.back().send(c.head));
        }
        // The bodies go out while the answers are read: a program that read them before answering
        // would take them all in.
        std::vector<std::thread> senders;
        if (c.sendBody)
            for (auto& s : conns) senders.emplace_back([&s, &big] { (void)s.send(big); });
        for (auto& s : conns) {
            // Answered from the head: a body that is never sent cannot be waited for (the read
            // gives up long before the program's 30 s body limit).
            std::string answer = s.read(20s, "\r\n\r\n");
            if (answer.find("\r\n\r\n") != std::string::npos) answer += s.read(5s, *c.text ? c.text : "\r\n\r\n");
            EXPECT_EQ(statusOf(answer), c.status) << answer.substr(0, 300);
            if (*c.text) { EXPECT_NE(answer.find(c.text), std::string::npos) << answer.substr(0, 300); }
            EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer.substr(0, 300);
            EXPECT_TRUE(announcesClose(answer)) << answer.substr(0, 300);
        }
        for (auto& s : conns) EXPECT_TRUE(s.closedByPeer(30s)) << "la conexión siguió abierta";
        for (auto& t : senders) t.join();
    }
    long peak = erp.memoryKb("VmHWM");
    EXPECT_LT(peak - before, 100 * 1000) << before << " kB antes, pico de " << peak << " kB";
    EXPECT_TRUE(erp.alive());
    // The session and the sign-in still work.
    httplib::Client c("127.0.0.1", erp.port);
    auto panel = c.Get("/dashboard", {{"Cookie", erp.cookie}});
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->status, 200);
}

// Bodies a route takes are read: the sign-in's without a session, an upload beyond the JSON
// limit, a chunked one; a body past the route's limit is refused.
TEST_F(Bodies, AdmittedBodiesReachTheirRoutes) {
    std::string xml(3u << 20, ' ');
    xml.replace(0, 5, "<nada");
    const std::string boundary = "----limite-de-prueba";
    auto form = [&](const std::string& content) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"grande.xml\"\r\nContent-Type: text/xml\r\n\r\n" +
               content + "\r\n--" + boundary + "--\r\n";
    };
    const std::string upload = form(xml);
    // A draft of a service order sent as the preview's new tab sends it: the form field, percent
    // encoded, past the JSON limit of 1 MiB though its JSON is well within it.
    std::string draft = R"({"tipo":"OS","moneda":"DOLARES","items":[{"descripcion":"Mantenimiento","cantidad":1,"precio":1000}])" +
                        std::string(600u << 10, ' ') + "}";
    std::string preview = "payload=";
    for (unsigned char ch : draft) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", ch);
        preview += buf;
    }
    const httplib::Headers folderRequest{{"X-Quirsola-Carpeta", "1"}};
    struct Case {
        const char* name;
        std::string path, type, body;
        bool signedIn, chunked;
        int status;
        const char* text;
        httplib::Headers extra = {};
    } cases[] = {
        {"inicio de sesión sin sesión", "/api/login", "application/json",
         std::string(R"({"User":")") + kUsuario + R"(","Pass":")" + kClave + R"("})", false, false, 200, "\"ok\":true"},
        {"inicio de sesión en trozos", "/api/login", "application/json",
         std::string(R"({"User":")") + kUsuario + R"(","Pass":")" + kClave + R"("})", false, true, 200, "\"ok\":true"},
        {"subida EG07 de 3 MiB", "/api/guias/eg07/import", "multipart/form-data; boundary=" + boundary, upload, true, false, 200,
         "grande.xml"},
        {"subida EG07 de 3 MiB en trozos", "/api/guias/eg07/import", "multipart/form-data; boundary=" + boundary, upload, true, true, 200,
         "grande.xml"},
        {"JSON de 1 MiB justo", "/api/tesoreria/pago", "application/json", "{}" + std::string((1u << 20) - 2, ' '), true, false, 400, ""},
        {"JSON en trozos sobre 1 MiB", "/api/tesoreria/pago", "application/json", "{}" + std::string(1u << 20, ' '), true, true, 413,
         "Solicitud demasiado grande"},
        {"inicio de sesión sobre 1 MiB", "/api/login", "application/json", "{}" + std::string(1u << 20, ' '), false, false, 413,
         "Solicitud demasiado grande"},
        {"vista previa de una orden de 1.8 MB", "/api/ordenes/vista-previa", "application/x-www-form-urlencoded", preview, true, false,
         200, "ORDEN DE SERVICIO"},
        // The two routes that check the session in their handlers reach them once it is there: the
        // order is looked up in the database as the session's user, before any dialog opens.
        {"guardar ambos de una orden que no existe", "/api/ordenes/guardar-ambos", "application/json", R"({"Nro":"OC-2026-99999"})",
         true, false, 404, "No se encontró la orden guardada", folderRequest},
        {"carpeta sin su cabecera", "/api/ordenes/carpeta", "application/json", "{}", true, false, 405,
         "Solicitud de carpeta no permitida"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Client client("127.0.0.1", erp.port);
        client.set_read_timeout(60, 0);
        httplib::Headers headers;
        if (c.signedIn) headers.emplace("Cookie", erp.cookie);
        headers.insert(c.extra.begin(), c.extra.end());
        const std::string& body = c.body;
        auto res = c.chunked ? client.Post(c.path, headers,
                                           [&body](size_t offset, httplib::DataSink& sink) {
                                               size_t n = std::min<size_t>(65536, body.size() - offset);
                                               sink.write(body.data() + offset, n);
                                               if (offset + n == body.size()) sink.done();
                                               return true;
                                           },
                                           c.type)
                             : client.Post(c.path, headers, c.body, c.type);
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, c.status) << res->body.substr(0, 300);
        if (*c.text) { EXPECT_NE(res->body.find(c.text), std::string::npos) << res->body.substr(0, 300); }
    }
}

// Ends the program: a second one, so the suite's program stays up. Pages of other sites are
// refused though the session is there; the program's own page ends it.
TEST_F(Bodies, ExitTakesASessionAndTheProgramsOwnPages) {
    Program other;
    other.start(*db);
    ASSERT_FALSE(other.cookie.empty());
    struct Case {
        const char* name;
        httplib::Headers headers;
    } foreign[] = {
        {"imagen en otro sitio", {{"Sec-Fetch-Site", "cross-site"}, {"Referer", "http://127.0.0.1:1/pagina"}}},
        {"Origin ajeno", {{"Origin", "http://localhost:1"}}},
        {"Origin null", {{"Origin", "null"}}},
        {"Referer ajeno", {{"Referer", "http://evil.example/"}}},
        {"mismo sitio, otro puerto", {{"Sec-Fetch-Site", "same-site"}}},
    };
    httplib::Client c("127.0.0.1", other.port);
    for (auto& k : foreign) {
        k.headers.emplace("Cookie", other.cookie);
        auto res = c.Get("/api/exit", k.headers);
        ASSERT_TRUE(res) << k.name;
        EXPECT_EQ(res->status, 403) << k.name;
        EXPECT_EQ(res->body, "Acceso no permitido\n") << k.name;
    }
    EXPECT_FALSE(other.child.waitExit(1s).has_value()) << "the exit would end the program 200 ms after its answer";
    auto t0 = std::chrono::steady_clock::now();
    auto res = c.Get("/api/exit", {{"Cookie", other.cookie}, {"Sec-Fetch-Site", "same-origin"}, {"Referer", other.origin() + "/dashboard"}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"ok\":true}\n");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
    auto code = other.child.waitExit(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
    EXPECT_TRUE(erp.alive());
}

}  // namespace
