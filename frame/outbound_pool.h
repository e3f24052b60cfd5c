// The outbound client over the kept-alive connections of the process's shared pool.
#pragma once
#include "frame/rest.h"

namespace qz {

// httpDo over a kept-alive connection of the shared pool (TLS sessions resumed). libcurl may send
// a request again once when a kept-alive connection turns out closed by the server, so a write
// (any method but GET and HEAD) always opens a connection of its own, left in the pool afterwards;
// the despatch send uses httpDo, whose connection serves that one exchange only.
Result<HttpAnswer> httpDoReusing(const OutboundRequest& req);

// Whether the last failed exchange of this thread had sent its request (some bytes of it went out)
// before it failed: the server may have acted on it. False after a success or when nothing left.
bool peticionSalioSinRespuesta();

}  // namespace qz
