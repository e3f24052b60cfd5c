// Route definitions (path, handler, guard) and the router built from them. The ERP's own table
// lives in app/route_table.cpp, above every subsystem.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "frame/http/http.h"
#include "frame/http/router.h"
#include "frame/http/server.h"

namespace qz {

enum class Guard { None, Auth, AuthSaveAs };

// A JSON body: what a route takes unless it says otherwise.
inline constexpr size_t kJsonBodyLimit = 1u << 20;
// A file upload: the whole form, files included.
inline constexpr size_t kUploadBodyLimit = 64u << 20;

// The body a route takes. A route behind a guard takes one only from a request its guard lets
// through; a route without one takes it from anybody, unless its handler checks the session
// itself: then that check (which answers a request it refuses) comes before the body.
struct BodyRule {
    size_t limit = kJsonBodyLimit;
    std::function<bool(Response&, const Request&)> sessionCheck = {};
};

struct RouteDef {
    std::string path;
    Handler handler;
    Guard guard;
    BodyRule body = {};
};

// Wraps each handler in its guard and registers it with the body it takes.
Router buildRouter(const std::vector<RouteDef>& table);
// The listener's question before it reads a byte of a request's body: the limit of the body the
// request's route takes, or, for a request its route's guard refuses, the guard's answer. A path
// no route serves takes no body. The router must outlive the listener.
BodyAdmission admitBody(const Router& router, const Request& head);

}  // namespace qz
