// The gateway's answers on who is asking, case by case as PostgREST's own auth suite and the hosted
// service's API keys guide give them: the keys of both forms, the 401s and their header, the
// claims the database reads, and what a write returns.
#include <chrono>
#include <thread>

#include "tests/gateway/gateway_env.h"

using gwtest::call;
using gwtest::CallOptions;

namespace {
using GatewayAuth = gwtest::GatewayTest;

long long ahora() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

CallOptions con(const std::string& apikey, const std::string& authorization = "") {
    CallOptions o;
    o.withKey = false;
    if (!apikey.empty()) o.headers.emplace("apikey", apikey);
    if (!authorization.empty()) o.headers.emplace("Authorization", authorization);
    return o;
}

std::string token(const std::string& claims) { return qztest::firmarJwt(claims, gwtest::kJwtSecret); }

}  // namespace

TEST_F(GatewayAuth, KeysOfBothFormsAndWhatMayTravelAsBearer) {
    const std::string usuario = token(R"({"role":"authenticated","usuario":"LOGI1","exp":)" + std::to_string(ahora() + 600) + "}");
    struct Case {
        const char* name;
        CallOptions options;
        int status;
        const char* rol;  // the role the request ran as
    } cases[] = {
        {"publishable key alone", con(gwtest::kPublishableKey), 200, "anon"},
        {"secret key alone", con(gwtest::kSecretKey), 200, "service_role"},
        {"legacy anon key alone", con(gwtest::kApiKey), 200, "anon"},
        {"publishable key and a user's token", con(gwtest::kPublishableKey, "Bearer " + usuario), 200, "authenticated"},
        {"an unknown key of the current form", con("sb_publishable_otra-clave-0123456789abcdef"), 401, ""},
        {"a secret key as Bearer beside the publishable", con(gwtest::kPublishableKey, "Bearer " + gwtest::kSecretKey), 401, ""},
        {"the secret key as Bearer beside the legacy anon key", con(gwtest::kApiKey, "Bearer " + gwtest::kSecretKey), 401, ""},
        // The key copied into both headers goes on to the REST layer, which refuses it as no JWT.
        {"the publishable key as Bearer beside itself", con(gwtest::kPublishableKey, "Bearer " + gwtest::kPublishableKey), 401, ""},
        {"the secret key as Bearer beside itself", con(gwtest::kSecretKey, "Bearer " + gwtest::kSecretKey), 401, ""},
    };
    for (auto& c : cases) {
        auto r = call("POST", "rpc/fn_quien", "{}", c.options);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        if (c.status == 200) {
            EXPECT_EQ(r.json()["rol"], c.rol) << c.name;
            EXPECT_EQ(r.json()["claims"]["role"], c.rol) << c.name << ": the effective role in the claims";
            continue;
        }
        EXPECT_EQ(r.header("WWW-Authenticate").rfind("Bearer", 0), 0u) << c.name;
        EXPECT_EQ(r.body.find("sb_"), std::string::npos) << c.name << ": no key is echoed";
    }
}

TEST_F(GatewayAuth, TokensRefusedAsPostgrestRefusesThem) {
    struct Case {
        const char* name;
        std::string authorization;
        const char* code;
        const char* message;
    } cases[] = {
        {"empty bearer", "Bearer ", "PGRST301", "Empty JWT is sent in Authorization header"},
        {"bearer without a token", "Bearer", "PGRST301", "Empty JWT is sent in Authorization header"},
        {"aud an object", "Bearer " + token(R"({"role":"anon","aud":{"invalid":"value"}})"), "PGRST303",
         "The JWT 'aud' claim must be a string or an array of strings"},
        {"aud an array with a non-text", "Bearer " + token(R"({"role":"anon","aud":[{"invalid":"value"},"test"]})"), "PGRST303",
         "The JWT 'aud' claim must be a string or an array of strings"},
        {"exp not a number", "Bearer " + token(R"({"role":"anon","exp":"invalid"})"), "PGRST303", "The JWT 'exp' claim must be a number"},
        {"nbf not a number", "Bearer " + token(R"({"role":"anon","nbf":"invalid"})"), "PGRST303", "The JWT 'nbf' claim must be a number"},
        {"iat not a number", "Bearer " + token(R"({"role":"anon","iat":"invalid"})"), "PGRST303", "The JWT 'iat' claim must be a number"},
        {"a role that does not exist", "Bearer " + token(R"({"role":"no_existe_este_rol"})"), "22023", nullptr},
        {"a role the gateway may not become", "Bearer " + token(R"({"role":"postgres"})"), "42501", nullptr},
    };
    for (auto& c : cases) {
        auto r = call("GET", "t_read?select=id&limit=1", "", con(gwtest::kApiKey, c.authorization));
        EXPECT_EQ(r.status, 401) << c.name << ": " << r.body;
        EXPECT_EQ(r.json()["code"], c.code) << c.name << ": " << r.body;
        if (c.message) {
            EXPECT_EQ(r.json()["message"], c.message) << c.name;
            EXPECT_EQ(r.header("WWW-Authenticate"), std::string("Bearer error=\"invalid_token\", error_description=\"") + c.message + "\"")
                << c.name;
        } else {
            EXPECT_EQ(r.header("WWW-Authenticate"), "Bearer") << c.name;
        }
    }
    // An aud of a text or of texts passes; the token's other claims reach SQL as they were.
    for (const char* aud : {R"("authenticated")", R"(["a","b"])"}) {
        auto r = call("POST", "rpc/fn_quien", "{}", con(gwtest::kApiKey, "Bearer " + token(std::string(R"({"role":"anon","aud":)") + aud + "}")));
        EXPECT_EQ(r.status, 200) << aud << ": " << r.body;
        EXPECT_EQ(r.json()["claims"]["aud"], nlohmann::json::parse(aud));
    }
    // A token that names no role runs as anon, and the claims the database reads say so.
    auto sinRol = call("POST", "rpc/fn_quien", "{}", con(gwtest::kApiKey, "Bearer " + token(R"({"usuario":"X"})")));
    EXPECT_EQ(sinRol.json()["claims"], nlohmann::json::parse(R"({"role":"anon","usuario":"X"})")) << sinRol.body;
}

TEST_F(GatewayAuth, TheDatabasesOwnRefusalsOfTheAnonymousRoleNameTheScheme) {
    auto tabla = call("GET", "t_secret?select=id", "", con(gwtest::kApiKey));
    EXPECT_EQ(tabla.status, 401) << tabla.body;
    EXPECT_EQ(tabla.json()["code"], "42501");
    EXPECT_EQ(tabla.header("WWW-Authenticate"), "Bearer");
    auto propio = call("POST", "rpc/fn_status", "{}", con(gwtest::kApiKey));
    EXPECT_EQ(propio.status, 402) << "a status the function chose is its own";
    EXPECT_EQ(propio.header("WWW-Authenticate"), "");
}

TEST_F(GatewayAuth, ReadsAndStableFunctionsRunReadOnly) {
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        const char* body;
    } cases[] = {
        {"a read", "GET", "v_modo?select=solo_lectura", R"([{"solo_lectura":"on"}])"},
        {"a STABLE function", "POST", "rpc/fn_modo", R"("on")"},
        {"a VOLATILE function", "POST", "rpc/fn_modo_volatil", R"("off")"},
    };
    for (auto& c : cases) {
        auto r = call(c.method, c.path, std::string(c.method) == "POST" ? "{}" : "", con(gwtest::kApiKey));
        EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
        EXPECT_EQ(r.body, c.body) << c.name;
    }
}

TEST_F(GatewayAuth, AWriteReturnsTheColumnsAskedForAndASingularInsertIs201) {
    CallOptions o = con(gwtest::kApiKey);
    o.headers.emplace("Prefer", "return=representation");
    // Columns granted one by one: the row comes back with what was asked for, not a refusal.
    auto fila = call("POST", "t_cols?select=id,name", R"({"name":"uno","hidden":"h"})", o);
    EXPECT_EQ(fila.status, 201) << fila.body;
    EXPECT_EQ(fila.json()[0]["name"], "uno") << fila.body;
    EXPECT_FALSE(fila.json()[0].contains("hidden"));
    // Asking for every column still asks for the one not granted.
    EXPECT_EQ(call("POST", "t_cols", R"({"name":"dos"})", o).status, 401);
    o.headers.emplace("Accept", "application/vnd.pgrst.object+json");
    auto uno = call("POST", "t_cols?select=name", R"({"name":"tres"})", o);
    EXPECT_EQ(uno.status, 201) << uno.body;
    EXPECT_EQ(uno.body, R"({"name":"tres"})");
}

// The role's own settings hold for its requests as PostgREST applies them when it switches role:
// a statement past the role's timeout is cancelled, another role keeps its own. The database reads
// the client's address as the gateway saw it, never as the client claimed it, and no key.
TEST_F(GatewayAuth, RoleSettingsAndHeadersReachTheRequestsTransaction) {
    const std::string usuario = token(R"({"role":"authenticated","usuario":"LOGI1","exp":)" + std::to_string(ahora() + 600) + "}");
    // As PostgREST, the gateway reads them again when told to reload its schema.
    ASSERT_EQ(gwtest::GatewayEnv::get().sql("ALTER ROLE authenticated SET statement_timeout = '250ms'; NOTIFY pgrst, 'reload schema'"), "");
    struct Restore {
        ~Restore() { gwtest::GatewayEnv::get().sql("ALTER ROLE authenticated RESET statement_timeout; NOTIFY pgrst, 'reload schema'"); }
    } restore;

    auto comoUsuario = con(gwtest::kApiKey, "Bearer " + usuario);
    std::string visto;
    for (int i = 0; i < 200 && visto != "250ms"; ++i) {
        if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto ajustes = call("POST", "rpc/fn_ajustes", "{}", comoUsuario);
        ASSERT_EQ(ajustes.status, 200) << ajustes.body;
        visto = ajustes.json()["statement_timeout"];
    }
    EXPECT_EQ(visto, "250ms");
    auto largo = call("POST", "rpc/fn_dormir", R"({"segundos":3})", comoUsuario);
    EXPECT_EQ(largo.status, 500) << largo.body;
    EXPECT_EQ(largo.json()["code"], "57014") << largo.body;
    auto corto = call("POST", "rpc/fn_dormir", R"({"segundos":0.01})", comoUsuario);
    EXPECT_EQ(corto.status, 200) << corto.body;

    auto anonimo = con(gwtest::kApiKey);
    anonimo.headers.emplace("X-Forwarded-For", "203.0.113.9");
    anonimo.headers.emplace("CF-Connecting-IP", "203.0.113.9");
    auto publico = call("POST", "rpc/fn_ajustes", "{}", anonimo);
    ASSERT_EQ(publico.status, 200) << publico.body;
    EXPECT_NE(publico.json()["statement_timeout"], "250ms") << "the other role keeps its own";
    auto cabeceras = publico.json()["headers"];
    EXPECT_EQ(cabeceras["x-forwarded-for"], "127.0.0.1");
    EXPECT_FALSE(cabeceras.contains("cf-connecting-ip"));
    EXPECT_FALSE(cabeceras.contains("apikey"));
    EXPECT_FALSE(cabeceras.contains("authorization"));
}
