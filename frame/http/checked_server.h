// cpp-httplib's request processing over connections the listener reads itself: each request's
// head is read whole within a time limit and refused unless RFC 9112 allows it, header values
// reach the handlers as sent, a chunked body's framing is checked as it is read, and pipelined
// requests are answered in order. Plain or TLS sockets.
#pragma once
#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace qz {

struct ConnectionLimits {
    std::chrono::milliseconds head{10000};       // a request's head arrives whole within this
    std::chrono::milliseconds read{30000};       // a body without a byte for this long is dropped
    std::chrono::milliseconds write{30000};      // an answer the peer does not take for this long is dropped
    std::chrono::milliseconds keepAlive{5000};   // a kept-alive connection waits this long for the next request
    int maxRequests = 1000;                      // requests on one connection
};

// A refusal written by the listener itself, before httplib has seen the request.
struct HeadRefusal {
    std::string contentType;
    std::string body;
    std::string extraHeaders;  // whole lines, each ending in "\r\n"
};

class CheckedServer : public httplib::Server {
public:
    // tlsCtx null: plain HTTP. The server takes ownership of the context.
    explicit CheckedServer(SSL_CTX* tlsCtx = nullptr);
    ~CheckedServer() override;

    ConnectionLimits limits;
    // The 400 answer to a head that is refused.
    HeadRefusal refusal{"text/plain; charset=utf-8", "Bad Request\n", ""};
    // Given each head, as sent, before it is read; may rewrite it in place.
    std::function<void(std::string& head)> rewriteHead;

    // After binding: lets the listen queue hold this many connections not yet accepted (httplib
    // listens with a queue of 5, and a burst of connections must not be refused).
    bool widenListenQueue(int backlog);

private:
    bool process_and_close_socket(socket_t sock) override;
    SSL_CTX* tls_;
};

// Handlers call this when the request body was left unread: the connection cannot carry another
// request, so it ends with this answer (which says so).
void closeConnectionAfterResponse();

// Every accepted connection gets a thread of its own, up to a bound; past it the accept loop
// waits for a thread to end and new connections wait in the listen queue. A peer that sends
// slowly holds only its own thread, for no longer than its head's time limit.
class BoundedThreadPerTask : public httplib::TaskQueue {
public:
    explicit BoundedThreadPerTask(size_t limit);
    void enqueue(std::function<void()> fn) override;
    // Threads may still run when httplib deletes the queue at the end of listening: they share
    // its count, which outlives it.
    void shutdown() override {}

private:
    struct Count {
        size_t limit;
        size_t active = 0;
        std::mutex mu;
        std::condition_variable freed;
    };
    std::shared_ptr<Count> count_;
};

}  // namespace qz
