// The APIsPERU credentials store: protected file, structural token checks and the serialised update.
#include "masterdata/api_credentials.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "frame/app.h"
#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/settings.h"
#include "frame/writers.h"
#include "masterdata/gre_config.h"
#include "platform/dataprotect.h"
#include "platform/paths.h"

namespace qz {

namespace {

constexpr std::string_view kTempPrefix = ".apisperu-";
constexpr std::string_view kProtectFn = "CryptProtectData";
constexpr std::string_view kUnprotectFn = "CryptUnprotectData";

constexpr std::string_view kErrDatosVacios = "datos vacíos";
constexpr std::string_view kErrProteccion = "protección de credenciales Windows: ";
constexpr std::string_view kErrNoExiste = "el archivo de credenciales no existe";
constexpr std::string_view kErrIncompleto = "token JWT incompleto";
constexpr std::string_view kErrInvalido = "token JWT inválido";
constexpr std::string_view kErrServicio = "token incorrecto para este servicio";
constexpr std::string_view kErrFirma = "firma JWT incompleta";
constexpr std::string_view kErrVencido = "token vencido";
constexpr std::string_view kErrEmpresa = "se requiere el token GRE de la empresa ";
constexpr std::string_view kErrPadron = "se requiere el token del servicio RUC/DNI";
constexpr std::string_view kErrNada = "ingrese al menos una credencial nueva";
constexpr std::string_view kErrLectura = "no se pudieron leer las credenciales locales";

std::mutex credentialsLock;  // held by every update, from its first check to its last write

std::mutex opsMu;
CredentialsFileOps testOps;

CredentialsFileOps currentOps() {
    std::lock_guard lock(opsMu);
    return testOps;
}

Result<std::string> realCrypt(std::string_view name, std::string_view bytes) {
    std::string keyFile = setting("key_file");
    platform::ProtectedBytes r = name == kProtectFn ? platform::protectData(bytes, keyFile)
                                                    : platform::unprotectData(bytes, keyFile);
    if (!r) return Err(std::string(kErrProteccion) + r.error);
    return std::move(r.bytes);
}

Status realRename(const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::rename(platform::nativePath(from), platform::nativePath(to), ec);
    if (ec) return Err("rename " + from + " " + to + ": " + ec.message());
    return {};
}

long long nowUnix() {
    if (auto ops = currentOps(); ops.nowUnix) return ops.nowUnix();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Keys in any letter case, an exact match taking precedence; other keys ignored; a value that is
// not a text (null aside) makes the content undecodable.
Status decodeCredentials(const Value& obj, apiCredentials& out) {
    if (!obj.is_object()) return Err("credenciales: no es un objeto JSON");
    auto field = [&](std::string_view name, std::string& target) -> Status {
        const Value* v = bodyField(obj, name);
        if (!v || v->is_null()) return {};
        if (!v->is_string()) return Err("credenciales: valor no textual");
        target = v->get<std::string>();
        return {};
    };
    if (auto s = field("gre", out.GRE); !s) return s;
    return field("padron", out.Padron);
}

}  // namespace

void setCredentialsFileOpsForTest(CredentialsFileOps ops) {
    std::lock_guard lock(opsMu);
    testOps = std::move(ops);
}

std::string credentialsPath() {
    return platform::utf8Path(platform::nativePath(localDataDir()) / std::string(kCredentialsFileName));
}

Result<std::string> apiCryptCall(std::string_view name, std::string_view bytes) {
    if (bytes.empty()) return Err(std::string(kErrDatosVacios));
    if (name != kProtectFn && name != kUnprotectFn) return Err("función de protección desconocida");
    if (auto ops = currentOps(); ops.crypt) return ops.crypt(name, bytes);
    return realCrypt(name, bytes);
}

APICredentialsRead loadAPICredentials() {
    APICredentialsRead out;
    std::string path = credentialsPath();
    std::error_code ec;
    auto st = std::filesystem::status(platform::nativePath(path), ec);
    if (st.type() == std::filesystem::file_type::not_found) {
        out.missing = true;
        out.error = std::string(kErrNoExiste);
        return out;
    }
    std::ifstream in(platform::nativePath(path), std::ios::binary);
    if (!in) {
        out.error = "no se pudo abrir " + path;
        return out;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) {
        out.error = "no se pudo leer " + path;
        return out;
    }
    auto plain = apiCryptCall(kUnprotectFn, ss.str());
    if (!plain) {
        out.error = plain.error();
        return out;
    }
    auto j = Value::parse(*plain, nullptr, false);
    if (j.is_discarded()) {
        out.error = "credenciales: JSON inválido";
        return out;
    }
    if (auto s = decodeCredentials(j, out.creds); !s) out.error = s.error();
    return out;
}

Status storeAPICredentials(std::string_view gre, std::string_view padron) {
    Record content;
    content["gre"] = std::string(gre);
    content["padron"] = std::string(padron);
    auto sealed = apiCryptCall(kProtectFn, content.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!sealed) return Err(sealed.error());

    std::string path = credentialsPath();
    std::string dir = platform::utf8Path(platform::nativePath(path).parent_path());
    platform::TempFile tmp = platform::writePrivateTempFile(dir, kTempPrefix, *sealed);
    if (!tmp) return Err(tmp.error);

    auto ops = currentOps();
    Status renamed = ops.rename ? ops.rename(tmp.path, path) : realRename(tmp.path, path);
    std::error_code ec;
    std::filesystem::remove(platform::nativePath(tmp.path), ec);  // nothing left after a successful rename
    return renamed;
}

Result<std::string> decodeBase64URLRaw(std::string_view s) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '-') return 62;
        if (c == '_') return 63;
        return -1;
    };
    if (s.size() % 4 == 1) return Err("base64 inválido");
    std::string out;
    out.reserve(s.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = value(c);
        if (v < 0) return Err("base64 inválido");
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

Result<Value> parseAPIToken(std::string_view token, std::string_view expectedAlg) {
    std::string t = trimSpace(token);
    std::vector<std::string_view> parts;
    std::string_view rest = t;
    for (size_t dot; (dot = rest.find('.')) != std::string_view::npos;) {
        parts.push_back(rest.substr(0, dot));
        rest.remove_prefix(dot + 1);
    }
    parts.push_back(rest);
    if (parts.size() != 3) return Err(std::string(kErrIncompleto));

    auto decodeObject = [](std::string_view part) -> Result<Value> {
        auto raw = decodeBase64URLRaw(part);
        if (!raw) return Err(std::string(kErrInvalido));
        auto v = parseLoose(*raw);
        if (!v || !v->is_object()) return Err(std::string(kErrInvalido));
        return std::move(*v);
    };
    auto header = decodeObject(parts[0]);
    if (!header) return Err(header.error());
    auto claims = decodeObject(parts[1]);
    if (!claims) return Err(claims.error());

    auto sig = decodeBase64URLRaw(parts[2]);
    auto alg = header->find("alg");
    if (!sig || sig->empty() || alg == header->end() || !alg->is_string() || alg->get<std::string>() != expectedAlg)
        return Err(std::string(kErrServicio));
    size_t n = sig->size();
    bool lengthOk = expectedAlg == "HS256" ? n == 32 : expectedAlg == "RS256" ? (n == 256 || n == 384 || n == 512) : false;
    if (!lengthOk) return Err(std::string(kErrFirma));

    if (auto exp = claims->find("exp"); exp != claims->end() && exp->is_number()) {
        if (!(exp->get<double>() > static_cast<double>(nowUnix()))) return Err(std::string(kErrVencido));
    }
    return std::move(*claims);
}

Status validateCompanyGRE(std::string_view token) {
    auto claims = parseAPIToken(token, "RS256");
    if (!claims) return Err(claims.error());
    const Value* company = nullptr;
    if (auto it = claims->find("company"); it != claims->end()) company = &*it;
    if (!company || anyString(*company) != kRucEmpresa) return Err(std::string(kErrEmpresa) + std::string(kRucEmpresa));
    return {};
}

Status validatePadronCredential(std::string_view token) {
    auto claims = parseAPIToken(token, "HS256");
    if (!claims) return Err(claims.error());
    auto it = claims->find("email");
    if (it == claims->end() || trimSpace(anyString(*it)).empty()) return Err(std::string(kErrPadron));
    return {};
}

Status updateAPICredentials(std::string_view greIn, std::string_view padronIn) {
    std::lock_guard lock(credentialsLock);
    std::string gre = trimSpace(greIn);
    std::string padron = trimSpace(padronIn);
    if (!gre.empty())
        if (auto s = validateCompanyGRE(gre); !s) return Err("GRE: " + s.error());
    if (!padron.empty())
        if (auto s = validatePadronCredential(padron); !s) return Err("RUC/DNI: " + s.error());
    if (gre.empty() && padron.empty()) return Err(std::string(kErrNada));

    APICredentialsRead stored = loadAPICredentials();
    if (!stored.ok() && !stored.missing) return Err(std::string(kErrLectura));

    // A token found only in a legacy token file is copied into the store here. A blank stored
    // entry counts as none, as it does for the readers, so the legacy token is not lost behind it.
    if (gre.empty()) gre = !trimSpace(stored.creds.GRE).empty() ? stored.creds.GRE : cargarGreToken();
    if (padron.empty()) padron = !trimSpace(stored.creds.Padron).empty() ? stored.creds.Padron : cargarPadronToken();
    return storeAPICredentials(gre, padron);
}

}  // namespace qz
