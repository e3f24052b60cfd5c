// Who a request acts as: its JWT verified as PostgREST does (HS256 with the project's secret,
// expiry), the database role its `role` claim names, and its claims for SQL.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "localdb/gateway/api_error.h"

namespace qzrest {

struct Identity {
    std::string role;    // the database role the request's transaction switches to
    std::string claims;  // the token's payload as JSON, for request.jwt.claims
    // The request itself, for request.method and request.path, as PostgREST sets them.
    std::string method, path;
};

// The role of a token without a `role` claim (PostgREST's db-anon-role).
inline constexpr const char* kAnonRole = "anon";

// Verifies an HS256 JWT with the secret at the given moment (seconds since the epoch): the
// identity it carries, or PostgREST's 401 (PGRST301 for a token that cannot be trusted, PGRST303
// for claims that do not hold, such as an expiry that has passed).
Outcome<Identity> verifyJwt(std::string_view token, std::string_view secret, std::int64_t now);

// The identity of a request from its `apikey` and `Authorization` headers, as the hosted service
// does it: the apikey must be a project key (a token of this secret whose role is anon or
// service_role); the bearer token, when there is one, is the request's identity, else the apikey.
Outcome<Identity> identifyRequest(std::string_view apikey, std::string_view authorization, std::string_view secret,
                                  std::int64_t now);

}  // namespace qzrest
