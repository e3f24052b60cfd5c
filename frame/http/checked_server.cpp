// cpp-httplib's request processing over connections the listener reads itself: each request's
// head is read whole within a time limit and refused unless RFC 9112 allows it, header values
// reach the handlers as sent, a chunked body's framing is checked as it is read, and pipelined
// requests are answered in order.
//
// httplib would read a head line by line with a time limit per read (a peer sending one byte
// every few seconds holds its thread for ever), decode percent signs in header values, take
// "Content-Length : 5" or a folded line for a field of its own, and read a chunk size of "-5" as a
// huge number and wait for it. The stream below gathers each head first, checks it, and hands
// httplib only heads it parses the same way; the fields it keeps are those read here.
#include "frame/http/checked_server.h"

#include <strings.h>

#include <cstring>
#include <optional>
#include <thread>

#include "frame/http/request_head.h"
#include "platform/socket_watch.h"

namespace qz {
namespace {

thread_local bool tCloseAfterResponse = false;

// httplib refuses request lines and fields longer than its own limits; a longer head is refused here.
constexpr size_t kMaxHeadBytes = 256 * 1024;

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool named(const std::string& name, const char* what) { return strcasecmp(name.c_str(), what) == 0; }

bool chunkedBody(const HeadFields& fields) {
    for (auto& [k, v] : fields)
        if (named(k, "Transfer-Encoding") && strcasecmp(v.c_str(), "chunked") == 0) return true;
    return false;
}

class ConnectionStream : public httplib::Stream {
public:
    ConnectionStream(socket_t sock, SSL* ssl, const ConnectionLimits& limits) : sock_(sock), ssl_(ssl), limits_(limits) {}

    bool is_readable() const override {
        return pos_ < buf_.size() || (ssl_ && SSL_pending(ssl_) > 0) || platform::socketReady(handle(), false, ms(limits_.read));
    }
    bool is_writable() const override { return platform::socketReady(handle(), true, ms(limits_.write)); }

    ssize_t read(char* ptr, size_t size) override {
        if (pos_ == buf_.size()) {
            if (!out_.empty() && !flush()) return -1;  // a reply must leave before we wait on the peer
            buf_.clear();
            pos_ = 0;
            char tmp[16384];
            ssize_t n = rawRead(tmp, sizeof tmp, ms(limits_.read));
            if (n <= 0) return n;
            buf_.assign(tmp, static_cast<size_t>(n));
        }
        size_t k = std::min(size, buf_.size() - pos_);
        // Past the head everything read is the body; a chunked one is followed as it goes.
        size_t headPart = std::min(k, headLeft_);
        headLeft_ -= headPart;
        if (chunks_ && !chunks_->done())
            for (size_t i = headPart; i < k; ++i)
                if (chunks_->take(buf_[pos_ + i]) == ChunkedFraming::Step::Bad) return -1;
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
                n = static_cast<ssize_t>(platform::socketWrite(handle(), out_.data() + done, out_.size() - done));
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
        if (remotePort_ < 0) platform::socketAddress(handle(), true, remoteIp_, remotePort_);
        ip = remoteIp_;
        port = remotePort_;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        if (localPort_ < 0) platform::socketAddress(handle(), false, localIp_, localPort_);
        ip = localIp_;
        port = localPort_;
    }
    socket_t socket() const override { return sock_; }

    enum class Head { None, Refused, Ready };

    // Waits for the next request within the idle time and gathers its head whole within the head
    // limit (counted from its first byte). A head that arrives is checked: Ready leaves it in
    // front of httplib with its fields in fields().
    Head nextRequest(const std::function<void(std::string&)>& rewrite) {
        chunks_.reset();
        headLeft_ = 0;
        fields_.clear();
        buf_.erase(0, pos_);
        pos_ = 0;
        if (buf_.empty()) {
            if (!out_.empty() && !flush()) return Head::None;
            char tmp[16384];
            ssize_t n = rawRead(tmp, sizeof tmp, ms(limits_.keepAlive));
            if (n <= 0) return Head::None;
            buf_.assign(tmp, static_cast<size_t>(n));
        }
        auto deadline = Clock::now() + limits_.head;
        size_t end = requestHeadEnd(buf_, 0);
        while (end == std::string::npos && buf_.size() < kMaxHeadBytes) {
            int left = msUntil(deadline);
            if (left == 0) return Head::None;
            char tmp[16384];
            ssize_t n = rawRead(tmp, sizeof tmp, left);
            if (n <= 0) return Head::None;
            buf_.append(tmp, static_cast<size_t>(n));
            end = requestHeadEnd(buf_, 0);
        }
        if (end == std::string::npos) return Head::Refused;
        std::string head = buf_.substr(0, end);
        if (rewrite) {
            rewrite(head);
            buf_.replace(0, end, head);
        }
        auto fields = readRequestHead(head);
        if (!fields) return Head::Refused;
        if (chunkedBody(*fields)) chunks_.emplace();
        headLeft_ = end;
        fields_ = std::move(*fields);
        return Head::Ready;
    }

    HeadFields& fields() { return fields_; }

private:
    static int ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }
    long long handle() const { return static_cast<long long>(sock_); }

    ssize_t rawRead(char* ptr, size_t size, int timeoutMs) {
        if (ssl_) {
            if (SSL_pending(ssl_) <= 0 && !platform::socketReady(handle(), false, timeoutMs)) return -1;
            int n = SSL_read(ssl_, ptr, static_cast<int>(size));
            return n > 0 ? n : (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
        }
        return static_cast<ssize_t>(platform::socketRead(handle(), ptr, size, timeoutMs));
    }

    static constexpr size_t kFlushBytes = 64 * 1024;

    socket_t sock_;
    SSL* ssl_;
    const ConnectionLimits& limits_;
    std::string out_;
    mutable std::string remoteIp_, localIp_;
    mutable int remotePort_ = -1, localPort_ = -1;
    std::string buf_;
    size_t pos_ = 0;
    HeadFields fields_;
    std::optional<ChunkedFraming> chunks_;
    size_t headLeft_ = 0;  // bytes of the head httplib has still to read
};

std::string refusalAnswer(const HeadRefusal& r) {
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: " + r.contentType + "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n" +
           r.extraHeaders + "Connection: close\r\n\r\n" + r.body;
}

}  // namespace

void closeConnectionAfterResponse() { tCloseAfterResponse = true; }

CheckedServer::CheckedServer(SSL_CTX* tlsCtx) : tls_(tlsCtx) {}

CheckedServer::~CheckedServer() {
    if (tls_) SSL_CTX_free(tls_);
}

bool CheckedServer::widenListenQueue(int backlog) {
    socket_t sock = svr_sock_;
    return sock != INVALID_SOCKET && platform::widenListenQueue(static_cast<long long>(sock), backlog);
}

bool CheckedServer::process_and_close_socket(socket_t sock) {
    // Bounds on a stalled peer during the TLS handshake and inside SSL_read/SSL_write.
    auto handle = static_cast<long long>(sock);
    platform::setSocketTimeouts(handle, static_cast<int>(limits.head.count()), static_cast<int>(limits.write.count()));
    tCloseAfterResponse = false;
    SSL* ssl = nullptr;
    bool ok = true;
    if (tls_) {
        ssl = SSL_new(tls_);
        ok = ssl && SSL_set_fd(ssl, static_cast<int>(sock)) == 1 && SSL_accept(ssl) == 1;
    }
    if (ok) {
        ConnectionStream stream(sock, ssl, limits);
        // httplib's own fields (the peer's and our address) are kept; every field sent is the one read here.
        auto fieldsAsSent = [&stream](httplib::Request& req) {
            httplib::Headers own;
            for (const char* k : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"})
                if (req.has_header(k)) own.emplace(k, req.get_header_value(k));
            req.headers = std::move(own);
            for (auto& [k, v] : stream.fields()) req.headers.emplace(k, v);
        };
        for (int left = limits.maxRequests; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
            auto head = stream.nextRequest(rewriteHead);
            if (head == ConnectionStream::Head::None) break;
            if (head == ConnectionStream::Head::Refused) {
                std::string answer = refusalAnswer(refusal);
                (void)stream.write(answer.data(), answer.size());
                (void)stream.flush();
                tCloseAfterResponse = true;
                break;
            }
            tCloseAfterResponse = false;
            bool closed = false;
            ok = process_request(stream, left == 1, closed, fieldsAsSent);
            if (tCloseAfterResponse) stream.announceClose();
            if (!stream.flush()) ok = false;
            if (!ok || closed || tCloseAfterResponse) break;
        }
    }
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    if (tCloseAfterResponse) platform::drainBeforeClose(handle, 2000);
    tCloseAfterResponse = false;
    platform::closeSocket(handle);
    return ok;
}

BoundedThreadPerTask::BoundedThreadPerTask(size_t limit) : count_(std::make_shared<Count>()) { count_->limit = limit; }

void BoundedThreadPerTask::enqueue(std::function<void()> fn) {
    std::unique_lock lock(count_->mu);
    count_->freed.wait(lock, [&] { return count_->active < count_->limit; });
    ++count_->active;
    lock.unlock();
    std::thread([count = count_, fn = std::move(fn)] {
        fn();
        std::lock_guard done(count->mu);
        --count->active;
        count->freed.notify_one();
    }).detach();
}

}  // namespace qz
