// Socket facilities of the local server (Windows: a departed client is not observable from here).
#include "platform/socket_watch.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>

namespace platform {

bool peerClosed(int, int) { return false; }

bool widenListenQueue(long long socket, int backlog) { return ::listen(static_cast<SOCKET>(socket), backlog) == 0; }

// Windows has no per-process descriptor limit of this kind.
void raiseOpenFileLimit() {}

}  // namespace platform

namespace platform {

bool socketReady(long long socket, bool forWriting, int timeoutMs) {
    WSAPOLLFD p{static_cast<SOCKET>(socket), static_cast<SHORT>(forWriting ? POLLOUT : POLLRDNORM), 0};
    int r = WSAPoll(&p, 1, timeoutMs);
    return r > 0 && (p.revents & (p.events | POLLHUP | POLLERR));
}

long long socketRead(long long socket, char* buf, size_t size, int timeoutMs) {
    if (!socketReady(socket, false, timeoutMs)) return -1;
    int n = ::recv(static_cast<SOCKET>(socket), buf, static_cast<int>(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

long long socketWrite(long long socket, const char* buf, size_t size) {
    int n = ::send(static_cast<SOCKET>(socket), buf, static_cast<int>(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

void setSocketTimeouts(long long socket, int readMs, int writeMs) {
    DWORD r = static_cast<DWORD>(readMs), w = static_cast<DWORD>(writeMs);
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&r), sizeof r);
    setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&w), sizeof w);
}

void socketAddress(long long socket, bool peer, std::string& ip, int& port) {
    ip.clear();
    port = -1;
    sockaddr_storage ss{};
    int len = sizeof ss;
    auto s = static_cast<SOCKET>(socket);
    if ((peer ? getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) : getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len)) != 0) return;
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

void drainBeforeClose(long long socket, int limitMs) {
    auto s = static_cast<SOCKET>(socket);
    ::shutdown(s, SD_SEND);
    char sink[16384];
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < until && socketReady(socket, false, 200)) {
        int n = ::recv(s, sink, sizeof sink, 0);
        if (n <= 0) break;
    }
}

void closeSocket(long long socket) {
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
    ::closesocket(static_cast<SOCKET>(socket));
}

}  // namespace platform
