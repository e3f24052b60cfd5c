// Test support: JWT-shaped tokens (base64url parts, a filler signature of a chosen length).
#pragma once
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qztest {

// Base64url without padding, as JWT parts are written.
inline std::string b64url(std::string_view bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += abc[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += abc[(acc << (6 - bits)) & 63];
    return out;
}

// header.claims.signature, the signature being sigLen filler bytes (only its length is checked locally).
inline std::string jwt(const std::string& header, const std::string& claims, size_t sigLen) {
    return b64url(header) + "." + b64url(claims) + "." + b64url(std::string(sigLen, '\x5a'));
}

// An HS256 JWT of the claims signed with the secret, as the database signs its tokens.
inline std::string firmarJwt(const std::string& claims, const std::string& secret,
                             const std::string& header = R"({"alg":"HS256","typ":"JWT"})") {
    const std::string input = b64url(header) + "." + b64url(claims);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &n);
    return input + "." + b64url(std::string_view(reinterpret_cast<const char*>(mac), n));
}

// A RUC/DNI token of the service's form (HS256, an e-mail claim, a 32-byte signature), valid until 2100;
// the sandbox is started with it, so a program that stores it is let through.
inline const std::string& tokenPadron() {
    static const std::string t =
        jwt(R"({"alg":"HS256","typ":"JWT"})", R"({"email":"logistica@dervantia.pe","exp":4102444800})", 32);
    return t;
}

}  // namespace qztest
