// A temporary cluster and gateway for integration tests.
#include "tests/support/stack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/rest.h"
#include "frame/settings.h"
#include "tests/support/sql.h"

namespace qztest {

namespace {

std::string cluster(const std::string& args) {
    int status = 0;
    std::string out = sh(std::string(QZ_SOURCE_DIR) + "/localdb/cluster.sh " + args + " 2>&1", &status);
    if (status != 0) ADD_FAILURE() << "cluster.sh " << args << ": " << out;
    return out;
}

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

LocalDb* instance = nullptr;

}  // namespace

LocalDb& LocalDb::shared() {
    if (instance) return *instance;
    instance = new LocalDb();
    LocalDb& db = *instance;
    db.dir = tempDir("qz-db");
    sh("chmod 711 " + db.dir);
    cluster("init " + db.dir + "/pg");
    db.pgPort = std::stoi(cluster("freeport"));
    cluster("start " + db.dir + "/pg " + std::to_string(db.pgPort));
    cluster("create-db " + db.dir + "/pg " + std::to_string(db.pgPort));
    cluster("apply " + db.dir + "/pg " + std::to_string(db.pgPort));
    db.ownerConn = cluster("conninfo " + db.dir + "/pg " + std::to_string(db.pgPort) + " superuser");
    std::string restConn = cluster("conninfo " + db.dir + "/pg " + std::to_string(db.pgPort) + " rest");
    // The project's JWT secret: the gateway reads it from its file, the database keeps it where
    // its sign-in finds it, stored by the owner as an administrator of a hosted project does.
    const std::string secret = sh("head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \\n'");
    {
        std::ofstream f(db.dir + "/jwt.secret");
        f << secret;
        std::ofstream q(db.dir + "/jwt.sql");
        q << "INSERT INTO quirsola_interno.secreto_jwt (secreto) VALUES ('" << secret
          << "') ON CONFLICT (id) DO UPDATE SET secreto = EXCLUDED.secreto;";
    }
    sh("chmod 600 " + db.dir + "/jwt.secret " + db.dir + "/jwt.sql");
    int status = 0;
    std::string out = sh("psql " + shellQuote(db.ownerConn) + " -X -q -v ON_ERROR_STOP=1 -f " + db.dir + "/jwt.sql 2>&1", &status);
    if (status != 0) ADD_FAILURE() << "no se guardó el secreto JWT: " << out;
    sh("rm -f " + db.dir + "/jwt.sql");
    // The project's public key (role anon) and the loading key of scripts (service_role), both
    // signed by the database itself.
    db.apiKey = db.scalar("SELECT quirsola_interno.firmar_jwt('{\"role\":\"anon\",\"iss\":\"quirsola\"}')");
    db.serviceKey = db.scalar("SELECT quirsola_interno.firmar_jwt('{\"role\":\"service_role\",\"iss\":\"quirsola\"}')");
    if (db.apiKey.empty() || db.serviceKey.empty()) ADD_FAILURE() << "no se firmaron las claves del proyecto";
    // Statistics as a database that has run a while has them (autovacuum analyses a table after a
    // few dozen rows): plans, and with them whether a row policy's helper runs at all, follow them.
    db.sql("ANALYZE");
    db.publishableKey = "sb_publishable_" + sh("head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \\n'");
    db.secretKey = "sb_secret_" + sh("head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \\n'");
    {
        std::ofstream f(db.dir + "/api-keys");
        f << "publishable=" << db.publishableKey << "\nsecret=" << db.secretKey << "\n";
    }
    sh("chmod 600 " + db.dir + "/api-keys");
    db.restPort = std::stoi(cluster("freeport"));
    db.gateway = spawn(QZ_BINARY_DIR "/localdb/gateway/quirsola-rest",
                       {"--db", restConn, "--port", std::to_string(db.restPort), "--jwt-secret-file", db.dir + "/jwt.secret",
                        "--api-keys-file", db.dir + "/api-keys",
                        "--max-rows", "1000", "--plain-http"},
                       {}, db.dir + "/rest.log");
    db.gatewayUp = db.gateway.waitFor("escuchando", std::chrono::seconds(20));
    if (!db.gatewayUp)
        ADD_FAILURE() << "el gateway no arrancó: " << sh("cat " + db.dir + "/rest.log");
    db.restUrl = "http://127.0.0.1:" + std::to_string(db.restPort);
    db.useGateway();
    // Calls made without a session go as the suite's loader; in-process handler tests' sessions
    // carry a real token of their user from the database.
    qz::setTokenPorDefectoForTest(db.serviceKey);
    // A handler called directly leaves its session's token on the test's thread: each test starts
    // without it.
    struct SinTokenHeredado : ::testing::EmptyTestEventListener {
        void OnTestStart(const ::testing::TestInfo&) override { qz::olvidarTokenDelHiloForTest(); }
    };
    ::testing::UnitTest::GetInstance()->listeners().Append(new SinTokenHeredado);
    qz::setSessionTokenSourceForTest([](const qz::User& u) { return instance ? instance->sesionDe(u) : std::optional<qz::SignedIn>(); });
    std::atexit([] {
        if (instance) instance->stop();
    });
    return db;
}

std::string LocalDb::sql(const std::string& statements) const {
    int status = 0;
    std::string out = sh("psql " + shellQuote(ownerConn) + " -X -q -At -v ON_ERROR_STOP=1 -c " + shellQuote(statements) + " 2>&1", &status);
    if (status != 0) ADD_FAILURE() << "psql: " << out << "\n" << statements;
    return out;
}

void LocalDb::truncate(std::initializer_list<std::string> tables) const {
    std::string list;
    bool lineas = false;
    for (auto& t : tables) {
        list += (list.empty() ? "" : ", ") + t;
        lineas = lineas || t == "bd_control";
    }
    // Order numbers are never handed out twice: a suite that empties the order lines starts its
    // numbering over too.
    sql("TRUNCATE " + list + " RESTART IDENTITY CASCADE; ANALYZE " + list +
        (lineas ? "; TRUNCATE quirsola_interno.numeros_orden" : ""));
}

void LocalDb::addSessionUser(const qz::User& u) const {
    // Stored ACTIVO whatever the session's copy says: a session whose copy reads otherwise stands
    // for a user changed since its last re-read, whose pages follow the copy; a user the database
    // itself holds blocked is the suites' own row.
    sql("INSERT INTO bd_usuarios (usuario, nombre_completo, rol, estado, clave) VALUES (" + lit(u.usuario) + ", " +
        lit(u.nombreCompleto) + ", " + lit(qz::toUpperU(qz::trimSpace(u.rol))) + ", 'ACTIVO', NULL) ON CONFLICT (usuario) DO NOTHING");
}

std::string LocalDb::trySql(const std::string& statements) const {
    int status = 0;
    std::string out = sh("psql " + shellQuote(ownerConn) + " -X -q -At -v ON_ERROR_STOP=1 -c " + shellQuote(statements) + " 2>&1", &status);
    return status == 0 ? "" : (out.empty() ? "psql falló" : out);
}

std::string LocalDb::scalar(const std::string& query) const {
    int status = 0;
    std::string out = sh("psql " + shellQuote(ownerConn) + " -X -q -At -v ON_ERROR_STOP=1 -c " + shellQuote(query) + " 2>/dev/null", &status);
    if (status != 0) return "";
    return out.substr(0, out.find('\n'));
}

std::string LocalDb::tokenDe(const qz::User& u) const {
    // The user is made when the suite has not: the database then knows him with the session's role.
    addSessionUser(u);
    return tokenDe(u.usuario);
}

std::string LocalDb::tokenDe(const std::string& usuario) const {
    return scalar("SELECT quirsola_interno.sesion_de(" + lit(usuario) + ") ->> 'token'");
}

std::optional<qz::SignedIn> LocalDb::sesionDe(const qz::User& u) const {
    addSessionUser(u);
    auto v = qz::parseLoose(scalar("SELECT quirsola_interno.sesion_de(" + lit(u.usuario) + ")"));
    if (!v || !v->is_object()) return std::nullopt;
    qz::SignedIn in;
    in.user = u;
    in.sesion = qz::anyString(v->value("sesion", qz::Value()));
    in.secreto = qz::anyString(v->value("secreto", qz::Value()));
    in.jwt = qz::anyString(v->value("token", qz::Value()));
    in.jwtVida = std::chrono::seconds(static_cast<long long>(qz::anyFloat(v->value("vence_en", qz::Value()))));
    return in;
}

void LocalDb::useGateway() const {
    qz::overrideSetting("rest_url", restUrl);
    qz::overrideSetting("rest_key", apiKey);
}

void LocalDb::stop() {
    gateway.kill();
    if (!dir.empty()) {
        sh(std::string(QZ_SOURCE_DIR) + "/localdb/cluster.sh stop " + dir + "/pg >/dev/null 2>&1");
        sh("rm -rf " + dir);
        dir.clear();
    }
}

}  // namespace qztest
