// The application record: the process-wide state every module reads, under one reader/writer lock.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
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
    // The database's session (its id, also in the token) and its renewal secret, good for one
    // renewal and replaced by each; empty only for sessions made by tests without a database.
    std::string sesionId, secreto;
    // The user's signed token from the database, which every request made for the user carries,
    // and when this program renews it at the latest, by the wall clock the token's expiry is
    // written in (a PC that slept has its monotonic clock stopped meanwhile, the token's life not).
    std::string jwt;
    std::chrono::system_clock::time_point jwtRenovar;
    // Held while the session renews: its secret serves once, so two renewals must not cross.
    std::shared_ptr<std::mutex> renovando = std::make_shared<std::mutex>();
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
