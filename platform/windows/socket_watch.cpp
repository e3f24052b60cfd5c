// Socket facilities of the local server (Windows: a departed client is not observable from here).
#include "platform/socket_watch.h"

#include <winsock2.h>

namespace platform {

bool peerClosed(int, int) { return false; }

bool widenListenQueue(long long socket, int backlog) { return ::listen(static_cast<SOCKET>(socket), backlog) == 0; }

// Windows has no per-process descriptor limit of this kind.
void raiseOpenFileLimit() {}

}  // namespace platform
