// Executor: a pool of libpq connections; each request runs as one transaction on one of them.
#pragma once
#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <unordered_map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "localdb/gateway/api_error.h"
#include "localdb/gateway/jwt.h"
#include "localdb/gateway/sql_builder.h"

namespace qzrest {

using PgRow = std::vector<std::optional<std::string>>;

class PgPool {
public:
    PgPool(std::string conninfo, size_t maxConnections);
    ~PgPool();
    PgPool(const PgPool&) = delete;
    PgPool& operator=(const PgPool&) = delete;

    // Runs the statements in one transaction as the request's identity (its role switched to and
    // its claims set for that transaction alone, as PostgREST does) and returns the rows of the
    // last one. With `commitIf`, the transaction commits only when it accepts those rows, and is
    // rolled back otherwise (the rows are still returned).
    Outcome<std::vector<PgRow>> run(const Identity& who, const std::vector<SqlStatement>& statements,
                                    const std::function<bool(const std::vector<PgRow>&)>& commitIf = {});

    // A fresh connection of the pool's role, owned by the caller (PQfinish), or the error.
    Outcome<PGconn*> connect() const;

    // Prepared statements may no longer fit the tables: every connection drops its own before its next use.
    void invalidatePrepared() { generation_++; }

private:
    // A connection with the statements it has prepared, by SQL text, and the settings of each role
    // it has switched to, as the set_config calls that apply them (read once per catalogue load,
    // as PostgREST reads them with its schema cache).
    struct Session {
        PGconn* conn = nullptr;
        std::unordered_map<std::string, std::string> prepared;
        std::unordered_map<std::string, std::string> roleSettings;
        unsigned long generation = 0;
    };

    Outcome<Session*> acquire();
    void release(Session* s);
    Outcome<std::vector<PgRow>> execute(Session& s, const SqlStatement& st, bool mayRetry);
    static Outcome<std::vector<PgRow>> begin(Session& s, const Identity& who);
    static Outcome<std::string> roleSettingsOf(Session& s, const std::string& role);

    std::string conninfo_;
    size_t max_;
    size_t open_ = 0;
    std::vector<Session*> idle_;
    std::atomic<unsigned long> generation_{0};
    std::mutex mu_;
    std::condition_variable freed_;
};

}  // namespace qzrest
