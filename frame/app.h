// The application record: the process-wide state every module reads, under one reader/writer lock.
#pragma once
#include <chrono>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qz {

inline constexpr std::string_view kVersion = "2026.12.55";
inline constexpr std::string_view kRucEmpresa = "20555000123";
inline constexpr std::string_view kUserAgent = "QUIRSOLA-Business-Suite/2026.12.55";

struct User {
    std::string usuario, nombreCompleto, rol, estado;
};

struct Session {
    User user;
    std::chrono::steady_clock::time_point at;
    // When `user` was last read from the database (at sign-in, then at most every 60 s).
    std::chrono::steady_clock::time_point checked;
    // A digest of the stored password value the session began with; a new password ends the
    // session at the next read. Empty only for sessions made by tests.
    std::string claveHuella;
    // The user's signed token from the database, which every request made for the user carries,
    // and when this program renews it at the latest (before it lapses).
    std::string jwt;
    std::chrono::steady_clock::time_point jwtRenovar;
};

struct CompanyProfile {
    std::string razonSocial, direccion;
};

struct UpdateRecord {
    std::string versionNube, urlActualizacion;
    std::string firma;  // detached Ed25519 signature (Base64) of the published file
};

// Reads of profile, update record and sessions hold `lock` shared and work on a copy;
// writes hold it exclusive; nobody holds it while waiting for the network.
struct AppRecord {
    mutable std::shared_mutex lock;
    CompanyProfile perfil;
    UpdateRecord update;
    std::unordered_map<std::string, Session> sessions;
    int port = 0;
};

AppRecord& app();

CompanyProfile builtinProfile();
UpdateRecord builtinUpdate();

// Copies taken under the shared lock.
CompanyProfile currentProfile();
UpdateRecord currentUpdate();
// Replaces both under the exclusive lock.
void storeProfile(const CompanyProfile& p, const UpdateRecord& u);

}  // namespace qz
