// HTTP layer of the gateway: /rest/v1/ routes, API key check, Prefer and Range, answers.
#pragma once
#include <httplib.h>

#include <string>

#include "localdb/gateway/catalog.h"
#include "localdb/gateway/jwt.h"
#include "localdb/gateway/pg_pool.h"

namespace qzrest {

struct HandlerConfig {
    std::string jwtSecret;  // the project's HS256 secret
    ProjectKeys keys;       // the current-form API keys, when the project has them
    long long maxRows = 1000;
    size_t maxBodyBytes = 64u << 20;
};

// Range of rows a read answers: [first, last] (last absent: open) from Range, limit and offset.
struct RowRange {
    long long first = 0;
    std::optional<long long> last;
};

// Intersection of the Range header's items with offset/limit, capped at maxRows rows.
Outcome<RowRange> requestedRange(const std::string& rangeHeader, const std::string& rangeUnit, std::optional<long long> limit,
                                 std::optional<long long> offset, long long maxRows);
// Content-Range value and status of a read of n rows starting at first, with the total when counted.
std::pair<std::string, int> contentRange(long long first, long long n, std::optional<long long> total, bool emptyMeansNone);

void mountRestRoutes(httplib::Server& server, const HandlerConfig& config, PgPool& pool, CatalogStore& catalog);

}  // namespace qzrest
