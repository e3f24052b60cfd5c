// The self-update end to end: a copy of the real ERP program over real sockets, a local HTTPS download server,
// an Ed25519 key made for the run, and the restart through the update script.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "frame/app.h"
#include "frame/auth.h"
#include "frame/password.h"
#include "frame/rest.h"
#include "frame/settings.h"
#include "frame/update.h"
#include "tests/support/files.h"
#include "tests/support/stack.h"

namespace qz {
namespace {

namespace fs = std::filesystem;

// The program under test, as built; the run works on a copy so the build stays untouched.
constexpr const char* kErp = QZ_BINARY_DIR "/frame/quirsola-erp";

using qztest::readFile;

int portIn(const std::string& output) {
    const std::string mark = "QUIRSOLA Business Suite en http://127.0.0.1:";
    auto at = output.find(mark);
    return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + mark.size());
}

struct Erp {
    int port = 0;
    std::string cookie;
    httplib::Headers headers() const {
        return {{"Host", "127.0.0.1:" + std::to_string(port)}, {"Cookie", cookie}};
    }
    httplib::Result post(const std::string& path) const {
        httplib::Client c("127.0.0.1", port);
        c.set_read_timeout(60);
        return c.Post(path.c_str(), headers(), "", "application/json");
    }
    httplib::Result get(const std::string& path) const {
        httplib::Client c("127.0.0.1", port);
        return c.Get(path.c_str(), headers());
    }
};

struct Update : ::testing::Test {
    static inline qztest::LocalDb* db = nullptr;
    static inline std::string dir, exe, goodSig, badSig;
    static inline int httpsPort = 0;
    static inline std::unique_ptr<httplib::SSLServer> files;
    static inline std::thread filesThread;
    static inline qztest::Child child;
    static inline Erp erp;

    static std::string sh(const std::string& cmd) {
        int st = 0;
        std::string out = qztest::sh(cmd, &st);
        EXPECT_EQ(st, 0) << cmd << "\n" << out;
        return out;
    }

    static void SetUpTestSuite() {
        db = &qztest::LocalDb::shared();
        dir = qztest::tempDir("qz-update");
        sh("'" QZ_SOURCE_DIR "/localdb/tls.sh' '" + dir + "/tls' >/dev/null 2>&1");
        // The key exists only for this run.
        sh("openssl genpkey -algorithm ed25519 -out '" + dir + "/key.pem' 2>/dev/null");
        sh("openssl pkey -in '" + dir + "/key.pem' -pubout -out '" + dir + "/pub.pem'");
        exe = dir + "/quirsola-erp";
        fs::copy_file(kErp, exe);
        fs::permissions(exe, fs::perms::owner_all);
        std::string release = readFile(exe);  // the "new version": a copy of the same program
        std::string notExe(200000, 'X');
        std::ofstream(dir + "/not-exe.bin", std::ios::binary) << notExe;
        auto sign = [](const std::string& file) {
            return sh("openssl pkeyutl -sign -rawin -inkey '" + dir + "/key.pem' -in '" + file + "' | base64 -w0");
        };
        goodSig = sign(exe);
        badSig = sign(dir + "/not-exe.bin");

        files = std::make_unique<httplib::SSLServer>((dir + "/tls/server.pem").c_str(), (dir + "/tls/server.key").c_str());
        files->Get("/small.exe", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(50000, 'M'), "application/octet-stream");
        });
        files->Get("/not-exe.bin", [notExe](const httplib::Request&, httplib::Response& res) {
            res.set_content(notExe, "application/octet-stream");
        });
        files->Get("/release", [release](const httplib::Request&, httplib::Response& res) {
            res.set_content(release, "application/octet-stream");
        });
        files->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            res.status = 404;
        });
        httpsPort = files->bind_to_any_port("127.0.0.1");
        filesThread = std::thread([] { files->listen_after_bind(); });
        // stop() is a no-op until the loop runs, so wait for it.
        while (!files->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

        auto hash = hashPassword("Clave-Update-1", 1000);
        ASSERT_TRUE(hash);
        db->truncate({"bd_usuarios"});
        db->sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES ('ACTUALIZA', 'Quien Actualiza', "
                "'ADMINISTRADOR', 'ACTIVO', '" + *hash + "')");
        publish("2026.12.55", "", "");
        fs::create_directories(dir + "/local");
        child = qztest::spawn(exe, {},
                              {"QUIRSOLA_REST_URL=" + db->restUrl, "QUIRSOLA_REST_KEY=" + db->apiKey,
                               "QUIRSOLA_CA_FILE=" + dir + "/tls/ca.pem", "QUIRSOLA_UPDATE_PUBLIC_KEY=" + readFile(dir + "/pub.pem"),
                               "QUIRSOLA_CONFIG=" + dir + "/sin-config.json", "QUIRSOLA_BROWSER=none", "LOCALAPPDATA=" + dir + "/local"},
                              dir + "/erp.err");
        ASSERT_TRUE(child.waitFor("/\n", std::chrono::seconds(20))) << child.output;
        erp.port = portIn(child.output);
        ASSERT_GT(erp.port, 0);
        erp.cookie = signIn(erp.port);
    }
    // The session cookie of the administrator signed in to the program on that port ("" when refused).
    static std::string signIn(int port) {
        httplib::Client c("127.0.0.1", port);
        auto res = c.Post("/api/login", {{"Host", "127.0.0.1:" + std::to_string(port)}},
                          R"({"User":"ACTUALIZA","Pass":"Clave-Update-1"})", "application/json");
        EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "sin respuesta");
        if (!res || res->status != 200) return "";
        std::string cookie = res->get_header_value("Set-Cookie");
        return cookie.substr(0, cookie.find(';'));
    }
    static void TearDownTestSuite() {
        child.kill();
        if (files) files->stop();
        if (filesThread.joinable()) filesThread.join();
        fs::remove_all(dir);
    }

    static void publish(const std::string& version, const std::string& url, const std::string& firma) {
        auto q = [](const std::string& s) {
            std::string out = "'";
            for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
            return out + "'";
        };
        db->sql("DELETE FROM bd_perfil_empresa; INSERT INTO bd_perfil_empresa (ruc, razon_social, version_nube, "
                "url_actualizacion, firma_actualizacion) VALUES ('20555000123', 'DERVANTIA S.A.C.', " +
                q(version) + ", " + q(url) + ", " + q(firma) + ")");
    }
    static std::string https(const std::string& path) { return "https://127.0.0.1:" + std::to_string(httpsPort) + path; }
    static bool alive() {
        auto res = erp.get("/api/check-update");
        return res && res->status == 200;
    }
};

// The cases run in this order; the last one replaces the program.
TEST_F(Update, RefusedAndFailedUpdatesKeepTheProgramRunning) {
    auto get = erp.get("/api/update");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->status, 405);
    EXPECT_EQ(get->body, "Método no permitido\n");

    std::string nuevo = exe + ".nuevo";
    struct Case {
        const char* name;
        std::string version, url, firma;
        int status;
        std::string body;
    } cases[] = {
        {"misma versión", "2026.12.55", https("/release"), goodSig, 200,
         "{\"message\":\"Ya tiene la versión más reciente.\",\"ok\":true}\n"},
        {"sin URL", "2026.12.56", "   ", goodSig, 400,
         "{\"error\":\"La URL de actualización aún no está configurada en Supabase.\",\"ok\":false}\n"},
        {"http plano", "2026.12.56", "http://127.0.0.1:" + std::to_string(httpsPort) + "/release", goodSig, 400,
         "{\"error\":\"La actualización fue bloqueada: la URL debe ser HTTPS válida.\",\"ok\":false}\n"},
        {"HTTP 404", "2026.12.56", https("/no-existe"), goodSig, 500, "{\"error\":\"descarga HTTP 404\",\"ok\":false}\n"},
        {"demasiado pequeño", "2026.12.56", https("/small.exe"), goodSig, 500,
         "{\"error\":\"el archivo descargado es demasiado pequeño\",\"ok\":false}\n"},
        {"no ejecutable", "2026.12.56", " " + https("/not-exe.bin") + " ", badSig, 500,
         "{\"error\":\"el archivo de actualización no es un EXE de Windows válido\",\"ok\":false}\n"},
        {"sin firma", "2026.12.56", https("/release"), "", 500,
         "{\"error\":\"El programa descargado no pasó la verificación de firma: no hay una firma publicada para esta "
         "versión\",\"ok\":false}\n"},
        {"firma de otro archivo", "2026.12.56", https("/release"), badSig, 500,
         "{\"error\":\"El programa descargado no pasó la verificación de firma: la firma no corresponde al archivo "
         "descargado\",\"ok\":false}\n"},
    };
    for (auto& c : cases) {
        publish(c.version, c.url, c.firma);
        auto res = erp.post("/api/update");
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        EXPECT_EQ(res->body, c.body) << c.name;
        if (std::string_view(c.name) == "demasiado pequeño") {
            EXPECT_EQ(fs::file_size(nuevo), 50000u);  // stays; the next attempt overwrites it
        } else if (c.status == 500 && std::string_view(c.name) != "HTTP 404") {
            EXPECT_FALSE(fs::exists(nuevo)) << c.name;
        }
        EXPECT_TRUE(alive()) << c.name;
    }
    EXPECT_FALSE(fs::exists(fs::path(exe).parent_path() / "actualizador_quirsola_erp.sh"));
}

TEST_F(Update, OneUpdateAtATime) {
    publish("2026.12.56", https("/slow"), goodSig);
    auto first = std::async(std::launch::async, [] { return erp.post("/api/update"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto second = erp.post("/api/update");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 409);
    EXPECT_EQ(second->body, "{\"error\":\"Ya hay una actualización en curso.\",\"ok\":false}\n");
    auto firstRes = first.get();
    ASSERT_TRUE(firstRes);
    EXPECT_EQ(firstRes->body, "{\"error\":\"descarga HTTP 404\",\"ok\":false}\n");
}

TEST_F(Update, GoodSignatureReplacesAndRestartsTheProgram) {
    publish("2026.12.56", https("/release"), goodSig);
    auto check = erp.get("/api/check-update");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->body, "{\"available\":\"2026.12.56\",\"current\":\"2026.12.55\",\"has_update\":true,\"ok\":true,\"url\":\"" +
                               https("/release") + "\"}\n");
    auto res = erp.post("/api/update");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"message\":\"Actualización descargada. QUIRSOLA Business Suite se reiniciará.\",\"ok\":true}\n");
    std::string script = (fs::path(exe).parent_path() / "actualizador_quirsola_erp.sh").string();
    EXPECT_TRUE(fs::exists(script));

    EXPECT_EQ(child.waitExit(std::chrono::seconds(5)), 0);
    int oldPort = erp.port;
    // The restarted program writes its address where the old one did.
    child.output.erase(0, child.output.find("/\n") + 2);
    ASSERT_TRUE(child.waitFor("/\n", std::chrono::seconds(20))) << child.output;
    int newPort = portIn(child.output);
    EXPECT_GT(newPort, 0);
    EXPECT_NE(newPort, oldPort);
    for (int i = 0; i < 100 && fs::exists(script); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(fs::exists(script));
    EXPECT_FALSE(fs::exists(exe + ".nuevo"));
    EXPECT_EQ(readFile(exe).size(), fs::file_size(kErp));

    // Ending the restarted program takes a session of its own.
    Erp restarted{newPort, signIn(newPort)};
    auto bye = restarted.get("/api/exit");
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->status, 200);
}

TEST(CheckUpdate, UnreachableDatabaseKeepsTheHeldValues) {
    std::string before = setting("rest_url");
    overrideSetting("rest_url", "http://127.0.0.1:9");
    storeProfile(builtinProfile(), builtinUpdate());
    Response w;
    handleCheckUpdate(w, Request{});
    overrideSetting("rest_url", before);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, "{\"available\":\"2026.12.55\",\"current\":\"2026.12.55\",\"has_update\":false,\"ok\":true,\"url\":\"\"}\n");
}

TEST(IsHttpsURL, Cases) {
    struct Case {
        const char* url;
        bool want;
    } cases[] = {
        {"https://descargas.example.com/erp.exe", true},
        {"HTTPS://descargas.example.com/erp.exe", true},
        {"https://127.0.0.1:8443/x", true},
        {"https://usuario@host/x", true},
        {"https://[::1]:8443/x", true},
        {"http://descargas.example.com/erp.exe", false},
        {"https:///erp.exe", false},
        {"https://", false},
        {"https:descargas.example.com", false},
        {"descargas.example.com/erp.exe", false},
        {"no es una URL", false},
        {"https://host/a b", false},
        {"ftp://host/x", false},
    };
    for (auto& c : cases) EXPECT_EQ(isHttpsURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace qz
