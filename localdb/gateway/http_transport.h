// The server's connection handling: the listener's checked connections (plain or TLS), with
// PostgREST's "Range: 0-9" header kept away from httplib's own byte-range handling.
#pragma once
#include <httplib.h>
#include <openssl/ssl.h>

#include <string>

#include "frame/http/checked_server.h"
#include "localdb/gateway/api_error.h"

namespace qzrest {

// Request header under which the gateway's handlers find the client's Range header.
inline constexpr const char* kRangeHeader = "qzrng";

// Handlers call this when the request body was left unread: the connection cannot carry another request.
using qz::closeConnectionAfterResponse;

class RestHttpServer : public qz::CheckedServer {
public:
    // tlsCtx null: plain HTTP. The server takes ownership of the context.
    explicit RestHttpServer(SSL_CTX* tlsCtx);
};

// A TLS server context from a certificate chain and key file (PEM), TLS 1.2 at least.
Outcome<SSL_CTX*> makeTlsContext(const std::string& certFile, const std::string& keyFile);

}  // namespace qzrest
