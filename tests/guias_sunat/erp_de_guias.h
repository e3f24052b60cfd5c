// Test support of the guide send suites: one ERP program started in a home of its own (data
// folder, credentials store holding both tokens), pointed at the gateway and the despatch
// stand-in, and signed in as one logistics user.
#pragma once
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "frame/settings.h"
#include "masterdata/api_credentials.h"
#include "tests/support/jwt.h"
#include "tests/support/process.h"

namespace qzguias {

// The GRE token the despatch stand-in is started with.
inline std::string greToken() {
    return qztest::jwt(R"({"alg":"RS256","typ":"JWT"})", R"({"company":"20555000123","exp":4102444800})", 256);
}

// Where the program reads and sends: the gateway and the despatch stand-in.
struct Destinos {
    std::string restUrl, restKey, sandboxUrl;
};

// A started program: its process, its port and the session cookie of the user it signed in.
struct ErpIniciado {
    qztest::Child child;
    int port = 0;
    std::string cookie;
};

// Starts the program in `home`; `extra` ("NAME=value") replaces or adds variables of its
// environment. The credentials store is written by this process, so it is pointed at that home
// first (and stays so: the child inherits this environment, and its first HOME wins). A failure
// is a test failure (the port is 0 when the program never said where it listens).
inline ErpIniciado arrancarErp(const std::string& home, const Destinos& d, const std::string& usuario,
                               const std::string& clave, const std::vector<std::string>& extra = {}) {
    using namespace std::chrono_literals;
    ErpIniciado e;
    std::filesystem::create_directories(home + "/appdata");
    ::mkdir((home + "/claves").c_str(), 0700);
    const std::string keyFile = home + "/claves/clave.bin";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("LOCALAPPDATA", (home + "/appdata").c_str(), 1);
    qz::overrideSetting("key_file", keyFile);
    if (auto s = qz::updateAPICredentials(greToken(), qztest::tokenPadron()); !s) ADD_FAILURE() << s.error();
    std::vector<std::string> env = {"QUIRSOLA_BROWSER=none", "HOME=" + home, "LOCALAPPDATA=" + home + "/appdata",
                                    "QUIRSOLA_CONFIG=" + home + "/none.json", "QUIRSOLA_KEY_FILE=" + keyFile,
                                    "QUIRSOLA_REST_URL=" + d.restUrl, "QUIRSOLA_REST_KEY=" + d.restKey,
                                    "QUIRSOLA_RUCDNI_BASE=" + d.sandboxUrl,
                                    "QUIRSOLA_GRE_SEND_URL=" + d.sandboxUrl + "/api/v1/despatch/send"};
    for (const std::string& v : extra) {
        const std::string nombre = v.substr(0, v.find('=') + 1);
        std::erase_if(env, [&](const std::string& x) { return x.starts_with(nombre); });
        env.push_back(v);
    }
    e.child = qztest::spawn(QZ_BINARY_DIR "/frame/quirsola-erp", {}, env, home + "/erp.log");
    if (!e.child.waitFor("/\n", 30s)) {
        ADD_FAILURE() << e.child.output;
        return e;
    }
    auto at = e.child.output.find("http://127.0.0.1:");
    if (at == std::string::npos) {
        ADD_FAILURE() << e.child.output;
        return e;
    }
    e.port = std::stoi(e.child.output.substr(at + 17));
    // Signed in straight to the program's own port.
    httplib::Client c("127.0.0.1", e.port);
    c.set_read_timeout(300, 0);
    const std::string cuerpo = R"({"User":")" + usuario + R"(","Pass":")" + clave + R"("})";
    auto res = c.Post("/api/login", cuerpo, "application/json");
    if (!res || res->status != 200) {
        ADD_FAILURE() << "login: " << (res ? res->body : "sin respuesta");
        return e;
    }
    const std::string cookie = res->get_header_value("Set-Cookie");
    e.cookie = cookie.substr(0, cookie.find(';'));
    return e;
}

}  // namespace qzguias
