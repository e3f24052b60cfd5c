// JWT verification of the gateway: base64url, HS256 in constant time, the time claims.
#include "localdb/gateway/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <strings.h>

namespace qzrest {
namespace {

std::unexpected<ApiError> jwtError(const std::string& code, const std::string& message) {
    return fail(401, code, message);
}

std::optional<std::string> base64urlDecode(std::string_view in) {
    static const auto table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(abc[i])] = i;
        return t;
    }();
    if (in.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(in.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        int v = table[c];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

std::optional<std::int64_t> numericClaim(const nlohmann::json& claims, const char* name, bool& malformed) {
    auto it = claims.find(name);
    if (it == claims.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) {
        malformed = true;
        return std::nullopt;
    }
    return static_cast<std::int64_t>(it->get<double>());
}

// PostgREST allows this much clock difference between whoever signed and itself.
constexpr std::int64_t kSkewSeconds = 30;

}  // namespace

Outcome<Identity> verifyJwt(std::string_view token, std::string_view secret, std::int64_t now) {
    size_t dot1 = token.find('.');
    size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    size_t parts = 1;
    for (char c : token) parts += c == '.';
    if (parts != 3) return jwtError("PGRST301", "Expected 3 parts in JWT; got " + std::to_string(parts));
    auto header = base64urlDecode(token.substr(0, dot1));
    auto payload = base64urlDecode(token.substr(dot1 + 1, dot2 - dot1 - 1));
    auto signature = base64urlDecode(token.substr(dot2 + 1));
    if (!header || !payload || !signature) return jwtError("PGRST301", "JWT could not be decoded");
    auto h = nlohmann::json::parse(*header, nullptr, false);
    if (h.is_discarded() || !h.is_object()) return jwtError("PGRST301", "JWT could not be decoded");
    // Only the algorithm the project signs with: "none" and every other one are refused before
    // anything in the token is believed.
    auto alg = h.find("alg");
    if (alg == h.end() || !alg->is_string() || alg->get<std::string>() != "HS256")
        return jwtError("PGRST301", "Wrong or unsupported encoding algorithm");
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    const std::string_view signingInput = token.substr(0, dot2);
    if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(signingInput.data()),
              signingInput.size(), mac, &macLen))
        return fail(500, "PGRST300", "Server lacks JWT secret");
    if (signature->size() != macLen || CRYPTO_memcmp(signature->data(), mac, macLen) != 0)
        return jwtError("PGRST301", "JWSError JWSInvalidSignature");
    auto claims = nlohmann::json::parse(*payload, nullptr, false);
    if (claims.is_discarded() || !claims.is_object()) return jwtError("PGRST301", "JWT could not be decoded");
    for (const char* name : {"exp", "nbf", "iat"}) {
        bool malformed = false;
        numericClaim(claims, name, malformed);
        if (malformed) return jwtError("PGRST303", std::string("The JWT '") + name + "' claim must be a number");
    }
    bool malformed = false;
    auto exp = numericClaim(claims, "exp", malformed);
    auto nbf = numericClaim(claims, "nbf", malformed);
    auto iat = numericClaim(claims, "iat", malformed);
    if (auto aud = claims.find("aud"); aud != claims.end() && !aud->is_null()) {
        bool texts = aud->is_string() ||
                     (aud->is_array() && std::all_of(aud->begin(), aud->end(), [](const nlohmann::json& a) { return a.is_string(); }));
        if (!texts) return jwtError("PGRST303", "The JWT 'aud' claim must be a string or an array of strings");
    }
    if (exp && now - kSkewSeconds >= *exp) return jwtError("PGRST303", "JWT expired");
    if (nbf && now + kSkewSeconds < *nbf) return jwtError("PGRST303", "JWT not yet valid");
    if (iat && now + kSkewSeconds < *iat) return jwtError("PGRST303", "JWT issued at future");
    Identity id;
    auto role = claims.find("role");
    if (role == claims.end()) {
        id.role = kAnonRole;
        // The claims the database reads name the role the request runs as, also when the token
        // named none.
        claims["role"] = kAnonRole;
    } else {
        if (!role->is_string() || role->get<std::string>().empty())
            return jwtError("PGRST303", "JWT claims validation or parsing failed");
        id.role = role->get<std::string>();
    }
    id.claims = claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return id;
}

namespace {

bool equalKeys(std::string_view a, std::string_view b) {
    return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool currentFormKey(std::string_view key) { return key.starts_with("sb_"); }

// The identity a current-form key stands for, as the hosted gateway hands it on.
Identity keyIdentity(const char* role) {
    Identity id;
    id.role = role;
    id.claims = nlohmann::json{{"role", role}}.dump();
    return id;
}

}  // namespace

Outcome<Identity> identifyRequest(std::string_view apikey, std::string_view authorization, std::string_view secret,
                                  std::int64_t now, const ProjectKeys& keys) {
    if (apikey.empty())
        return fail(401, "PGRST301", "No API key found in request", std::nullopt, "No `apikey` request header was found.");
    auto invalidKey = [] { return fail(401, "PGRST301", "Invalid API key", std::nullopt, "Double check the project API key."); };
    Outcome<Identity> key = invalidKey();
    if (currentFormKey(apikey)) {
        if (equalKeys(apikey, keys.publishable)) key = keyIdentity(kAnonRole);
        else if (equalKeys(apikey, keys.secret)) key = keyIdentity("service_role");
        else return invalidKey();
    } else {
        key = verifyJwt(apikey, secret, now);
        if (!key || (key->role != kAnonRole && key->role != "service_role")) return invalidKey();
    }
    if (authorization.empty()) return key;
    if (authorization.size() < 6 || strncasecmp(authorization.data(), "Bearer", 6) != 0 ||
        (authorization.size() > 6 && authorization[6] != ' '))
        return invalidKey();
    std::string_view bearer = authorization.substr(6);
    while (!bearer.empty() && bearer.front() == ' ') bearer.remove_prefix(1);
    while (!bearer.empty() && bearer.back() == ' ') bearer.remove_suffix(1);
    if (bearer.empty()) return jwtError("PGRST301", "Empty JWT is sent in Authorization header");
    // A current-form key is never a bearer token: the hosted gateway refuses one outright, and the
    // apikey repeated there goes on to the REST layer, which refuses it as no JWT.
    if (currentFormKey(bearer) && bearer != apikey) return invalidKey();
    return verifyJwt(bearer, secret, now);
}

}  // namespace qzrest
