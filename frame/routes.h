// Route definitions (path, handler, guard) and the router built from them. The ERP's own table
// lives in app/route_table.cpp, above every subsystem.
#pragma once
#include <string>
#include <vector>

#include "frame/http/http.h"
#include "frame/http/router.h"

namespace qz {

enum class Guard { None, Auth, AuthSaveAs };

struct RouteDef {
    std::string path;
    Handler handler;
    Guard guard;
};

// Wraps each handler in its guard and registers it.
Router buildRouter(const std::vector<RouteDef>& table);

}  // namespace qz
