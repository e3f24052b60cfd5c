// Executor: a pool of libpq connections; each request runs as one transaction on one of them.
// Statements are prepared once per connection (the texts repeat, the values are parameters),
// which spares the server parsing and planning the same text on every request.
#include "localdb/gateway/pg_pool.h"

#include "localdb/gateway/pg_errors.h"

namespace qzrest {
namespace {

constexpr size_t kMaxPreparedPerConnection = 500;

struct ResultGuard {
    PGresult* r;
    ~ResultGuard() { PQclear(r); }
};

std::vector<PgRow> rowsOf(PGresult* r) {
    std::vector<PgRow> rows;
    int n = PQntuples(r), m = PQnfields(r);
    rows.reserve(n);
    for (int i = 0; i < n; ++i) {
        PgRow row;
        row.reserve(m);
        for (int j = 0; j < m; ++j) {
            if (PQgetisnull(r, i, j)) row.emplace_back(std::nullopt);
            else row.emplace_back(std::string(PQgetvalue(r, i, j), PQgetlength(r, i, j)));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

bool execSimple(PGconn* c, const char* sql) {
    ResultGuard g{PQexec(c, sql)};
    return PQresultStatus(g.r) == PGRES_COMMAND_OK;
}

bool isStalePlan(const PGresult* r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    return state && std::string(state) == "0A000";
}

}  // namespace

PgPool::PgPool(std::string conninfo, size_t maxConnections) : conninfo_(std::move(conninfo)), max_(maxConnections ? maxConnections : 1) {}

PgPool::~PgPool() {
    for (auto* s : idle_) {
        PQfinish(s->conn);
        delete s;
    }
}

Outcome<PGconn*> PgPool::connect() const {
    PGconn* c = PQconnectdb(conninfo_.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        ApiError e = errorFromResult(nullptr, c);
        PQfinish(c);
        return std::unexpected(e);
    }
    return c;
}

Outcome<PgPool::Session*> PgPool::acquire() {
    Session* s = nullptr;
    {
        std::unique_lock lock(mu_);
        freed_.wait(lock, [&] { return !idle_.empty() || open_ < max_; });
        if (!idle_.empty()) {
            s = idle_.back();
            idle_.pop_back();
        } else {
            ++open_;
        }
    }
    if (!s) {
        auto c = connect();
        if (!c) {
            std::lock_guard lock(mu_);
            --open_;
            freed_.notify_one();
            return std::unexpected(c.error());
        }
        s = new Session{*c, {}, {}, generation_.load()};
    }
    if (s->generation != generation_.load()) {
        s->generation = generation_.load();
        s->prepared.clear();
        s->roleSettings.clear();
        execSimple(s->conn, "DEALLOCATE ALL");
    }
    return s;
}

void PgPool::release(Session* s) {
    bool healthy = PQstatus(s->conn) == CONNECTION_OK && PQtransactionStatus(s->conn) == PQTRANS_IDLE;
    if (!healthy) {
        PQfinish(s->conn);
        delete s;
    }
    std::lock_guard lock(mu_);
    if (healthy) idle_.push_back(s);
    else --open_;
    freed_.notify_one();
}

Outcome<std::vector<PgRow>> PgPool::execute(Session& s, const SqlStatement& st, bool mayRetry) {
    std::vector<const char*> values;
    for (auto& p : st.params) values.push_back(p ? p->c_str() : nullptr);
    auto it = s.prepared.find(st.text);
    if (it == s.prepared.end()) {
        if (s.prepared.size() >= kMaxPreparedPerConnection) {
            execSimple(s.conn, "DEALLOCATE ALL");
            s.prepared.clear();
        }
        std::string name = "qz" + std::to_string(s.prepared.size() + 1);
        // Every value is sent as text; its type comes from the cast beside it in SQL, or from its use.
        std::vector<Oid> types(st.params.size(), 0);
        ResultGuard g{PQprepare(s.conn, name.c_str(), st.text.c_str(), static_cast<int>(types.size()), types.data())};
        if (PQresultStatus(g.r) != PGRES_COMMAND_OK) return std::unexpected(errorFromResult(g.r, s.conn));
        it = s.prepared.emplace(st.text, name).first;
    }
    ResultGuard g{PQexecPrepared(s.conn, it->second.c_str(), static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0)};
    auto status = PQresultStatus(g.r);
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) return rowsOf(g.r);
    // A table changed under a prepared statement: prepare it afresh once.
    if (mayRetry && isStalePlan(g.r) && PQtransactionStatus(s.conn) == PQTRANS_IDLE) {
        execSimple(s.conn, "DEALLOCATE ALL");
        s.prepared.clear();
        return execute(s, st, false);
    }
    return std::unexpected(errorFromResult(g.r, s.conn));
}

Outcome<std::vector<PgRow>> PgPool::run(const Identity& who, const std::vector<SqlStatement>& statements,
                                        const std::function<bool(const std::vector<PgRow>&)>& commitIf) {
    auto session = acquire();
    if (!session) return std::unexpected(session.error());
    Session& s = **session;
    PGconn* c = s.conn;
    Outcome<std::vector<PgRow>> out = std::vector<PgRow>{};
    bool begun = true;
    for (int attempt = 0; attempt < 2; ++attempt) {
        out = begin(s, who);
        begun = out.has_value();
        for (size_t k = 0; out && k < statements.size(); ++k) out = execute(s, statements[k], false);
        // A table changed under a prepared statement: the transaction is begun again once with
        // every statement prepared afresh.
        bool stale = !out && out.error().code == "0A000" && attempt == 0 && PQstatus(c) == CONNECTION_OK;
        if (!stale) break;
        execSimple(c, "ROLLBACK");
        execSimple(c, "DEALLOCATE ALL");
        s.prepared.clear();
    }
    if (PQstatus(c) == CONNECTION_OK) {
        if (!out || (commitIf && !commitIf(*out))) {
            execSimple(c, "ROLLBACK");
        } else {
            // A deferred constraint fails at COMMIT: the request failed then, not before.
            ResultGuard g{PQexec(c, "COMMIT")};
            if (PQresultStatus(g.r) != PGRES_COMMAND_OK) out = std::unexpected(errorFromResult(g.r, c));
        }
    }
    release(&s);
    // Insufficient privilege is a 401 for the public key and a 403 for a signed-in role (PostgREST).
    if (begun && !out && out.error().code == "42501") out.error().status = who.role == kAnonRole ? 401 : 403;
    return out;
}

// The role's own settings (ALTER ROLE … SET), statement_timeout above all, as the set_config calls
// that apply them for one transaction: SET ROLE alone leaves them out, and PostgREST applies them
// when it switches role. Only those a user may set; one given for this database wins over one for
// all. Read as the gateway's own role.
Outcome<std::string> PgPool::roleSettingsOf(Session& s, const std::string& role) {
    if (auto it = s.roleSettings.find(role); it != s.roleSettings.end()) return it->second;
    const char* sql =
        "SELECT DISTINCT ON (split_part(c, '=', 1)) split_part(c, '=', 1), substr(c, strpos(c, '=') + 1) "
        "FROM pg_db_role_setting d CROSS JOIN LATERAL unnest(d.setconfig) c "
        "WHERE d.setrole = (SELECT oid FROM pg_roles WHERE rolname = $1) "
        "AND d.setdatabase IN (0, (SELECT oid FROM pg_database WHERE datname = current_database())) "
        "AND EXISTS (SELECT 1 FROM pg_settings p WHERE p.name = split_part(c, '=', 1) AND p.context = 'user') "
        "ORDER BY split_part(c, '=', 1), d.setdatabase DESC";
    const char* values[] = {role.c_str()};
    ResultGuard g{PQexecParams(s.conn, sql, 1, nullptr, values, nullptr, nullptr, 0)};
    if (PQresultStatus(g.r) != PGRES_TUPLES_OK) return std::unexpected(errorFromResult(g.r, s.conn));
    std::string calls;
    for (const auto& row : rowsOf(g.r)) {
        char* name = PQescapeLiteral(s.conn, row[0]->data(), row[0]->size());
        char* value = PQescapeLiteral(s.conn, row[1]->data(), row[1]->size());
        if (name && value) calls += std::string(", set_config(") + name + ", " + value + ", true)";
        PQfreemem(name);
        PQfreemem(value);
    }
    return s.roleSettings.emplace(role, calls).first->second;
}

Outcome<std::vector<PgRow>> PgPool::begin(Session& s, const Identity& who) {
    PGconn* c = s.conn;
    auto settings = roleSettingsOf(s, who.role);
    if (!settings) return std::unexpected(settings.error());
    // One round trip: the transaction, its role with the role's settings and its claims (local to
    // the transaction), and the request's headers as the hosted REST layer passes them.
    auto literal = [c](const std::string& v) {
        char* q = PQescapeLiteral(c, v.data(), v.size());
        std::string out = q ? q : "NULL";
        PQfreemem(q);
        return out;
    };
    std::string sql = std::string(who.readOnly ? "BEGIN READ ONLY" : "BEGIN") + "; SELECT set_config('role', " + literal(who.role) + ", true)" +
                      *settings + ", set_config('request.jwt.claims', " + literal(who.claims) + ", true), set_config('request.method', " +
                      literal(who.method) + ", true), set_config('request.path', " + literal(who.path) +
                      ", true), set_config('request.headers', " + literal(who.headers) + ", true)";
    ResultGuard g{PQexec(c, sql.c_str())};
    if (PQresultStatus(g.r) != PGRES_TUPLES_OK) {
        ApiError e = errorFromResult(g.r, c);
        // A role that does not exist, or that the gateway may not become: the token is not one of
        // this project's users (PostgREST answers 401).
        if (e.code == "22023" || e.code == "42501") e.status = 401;
        return std::unexpected(e);
    }
    return std::vector<PgRow>{};
}

}  // namespace qzrest
