// The gateway's guards: API key, hostile names and values, body cap, TLS, and schema reload.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "tests/gateway/gateway_env.h"
#include "tests/support/raw_socket.h"

using gwtest::call;
using gwtest::CallOptions;
using gwtest::GatewayEnv;

namespace {
using GatewaySecurity = gwtest::GatewayTest;

// Makes the local stack's certificate in the suite's folder and has the options serve HTTPS with
// it; the CA that signed it is <tlsDir>/ca.pem.
void serveWithLocalCertificate(qzrest::GatewayOptions& opt, std::string& tlsDir) {
    tlsDir = GatewayEnv::get().dir() + "/tls";
    std::string cmd = std::string(QZ_SOURCE_DIR) + "/localdb/tls.sh " + tlsDir;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    opt.tlsCert = tlsDir + "/server.pem";
    opt.tlsKey = tlsDir + "/server.key";
}
}  // namespace

// Tokens as PostgREST verifies them: HS256 with the project's secret only, the expiry checked, the
// role claim switched to and the claims visible to SQL within the request's transaction.
TEST_F(GatewaySecurity, TokensAreVerifiedAndTheirRoleAndClaimsReachSql) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::string usuario = R"({"role":"authenticated","usuario":"LOGI1","exp":)" + std::to_string(now + 600) + "}";
    const std::string token = qztest::firmarJwt(usuario, gwtest::kJwtSecret);
    // The same claims with the role changed after signing: the signature no longer fits.
    const std::string cambiado = token.substr(0, token.find('.') + 1) +
                                 qztest::b64url(R"({"role":"service_role","usuario":"LOGI1","exp":)" + std::to_string(now + 600) + "}") +
                                 token.substr(token.rfind('.'));
    const std::string sinFirma = qztest::b64url(R"({"alg":"none","typ":"JWT"})") + "." + qztest::b64url(usuario) + ".";
    struct Case {
        const char* name;
        std::string bearer;
        int wantStatus;
        const char* wantCode;
        const char* wantRole;
    } cases[] = {
        {"a user's token", token, 200, "", "authenticated"},
        {"the project key alone", "", 200, "", "anon"},
        {"role claim changed after signing", cambiado, 401, "PGRST301", ""},
        {"signed with another secret", qztest::firmarJwt(usuario, "otro-secreto-de-32-caracteres-o-mas!!"), 401, "PGRST301", ""},
        {"alg none", sinFirma, 401, "PGRST301", ""},
        {"another algorithm", qztest::firmarJwt(usuario, gwtest::kJwtSecret, R"({"alg":"HS512","typ":"JWT"})"), 401, "PGRST301", ""},
        {"past its expiry",
         qztest::firmarJwt(R"({"role":"authenticated","usuario":"LOGI1","exp":)" + std::to_string(now - 3600) + "}", gwtest::kJwtSecret),
         401, "PGRST303", ""},
        {"two parts", "abc.def", 401, "PGRST301", ""},
    };
    for (auto& c : cases) {
        CallOptions o;
        o.withKey = false;
        o.headers = {{"apikey", gwtest::kApiKey}};
        if (!c.bearer.empty()) o.headers.emplace("Authorization", "Bearer " + c.bearer);
        auto r = call("POST", "rpc/fn_quien", "{}", o);
        ASSERT_EQ(r.status, c.wantStatus) << c.name << ": " << r.body;
        if (c.wantStatus != 200) {
            EXPECT_EQ(r.json()["code"], c.wantCode) << c.name << ": " << r.body;
            EXPECT_NE(r.header("WWW-Authenticate").find("invalid_token"), std::string::npos) << c.name;
            continue;
        }
        EXPECT_EQ(r.json()["rol"], c.wantRole) << c.name;
        if (std::string(c.wantRole) == "authenticated") {
            EXPECT_EQ(r.json()["claims"]["usuario"], "LOGI1") << c.name;
        }
    }
    // The role and claims last only for the request's transaction: the next request on the same
    // connections is the project key's again.
    CallOptions publico;
    auto r = call("POST", "rpc/fn_quien", "{}", publico);
    EXPECT_EQ(r.json()["rol"], "anon") << r.body;
    EXPECT_EQ(r.json()["claims"]["role"], "anon") << r.body;
    // A user's token is not a project key.
    CallOptions comoClave;
    comoClave.withKey = false;
    comoClave.headers = {{"apikey", token}};
    EXPECT_EQ(call("POST", "rpc/fn_quien", "{}", comoClave).status, 401);
}

TEST_F(GatewaySecurity, ApiKeyIsRequired) {
    struct Case {
        const char* name;
        httplib::Headers headers;
        int wantStatus;
    } cases[] = {
        {"no key", {}, 401},
        {"wrong apikey", {{"apikey", "otra"}}, 401},
        {"key prefix only", {{"apikey", std::string(gwtest::kApiKey).substr(0, 5)}}, 401},
        {"key with its first dash percent-encoded", {{"apikey", "clave%2Dde-prueba-0123456789"}}, 401},
        {"apikey alone", {{"apikey", gwtest::kApiKey}}, 200},
        // As the hosted service's gateway: a bearer token without the project key is not let in.
        {"bearer alone", {{"Authorization", std::string("Bearer ") + gwtest::kApiKey}}, 401},
        {"right apikey, wrong bearer", {{"apikey", gwtest::kApiKey}, {"Authorization", "Bearer otra"}}, 401},
        {"basic authorization", {{"apikey", gwtest::kApiKey}, {"Authorization", "Basic eDp5"}}, 401},
    };
    for (auto& c : cases) {
        CallOptions o;
        o.withKey = false;
        o.headers = c.headers;
        auto r = call("GET", "t_read?select=id&limit=1", "", o);
        EXPECT_EQ(r.status, c.wantStatus) << c.name << ": " << r.body;
        if (c.wantStatus == 401) {
            EXPECT_TRUE(r.json().contains("message")) << c.name;
            EXPECT_EQ(r.body.find(gwtest::kApiKey), std::string::npos) << c.name;
        }
    }
    CallOptions none;
    none.withKey = false;
    EXPECT_EQ(call("POST", "t_write", R"~({"name":"sin-clave"})~", none).status, 401);
    EXPECT_EQ(call("POST", "rpc/fn_sum", R"~({"a":1,"b":2})~", none).status, 401);
}

TEST_F(GatewaySecurity, HostileNamesAndValuesAreRefusedOrHarmless) {
    struct Case {
        const char* name;
        const char* path;
        int wantStatus;
    } cases[] = {
        {"quote in a value", "t_read?select=id&name=eq.a'%3B%20DROP%20TABLE%20t_read%3B--", 200},
        {"quote in an in list", "t_read?select=id&id=in.(%221)%3BDROP%20TABLE%20t_read%3B--%22)", 400},
        {"sql in a like", "t_read?select=id&name=like.%25'%20OR%201=1--", 200},
        {"sql as a column name", "t_read?select=id,name%3BDROP%20TABLE%20t_read", 400},
        {"quoted identifier break-out", "t_read?select=id&%22id%22%22%3BDROP%20TABLE%20t_read%3B--=eq.1", 400},
        {"sql in order", "t_read?order=id%3BDROP%20TABLE%20t_read", 400},
        {"sql in a tree column", "t_read?or=(id);DROP%20TABLE%20t_read;--.eq.1)", 400},
        {"sql in limit", "t_read?limit=1%3BDROP%20TABLE%20t_read", 400},
        {"schema-qualified table", "public.t_read", 404},
        {"catalogue table", "pg_authid", 404},
        {"nul byte in a value", "t_read?name=eq.a%00b", 400},
    };
    for (auto& c : cases) {
        auto r = call("GET", c.path);
        EXPECT_EQ(r.status, c.wantStatus) << c.name << ": " << r.body;
        if (c.wantStatus == 200) { EXPECT_EQ(r.json(), nlohmann::json::array()) << c.name; }
    }
    // An alias with a quote is a quoted name, nothing more.
    auto r = call("GET", "t_read?select=a%22b:id&id=eq.1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), nlohmann::json::parse(R"~([{"a\"b":1}])~"));
    r = call("POST", "rpc/fn_sum", R"~({"a\") OR 1=1 --":1,"b":2})~");
    EXPECT_EQ(r.status, 404);
    r = call("POST", "t_write", R"~({"name\" text); DROP TABLE t_read; --":"x"})~");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(call("GET", "t_read?select=id").json().size(), 5u);
}

TEST_F(GatewaySecurity, BodyIsSizeLimitedChunkedIncluded) {
    auto opt = GatewayEnv::get().options();
    opt.maxBodyBytes = 1024;
    gwtest::RunningGateway small(opt);
    ASSERT_TRUE(small.ok());
    CallOptions o;
    o.port = small.port();
    std::string big = R"~({"name":")~" + std::string(2000, 'x') + R"~("})~";
    auto r = call("POST", "t_write", big, o);
    EXPECT_EQ(r.status, 413) << r.body;

    httplib::Client cli("127.0.0.1", small.port());
    size_t sent = 0;
    auto res = cli.Post(
        "/rest/v1/t_write", httplib::Headers{{"apikey", gwtest::kApiKey}},
        [&](size_t, httplib::DataSink& sink) {
            if (sent >= 8192) {
                sink.done();
                return true;
            }
            std::string piece = sent == 0 ? R"~({"name":")~" : std::string(512, 'y');
            sent += piece.size();
            return sink.write(piece.data(), piece.size());
        },
        "application/json");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 413);
    // The same small body is accepted.
    EXPECT_EQ(call("POST", "t_write", R"~({"name":"chico"})~", o).status, 201);
}

TEST_F(GatewaySecurity, HttpsWithLocalCertificate) {
    auto opt = GatewayEnv::get().options();
    std::string tlsDir;
    ASSERT_NO_FATAL_FAILURE(serveWithLocalCertificate(opt, tlsDir));
    gwtest::RunningGateway secure(opt);
    ASSERT_TRUE(secure.ok());
    CallOptions o;
    o.port = secure.port();
    o.caFile = tlsDir + "/ca.pem";
    o.headers = {{"Range", "0-1"}, {"Prefer", "count=exact"}};
    auto r = call("GET", "t_read?select=id", "", o);
    EXPECT_EQ(r.status, 206) << r.body;
    EXPECT_EQ(r.header("Content-Range"), "0-1/5");
    EXPECT_EQ(r.json().size(), 2u);
    // Plain HTTP to the TLS port gets no answer.
    CallOptions plain;
    plain.port = secure.port();
    EXPECT_NE(call("GET", "t_read", "", plain).status, 200);
}

TEST_F(GatewaySecurity, SchemaReloadsOnNotify) {
    auto& env = GatewayEnv::get();
    ASSERT_EQ(env.sql("CREATE TABLE t_late (id int PRIMARY KEY, v text); INSERT INTO t_late VALUES (1, 'uno');"
                      "GRANT SELECT ON t_late TO anon;"),
              "");
    EXPECT_EQ(call("GET", "t_late").status, 404);
    unsigned long before = env.gateway().catalogLoads();
    ASSERT_EQ(env.sql("NOTIFY pgrst, 'reload schema'"), "");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (env.gateway().catalogLoads() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto r = call("GET", "t_late?select=v");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), nlohmann::json::parse(R"~([{"v":"uno"}])~"));
    // A table changed without a notification: statements prepared before are prepared afresh.
    for (int k = 0; k < 8; ++k) ASSERT_EQ(call("GET", "t_late?select=*").status, 200);
    ASSERT_EQ(env.sql("ALTER TABLE t_late ADD COLUMN w int DEFAULT 5"), "");
    for (int k = 0; k < 8; ++k) {
        r = call("GET", "t_late?select=*");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json(), nlohmann::json::parse(R"~([{"id":1,"v":"uno","w":5}])~")) << r.body;
    }
    // Other notifications on the channel do not reload.
    before = env.gateway().catalogLoads();
    ASSERT_EQ(env.sql("NOTIFY pgrst, 'reload config'"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(env.gateway().catalogLoads(), before);
}

// A request the gateway cannot read whole is answered once, with "Connection: close", and nothing
// sent after it on that connection is taken for further requests.
TEST_F(GatewaySecurity, UnreadableRequestEndsTheConnection) {
    const std::string key = std::string("apikey: ") + gwtest::kApiKey + "\r\n";
    const std::string lectura = "GET /rest/v1/t_read?select=id&limit=1 HTTP/1.1\r\nHost: gw\r\n" + key + "\r\n";
    std::string escondidas;  // requests hidden in a body, as an over-long request leaves them on the wire
    for (int i = 0; i < 5; ++i) escondidas += lectura;
    auto cuerpo = [&](const std::string& head) {
        return head + "Content-Length: " + std::to_string(escondidas.size()) + "\r\n\r\n" + escondidas;
    };
    struct Case {
        const char* name;
        std::string bytes;
        const char* status;
    } cases[] = {
        {"línea de petición demasiado larga",
         cuerpo("POST /rest/v1/t_write?name=eq." + std::string(70000, 'x') + " HTTP/1.1\r\nHost: gw\r\n" + key), "414"},
        {"cabecera demasiado larga",
         cuerpo("POST /rest/v1/t_write HTTP/1.1\r\nHost: gw\r\n" + key + "X-Relleno: " + std::string(9000, 'y') + "\r\n"),
         "400"},
        {"línea de petición malformada", "NO ES UNA PETICION\r\n\r\n" + escondidas, "400"},
    };
    for (auto& c : cases) {
        qztest::RawSocket s(GatewayEnv::get().gateway().port());
        ASSERT_TRUE(s.ok()) << c.name;
        ASSERT_TRUE(s.send(c.bytes)) << c.name;
        std::string got = s.read(std::chrono::milliseconds(5000));
        EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.name << ": " << got.substr(0, 200);
        size_t answers = 0;
        for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++answers;
        EXPECT_EQ(answers, 1u) << c.name << ": " << got.substr(0, 600);
        EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.name << ": " << got.substr(0, 300);
        EXPECT_EQ(got.find("Keep-Alive:"), std::string::npos) << c.name;
    }
    // Requests read whole still share a kept-alive connection.
    qztest::RawSocket s(GatewayEnv::get().gateway().port());
    ASSERT_TRUE(s.send(lectura + lectura));
    std::string got = s.read(std::chrono::milliseconds(1500));
    EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
    EXPECT_NE(got.find("HTTP/1.1 200", got.find("HTTP/1.1 200") + 1), std::string::npos) << got;
}

// Framing as RFC 9112 asks: a length the gateway cannot be sure of is refused, a length beside a
// transfer coding or a body the route does not read ends the connection after the answer. In
// every case a request hidden in the body is never answered, and requests sent afterwards get
// answers of their own.
TEST_F(GatewaySecurity, BodiesAreFramedOnceAndNeverReadAsTheNextRequest) {
    const std::string key = std::string("apikey: ") + gwtest::kApiKey + "\r\n";
    const std::string escondida = "GET /rest/v1/t_read?select=name HTTP/1.1\r\nHost: gw\r\n" + key + "\r\n";
    const std::string lectura = "GET /rest/v1/t_read?select=id&limit=1 HTTP/1.1\r\nHost: gw\r\n" + key + "\r\n";
    const std::string largo = std::to_string(escondida.size());
    const std::string chunked = "2\r\n{}\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string bytes;
        const char* status;
    } cases[] = {
        {"dos Content-Length distintos",
         "POST /rest/v1/rpc/nada HTTP/1.1\r\nHost: gw\r\n" + key + "Content-Type: application/json\r\nContent-Length: 0\r\nContent-Length: " +
             largo + "\r\n\r\n" + escondida,
         "400"},
        {"Content-Length como lista distinta",
         "POST /rest/v1/rpc/nada HTTP/1.1\r\nHost: gw\r\n" + key + "Content-Type: application/json\r\nContent-Length: " + largo + ", 0\r\n\r\n" +
             escondida,
         "400"},
        {"Content-Length y Transfer-Encoding",
         "POST /rest/v1/t_read HTTP/1.1\r\nHost: gw\r\n" + key + "Content-Type: application/json\r\nContent-Length: 3\r\n"
             "Transfer-Encoding: chunked\r\n\r\n" + chunked + escondida,
         ""},
        {"chunked, identity",
         "POST /rest/v1/t_read HTTP/1.1\r\nHost: gw\r\n" + key + "Content-Type: application/json\r\nTransfer-Encoding: chunked, identity\r\n\r\n" +
             chunked + escondida,
         "400"},
        {"GET con cuerpo", "GET /rest/v1/t_read?select=id&limit=1 HTTP/1.1\r\nHost: gw\r\n" + key + "Content-Length: " + largo + "\r\n\r\n" + escondida,
         "200"},
        {"DELETE con cuerpo chunked",
         "DELETE /rest/v1/t_read?id=eq.-1 HTTP/1.1\r\nHost: gw\r\n" + key + "Transfer-Encoding: chunked\r\n\r\n" + std::to_string(escondida.size()) +
             "\r\n" + escondida + "\r\n0\r\n\r\n",
         ""},
    };
    auto answersIn = [](const std::string& got) {
        size_t n = 0;
        for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++n;
        return n;
    };
    for (auto& c : cases) {
        qztest::RawSocket s(GatewayEnv::get().gateway().port());
        ASSERT_TRUE(s.ok()) << c.name;
        ASSERT_TRUE(s.send(c.bytes)) << c.name;
        auto t0 = std::chrono::steady_clock::now();
        std::string got = s.read(std::chrono::seconds(30));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30)) << c.name << ": la conexión siguió abierta";
        if (*c.status) {
            EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.name << ": " << got.substr(0, 300);
        }
        EXPECT_EQ(answersIn(got), 1u) << c.name << ": " << got.substr(0, 600);
        EXPECT_EQ(got.find("\"name\""), std::string::npos) << c.name << ": la petición escondida tuvo respuesta";
        EXPECT_NE(got.find("Connection: close\r\n"), std::string::npos) << c.name << ": " << got.substr(0, 300);

        qztest::RawSocket next(GatewayEnv::get().gateway().port());
        ASSERT_TRUE(next.send(lectura + lectura)) << c.name;
        std::string two;
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             answersIn(two) < 2 && std::chrono::steady_clock::now() < deadline;)
            two += next.read(std::chrono::seconds(1));
        EXPECT_EQ(answersIn(two), 2u) << c.name << ": " << two.substr(0, 600);
        EXPECT_TRUE(two.starts_with("HTTP/1.1 200")) << c.name << ": " << two.substr(0, 300);
        EXPECT_EQ(two.find("\"name\""), std::string::npos) << c.name;
    }
}

// The same over TLS: the head arrives in records written far apart.
TEST_F(GatewaySecurity, RangeHeaderSplitAcrossTlsRecordsIsReadWhole) {
    auto opt = GatewayEnv::get().options();
    std::string tlsDir;
    ASSERT_NO_FATAL_FAILURE(serveWithLocalCertificate(opt, tlsDir));
    gwtest::RunningGateway secure(opt);
    ASSERT_TRUE(secure.ok());

    qztest::RawSocket s(secure.port());
    ASSERT_TRUE(s.ok());
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, s.fd);
    ASSERT_EQ(SSL_connect(ssl), 1);
    auto write = [&](const std::string& part) { return SSL_write(ssl, part.data(), static_cast<int>(part.size())) == static_cast<int>(part.size()); };
    const std::string key = std::string("apikey: ") + gwtest::kApiKey + "\r\n";
    EXPECT_TRUE(write("GET /rest/v1/t_read?select=id HTTP/1.1\r\nHost: gw\r\n" + key + "Prefer: count=exact\r\nRan"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(write("ge: 0-1\r\nConnection: close\r\n\r\n"));
    std::string got;
    char buf[4096];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 206")) << got.substr(0, 300);
    EXPECT_NE(got.find("Content-Range: 0-1/5\r\n"), std::string::npos) << got.substr(0, 300);
}

// The Range header is PostgREST's whichever way the peer splits the head, however long apart.
TEST_F(GatewaySecurity, RangeHeaderSplitAcrossWritesIsReadWhole) {
    const std::string key = std::string("apikey: ") + gwtest::kApiKey + "\r\n";
    const std::string head = "GET /rest/v1/t_read?select=id HTTP/1.1\r\nHost: gw\r\n" + key + "Prefer: count=exact\r\n";
    for (const char* cut : {"R", "Ran", "Range:", "Range: 0-"}) {
        qztest::RawSocket s(GatewayEnv::get().gateway().port());
        ASSERT_TRUE(s.ok()) << cut;
        ASSERT_TRUE(s.send(head + cut)) << cut;
        // Longer apart than any short wait for the rest of a header name.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        ASSERT_TRUE(s.send(std::string("Range: 0-1\r\nConnection: close\r\n\r\n").substr(std::string(cut).size()))) << cut;
        std::string got = s.read(std::chrono::seconds(30));
        EXPECT_TRUE(got.starts_with("HTTP/1.1 206")) << cut << ": " << got.substr(0, 300);
        EXPECT_NE(got.find("Content-Range: 0-1/5\r\n"), std::string::npos) << cut << ": " << got.substr(0, 300);
    }
}

namespace {
size_t answersIn(const std::string& got) {
    size_t n = 0;
    for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++n;
    return n;
}
}  // namespace

// Heads RFC 9112 refuses, each hiding a request at byte 4096 of the body it announces: answered
// 400 once and the connection ended, at once (the reading below gives up long before 30 s), and
// the hidden request never answered.
TEST_F(GatewaySecurity, HeadsTheRfcRefusesAreAnsweredOnceAndClosed) {
    const std::string key = std::string("apikey: ") + gwtest::kApiKey + "\r\n";
    const std::string host = "Host: gw\r\n";
    const std::string hidden = "GET /rest/v1/t_read?select=name HTTP/1.1\r\n" + host + key + "\r\n";
    const std::string body = std::string(4096, ' ') + hidden;
    const std::string n = std::to_string(body.size());
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx", body.size());
    const std::string chunked = std::string(hex) + "\r\n" + body + "\r\n0\r\n\r\n";
    struct Case {
        const char* name;
        std::string fields;
        std::string payload;
        bool readRouteOnly = false;  // a route that reads no body ends the connection without reading it
    } cases[] = {
        {"space before the colon", host + "Content-Length : " + n + "\r\n", body},
        {"tab before the colon", host + "Content-Length\t: " + n + "\r\n", body},
        {"Content-Length in a folded line", host + "X-Fold: a\r\n Content-Length: " + n + "\r\n", body},
        {"Content-Length with a folded value", host + "Content-Length:\r\n " + n + "\r\n", body},
        {"Transfer-Encoding with a space before the colon", host + "Transfer-Encoding : chunked\r\n", chunked},
        {"line without a colon", host + "Content-Length " + n + "\r\n", body},
        {"NUL in the head", host + std::string("X-A: a\0b\r\n", 10) + "Content-Length: " + n + "\r\n", body},
        {"bare CR in the head", host + "X-A: a\rb\r\nContent-Length: " + n + "\r\n", body},
        {"Host twice", host + host + "Content-Length: " + n + "\r\n", body},
        {"negative Content-Length", host + "Content-Length: -1\r\n", body},
        {"Content-Length not a number", host + "Content-Length: " + n + "x\r\n", body},
        {"negative chunk size", host + "Transfer-Encoding: chunked\r\n", "-5\r\n" + body + "\r\n0\r\n\r\n", true},
    };
    for (auto& c : cases) {
        for (const char* line : {"POST /rest/v1/t_write HTTP/1.1\r\n", "GET /rest/v1/t_read?select=id HTTP/1.1\r\n"}) {
            if (c.readRouteOnly && std::string_view(line).starts_with("GET")) continue;
            qztest::RawSocket s(GatewayEnv::get().gateway().port());
            ASSERT_TRUE(s.ok()) << c.name;
            (void)s.send(line + key + "Content-Type: application/json\r\n" + c.fields + "\r\n" + c.payload);
            std::string got = s.read(std::chrono::seconds(20));
            std::string what = std::string(c.name) + " (" + std::string(line).substr(0, 4) + ")\n" + got.substr(0, 300);
            EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << what;
            EXPECT_EQ(answersIn(got), 1u) << what;
            EXPECT_EQ(got.find("\"name\""), std::string::npos) << what << ": the hidden request was answered";
            EXPECT_TRUE(s.closedByPeer(std::chrono::seconds(1))) << what << ": the connection stayed open";
        }
    }
    EXPECT_EQ(call("GET", "t_read?select=id&limit=1").status, 200);
}

// Peers that send their heads a byte at a time never hold every worker: a call made meanwhile is
// answered while all of them are still open, and each is dropped once its head has taken longer
// than the head's limit, however steadily it trickles.
TEST_F(GatewaySecurity, TricklingHeadsLeaveRoomAndAreDropped) {
    std::vector<qztest::RawSocket> slow;
    for (int i = 0; i < 80; ++i) {
        slow.emplace_back(GatewayEnv::get().gateway().port());
        ASSERT_TRUE(slow.back().ok()) << i;
        ASSERT_TRUE(slow.back().send("GET /rest/v1/t_read HTTP/1.1\r\nHost: gw\r\nX-Slow: "));
    }
    std::atomic<bool> stop = false;
    std::thread trickle([&] {
        while (!stop) {
            for (auto& s : slow) (void)s.send("a");
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
    });
    auto r = call("GET", "t_read?select=id&limit=1");
    EXPECT_EQ(r.status, 200) << r.body;
    size_t open = 0;
    for (auto& s : slow) open += s.closedByPeer(std::chrono::milliseconds(0)) ? 0 : 1;
    EXPECT_EQ(open, slow.size()) << "the call waited for the slow connections to end";
    size_t dropped = 0;
    for (auto& s : slow) dropped += s.closedByPeer(std::chrono::seconds(60)) ? 1 : 0;
    stop = true;
    trickle.join();
    EXPECT_EQ(dropped, slow.size());
}

// Requests sent in one write are answered in order; the last asks to close, and the connection
// ends right after its answer.
TEST_F(GatewaySecurity, PipelinedRequestsAreAnsweredInOrder) {
    const std::string key = std::string("apikey: ") + gwtest::kApiKey + "\r\n";
    auto read = [&](int id, const char* extra) {
        return "GET /rest/v1/t_read?select=id&id=eq." + std::to_string(id) + " HTTP/1.1\r\nHost: gw\r\n" + key + extra + "\r\n";
    };
    const std::string call = R"({"a":40,"b":2})";
    const std::string rpc = "POST /rest/v1/rpc/fn_sum HTTP/1.1\r\nHost: gw\r\n" + key + "Content-Type: application/json\r\nContent-Length: " +
                            std::to_string(call.size()) + "\r\n\r\n" + call;
    qztest::RawSocket s(GatewayEnv::get().gateway().port());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s.send(read(1, "") + rpc + read(2, "") + read(3, "Connection: close\r\n")));
    std::string got = s.read(std::chrono::seconds(30), "[{\"id\":3}]");
    EXPECT_EQ(answersIn(got), 4u) << got;
    size_t one = got.find("[{\"id\":1}]"), sum = got.find("\r\n\r\n42"), two = got.find("[{\"id\":2}]"), three = got.find("[{\"id\":3}]");
    EXPECT_TRUE(one < sum && sum < two && two < three && three != std::string::npos) << got;
    EXPECT_TRUE(s.closedByPeer(std::chrono::seconds(20)));
}
