// The outbound client over the kept-alive connections of the process's shared pool.
#pragma once
#include "frame/rest.h"

namespace qz {

// httpDo over a kept-alive connection of the shared pool (TLS sessions resumed). libcurl may send
// the request again once when a kept-alive connection turns out closed by the server, so requests
// that must go out exactly once (the despatch send) use httpDo, which opens a fresh connection.
Result<HttpAnswer> httpDoReusing(const OutboundRequest& req);

}  // namespace qz
