// Test environment of the gateway suite: a throw-away PostgreSQL cluster, test tables, and
// gateways served in-process over real sockets, with a small HTTP client.
#include "tests/gateway/gateway_env.h"

#include <libpq-fe.h>
#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace gwtest {
namespace {

GatewayEnv* gEnv = nullptr;

const char* kSchema = R"SQL(
-- The roles a request switches to: the suite's key is a token of role anon.
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'anon') THEN CREATE ROLE anon NOLOGIN; END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'authenticated') THEN CREATE ROLE authenticated NOLOGIN; END IF;
END $$;
GRANT anon, authenticated TO quirsola_rest;
GRANT USAGE ON SCHEMA public TO anon, authenticated;
CREATE TABLE t_read (id int PRIMARY KEY, name text NOT NULL, qty int, price numeric(12,2), note text, flag boolean);
INSERT INTO t_read VALUES
  (1, 'alpha', 1, 1.50, NULL, true),
  (2, 'beta', 2, 2.25, 'x,y', false),
  (3, 'gamma', NULL, 3.00, '(p)', NULL),
  (4, 'two words', 4, 10.00, 'a"q', true),
  (5, 'Delta', 2, 0.10, 'plus+sign', false);
CREATE TABLE t_big (id int PRIMARY KEY, label text);
INSERT INTO t_big SELECT g, 'r' || g FROM generate_series(1, 2500) g;
CREATE TABLE t_write (id serial PRIMARY KEY, name text NOT NULL UNIQUE, qty int DEFAULT 7, note text,
                      created timestamptz NOT NULL DEFAULT now());
CREATE TABLE t_child (id serial PRIMARY KEY, parent int NOT NULL REFERENCES t_write(id));
CREATE TABLE t_secret (id int PRIMARY KEY);
GRANT SELECT ON t_read, t_big TO anon;
GRANT SELECT, INSERT, UPDATE, DELETE ON t_write, t_child TO anon;
GRANT USAGE ON ALL SEQUENCES IN SCHEMA public TO anon;
CREATE FUNCTION fn_json(t text, n int DEFAULT 3) RETURNS jsonb LANGUAGE sql AS $$ SELECT jsonb_build_object('t', t, 'n', n) $$;
CREATE FUNCTION fn_sum(a int, b int) RETURNS int LANGUAGE sql AS $$ SELECT a + b $$;
CREATE FUNCTION fn_void(msg text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN IF msg <> 'ok' THEN RAISE EXCEPTION '%', msg; END IF; END $$;
CREATE FUNCTION fn_status() RETURNS void LANGUAGE plpgsql AS $$
BEGIN RAISE SQLSTATE 'PT402' USING MESSAGE = 'pago requerido'; END $$;
CREATE FUNCTION fn_rows(min_qty int) RETURNS SETOF t_read LANGUAGE sql STABLE AS $$
SELECT * FROM t_read WHERE qty >= min_qty ORDER BY id $$;
CREATE FUNCTION fn_pairs() RETURNS TABLE(k int, v text) LANGUAGE sql STABLE AS $$ SELECT g, 'v' || g FROM generate_series(1, 3) g $$;
CREATE FUNCTION fn_big() RETURNS SETOF t_big LANGUAGE sql STABLE AS $$ SELECT * FROM t_big ORDER BY id $$;
CREATE FUNCTION fn_raise(state text) RETURNS void LANGUAGE plpgsql AS $$
BEGIN RAISE EXCEPTION USING ERRCODE = state, MESSAGE = 'fallo ' || state; END $$;
CREATE TABLE t_order (id int PRIMARY KEY, grp text NOT NULL, n int NOT NULL DEFAULT 0);
CREATE TABLE t_heap (id int PRIMARY KEY);
INSERT INTO t_heap VALUES (3), (1), (2);
GRANT SELECT ON t_heap TO anon;
GRANT SELECT, INSERT, UPDATE, DELETE ON t_order TO anon;
-- The scripts' role, which the hosted gateway's secret key stands for.
DO $$ BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'service_role') THEN CREATE ROLE service_role NOLOGIN; END IF;
END $$;
GRANT service_role TO quirsola_rest;
GRANT USAGE ON SCHEMA public TO service_role;
-- A table whose columns are granted one by one, as the users' table of the program.
CREATE TABLE t_cols (id serial PRIMARY KEY, name text NOT NULL, hidden text);
GRANT SELECT (id, name), INSERT (name, hidden) ON t_cols TO anon;
GRANT USAGE ON SEQUENCE t_cols_id_seq TO anon;
-- Whether the request's transaction is read-only.
CREATE VIEW v_modo AS SELECT current_setting('transaction_read_only') AS solo_lectura;
GRANT SELECT ON v_modo TO anon;
CREATE FUNCTION fn_modo() RETURNS text LANGUAGE sql STABLE AS $$ SELECT current_setting('transaction_read_only') $$;
CREATE FUNCTION fn_modo_volatil() RETURNS text LANGUAGE sql VOLATILE AS $$ SELECT current_setting('transaction_read_only') $$;
-- Who the request's transaction runs as, and the claims it sees.
CREATE FUNCTION fn_quien() RETURNS jsonb LANGUAGE sql STABLE AS $$
SELECT jsonb_build_object('rol', current_user, 'claims', current_setting('request.jwt.claims', true)::jsonb) $$;
-- The settings the request's transaction runs with, and a statement as long as asked.
CREATE FUNCTION fn_ajustes() RETURNS jsonb LANGUAGE sql STABLE AS $$
SELECT jsonb_build_object('statement_timeout', current_setting('statement_timeout'),
                          'headers', current_setting('request.headers', true)::jsonb) $$;
CREATE FUNCTION fn_dormir(segundos float8) RETURNS boolean LANGUAGE sql VOLATILE AS $$ SELECT pg_sleep(segundos) IS NOT NULL $$;
)SQL";

std::string runCommand(const std::string& cmd, int& rc) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        rc = -1;
        return out;
    }
    std::array<char, 4096> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    rc = pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string clusterScript() { return std::string(QZ_SOURCE_DIR) + "/localdb/cluster.sh"; }

}  // namespace

std::string Reply::header(const std::string& name) const {
    for (auto& [k, v] : headers)
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "";
}

nlohmann::json Reply::json() const { return nlohmann::json::parse(body, nullptr, false); }

RunningGateway::RunningGateway(qzrest::GatewayOptions opt) : server_(std::make_unique<qzrest::GatewayServer>(std::move(opt))) {
    auto p = server_->start();
    if (!p) {
        ADD_FAILURE() << "el gateway no arrancó: " << p.error().message << " " << p.error().details.value_or("");
        return;
    }
    port_ = *p;
    thread_ = std::thread([this] { server_->serve(); });
    // Serving starts on the thread; the socket is bound already, so clients may connect now.
}

RunningGateway::~RunningGateway() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

GatewayEnv& GatewayEnv::get() {
    std::call_once(gEnv->once_, [] { gEnv->error_ = gEnv->start(); });
    return *gEnv;
}

void GatewayEnv::SetUp() {}

// The cluster is made on first use, so tests of pure functions do not pay for it.
std::string GatewayEnv::start() {
    char tmpl[] = "/tmp/qz-gateway-XXXXXX";
    if (!mkdtemp(tmpl)) return "mkdtemp falló";
    dir_ = tmpl;
    int rc = 0;
    std::string port = runCommand(clusterScript() + " freeport", rc);
    if (rc != 0) return "freeport falló";
    pgPort_ = std::stoi(port);
    // initdb and create-db cost seconds: a stopped template cluster in the build folder is made once
    // (per version of cluster.sh) and copied for each test process.
    std::string script = clusterScript();
    std::string tmplDir = std::string(QZ_BINARY_DIR) + "/gateway-test-template";
    std::string prepare =
        "set -e; S='" + script + "'; T='" + tmplDir + "'; D='" + dir_ + "'; V=$(md5sum \"$S\" | cut -d' ' -f1); "
        "flock \"$T.lock\" sh -c 'S=$0; T=$1; V=$2; "
        "if [ \"$(cat \"$T/ready\" 2>/dev/null)\" != \"$V\" ]; then rm -rf \"$T\"; P=$(\"$S\" freeport); "
        "\"$S\" init \"$T\" && \"$S\" start \"$T\" $P && \"$S\" create-db \"$T\" $P && \"$S\" stop \"$T\" && echo $V > \"$T/ready\"; fi' "
        "\"$S\" \"$T\" \"$V\"; "
        "cp -a \"$T/.\" \"$D/\"; rm -f \"$D/ready\"; chmod 711 \"$D\" 2>&1";
    std::string out = runCommand(prepare, rc);
    if (rc != 0) return "plantilla del cluster: " + out;
    out = runCommand(script + " start " + dir_ + " " + port + " 2>&1", rc);
    clusterStarted_ = true;
    if (rc != 0) return "start: " + out;
    superConn_ = runCommand(clusterScript() + " conninfo " + dir_ + " " + port + " superuser", rc);
    restConn_ = runCommand(clusterScript() + " conninfo " + dir_ + " " + port + " rest", rc);
    std::string err = sql(kSchema);
    if (!err.empty()) return "schema: " + err;
    main_ = std::make_unique<RunningGateway>(options());
    if (!main_->ok()) return "el gateway no arrancó";
    return "";
}

void GatewayEnv::TearDown() {
    main_.reset();
    if (clusterStarted_) {
        int rc = 0;
        runCommand(clusterScript() + " stop " + dir_ + " 2>&1", rc);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

std::string GatewayEnv::sql(const std::string& statements) {
    PGconn* c = PQconnectdb(superConn_.c_str());
    std::string err;
    if (PQstatus(c) != CONNECTION_OK) {
        err = PQerrorMessage(c);
    } else {
        PGresult* r = PQexec(c, statements.c_str());
        if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) err = PQresultErrorMessage(r);
        PQclear(r);
    }
    PQfinish(c);
    return err;
}

qzrest::GatewayOptions GatewayEnv::options() const {
    qzrest::GatewayOptions o;
    o.conninfo = restConn_;
    o.jwtSecret = kJwtSecret;
    o.keys = {kPublishableKey, kSecretKey};
    o.dbConnections = 4;
    return o;
}

Reply call(const std::string& method, const std::string& path, const std::string& body, const CallOptions& o) {
    if (!o.port && !GatewayEnv::get().ready()) return Reply{-1, GatewayEnv::get().error(), {}};
    int port = o.port ? o.port : GatewayEnv::get().gateway().port();
    std::unique_ptr<httplib::ClientImpl> cli;
    if (o.caFile.empty()) {
        cli = std::make_unique<httplib::ClientImpl>("127.0.0.1", port);
    } else {
        auto ssl = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
        ssl->set_ca_cert_path(o.caFile.c_str());
        ssl->enable_server_certificate_verification(true);
        cli = std::move(ssl);
    }
    cli->set_url_encode(false);
    cli->set_read_timeout(20, 0);
    httplib::Request req;
    req.method = method;
    req.path = "/rest/v1/" + path;
    req.headers = o.headers;
    if (o.withKey) {
        req.headers.emplace("apikey", kApiKey);
        req.headers.emplace("Authorization", std::string("Bearer ") + kApiKey);
    }
    if (!body.empty()) {
        req.body = body;
        req.headers.emplace("Content-Type", "application/json");
    }
    Reply reply;
    auto res = cli->send(req);
    if (!res) {
        reply.status = -1;
        reply.body = httplib::to_string(res.error());
        return reply;
    }
    reply.status = res->status;
    reply.body = res->body;
    reply.headers = res->headers;
    return reply;
}

Reply call(const std::string& method, const std::string& path, const std::string& body, httplib::Headers headers) {
    CallOptions o;
    o.headers = std::move(headers);
    return call(method, path, body, o);
}

static ::testing::Environment* const kRegistered = [] {
    gEnv = new GatewayEnv;
    return ::testing::AddGlobalTestEnvironment(gEnv);
}();

}  // namespace gwtest
