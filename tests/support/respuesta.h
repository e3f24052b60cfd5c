// Test support: an answer as the client receives it, a streamed body written out whole, as the
// listener (or the save-as wrapper) writes it after the handler returns.
#pragma once
#include <string_view>
#include <utility>

#include "frame/http/http.h"

namespace qztest {

inline qz::Response& entera(qz::Response& w) {
    if (!w.streamer) return w;
    auto streamer = std::move(w.streamer);
    w.streamer = nullptr;
    streamer([&w](std::string_view chunk) {
        w.body.append(chunk);
        return true;
    });
    return w;
}

}  // namespace qztest
