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
    // The request's headers as a JSON object of lower-case names (request.headers), with the
    // client's address in x-forwarded-for as the hosted REST layer hands it on.
    std::string headers = "{}";
    // GET reads and calls of STABLE or IMMUTABLE functions run in a read-only transaction.
    bool readOnly = false;
};

// The project's API keys of the current form ("sb_publishable_…", "sb_secret_…"), beside the
// legacy JWT keys: the publishable key stands for role anon, the secret key for service_role.
struct ProjectKeys {
    std::string publishable;
    std::string secret;
};

// The role of a token without a `role` claim (PostgREST's db-anon-role).
inline constexpr const char* kAnonRole = "anon";

// Verifies an HS256 JWT with the secret at the given moment (seconds since the epoch): the
// identity it carries, or PostgREST's 401 (PGRST301 for a token that cannot be trusted, PGRST303
// for claims that do not hold, such as an expiry that has passed).
Outcome<Identity> verifyJwt(std::string_view token, std::string_view secret, std::int64_t now);

// The identity of a request from its `apikey` and `Authorization` headers, as the hosted service
// does it: the apikey must be a project key (a legacy token of this secret whose role is anon or
// service_role, or one of the current keys); the bearer token, when there is one, is the
// request's identity, else the apikey. A bearer that is a current-form key is refused: another
// key as the hosted gateway refuses it, the apikey itself as the REST layer refuses a non-JWT.
Outcome<Identity> identifyRequest(std::string_view apikey, std::string_view authorization, std::string_view secret,
                                  std::int64_t now, const ProjectKeys& keys = {});

}  // namespace qzrest
