// Stored password values: PBKDF2-HMAC-SHA256 with a marker naming scheme and cost.
#pragma once
#include <string>
#include <string_view>

#include "frame/result.h"

namespace qz {

// "pbkdf2_sha256$<iterations>$<salt Base64>$<digest Base64>"
inline constexpr std::string_view kHashMarker = "pbkdf2_sha256$";
inline constexpr int kHashIterations = 600000;

Result<std::string> hashPassword(std::string_view password, int iterations = kHashIterations);
bool isHashedPassword(std::string_view stored);
// Constant-time check of a password against a stored value (hashed, or a legacy unhashed text).
bool verifyPassword(std::string_view password, std::string_view stored);
// The PBKDF2-HMAC-SHA256 digest of a password (Base64) with a salt given in Base64: what the
// database checks an earlier program's stored value against at sign-in.
Result<std::string> derivarClave(std::string_view password, std::string_view saltBase64, int iterations);

std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);

}  // namespace qz
