// Socket facilities of the local server: a departed client, the listen queue, the descriptor limit.
#pragma once

namespace platform {

// True when the TCP connection from remotePort to our localPort has been closed by the peer.
// Unknown connections count as still open.
bool peerClosed(int localPort, int remotePort);

// Lets a listening socket queue at least `backlog` connections not yet accepted.
bool widenListenQueue(long long socket, int backlog);

// Raises the process's limit of open descriptors to what the system allows (each served
// connection holds one).
void raiseOpenFileLimit();

}  // namespace platform
