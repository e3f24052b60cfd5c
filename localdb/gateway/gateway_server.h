// The gateway assembled: database pool, catalogue and its listener, HTTP or HTTPS server.
#pragma once
#include <memory>
#include <string>

#include "localdb/gateway/api_error.h"
#include "localdb/gateway/jwt.h"

namespace qzrest {

struct GatewayOptions {
    std::string conninfo;
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    std::string jwtSecret;  // the project's JWT secret (HS256)
    ProjectKeys keys;       // its publishable and secret API keys ("sb_…"), when given
    long long maxRows = 1000;
    std::string tlsCert, tlsKey;  // both empty: plain HTTP
    size_t maxBodyBytes = 64u << 20;
    size_t maxConnections = 1024;  // connections served at once; more wait in the listen queue
    size_t dbConnections = 16;
};

class GatewayServer {
public:
    explicit GatewayServer(GatewayOptions options);
    ~GatewayServer();
    // Loads the catalogue and binds; returns the bound port. Nothing is served before serve().
    Outcome<int> start();
    // Serves until stop(); blocks.
    void serve();
    void stop();
    std::string address() const;
    unsigned long catalogLoads() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Reads the JWT secret from its file: the first line without surrounding blanks.
Outcome<std::string> readSecretFile(const std::string& path);
// The project's current-form API keys from a file of lines "publishable=sb_publishable_…" and
// "secret=sb_secret_…" (either may be left out).
Outcome<ProjectKeys> readApiKeysFile(const std::string& path);

}  // namespace qzrest
