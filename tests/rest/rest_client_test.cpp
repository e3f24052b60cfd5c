// The database client against a recording stand-in: request form, headers, paging, errors, audit, profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <re2/re2.h>

#include "frame/rest.h"
#include "frame/settings.h"
#include "tests/rest/fake_server.h"

using namespace qz;
using qztest::FakeServer;

namespace {

const std::string kKey = "eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoiYW5vbiJ9.c2lnbmF0dXJlLXByb2JhZGE";

class RestTest : public ::testing::Test {
protected:
    void SetUp() override {
        overrideSetting("rest_url", db.origin());
        overrideSetting("rest_key", kKey);
    }
    void TearDown() override {
        overrideSetting("rest_url", "");
        overrideSetting("rest_key", "");
    }
    void reply(int status, std::string body, std::string contentRange = "") {
        db.answer([=](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            if (!contentRange.empty()) res.set_header("Content-Range", contentRange);
            if (!body.empty()) res.set_content(body, "application/json");
        });
    }
    FakeServer db;
};

// A table of rows {"id": i}; pages capped at `cap` rows; Content-Range as the hosted service
// sends it ("a-b/*"), with the total ("a-b/n"), or not at all. The first request sees `rows`, every
// later one `later` rows (rows added or removed meanwhile); the page at `shortAt` comes back with
// half its rows; an offset past the end of a counted set answers 416, as PostgREST does.
enum class Range { Star, Total, None };
struct Table {
    int rows = 0, cap = 1000;
    Range range = Range::Star;
    int later = -1;  // -1: as `rows`
    long long shortAt = -1;
};
void serveRows(FakeServer& db, Table t) {
    auto requests = std::make_shared<std::atomic<int>>(0);
    db.answer([=](const httplib::Request& req, httplib::Response& res) {
        const long long n = (*requests)++ == 0 || t.later < 0 ? t.rows : t.later;
        long long limit = std::stoll(req.get_param_value("limit"));
        long long offset = std::stoll(req.get_param_value("offset"));
        long long take = std::min<long long>(limit, t.cap);
        if (offset == t.shortAt) take /= 2;
        const bool counted = req.get_header_value("Prefer") == "count=exact";
        std::string total = t.range == Range::Total || (t.range == Range::Star && counted) ? std::to_string(n) : "*";
        if (counted && offset > n) {
            res.status = 416;
            res.set_header("Content-Range", "*/" + total);
            return;
        }
        long long end = std::min<long long>(n, offset + take);
        nlohmann::json rows = nlohmann::json::array();
        for (long long i = offset; i < end; ++i) rows.push_back({{"id", i}});
        if (t.range != Range::None)
            res.set_header("Content-Range", end > offset ? std::to_string(offset) + "-" + std::to_string(end - 1) + "/" + total
                                                         : "*/" + total);
        res.set_content(rows.dump(), "application/json");
    });
}

TEST_F(RestTest, FetchFilteredRowsRequestForm) {
    reply(200, "[]");
    Filters f{{"nro_guia", {"eq.T001-1"}}, {"id", {"in.(1,2)"}}};
    auto rows = fetchFilteredRows("bd_guias", "*", "", 1000, f);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_TRUE(rows->empty());
    auto seen = db.seen();
    ASSERT_EQ(seen.size(), 1u);  // an empty set costs one request
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target,
              "/rest/v1/bd_guias?select=%2A&limit=1000&offset=0&id=in.%281%2C2%29&nro_guia=eq.T001-1");

    db.clear();
    ASSERT_TRUE(fetchFilteredRows("bd_guias", "id,nombre", "id.desc", 500));
    EXPECT_EQ(db.seen().at(0).target, "/rest/v1/bd_guias?select=id%2Cnombre&order=id.desc&limit=500&offset=0");
}

TEST_F(RestTest, FetchFilteredRowsPaging) {
    struct Case {
        const char* name;
        int pageSize;
        Table table;
        std::vector<std::pair<long long, long long>> wantPages;  // (offset, limit), by offset
        int wantRows;
    };
    auto pages = [](long long from, long long to, long long step, long long limit) {
        std::vector<std::pair<long long, long long>> out;
        for (long long o = from; o <= to; o += step) out.emplace_back(o, limit);
        return out;
    };
    auto plus = [](std::vector<std::pair<long long, long long>> a, std::vector<std::pair<long long, long long>> b) {
        a.insert(a.end(), b.begin(), b.end());
        std::sort(a.begin(), a.end());
        return a;
    };
    const Case cases[] = {
        {"empty set", 1000, {0}, {{0, 1000}}, 0},
        {"exactly one page, total unknown", 1000, {1000, 1000, Range::None}, {{0, 1000}, {1000, 1000}}, 1000},
        {"one page, counted", 1000, {1000}, {{0, 1000}}, 1000},
        {"two and a half pages, no range header", 1000, {2500, 1000, Range::None},
         {{0, 1000}, {1000, 1000}, {2000, 1000}, {2500, 1000}}, 2500},
        {"two and a half pages, counted", 1000, {2500}, {{0, 1000}, {1000, 1000}, {2000, 1000}}, 2500},
        {"two and a half pages, total on every page", 1000, {2500, 1000, Range::Total},
         {{0, 1000}, {1000, 1000}, {2000, 1000}}, 2500},
        {"page size zero", 0, {10}, {{0, 1000}}, 10},
        {"negative page size", -5, {10}, {{0, 1000}}, 10},
        {"server cap below page size, counted", 5000, {12345},
         plus({{0, 5000}}, pages(1000, 12000, 1000, 1000)), 12345},
        {"server cap below page size, no range header", 5000, {12345, 1000, Range::None},
         plus(pages(0, 12000, 1000, 5000), {{12345, 5000}}), 12345},  // one page at a time, then the empty one
        {"a short page inside the set: the gap is read before the next page", 1000, {5000, 1000, Range::Star, -1, 2000},
         plus(pages(0, 4000, 1000, 1000), {{2500, 500}}), 5000},
        {"rows added while reading are read to the new end", 1000, {2500, 1000, Range::Star, 3200},
         {{0, 1000}, {1000, 1000}, {2000, 1000}, {3000, 1000}, {3200, 1000}}, 3200},
        {"rows removed while reading: the offset past the end ends it", 1000, {3500, 1000, Range::Star, 1500},
         {{0, 1000}, {1000, 1000}, {1500, 500}, {2000, 1000}, {3000, 1000}}, 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db.clear();
        serveRows(db, c.table);
        auto rows = fetchFilteredRows("bd_kardex", "*", "id.asc", c.pageSize);
        ASSERT_TRUE(rows) << rows.error();
        ASSERT_EQ(rows->size(), static_cast<size_t>(c.wantRows));
        for (int i = 0; i < c.wantRows; ++i) ASSERT_EQ((*rows)[i]["id"], static_cast<double>(i)) << "row " << i;
        std::vector<std::pair<long long, long long>> got;
        for (auto& s : db.seen()) got.emplace_back(std::stoll(s.params.at("offset")), std::stoll(s.params.at("limit")));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.wantPages);
    }
}

TEST_F(RestTest, PagesAfterTheFirstAreAskedTogether) {
    // The first later page waits (bounded) until another one is in flight: a read asking one page
    // at a time would show a peak of one.
    std::mutex mu;
    std::condition_variable cv;
    int inFlight = 0, peak = 0;
    db.answer([&](const httplib::Request& req, httplib::Response& res) {
        long long offset = std::stoll(req.get_param_value("offset"));
        {
            std::unique_lock lock(mu);
            peak = std::max(peak, ++inFlight);
            cv.notify_all();
            if (offset > 0) cv.wait_for(lock, std::chrono::seconds(2), [&] { return peak >= 2; });
        }
        nlohmann::json rows = nlohmann::json::array();
        for (long long i = offset; i < std::min(offset + 100, 3000LL); ++i) rows.push_back({{"id", i}});
        res.set_header("Content-Range", std::to_string(offset) + "-" + std::to_string(offset + rows.size() - 1) + "/3000");
        res.set_content(rows.dump(), "application/json");
        std::lock_guard lock(mu);
        --inFlight;
    });
    auto rows = fetchFilteredRows("bd_kardex", "id", "id.asc", 100);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 3000u);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ((*rows)[i]["id"], static_cast<double>(i));
    EXPECT_GE(peak, 2);
    EXPECT_LE(peak, 6);  // a bounded number at once
    EXPECT_EQ(db.seen().size(), 30u);
}

TEST_F(RestTest, AFailedPageFailsTheRead) {
    auto inner = [&](const httplib::Request& req, httplib::Response& res) {
        if (req.get_param_value("offset") == "2000") {
            res.status = 503;
            res.set_content(R"({"message":"sin conexiones"})", "application/json");
            return;
        }
        nlohmann::json rows = nlohmann::json::array();
        long long offset = std::stoll(req.get_param_value("offset"));
        for (long long i = offset; i < std::min(offset + 1000, 4000LL); ++i) rows.push_back({{"id", i}});
        res.set_header("Content-Range", std::to_string(offset) + "-" + std::to_string(offset + rows.size() - 1) + "/4000");
        res.set_content(rows.dump(), "application/json");
    };
    db.answer(inner);
    auto rows = fetchFilteredRows("bd_kardex", "id", "id.asc", 1000);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error(), R"(Supabase HTTP 503: {"message":"sin conexiones"})");
}

TEST_F(RestTest, DatabaseRequestsReuseOneConnection) {
    reply(200, "[]");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(supabaseRequest("GET", "bd_usuarios?limit=1"));
    std::set<int> ports;
    for (auto& s : db.seen()) ports.insert(s.remotePort);
    EXPECT_EQ(ports.size(), 1u);

    // Other outbound calls (the despatch send among them) open a connection each.
    db.clear();
    OutboundRequest req;
    req.url = db.origin() + "/otra";
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(httpDo(req));
    ports.clear();
    for (auto& s : db.seen()) ports.insert(s.remotePort);
    EXPECT_EQ(ports.size(), 3u);
}

TEST_F(RestTest, RowsCarryNumbersAsDoubles) {
    reply(200, R"([{"id":1234567,"nombre":"Tubo ½\"","activo":true,"extra":null}])", "0-0/1");
    auto rows = fetchFilteredRows("bd_productos", "*", "", 1000);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_TRUE((*rows)[0]["id"].is_number_float());
    EXPECT_EQ((*rows)[0]["id"].get<double>(), 1234567.0);
}

TEST_F(RestTest, DecodeRowsWantsAnArrayOfObjects) {
    struct Case {
        const char* body;
        bool ok;
    } cases[] = {{"[]", true}, {R"([{"a":1},{"b":"x"}])", true}, {R"({"a":1})", false},
                 {"[1,2]", false}, {"[{\"a\":1}", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(decodeRows(c.body).has_value(), c.ok) << c.body;
}

TEST_F(RestTest, ErrorExcerptLengths) {
    std::string body;
    for (int i = 0; i < 5000; ++i) body += static_cast<char>('a' + i % 26);
    reply(500, body);
    struct Case {
        const char* name;
        std::function<std::string()> call;
        std::string want;
    };
    auto err = [](auto r) { return r ? std::string("(sin error)") : r.error(); };
    const Case cases[] = {
        {"read", [&] { return err(fetchFilteredRows("t", "*", "", 1000)); }, "Supabase HTTP 500: " + body.substr(0, 2048)},
        {"delete", [&] { return err(deleteRows("t?id=eq.1")); }, "Supabase HTTP 500: " + body.substr(0, 2048)},
        {"insert", [&] { return err(postJSON("t", Value{{"a", 1}})); }, "Supabase HTTP 500: " + body.substr(0, 4096)},
        {"update", [&] { return err(patchJSON("t?id=eq.1", Value{{"a", 1}})); }, "Supabase HTTP 500: " + body.substr(0, 4096)},
        {"function", [&] { return err(rpcJSON("quirsola_fn", Value::object(), nullptr)); },
         "Supabase RPC quirsola_fn HTTP 500: " + body},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
}

TEST_F(RestTest, WritesSucceedOnAny2xx) {
    for (int status : {200, 201, 204}) {
        reply(status, "");
        EXPECT_TRUE(postJSON("t", Value{{"a", 1}})) << status;
        EXPECT_TRUE(patchJSON("t?id=eq.1", Value{{"a", 1}})) << status;
        EXPECT_TRUE(deleteRows("t?id=eq.1")) << status;
    }
    reply(409, R"({"code":"23505"})");
    auto r = postJSON("t", Value{{"a", 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), R"(Supabase HTTP 409: {"code":"23505"})");
}

// A transaction the database rolled back for crossing another one is asked again, the same
// request, up to the bound; any other refusal, or a failure without the database's code, is not.
TEST_F(RestTest, RolledBackTransactionsAreAskedAgain) {
    const std::string deadlock = R"({"code":"40P01","message":"deadlock detected"})";
    const std::string serializacion = R"({"code":"40001","message":"could not serialize access"})";
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> answers;  // in turn; the last one repeats
        bool ok;
        size_t requests;
    } cases[] = {
        {"interbloqueo y luego guardada", {{500, deadlock}, {200, R"({"ok":true})"}}, true, 2},
        {"dos fallos de serialización", {{500, serializacion}, {500, serializacion}, {200, R"({"ok":true})"}}, true, 3},
        {"interbloqueo en cada intento", {{500, deadlock}}, false, kIntentosTransaccionDeshecha},
        {"otro error de la base", {{500, R"({"code":"XX000","message":"internal"})"}}, false, 1},
        {"negativa de la función", {{400, R"({"code":"P0001","message":"Saldo insuficiente"})"}}, false, 1},
        {"5xx de un proxy", {{503, "<html>Service Unavailable</html>"}}, false, 1},
        {"el código fuera de un error", {{200, R"({"code":"40P01"})"}}, true, 1},
    };
    for (const Case& c : cases) {
        auto turno = std::make_shared<std::atomic<size_t>>(0);
        db.answer([answers = c.answers, turno](const httplib::Request&, httplib::Response& res) {
            const auto& [status, body] = answers[std::min((*turno)++, answers.size() - 1)];
            res.status = status;
            res.set_content(body, "application/json");
        });
        db.clear();
        Value target;
        auto st = rpcJSON("quirsola_fn", Value{{"p_nro", "T001-1"}}, &target);
        EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name << ": " << (st ? "" : st.error());
        auto seen = db.seen();
        EXPECT_EQ(seen.size(), c.requests) << c.name;
        for (const auto& s : seen) EXPECT_EQ(s.body, R"({"p_nro":"T001-1"})") << c.name;
    }
    // Writes of rows and reads take the same path.
    reply(500, deadlock);
    db.clear();
    EXPECT_FALSE(patchJSON("t?id=eq.1", Value{{"a", 1}}));
    EXPECT_EQ(db.seen().size(), static_cast<size_t>(kIntentosTransaccionDeshecha));
}

TEST_F(RestTest, RpcTargetNeedsABody) {
    reply(200, "");
    Value target;
    EXPECT_FALSE(rpcJSON("quirsola_fn", Value::object(), &target));
    EXPECT_TRUE(rpcJSON("quirsola_fn", Value::object(), nullptr));

    reply(200, R"({"ok":true,"id":7})");
    ASSERT_TRUE(rpcJSON("quirsola_fn", Value{{"p_usuario", "ana"}}, &target));
    EXPECT_EQ(target["id"], 7.0);
    auto s = db.seen().back();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, "/rest/v1/rpc/quirsola_fn");
    EXPECT_EQ(s.body, R"({"p_usuario":"ana"})");
    EXPECT_EQ(s.header("Prefer"), "return=representation");
}

TEST_F(RestTest, RequestHeaders) {
    reply(200, "[]");
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string method;
        bool cacheControl, contentType;
        std::string prefer;
    };
    const Case cases[] = {
        {"read", [] { (void)fetchFilteredRows("t", "*", "", 10); }, "GET", true, false, "count=exact"},
        {"insert", [] { (void)postJSON("t", Value{{"a", 1}}); }, "POST", false, true, "return=minimal"},
        {"update", [] { (void)patchJSON("t?id=eq.1", Value{{"a", 1}}); }, "PATCH", false, true, "return=minimal"},
        {"delete", [] { (void)deleteRows("t?id=eq.1"); }, "DELETE", false, false, "return=minimal"},
        {"raw with prefer", [] { (void)supabaseRequest("PATCH", "t?id=eq.1", std::string("{}"), "return=representation"); },
         "PATCH", false, true, "return=representation"},
    };
    // Without a user (start-up, the sign-in page) the public key goes alone, as apikey and never as
    // Bearer; a user's requests carry the user's token and keep the public key as apikey; a tool
    // acting with a secret key of the current form sends it as apikey, never as Bearer.
    for (const std::string usuario : {"", "eyJ.token-del-usuario.firma", "sb_secret_clave-de-la-herramienta"})
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + usuario);
        qz::ComoUsuario como(usuario);
        db.clear();
        c.call();
        auto seen = db.seen();
        ASSERT_EQ(seen.size(), 1u);
        const auto& s = seen[0];
        EXPECT_EQ(s.method, c.method);
        const bool clave = usuario.starts_with("sb_");
        EXPECT_EQ(s.header("apikey"), clave ? usuario : kKey);
        EXPECT_EQ(s.has("Authorization"), !usuario.empty() && !clave);
        if (!usuario.empty() && !clave) {
            EXPECT_EQ(s.header("Authorization"), "Bearer " + usuario);
        }
        EXPECT_EQ(s.header("Accept"), "application/json");
        EXPECT_EQ(s.has("Cache-Control"), c.cacheControl);
        if (c.cacheControl) {
            EXPECT_EQ(s.header("Cache-Control"), "no-cache, no-store");
        }
        EXPECT_EQ(s.has("Content-Type"), c.contentType);
        if (c.contentType) {
            EXPECT_EQ(s.header("Content-Type"), "application/json");
        }
        EXPECT_EQ(s.has("Prefer"), !c.prefer.empty());
        EXPECT_EQ(s.header("Prefer"), c.prefer);
    }
}

TEST_F(RestTest, BaseAddress) {
    reply(200, "[]");
    overrideSetting("rest_url", db.origin() + "//");
    ASSERT_TRUE(supabaseRequest("GET", "bd_usuarios?limit=1"));
    EXPECT_EQ(db.seen().at(0).target, "/rest/v1/bd_usuarios?limit=1");

    overrideSetting("rest_url", "");
    auto r = supabaseRequest("GET", "bd_usuarios");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Falta configurar la base de datos (rest_url)");
}

TEST_F(RestTest, BodiesAreCompactJSON) {
    reply(201, "");
    // An id read back from the database (a double) goes out in the integer form the column takes.
    ASSERT_TRUE(postJSON("bd_x", Value{{"id", 1234567.0}, {"precio", 12.5}, {"nombre", "Ñandú"}}));
    EXPECT_EQ(db.seen().at(0).body, R"({"id":1234567,"nombre":"Ñandú","precio":12.5})");

    db.clear();
    ASSERT_TRUE(postJSON("bd_x", Value::array({Value{{"a", 1}}, Value{{"a", 2}}})));
    EXPECT_EQ(db.seen().at(0).body, R"([{"a":1},{"a":2}])");

    // Numbers without a JSON form stop the write before anything is sent.
    db.clear();
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(postJSON("bd_x", Value{{"total", bad}}));
        EXPECT_FALSE(patchJSON("bd_x?id=eq.1", Value{{"t", Value::array({bad})}}));
        EXPECT_FALSE(rpcJSON("quirsola_fn", Value{{"p", bad}}, nullptr));
    }
    EXPECT_TRUE(db.seen().empty());
}

TEST_F(RestTest, RedirectsStayOnTheDatabaseOrigin) {
    FakeServer other([](const httplib::Request&, httplib::Response& res) { res.set_content("[]", "application/json"); });
    reply(302, "");
    db.answer([&](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/rest/v1/movido") return res.set_redirect("/rest/v1/nuevo?select=%2A", 307);
        if (req.path == "/rest/v1/fuera") return res.set_redirect(other.origin() + "/rest/v1/nuevo", 302);
        res.set_header("Content-Range", "0-0/1");
        res.set_content(R"([{"id":1}])", "application/json");
    });

    auto rows = fetchFilteredRows("movido", "*", "", 10);
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(rows->size(), 1u);
    auto seen = db.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].header("apikey"), kKey);

    auto r = fetchFilteredRows("fuera", "*", "", 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Supabase HTTP 302")) << r.error();
    EXPECT_FALSE(postJSON("fuera", Value{{"a", 1}}));
    EXPECT_TRUE(other.seen().empty());  // the key never reached the other origin
}

TEST_F(RestTest, TransportErrorsNeverShowTheKey) {
    int port;
    {
        FakeServer gone;
        port = gone.port();
    }
    overrideSetting("rest_url", "http://127.0.0.1:" + std::to_string(port));
    auto r = supabaseRequest("GET", "bd_usuarios?usuario=eq.ana");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find(kKey), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("Bearer"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("ana"), std::string::npos) << r.error();
    auto rows = fetchFilteredRows("bd_usuarios", "*", "", 10);
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().find(kKey), std::string::npos) << rows.error();
}

TEST_F(RestTest, AuditRow) {
    reply(201, "");
    User u{"ana", "Ana Quispe", "ADMIN", "ACTIVO"};
    registrarAuditoria("SEGURIDAD", "CAMBIO DE ESTADO", "jperez", "ACTIVO -> INACTIVO", u);
    auto seen = db.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/rest/v1/rpc/quirsola_registrar_auditoria");
    auto row = nlohmann::json::parse(seen[0].body);
    // Neither the user nor fecha_hora: the database names the row after the token's user and
    // gives it its own time.
    EXPECT_EQ(row, (nlohmann::json{{"p_modulo", "SEGURIDAD"},
                                   {"p_accion", "CAMBIO DE ESTADO"},
                                   {"p_documento_ref", "jperez"},
                                   {"p_detalle", "ACTIVO -> INACTIVO"}}));

    // A failed insert is dropped: nothing is thrown or returned.
    reply(500, "caído");
    registrarAuditoria("BACKUP", "EXPORTAR", "respaldo.zip", "", u);
    overrideSetting("rest_url", "");
    registrarAuditoria("BACKUP", "EXPORTAR", "respaldo.zip", "", u);
}

TEST_F(RestTest, CompanyProfile) {
    reply(200, R"j([{"razon_social":"DERVANTIA S.A.C. (SEDE)","direccion":"Av. Lima 123","version_nube":"2026.12.60",
                   "url_actualizacion":"https://descargas.example/erp.exe","firma_actualizacion":"c2ln"}])j");
    auto p = cargarPerfilEmpresa();
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(db.seen().at(0).target,
              "/rest/v1/bd_perfil_empresa?select=razon_social%2Cdireccion%2Cversion_nube%2Curl_actualizacion%2C"
              "firma_actualizacion&ruc=eq.20555000123&limit=1");
    EXPECT_EQ(p->perfil.razonSocial, "DERVANTIA S.A.C. (SEDE)");
    EXPECT_EQ(p->perfil.direccion, "Av. Lima 123");
    EXPECT_EQ(p->update.versionNube, "2026.12.60");
    EXPECT_EQ(p->update.urlActualizacion, "https://descargas.example/erp.exe");
    EXPECT_EQ(p->update.firma, "c2ln");

    // An incomplete row never offers an update and keeps the firm's name.
    reply(200, R"([{"razon_social":"  ","direccion":null,"version_nube":"","url_actualizacion":"https://x/erp.exe"}])");
    p = cargarPerfilEmpresa();
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->perfil.razonSocial, "DERVANTIA S.A.C.");
    EXPECT_EQ(p->perfil.direccion, "");
    EXPECT_EQ(p->update.versionNube, std::string(kVersion));

    struct Case {
        const char* name;
        int status;
        const char* body;
    } failures[] = {{"no row", 200, "[]"}, {"server error", 503, "mantenimiento"}, {"not rows", 200, "{}"}};
    for (const auto& c : failures) {
        reply(c.status, c.body);
        EXPECT_FALSE(cargarPerfilEmpresa()) << c.name;
    }
}

}  // namespace
