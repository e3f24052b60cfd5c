// The route table's matching rules, path cleaning and guard counts.
#include <gtest/gtest.h>

#include <set>

#include "app/route_table.h"
#include "frame/auth.h"
#include "frame/http/router.h"
#include "frame/routes.h"
#include "orders/vista_previa.h"

namespace qz {
namespace {

// Checks path cleaning and pattern matching on small tables, then the program's real route table:
// how many routes each guard covers, what a request without a session gets, and which body limit a
// request's head earns. Requests are built by hand and given straight to the router or to
// admitBody(), so no socket is opened. The matching test uses a router whose handlers answer with
// their own pattern, while the guard tests build theirs from routeTable().
TEST(CleanPath, Table) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"/", "/"},
        {"", "/"},
        {"/dashboard", "/dashboard"},
        {"/admin/../dashboard", "/dashboard"},
        {"/a/./b", "/a/b"},
        {"//module//ordenes", "/module/ordenes"},
        {"/module/", "/module/"},
        {"/a/b/..", "/a/"},
        {"/..", "/"},
        {"/module/productos/", "/module/productos/"},
    };
    // A trailing slash survives cleaning, and a final .. leaves one: /a/b/.. becomes /a/. At the
    // root, .. has nowhere to climb and stays at /.
    for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

// Each handler answers with the pattern it was registered under, so the body tells which route
// won. The lambda copies a pointer to a string literal, which stays valid after the router is
// returned.
Router tagRouter() {
    Router r;
    for (const char* p : {"/", "/module/", "/module/productos", "/dashboard"})
        r.handle(p, [p](Response& w, const Request&) { w.text(200, p); });
    return r;
}

// Leaves the method at the Request's default and gives back the whole response, so callers can
// check status, headers and body.
Response serve(const Router& router, std::string path, std::string query = "") {
    Request r;
    r.path = std::move(path);
    r.rawQuery = std::move(query);
    Response w;
    router.serve(w, r);
    return w;
}

// A pattern ending in a slash takes everything below it, one without matches exactly, and the
// longer match wins, with / catching the rest. /module has no handler of its own and is sent to
// /module/, and a path that cleaning changes is redirected to its clean form.
TEST(Router, MatchingRules) {
    Router router = tagRouter();
    struct Case {
        const char* path;
        int status;
        // The Location header when the status is 301, the body otherwise.
        const char* bodyOrLocation;
    } cases[] = {
        {"/no-existe", 200, "/\n"},
        {"/module/ordenes", 200, "/module/\n"},
        {"/module/productos", 200, "/module/productos\n"},
        {"/module/productos/", 200, "/module/\n"},  // the dispatcher gets the key productos/
        {"/module", 301, "/module/"},
        {"/admin/../dashboard", 301, "/dashboard"},
        {"/module//ordenes", 301, "/module/ordenes"},
        {"/dashboard", 200, "/dashboard\n"},
    };
    for (auto& c : cases) {
        Response w = serve(router, c.path);
        EXPECT_EQ(w.status, c.status) << c.path;
        if (c.status == 301)
            EXPECT_EQ(w.header("Location"), c.bodyOrLocation) << c.path;
        else
            EXPECT_EQ(w.body, c.bodyOrLocation) << c.path;
    }
    // The redirect must carry the query along, or its parameters would be lost.
    EXPECT_EQ(serve(router, "/module", "x=1").header("Location"), "/module/?x=1");
}

TEST(RouteTable, EightySevenRoutesWithTheirGuards) {
    auto table = routeTable();
    ASSERT_EQ(table.size(), 87u);
    std::set<std::string> paths;
    int auth = 0, saveAs = 0, none = 0;
    for (auto& r : table) {
        // insert() reports false in second when the path is already in the set, which exposes a
        // duplicate registration.
        EXPECT_TRUE(paths.insert(r.path).second) << "registrada dos veces: " << r.path;
        if (r.guard == Guard::Auth) auth++;
        // Routes with the save-as guard count in both totals, so the 78 include the 15, and 78 + 9
        // accounts for all 87 routes. A new route has to move the size and the matching counts
        // together.
        if (r.guard == Guard::AuthSaveAs) saveAs++, auth++;
        if (r.guard == Guard::None) none++;
    }
    EXPECT_EQ(auth, 78);
    EXPECT_EQ(saveAs, 15);
    EXPECT_EQ(none, 9);
    EXPECT_EQ(table.front().path, "/");
    EXPECT_EQ(table.back().path, "/api/exit");
}

TEST(RouteTable, GuardedRoutesRedirectWithoutSession) {
    Router router = buildRouter(routeTable());
    for (auto& r : routeTable()) {
        if (r.guard == Guard::None) continue;
        // The subtree pattern is tried with a concrete path beneath it.
        std::string path = r.path == "/module/" ? "/module/ordenes" : r.path;
        for (const char* method : {"GET", "POST"}) {
            Request req;
            req.method = method;
            req.path = path;
            Response w;
            router.serve(w, req);
            EXPECT_EQ(w.status, 303) << method << " " << path;
            EXPECT_EQ(w.header("Location"), "/") << path;
        }
    }
}

// What the listener learns from a request's head before it reads its body: the route's limit, or
// the guard's answer to a request without the session the route asks for.
TEST(RouteTable, BodiesAreAdmittedFromTheHeadAlone) {
    Router router = buildRouter(routeTable());
    // One signed-in administrator serves all the cases; those marked as signed out simply send no
    // cookie.
    const std::string cookie = std::string(kSessionCookie) + "=" + addSessionForTest(User{"ADMIN", "Admin", "ADMINISTRADOR", "ACTIVO"});
    struct Case {
        const char* path;
        bool signedIn;
        const char* accept;
        size_t limit;  // 0: refused
        int refusal;
    } cases[] = {
        {"/api/login", false, "", kJsonBodyLimit, 0},
        {"/api/login", true, "", kJsonBodyLimit, 0},
        {"/admin/../api/login", false, "", kJsonBodyLimit, 0},
        {"/favicon.ico", false, "", kJsonBodyLimit, 0},
        {"/api/logout", false, "", kJsonBodyLimit, 0},
        {"/no-existe", false, "", kJsonBodyLimit, 0},
        {"/api/admin/usuarios/guardar", false, "", 0, 303},
        {"/api/admin/usuarios/guardar", false, "application/json", 0, 401},
        {"/api/admin/usuarios/guardar", true, "", kJsonBodyLimit, 0},
        {"/module/ordenes", false, "", 0, 303},
        {"/api/ordenes/guardar-ambos", false, "", 0, 401},
        {"/api/ordenes/carpeta", false, "", 0, 401},
        {"/api/ordenes/carpeta", true, "application/json", kJsonBodyLimit, 0},
        {"/api/ordenes/vista-previa", true, "", kPreviewBodyLimit, 0},
        {"/api/guias/vista-previa", true, "", kPreviewBodyLimit, 0},
        {"/api/guias/eg07/import", true, "", kUploadBodyLimit, 0},
        {"/api/guias/eg07/import", false, "application/json", 0, 401},
        {"/api/exit", false, "", 0, 303},
        {"/api/exit", true, "", kJsonBodyLimit, 0},
    };
    // The limit follows the cleaned path, so /admin/../api/login is admitted like /api/login, and
    // an unknown path gets the ordinary JSON limit. Without a session, a guarded route answers
    // 303, or 401 when the client accepts JSON.
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.signedIn ? " con sesión" : " sin sesión") + " " + c.accept);
        Request head;
        head.method = "POST";
        head.path = c.path;
        if (c.signedIn) head.headers.emplace("Cookie", cookie);
        if (*c.accept) head.headers.emplace("Accept", c.accept);
        BodyAdmission got = admitBody(router, head);
        // A limit other than zero means the body is admitted: there must be no refusal, and the
        // checks below do not apply.
        if (c.limit) {
            EXPECT_FALSE(got.refusal) << got.refusal->status;
            EXPECT_EQ(got.limit, c.limit);
            continue;
        }
        // Must be fatal, because the lines below dereference the refusal.
        ASSERT_TRUE(got.refusal);
        EXPECT_EQ(got.refusal->status, c.refusal);
        if (c.refusal == 303) { EXPECT_EQ(got.refusal->header("Location"), "/"); }
        // A route that checks the session itself refuses in its own words.
        std::string_view text = std::string_view(c.path).starts_with("/api/ordenes/") ? "Sesión no válida" : kErrSesionTerminada;
        if (c.refusal == 401) { EXPECT_NE(got.refusal->body.find(text), std::string::npos) << got.refusal->body; }
    }
}

}  // namespace
}  // namespace qz
