// quirsola-rest: the PostgREST-compatible gateway over PostgreSQL for the local stack.
#include <cstdio>
#include <cstring>
#include <string>

#include "localdb/gateway/gateway_server.h"

namespace {

const char* kUsage =
    "uso: quirsola-rest --db CONNINFO --port N --jwt-secret-file F [--api-keys-file F] [--max-rows N] "
    "(--tls-cert C --tls-key K | --plain-http)\n";

bool parseNumber(const char* s, long long& out) {
    char* end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    if (!*s || *end || v < 0) return false;
    out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    qzrest::GatewayOptions opt;
    std::string keyFile, apiKeysFile;
    bool plain = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        long long n = 0;
        if (a == "--plain-http") plain = true;
        else if (a == "--db" && (v = next())) opt.conninfo = v;
        else if (a == "--port" && (v = next()) && parseNumber(v, n) && n < 65536) opt.port = static_cast<int>(n);
        else if (a == "--jwt-secret-file" && (v = next())) keyFile = v;
        else if (a == "--api-keys-file" && (v = next())) apiKeysFile = v;
        else if (a == "--max-rows" && (v = next()) && parseNumber(v, n) && n > 0) opt.maxRows = n;
        else if (a == "--tls-cert" && (v = next())) opt.tlsCert = v;
        else if (a == "--tls-key" && (v = next())) opt.tlsKey = v;
        else {
            std::fputs(kUsage, stderr);
            return 2;
        }
    }
    bool tls = !opt.tlsCert.empty() && !opt.tlsKey.empty();
    if (opt.conninfo.empty() || keyFile.empty() || tls == plain || (!tls && (!opt.tlsCert.empty() || !opt.tlsKey.empty()))) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    auto key = qzrest::readSecretFile(keyFile);
    if (!key) {
        std::fprintf(stderr, "quirsola-rest: %s\n", key.error().message.c_str());
        return 1;
    }
    opt.jwtSecret = *key;
    if (!apiKeysFile.empty()) {
        auto keys = qzrest::readApiKeysFile(apiKeysFile);
        if (!keys) {
            std::fprintf(stderr, "quirsola-rest: %s\n", keys.error().message.c_str());
            return 1;
        }
        opt.keys = *keys;
    }
    qzrest::GatewayServer server(opt);
    auto port = server.start();
    if (!port) {
        std::fprintf(stderr, "quirsola-rest: %s%s%s\n", port.error().message.c_str(), port.error().details ? ": " : "",
                     port.error().details.value_or("").c_str());
        return 1;
    }
    std::printf("quirsola-rest escuchando en %s\n", server.address().c_str());
    std::fflush(stdout);
    server.serve();
    return 0;
}
