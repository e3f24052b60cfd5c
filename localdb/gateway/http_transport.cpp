// The server's connection handling: the listener's checked connections (plain or TLS), with
// PostgREST's "Range: 0-9" header kept away from httplib's own byte-range handling.
//
// cpp-httplib answers 416 by itself to a Range header that is not "bytes=…" and cuts bodies to
// byte ranges. PostgREST clients send "Range: 0-9" with "Range-Unit: items", so each head, read
// whole however the peer's writes or TLS records split it, has that header line renamed (same
// length, "qzrng:") before httplib parses it. Bodies are never touched.
#include "localdb/gateway/http_transport.h"

#include <strings.h>

namespace qzrest {

RestHttpServer::RestHttpServer(SSL_CTX* tlsCtx) : qz::CheckedServer(tlsCtx) {
    limits.head = std::chrono::seconds(10);
    limits.read = std::chrono::seconds(30);
    limits.write = std::chrono::seconds(30);
    limits.keepAlive = std::chrono::seconds(5);
    rewriteHead = [](std::string& head) {
        static constexpr char kName[] = "range:";
        for (size_t i = 0; i + 6 <= head.size(); ++i)
            if ((i == 0 || head[i - 1] == '\n') && strncasecmp(head.data() + i, kName, 6) == 0) head.replace(i, 5, kRangeHeader);
    };
}

Outcome<SSL_CTX*> makeTlsContext(const std::string& certFile, const std::string& keyFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return fail(500, "TLS", "no se pudo crear el contexto TLS");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        SSL_CTX_free(ctx);
        return fail(500, "TLS", "no se pudo cargar el certificado o la clave TLS");
    }
    return ctx;
}

}  // namespace qzrest
