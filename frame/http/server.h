// The server adapter: serves a handler over cpp-httplib on the loopback interface.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "frame/http/http.h"
#include "frame/result.h"

namespace qz {

// The answer to a request that announces a body, decided from its head alone before a byte of the
// body is read: how many bytes the body may hold, or the answer that refuses it unread.
struct BodyAdmission {
    size_t limit = 0;
    std::optional<Response> refusal;
};
// Given the request without its body (method, path, query, headers, peer).
using BodyGate = std::function<BodyAdmission(const Request& head)>;

struct ServerOptions {
    size_t maxBody = 64u << 20;       // hard cap on any request body; decoders apply their own limits
    BodyGate bodyGate = {};            // none: every body is read up to maxBody
    bool checkHost = true;             // refuse requests whose Host is not this server (DNS rebinding)
    std::chrono::seconds headTimeout{10};  // a request's head that has not arrived whole after this long is dropped
    std::chrono::seconds readTimeout{30};  // a request's body without progress for this long is dropped
    size_t maxConnections = 4096;      // connections served at once; more wait in the listen queue
    int listenBacklog = 1024;
};

class Server {
public:
    explicit Server(Handler handler, ServerOptions opt = {});
    ~Server();
    // Binds 127.0.0.1 on a port chosen by the system (or the given one); returns the port.
    Result<int> listenLoopback(int port = 0);
    // Serves until stop(); each connection on its own thread.
    void serve();
    void stop();
    int port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Log line on standard error with the local date and time in front.
void logLine(const std::string& message);

}  // namespace qz
