// Test support: the ERP program started without a database.
#include "tests/support/erp_sin_base.h"

#include <gtest/gtest.h>

namespace qztest {

using namespace std::chrono_literals;

void arrancarErp(Child& child, int& port, const std::string& home, const std::vector<std::string>& ajustes,
                 std::chrono::milliseconds espera) {
    std::vector<std::string> env{"QUIRSOLA_BROWSER=none", "LOCALAPPDATA=" + home, "QUIRSOLA_CONFIG=" + home + "/none.json"};
    env.insert(env.end(), ajustes.begin(), ajustes.end());
    child = spawn(QZ_BINARY_DIR "/frame/quirsola-erp", {}, env, home + "/erp.log");
    ASSERT_TRUE(child.waitFor("/\n", espera)) << child.output;
    auto at = child.output.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos);
    port = std::stoi(child.output.substr(at + 17));
}

void ErpSinBase::start(const std::string& prefix) {
    home = tempDir(prefix);
    // No database configured: the built-in company profile is used.
    arrancarErp(child, port, home, {"QUIRSOLA_REST_URL="}, 60s);
}

}  // namespace qztest
