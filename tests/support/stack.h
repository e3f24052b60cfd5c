// Test support: a real temporary PostgreSQL cluster with the schema, behind the real gateway.
//
//   auto& db = qztest::LocalDb::shared();   // started once per test program, torn down at exit
//   db.sql("INSERT INTO bd_maestros ...");  // as the database owner
//   db.truncate({"bd_maestros"});
//   db.scalar("SELECT count(*) FROM bd_maestros");  // "0"
// `shared()` also points the program's settings (rest_url, rest_key) at the gateway, so the
// code under test reaches the database exactly as in production: through /rest/v1/.
#pragma once
#include <initializer_list>
#include <map>
#include <string>

#include "frame/app.h"
#include "frame/auth.h"
#include "tests/support/process.h"

namespace qztest {

struct LocalDb {
    std::string dir;        // cluster folder
    int pgPort = 0;
    int restPort = 0;
    std::string restUrl;    // http://127.0.0.1:PORT (plain HTTP for tests)
    std::string apiKey;      // the project's public key: a token of role anon
    std::string serviceKey;  // the scripts' loading key: a token of role service_role (bypasses row policies)
    // The same two keys in the hosted service's current form: publishable (anon), secret (service_role).
    std::string publishableKey, secretKey;
    std::string ownerConn;  // libpq conninfo of the owner (with passfile)
    Child gateway;

    static LocalDb& shared();
    // Runs SQL as the owner with psql -At; returns its output; fails the test on error.
    std::string sql(const std::string& statements) const;
    // Empties the tables and analyses them again, so plans always follow statistics.
    void truncate(std::initializer_list<std::string> tables) const;
    // Runs SQL as the owner without failing the test: the error text, empty on success.
    std::string trySql(const std::string& statements) const;
    // The first column of the first row of a query (empty on failure or no row).
    std::string scalar(const std::string& query) const;
    // A token of the user, signed by the database for a session it opens as sign-in does (the
    // user is added, without a password, when absent).
    std::string tokenDe(const qz::User& u) const;
    std::string tokenDe(const std::string& usuario) const;
    // A session of the user opened in the database as sign-in opens one: its id, renewal secret
    // and token.
    std::optional<qz::SignedIn> sesionDe(const qz::User& u) const;
    // Points the program's settings at the gateway again (after a test pointed them elsewhere).
    void useGateway() const;
    // The gateway reported that it listens.
    bool ready() const { return gatewayUp; }
    void stop();

    bool gatewayUp = false;
    // Adds the user of an in-process session unless the suite made him.
    void addSessionUser(const qz::User& u) const;
};

}  // namespace qztest
