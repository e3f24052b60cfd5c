// Test support: the ERP program started without a database.
#include "tests/support/erp_sin_base.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

namespace qztest {

using namespace std::chrono_literals;

void arrancarErp(Child& child, int& port, const std::string& home, const std::vector<std::string>& ajustes,
                 std::chrono::milliseconds espera) {
    std::vector<std::string> env{"QUIRSOLA_BROWSER=none", "LOCALAPPDATA=" + home, "QUIRSOLA_CONFIG=" + home + "/none.json",
                                 "QUIRSOLA_DOCUMENTS_DIR=" + home + "/Documents"};
    env.insert(env.end(), ajustes.begin(), ajustes.end());
    child = spawn(QZ_BINARY_DIR "/frame/quirsola-erp", {}, env, home + "/erp.log");
    ASSERT_TRUE(child.waitFor("/\n", espera)) << child.output;
    auto at = child.output.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos);
    port = std::stoi(child.output.substr(at + 17));
}

std::string iniciarSesion(int port, const std::string& usuario, const std::string& clave) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60s);
    auto res = c.Post("/api/login", nlohmann::json{{"User", usuario}, {"Pass", clave}}.dump(), "application/json");
    if (!res || res->status != 200) {
        ADD_FAILURE() << "no se pudo iniciar sesión como " << usuario << ": "
                      << (res ? std::to_string(res->status) + " " + res->body : httplib::to_string(res.error()));
        return "";
    }
    const std::string set = res->get_header_value("Set-Cookie");
    return set.substr(0, set.find(';'));
}

void ErpSinBase::start(const std::string& prefix) {
    home = tempDir(prefix);
    // No database configured: the built-in company profile is used.
    arrancarErp(child, port, home, {"QUIRSOLA_REST_URL="}, 60s);
}

}  // namespace qztest
