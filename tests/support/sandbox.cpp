// The sandbox child of the integration suites: start, ready line, control and log requests.
#include "tests/support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "frame/settings.h"
#include "tests/support/jwt.h"

namespace qztest {

bool Sandbox::start(const std::string& errFile, const std::vector<std::string>& extraArgs) {
    std::vector<std::string> args{"--port", "0", "--plain-http", "--fixtures", QZ_SOURCE_DIR "/devservices/fixtures",
                                  "--token-padron", tokenPadron()};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    child = spawn(QZ_BINARY_DIR "/devservices/quirsola-sandbox", args, {}, errFile);
    port = 0;
    const std::string marca = "listo en http://127.0.0.1:";
    if (child.waitFor("\n", std::chrono::seconds(20))) {
        auto at = child.output.find(marca);
        if (at != std::string::npos) port = std::atoi(child.output.c_str() + at + marca.size());
    }
    return port > 0;
}

std::string Sandbox::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port); }

void Sandbox::useForLookups() const {
    qz::overrideSetting("rucdni_base", baseUrl());
    qz::overrideSetting("sunat_anexo_url", baseUrl() + "/descargaPRR/padron_reducido_local_anexo.zip");
}

httplib::Client Sandbox::client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    return c;
}

void Sandbox::control(const std::string& path, const nlohmann::json& body) const {
    auto r = client().Post(path.c_str(), body.dump(), "application/json");
    ASSERT_TRUE(r && r->status == 200) << path;
}

nlohmann::json Sandbox::log() const {
    auto r = client().Get("/__sandbox/log");
    if (!r) return nlohmann::json::array();
    return nlohmann::json::parse(r->body)["requests"];
}

nlohmann::json Sandbox::tickets() const {
    auto r = client().Get("/__sandbox/log");
    if (!r) return nlohmann::json::array();
    return nlohmann::json::parse(r->body)["tickets"];
}

void Sandbox::reset() const { control("/__sandbox/reset", nlohmann::json::object()); }

void Sandbox::stop() {
    child.kill();
    port = 0;
}

}  // namespace qztest
