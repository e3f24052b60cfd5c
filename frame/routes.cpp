// Registers the route table with its guards.
#include "frame/routes.h"

#include "frame/auth.h"
#include "frame/saveas.h"

namespace qz {

namespace {

// The session guard on a request's head: its own refusal is answered when there is no session.
bool signedIn(Response& w, const Request& head) {
    bool passed = false;
    requireAuth([&passed](Response&, const Request&) { passed = true; })(w, head);
    return passed;
}

}  // namespace

Router buildRouter(const std::vector<RouteDef>& table) {
    Router router;
    for (auto& r : table) {
        RouteBody body{r.body.limit, r.guard != Guard::None ? signedIn : r.body.sessionCheck};
        switch (r.guard) {
            case Guard::None: router.handle(r.path, withSessionToken(refuseOverlongAddresses(r.handler)), body); break;
            case Guard::Auth: router.handle(r.path, withSessionToken(refuseOverlongAddresses(requireAuth(r.handler))), body); break;
            case Guard::AuthSaveAs:
                router.handle(r.path, withSessionToken(refuseOverlongAddresses(requireAuth(withSaveAs(r.handler)))), body);
                break;
        }
    }
    return router;
}

BodyAdmission admitBody(const Router& router, const Request& head) {
    const RouteBody* body = router.body(head.path);
    if (!body) return BodyAdmission{0, std::nullopt};
    Response refused;
    if (body->admits && !body->admits(refused, head)) return BodyAdmission{0, std::move(refused)};
    return BodyAdmission{body->limit, std::nullopt};
}

}  // namespace qz
