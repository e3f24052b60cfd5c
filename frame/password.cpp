// Password hashing and verification with OpenSSL; Base64 helpers.
#include "frame/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

namespace qz {

std::string base64Encode(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

Result<std::string> base64Decode(std::string_view text) {
    std::string t(text);
    if (t.size() % 4 != 0) return Err("illegal base64 data");
    for (char c : t)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
            return Err("illegal base64 data");
    std::string out(3 * t.size() / 4, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(t.data()),
                            static_cast<int>(t.size()));
    if (n < 0) return Err("illegal base64 data");
    size_t pad = 0;
    if (!t.empty() && t.back() == '=') pad++;
    if (t.size() > 1 && t[t.size() - 2] == '=') pad++;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

static Result<std::string> pbkdf2(std::string_view password, std::string_view salt, int iterations) {
    std::string digest(32, '\0');
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                          EVP_sha256(), 32, reinterpret_cast<unsigned char*>(digest.data())) != 1)
        return Err("no se pudo calcular la clave");
    return digest;
}

Result<std::string> hashPassword(std::string_view password, int iterations) {
    std::string salt(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16) != 1) return Err("fuente aleatoria no disponible");
    auto digest = pbkdf2(password, salt, iterations);
    if (!digest) return Err(digest.error());
    return std::string(kHashMarker) + std::to_string(iterations) + "$" + base64Encode(salt) + "$" + base64Encode(*digest);
}

Result<std::string> derivarClave(std::string_view password, std::string_view saltBase64, int iterations) {
    auto salt = base64Decode(saltBase64);
    if (!salt || iterations < 1 || iterations > kHashIterations) return Err("no se pudo calcular la clave");
    auto digest = pbkdf2(password, *salt, iterations);
    if (!digest) return Err(digest.error());
    return base64Encode(*digest);
}

bool isHashedPassword(std::string_view stored) { return stored.starts_with(kHashMarker); }

static bool equalConstantTime(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        // Still spend a comparison so the length is the only thing a timing tells.
        CRYPTO_memcmp(a.data(), a.data(), a.size());
        return false;
    }
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool verifyPassword(std::string_view password, std::string_view stored) {
    if (!isHashedPassword(stored)) return equalConstantTime(password, stored);
    std::string_view rest = stored.substr(kHashMarker.size());
    size_t d1 = rest.find('$');
    if (d1 == std::string_view::npos) return false;
    size_t d2 = rest.find('$', d1 + 1);
    if (d2 == std::string_view::npos) return false;
    int iterations = 0;
    auto [p, ec] = std::from_chars(rest.data(), rest.data() + d1, iterations);
    if (ec != std::errc() || p != rest.data() + d1 || iterations < 1 || iterations > 10000000) return false;
    auto salt = base64Decode(rest.substr(d1 + 1, d2 - d1 - 1));
    auto want = base64Decode(rest.substr(d2 + 1));
    if (!salt || !want || salt->size() < 16) return false;
    auto got = pbkdf2(password, *salt, iterations);
    return got && equalConstantTime(*got, *want);
}

}  // namespace qz
