// Settings loaded once from config.json and the environment.
#include "frame/settings.h"

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "platform/paths.h"

namespace qz {

namespace {

struct Default {
    std::string_view key;
    std::string_view value;
};

// Every setting the program reads, with its default.
constexpr Default kDefaults[] = {
    {"rest_url", ""},
    {"rest_key", ""},
    {"ca_file", ""},
    {"gre_send_url", "https://facturacion.apisperu.com/api/v1/despatch/send"},
    {"rucdni_base", "https://dniruc.apisperu.com"},
    {"sunat_anexo_url", "https://www2.sunat.gob.pe/descargaPRR/padron_reducido_local_anexo.zip"},
    {"sunat_sol_url", "https://e-menu.sunat.gob.pe/cl-ti-itmenu/MenuInternet.htm"},
    {"update_public_key", ""},
    {"browser", ""},
    {"dialog_helper", ""},
    {"key_file", ""},
    {"documents_dir", ""},
    {"max_page_bytes", ""},
    {"prueba_desfase_reloj_s", ""},
    {"prueba_pausas", ""},  // test-only pause points of the guide send
    {"prueba_suspension_s", ""},  // test-only: seconds a PC stands suspended at each pause point
};

std::mutex mu;
std::optional<nlohmann::json> fileCache;
std::map<std::string, std::string, std::less<>> overrides;

std::string envName(std::string_view key) {
    std::string out = "QUIRSOLA_";
    for (char c : key) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return out;
}

const nlohmann::json& fileSettings() {
    if (fileCache) return *fileCache;
    std::string path = platform::getEnv("QUIRSOLA_CONFIG");
    if (path.empty()) {
        std::string dir = platform::localAppDataDirForConfig();
        if (!dir.empty()) path = dir + "/config.json";
    }
    fileCache = nlohmann::json::object();
    if (path.empty()) return *fileCache;
    std::ifstream in(platform::nativePath(path), std::ios::binary);
    if (!in) return *fileCache;
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_object()) fileCache = std::move(j);
    return *fileCache;
}

}  // namespace

std::string setting(std::string_view key) {
    std::lock_guard lock(mu);
    if (auto it = overrides.find(key); it != overrides.end()) return it->second;
    std::string env = platform::getEnv(envName(key));
    if (!env.empty()) return env;
    const auto& f = fileSettings();
    if (auto it = f.find(std::string(key)); it != f.end() && it->is_string()) return it->get<std::string>();
    for (auto& d : kDefaults)
        if (d.key == key) return std::string(d.value);
    return "";
}

void overrideSetting(std::string_view key, std::string value) {
    std::lock_guard lock(mu);
    if (value.empty())
        overrides.erase(std::string(key));
    else
        overrides[std::string(key)] = std::move(value);
}

void reloadSettings() {
    std::lock_guard lock(mu);
    fileCache.reset();
}

}  // namespace qz
