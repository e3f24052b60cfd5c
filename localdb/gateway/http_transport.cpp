// The server's connection handling: plain or TLS sockets under cpp-httplib's request processing,
// with PostgREST's "Range: 0-9" header kept away from httplib's own byte-range handling.
//
// cpp-httplib answers 416 by itself to a Range header that is not "bytes=…" and cuts bodies to
// byte ranges. PostgREST clients send "Range: 0-9" with "Range-Unit: items", so the stream renames
// that header line (same length, "qzrng:") before httplib parses it. Each request's head is read
// whole first, however the peer's writes or TLS records split it, and only the head is looked at:
// bodies are never touched.
#include "localdb/gateway/http_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <strings.h>

namespace qzrest {
namespace {

thread_local bool tCloseAfterResponse = false;

constexpr int kReadTimeoutMs = 30000;
constexpr int kWriteTimeoutMs = 30000;
constexpr int kKeepAliveIdleMs = 5000;
constexpr int kKeepAliveMaxRequests = 1000;
// httplib refuses heads beyond its own limits; past this much the stream stops gathering one.
constexpr size_t kMaxHeadBytes = 256 * 1024;

bool waitFor(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int r;
    do r = ::poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
}

class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(int sock, SSL* ssl) : sock_(sock), ssl_(ssl) {}

    bool is_readable() const override { return pos_ < buf_.size() || (ssl_ && SSL_pending(ssl_) > 0) || waitFor(sock_, POLLIN, kReadTimeoutMs); }
    bool is_writable() const override { return waitFor(sock_, POLLOUT, kWriteTimeoutMs); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ == buf_.size()) {
            if (!out_.empty() && !flush()) return -1;  // a reply must leave before we wait on the peer
            buf_.clear();
            pos_ = 0;
            char tmp[16384];
            ssize_t n = rawRead(tmp, sizeof tmp, kReadTimeoutMs);
            if (n <= 0) return n;
            buf_.assign(tmp, static_cast<size_t>(n));
        }
        size_t k = std::min(size, buf_.size() - pos_);
        std::memcpy(ptr, buf_.data() + pos_, k);
        pos_ += k;
        return static_cast<ssize_t>(k);
    }

    // An answer's header and body are gathered and sent together (flush), which halves the system
    // calls and packets of small answers; large bodies go out as they come.
    ssize_t write(const char* ptr, size_t size) override {
        out_.append(ptr, size);
        if (out_.size() >= kFlushBytes && !flush()) return -1;
        return static_cast<ssize_t>(size);
    }

    bool flush() {
        size_t done = 0;
        while (done < out_.size()) {
            ssize_t n;
            if (ssl_) {
                int k = SSL_write(ssl_, out_.data() + done, static_cast<int>(std::min<size_t>(out_.size() - done, 1 << 30)));
                n = k > 0 ? k : -1;
            } else {
                do n = ::send(sock_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
                while (n < 0 && errno == EINTR);
            }
            if (n <= 0) {
                out_.clear();
                return false;
            }
            done += static_cast<size_t>(n);
        }
        out_.clear();
        return true;
    }

    // The buffered answer says the connection ends with it: a "Connection: close" header in
    // place of httplib's Keep-Alive. Answers the server gives up on are small and still buffered.
    void announceClose() {
        size_t head = out_.find("\r\n\r\n");
        if (head == std::string::npos) return;
        std::string lower = out_.substr(0, head + 2);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower.find("\r\nconnection: close\r\n") != std::string::npos) return;
        size_t at = lower.find("\r\nkeep-alive:");
        if (at != std::string::npos) {
            size_t end = lower.find("\r\n", at + 2);
            out_.replace(at + 2, end - at - 2, "Connection: close");
        } else {
            out_.insert(head + 2, "Connection: close\r\n");
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        if (remotePort_ < 0) address(true, remoteIp_, remotePort_);
        ip = remoteIp_;
        port = remotePort_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        if (localPort_ < 0) address(false, localIp_, localPort_);
        ip = localIp_;
        port = localPort_;
    }
    socket_t socket() const override { return sock_; }

    // True when a request may begin: buffered bytes, or the client sends within the idle time.
    // The request's head is then gathered whole and its Range line renamed.
    bool waitNextRequest() {
        if (pos_ == buf_.size()) {
            if (!out_.empty() && !flush()) return false;
            char tmp[16384];
            ssize_t n = rawRead(tmp, sizeof tmp, kKeepAliveIdleMs);
            if (n <= 0) return false;
            buf_.assign(tmp, static_cast<size_t>(n));
            pos_ = 0;
        }
        readHead();
        return true;
    }

private:
    ssize_t rawRead(char* ptr, size_t size, int timeoutMs) {
        if (ssl_) {
            if (SSL_pending(ssl_) <= 0 && !waitFor(sock_, POLLIN, timeoutMs)) return -1;
            int n = SSL_read(ssl_, ptr, static_cast<int>(size));
            return n > 0 ? n : (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        ssize_t n;
        do n = ::recv(sock_, ptr, size, MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        if (!waitFor(sock_, POLLIN, timeoutMs)) return -1;
        do n = ::recv(sock_, ptr, size, 0);
        while (n < 0 && errno == EINTR);
        return n;
    }

    // The end of the head that starts at pos_ (after its blank line), or npos while it is incomplete.
    size_t headEnd() const {
        for (size_t i = buf_.find('\n', pos_); i != std::string::npos; i = buf_.find('\n', i + 1)) {
            if (i + 1 < buf_.size() && buf_[i + 1] == '\n') return i + 2;
            if (i + 2 < buf_.size() && buf_[i + 1] == '\r' && buf_[i + 2] == '\n') return i + 3;
        }
        return std::string::npos;
    }

    void readHead() {
        buf_.erase(0, pos_);
        pos_ = 0;
        size_t end = headEnd();
        while (end == std::string::npos && buf_.size() < kMaxHeadBytes) {
            char tmp[16384];
            ssize_t n = rawRead(tmp, sizeof tmp, kReadTimeoutMs);
            if (n <= 0) break;
            buf_.append(tmp, static_cast<size_t>(n));
            end = headEnd();
        }
        if (end == std::string::npos) end = buf_.size();
        static constexpr char kName[] = "range:";
        for (size_t i = 0; i + 6 <= end; ++i)
            if ((i == 0 || buf_[i - 1] == '\n') && strncasecmp(buf_.data() + i, kName, 6) == 0) buf_.replace(i, 5, kRangeHeader);
    }

    void address(bool remote, std::string& ip, int& port) const {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int r = remote ? getpeername(sock_, reinterpret_cast<sockaddr*>(&ss), &len) : getsockname(sock_, reinterpret_cast<sockaddr*>(&ss), &len);
        if (r != 0) return;
        char text[INET6_ADDRSTRLEN] = {};
        if (ss.ss_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            port = ntohs(a->sin_port);
        } else if (ss.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            port = ntohs(a->sin6_port);
        }
        ip = text;
    }

    static constexpr size_t kFlushBytes = 64 * 1024;

    int sock_;
    SSL* ssl_;
    std::string out_;
    mutable std::string remoteIp_, localIp_;
    mutable int remotePort_ = -1, localPort_ = -1;
    std::string buf_;
    size_t pos_ = 0;
};

// Closing with unread request bytes makes the kernel reset the connection, and the peer may lose
// the answer already sent: stop sending, then read and drop what the peer still sends, briefly.
void lingeringClose(int sock) {
    ::shutdown(sock, SHUT_WR);
    char sink[16384];
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < until && waitFor(sock, POLLIN, 200)) {
        ssize_t n = ::recv(sock, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
}

}  // namespace

void closeConnectionAfterResponse() { tCloseAfterResponse = true; }

RestHttpServer::RestHttpServer(SSL_CTX* tlsCtx) : tls_(tlsCtx) {}

RestHttpServer::~RestHttpServer() {
    if (tls_) SSL_CTX_free(tls_);
}

bool RestHttpServer::process_and_close_socket(socket_t sock) {
    // Bounds on a stalled peer during the TLS handshake and inside SSL_read/SSL_write.
    timeval tv{kReadTimeoutMs / 1000, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = nullptr;
    bool ok = true;
    if (tls_) {
        ssl = SSL_new(tls_);
        ok = ssl && SSL_set_fd(ssl, sock) == 1 && SSL_accept(ssl) == 1;
    }
    if (ok) {
        ConnectionStream stream(sock, ssl);
        for (int left = kKeepAliveMaxRequests; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            if (!stream.waitNextRequest()) break;
            tCloseAfterResponse = false;
            bool closed = false;
            ok = process_request(stream, left == 1, closed, nullptr);
            if (tCloseAfterResponse) stream.announceClose();
            if (!stream.flush()) ok = false;
            if (!ok || closed || tCloseAfterResponse) break;
        }
    }
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    if (tCloseAfterResponse) lingeringClose(sock);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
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
