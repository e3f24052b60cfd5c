// Finds the connection's socket among our descriptors and asks the kernel whether the peer hung up.
#include "platform/socket_watch.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace platform {

static int portOf(const sockaddr_storage& ss) {
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(ss).sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(ss).sin6_port);
    return -1;
}

bool peerClosed(int localPort, int remotePort) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return false;
    bool closed = false;
    while (dirent* e = readdir(dir)) {
        int fd = std::atoi(e->d_name);
        if (fd <= 2) continue;
        struct stat st {};
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_storage local{}, peer{};
        socklen_t ll = sizeof local, pl = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0) continue;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
        if (portOf(local) != localPort || portOf(peer) != remotePort) continue;
        pollfd p{fd, POLLRDHUP, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) closed = true;
        break;
    }
    closedir(dir);
    return closed;
}

}  // namespace platform

namespace platform {

bool widenListenQueue(long long socket, int backlog) { return ::listen(static_cast<int>(socket), backlog) == 0; }

void raiseOpenFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace platform

namespace platform {

bool socketReady(long long socket, bool forWriting, int timeoutMs) {
    short events = forWriting ? POLLOUT : POLLIN;
    pollfd p{static_cast<int>(socket), events, 0};
    int r;
    do r = ::poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR));
}

long long socketRead(long long socket, char* buf, size_t size, int timeoutMs) {
    int fd = static_cast<int>(socket);
    ssize_t n;
    do n = ::recv(fd, buf, size, MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
    if (!socketReady(socket, false, timeoutMs)) return -1;
    do n = ::recv(fd, buf, size, 0);
    while (n < 0 && errno == EINTR);
    return n;
}

long long socketWrite(long long socket, const char* buf, size_t size) {
    ssize_t n;
    do n = ::send(static_cast<int>(socket), buf, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
}

void setSocketTimeouts(long long socket, int readMs, int writeMs) {
    timeval r{readMs / 1000, (readMs % 1000) * 1000}, w{writeMs / 1000, (writeMs % 1000) * 1000};
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
    setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
}

void socketAddress(long long socket, bool peer, std::string& ip, int& port) {
    ip.clear();
    port = -1;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = static_cast<int>(socket);
    if ((peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    else if (ss.ss_family == AF_INET6) inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
    ip = text;
    port = portOf(ss);
}

void drainBeforeClose(long long socket, int limitMs) {
    int fd = static_cast<int>(socket);
    ::shutdown(fd, SHUT_WR);
    char sink[16384];
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < until && socketReady(socket, false, 200)) {
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    }
}

void closeSocket(long long socket) {
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
    ::close(static_cast<int>(socket));
}

}  // namespace platform
