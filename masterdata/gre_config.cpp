// APIsPERU token configuration: resolves the effective tokens fresh on every call, store first.
#include "masterdata/gre_config.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "frame/app.h"
#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/settings.h"
#include "frame/writers.h"
#include "masterdata/api_credentials.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace qz {

namespace {

constexpr std::string_view kGreFileName = "apisperu_gre_20555000123.json";
constexpr std::string_view kLegacyGreFileName = "bd_token_gre_20555000123.json";
constexpr std::string_view kPadronFileName = "bd_token_rucdni.json";

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool endsWithFold(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && lowerASCII(s.substr(s.size() - suffix.size())) == suffix;
}

// The legacy files hold their tokens in clear; they are only ever read.
Result<Value> readJSONObject(const std::string& path) {
    if (path.empty()) return Err("sin ruta");
    std::ifstream in(platform::nativePath(path), std::ios::binary);
    if (!in) return Err("no se pudo abrir");
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = Value::parse(ss.str(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return Err("no es un objeto JSON");
    return j;
}

// A text member in any letter case; absent or null is "", any other kind fails the decoding.
Result<std::string> textMember(const Value& obj, std::string_view name) {
    const Value* v = bodyField(obj, name);
    if (!v || v->is_null()) return std::string();
    if (!v->is_string()) return Err("valor no textual");
    return v->get<std::string>();
}

Result<greTokenConfig> readGreTokenFile(const std::string& path) {
    auto j = readJSONObject(path);
    if (!j) return Err(j.error());
    auto ruc = textMember(*j, "ruc");
    auto url = textMember(*j, "send_url");
    auto token = textMember(*j, "token_apisperu");
    if (!ruc || !url || !token) return Err("archivo de token inválido");
    return greTokenConfig{*ruc, *url, *token};
}

std::string legacyBase() { return trimSpace(platform::getEnv("LOCALAPPDATA")); }

}  // namespace

std::string officialGreSendURL() { return setting("gre_send_url"); }

std::string greTokenPath() { return platform::utf8Path(platform::nativePath(localDataDir()) / std::string(kGreFileName)); }

std::string legacyGreTokenPath() {
    std::string base = legacyBase();
    if (base.empty()) return "";
    return platform::utf8Path(platform::nativePath(base) / "QUIRSOLA" / "Velmarcon" / std::string(kLegacyGreFileName));
}

std::string legacyGreTokenPath2() {
    std::string base = legacyBase();
    if (base.empty()) return "";
    return platform::utf8Path(platform::nativePath(base) / "QUIRSOLA_ERP" / std::string(kLegacyGreFileName));
}

std::string padronTokenPath() { return platform::utf8Path(platform::nativePath(localDataDir()) / std::string(kPadronFileName)); }

GreConfig cargarGreConfig() {
    std::string official = officialGreSendURL();
    APICredentialsRead stored = loadAPICredentials();
    if (stored.ok() && !trimSpace(stored.creds.GRE).empty())
        return GreConfig{std::string(kRucEmpresa), official, stored.creds.GRE};

    for (const std::string& path : {greTokenPath(), legacyGreTokenPath(), legacyGreTokenPath2()}) {
        if (path.empty()) continue;
        auto file = readGreTokenFile(path);
        if (!file) continue;
        file->SendURL = official;
        if (trimSpace(file->Token).empty() || !validateCompanyGRE(file->Token)) continue;
        return GreConfig{file->RUC, official, file->Token};
    }
    return GreConfig{std::string(kRucEmpresa), official, ""};
}

std::string cargarGreToken() { return trimSpace(cargarGreConfig().token); }

std::string cargarPadronToken() {
    APICredentialsRead stored = loadAPICredentials();
    if (stored.ok() && !trimSpace(stored.creds.Padron).empty()) return stored.creds.Padron;
    auto j = readJSONObject(padronTokenPath());
    if (!j) return "";
    auto token = textMember(*j, "token");
    if (!token) return "";
    return trimSpace(*token);
}

Status guardarGreConfig(std::string_view sendURL, std::string_view token) {
    if (!trimSpace(sendURL).empty() && normalizeGreSendURL(sendURL) != officialGreSendURL())
        return Err("solo se permite la URL oficial de producción");
    return updateAPICredentials(token, "");
}

std::string normalizeGreSendURL(std::string_view address) {
    std::string u = trimSpace(address);
    if (u.empty()) u = officialGreSendURL();
    while (!u.empty() && u.back() == '/') u.pop_back();
    if (endsWithFold(u, "/send")) return u;
    if (endsWithFold(u, "/despatch")) return u + "/send";
    size_t at = lowerASCII(u).rfind("/despatch/");
    if (at == std::string::npos) return u;
    return u.substr(0, at) + "/despatch/send";
}

std::string greBaseFromSendURL(std::string_view address) {
    std::string u = normalizeGreSendURL(address);
    if (endsWithFold(u, "/send")) u.resize(u.size() - 5);
    return u;
}

Status validateGreToken(std::string_view token) {
    std::string t = trimSpace(token);
    std::vector<std::string_view> parts;
    std::string_view rest = t;
    for (size_t dot; (dot = rest.find('.')) != std::string_view::npos;) {
        parts.push_back(rest.substr(0, dot));
        rest.remove_prefix(dot + 1);
    }
    parts.push_back(rest);
    if (parts.size() != 3 || t.size() < 100) return Err("token JWT inválido");
    auto raw = decodeBase64URLRaw(parts[1]);
    if (!raw) return Err("token JWT inválido");
    auto claims = parseLoose(*raw);
    if (!claims || !claims->is_object()) return Err("token JWT inválido");
    std::string company;
    if (auto it = claims->find("company"); it != claims->end()) company = trimSpace(anyString(*it));
    if (company.empty() || company == kRucEmpresa) return {};
    return Err("el token pertenece a otro RUC");
}

}  // namespace qz
