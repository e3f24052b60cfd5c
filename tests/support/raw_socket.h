// Test support: a plain TCP client on loopback for requests an HTTP library would not send
// (no length, stalled heads, many idle connections).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace qztest {

struct RawSocket {
    int fd = -1;
    explicit RawSocket(int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;
    RawSocket(RawSocket&& o) noexcept : fd(o.fd) { o.fd = -1; }
    ~RawSocket() {
        if (fd >= 0) ::close(fd);
    }
    bool ok() const { return fd >= 0; }
    bool send(const std::string& bytes) const {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until the peer closes, `until` appears, or the time runs out.
    std::string read(std::chrono::milliseconds limit, const std::string& until = "") const {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        char buf[65536];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
            if (!until.empty() && out.find(until) != std::string::npos) break;
        }
        return out;
    }
    // True once the peer has given up on the connection within the limit: it closed it, or
    // answered a refusal and closed it (what it sent is read and dropped).
    bool closedByPeer(std::chrono::milliseconds limit) const {
        if (limit.count() < 0) limit = std::chrono::milliseconds(0);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
        (void)read(std::chrono::milliseconds(2000));
        return true;
    }
};

}  // namespace qztest
