// Test support: the ERP program started without a database.
#include "tests/support/erp_sin_base.h"

#include <gtest/gtest.h>

namespace qztest {

using namespace std::chrono_literals;

void ErpSinBase::start(const std::string& prefix) {
    home = tempDir(prefix);
    // No database configured: the built-in company profile is used.
    child = spawn(QZ_BINARY_DIR "/frame/quirsola-erp", {},
                  {"QUIRSOLA_BROWSER=none", "LOCALAPPDATA=" + home, "QUIRSOLA_REST_URL=", "QUIRSOLA_CONFIG=" + home + "/none.json"},
                  home + "/erp.log");
    ASSERT_TRUE(child.waitFor("/\n", 60s)) << child.output;
    auto at = child.output.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos);
    port = std::stoi(child.output.substr(at + 17));
}

}  // namespace qztest
