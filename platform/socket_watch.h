// Socket facilities of the local server: a departed client, the listen queue, the descriptor
// limit, and reading and writing a connection with time limits.
#pragma once
#include <cstddef>
#include <string>

namespace platform {

// True when the TCP connection from remotePort to our localPort has been closed by the peer.
// Unknown connections count as still open.
bool peerClosed(int localPort, int remotePort);

// Lets a listening socket queue at least `backlog` connections not yet accepted.
bool widenListenQueue(long long socket, int backlog);

// Raises the process's limit of open descriptors to what the system allows (each served
// connection holds one).
void raiseOpenFileLimit();

// Waits until the socket has bytes to read or has been closed by the peer (or, forWriting, can
// take more bytes) for at most timeoutMs; false when the time ran out.
bool socketReady(long long socket, bool forWriting, int timeoutMs);

// Reads what the socket holds, waiting at most timeoutMs for a first byte: the count read, 0 when
// the peer has closed, -1 on a failure or when the time ran out.
long long socketRead(long long socket, char* buf, size_t size, int timeoutMs);

// Writes bytes, waiting within the socket's write limit: the count written, or -1.
long long socketWrite(long long socket, const char* buf, size_t size);

// Limits on one blocking read or write of the socket (TLS calls read and write it directly).
void setSocketTimeouts(long long socket, int readMs, int writeMs);

// The address and port of this end of the connection, or of its peer; "" and -1 when unknown.
void socketAddress(long long socket, bool peer, std::string& ip, int& port);

// Stops sending, then reads and drops what the peer still sends for at most limitMs: closing with
// unread bytes would reset the connection, and the peer could lose the answer already sent.
void drainBeforeClose(long long socket, int limitMs);

// Ends the connection and frees the socket.
void closeSocket(long long socket);

}  // namespace platform
