// The self-update: the published version, the download, its Ed25519 signature and the update script.
#include "frame/update.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "frame/app.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/password.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "frame/settings.h"
#include "platform/env.h"
#include "platform/updater.h"
#include "platform/paths.h"

namespace qz {

namespace {

constexpr std::string_view kMetodoNoPermitido = "Método no permitido";
constexpr std::string_view kYaReciente = "Ya tiene la versión más reciente.";
constexpr std::string_view kSinURL = "La URL de actualización aún no está configurada en Supabase.";
constexpr std::string_view kNoHTTPS = "La actualización fue bloqueada: la URL debe ser HTTPS válida.";
constexpr std::string_view kDescargada = "Actualización descargada. QUIRSOLA Business Suite se reiniciará.";
constexpr std::string_view kEnCurso = "Ya hay una actualización en curso.";
constexpr std::string_view kNoVerificada = "El programa descargado no pasó la verificación de firma: ";
constexpr std::string_view kDemasiadoPequeno = "el archivo descargado es demasiado pequeño";
constexpr std::string_view kNoEsEXE = "el archivo de actualización no es un EXE de Windows válido";
constexpr std::string_view kSinRuta = "no se encontró la ruta del programa en ejecución";

constexpr size_t kMaxDownload = 262144000;  // 250 MiB
constexpr size_t kMinDownload = 102400;

std::mutex& updateLock() {
    static std::mutex mu;
    return mu;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Result<Pkey> readPublicKey(std::string_view text) {
    std::string key = trimSpace(text);
    if (key.empty()) return Err("no hay una clave pública configurada (update_public_key)");
    EVP_PKEY* k = nullptr;
    if (key.find("-----BEGIN") != std::string::npos) {
        BIO* bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
        if (bio) k = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    } else if (auto raw = base64Decode(key)) {
        const auto* p = reinterpret_cast<const unsigned char*>(raw->data());
        if (raw->size() == 32)
            k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, p, raw->size());
        else
            k = d2i_PUBKEY(nullptr, &p, static_cast<long>(raw->size()));
    }
    Pkey out(k);
    if (!out || EVP_PKEY_id(out.get()) != EVP_PKEY_ED25519) return Err("la clave pública configurada no es una clave Ed25519 válida");
    return out;
}

void removeQuietly(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(platform::nativePath(path), ec);
}

// Host part of an authority: after any user information, without the port.
std::string_view hostOf(std::string_view authority) {
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        return close == std::string_view::npos ? std::string_view() : authority.substr(1, close - 1);
    }
    return authority.substr(0, authority.find(':'));
}

}  // namespace

bool isHttpsURL(std::string_view address) {
    for (char c : address)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ') return false;
    auto colon = address.find(':');
    if (colon == std::string_view::npos || toLowerU(address.substr(0, colon)) != "https") return false;
    std::string_view rest = address.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    return !hostOf(authority).empty();
}

Status downloadExecutable(std::string_view address, const std::string& destination) {
    OutboundRequest req;
    req.url = trimSpace(address);
    req.timeoutMs = 20000;
    req.maxBody = kMaxDownload;
    auto answer = httpDo(req);
    if (!answer) return Err(answer.error());
    if (answer->status < 200 || answer->status > 299) return Err("descarga HTTP " + std::to_string(answer->status));
    {
        std::ofstream out(platform::nativePath(destination), std::ios::binary | std::ios::trunc);
        if (!out) return Err("no se pudo crear " + destination);
        out.write(answer->body.data(), static_cast<std::streamsize>(answer->body.size()));
        out.close();
        if (!out) return Err("no se pudo escribir " + destination);
    }
    if (answer->body.size() < kMinDownload) return Err(std::string(kDemasiadoPequeno));  // overwritten next time
    if (!platform::looksExecutable(std::string_view(answer->body).substr(0, 16))) {
        removeQuietly(destination);
        return Err(std::string(kNoEsEXE));
    }
    return {};
}

Status verifyUpdateSignature(const std::string& path, std::string_view firmaBase64, std::string_view publicKey) {
    auto key = readPublicKey(publicKey);
    if (!key) return Err(key.error());
    std::string firmaText = trimSpace(firmaBase64);
    if (firmaText.empty()) return Err("no hay una firma publicada para esta versión");
    auto firma = base64Decode(firmaText);
    if (!firma) return Err("la firma publicada no es Base64 válido");
    std::ifstream in(platform::nativePath(path), std::ios::binary);
    if (!in) return Err("no se pudo leer " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool good = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key->get()) == 1 &&
                EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(firma->data()), firma->size(),
                                 reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!good) return Err("la firma no corresponde al archivo descargado");
    return {};
}

void handleCheckUpdate(Response& w, const Request& r) {
    // A failed read keeps what is held, and is not reported.
    if (auto fresh = cargarPerfilEmpresa()) storeProfile(fresh->perfil, fresh->update);
    UpdateRecord u = currentUpdate();
    Value out = Value::object();
    out["ok"] = true;
    out["current"] = std::string(kVersion);
    out["available"] = u.versionNube;
    out["has_update"] = versionNewer(u.versionNube, std::string(kVersion));
    out["url"] = u.urlActualizacion;
    writeJSON(w, 200, out);
}

void handleUpdate(Response& w, const Request& r) {
    if (r.method != "POST") return w.text(405, kMetodoNoPermitido);
    // Two downloads into the same ".nuevo" file would corrupt each other.
    std::unique_lock lock(updateLock(), std::try_to_lock);
    if (!lock.owns_lock()) return writeJSON(w, 409, fail(kEnCurso));

    auto fresh = cargarPerfilEmpresa();  // for this request only
    if (!fresh) return writeJSON(w, 500, fail(fresh.error()));
    const UpdateRecord& u = fresh->update;
    if (!versionNewer(u.versionNube, std::string(kVersion))) return writeJSON(w, 200, okMessage(kYaReciente));
    std::string url = trimSpace(u.urlActualizacion);
    if (url.empty()) return writeJSON(w, 400, fail(kSinURL));
    if (!isHttpsURL(url)) return writeJSON(w, 400, fail(kNoHTTPS));

    std::string exe = platform::exePath();
    if (exe.empty()) return writeJSON(w, 500, fail(kSinRuta));
    std::string download = exe + ".nuevo";
    if (auto got = downloadExecutable(url, download); !got) return writeJSON(w, 500, fail(got.error()));

    // The address and the signature come from the same record; the key that checks it does not.
    if (auto verified = verifyUpdateSignature(download, u.firma, setting("update_public_key")); !verified) {
        removeQuietly(download);
        return writeJSON(w, 500, fail(std::string(kNoVerificada) + verified.error()));
    }
    if (auto err = platform::makeExecutable(download); !err.empty()) {
        removeQuietly(download);
        return writeJSON(w, 500, fail(err));
    }
    std::string script;
    if (auto err = platform::writeUpdateScript(exe, download, script); !err.empty()) return writeJSON(w, 500, fail(err));

    writeJSON(w, 200, okMessage(kDescargada));
    lock.release();  // held until the process ends: no second update starts meanwhile
    std::thread([script] {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        platform::startUpdateScript(script);
        std::_Exit(0);  // requests still running are cut off, as intended
    }).detach();
}

}  // namespace qz
