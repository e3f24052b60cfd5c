// The ERP's route table: every page and JSON interface bound to its path and guard.
#pragma once
#include <vector>

#include "frame/routes.h"

namespace qz {

// The routes in registration order.
std::vector<RouteDef> routeTable();

}  // namespace qz
