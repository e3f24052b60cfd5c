// Registers the route table with its guards.
#include "frame/routes.h"

#include "frame/auth.h"
#include "frame/saveas.h"

namespace qz {

Router buildRouter(const std::vector<RouteDef>& table) {
    Router router;
    for (auto& r : table) {
        RouteBody body{r.body.limit, r.guard != Guard::None || r.body.handlerChecksSession};
        switch (r.guard) {
            case Guard::None: router.handle(r.path, refuseOverlongAddresses(r.handler), body); break;
            case Guard::Auth: router.handle(r.path, refuseOverlongAddresses(requireAuth(r.handler)), body); break;
            case Guard::AuthSaveAs:
                router.handle(r.path, refuseOverlongAddresses(requireAuth(withSaveAs(r.handler))), body);
                break;
        }
    }
    return router;
}

BodyAdmission admitBody(const Router& router, const Request& head) {
    RouteBody body = router.body(head.path);
    if (!body.needsSession) return BodyAdmission{body.limit, std::nullopt};
    // The session guard itself decides on the head alone, and its refusal is the answer: the one
    // any guarded route gives a request without a session.
    bool signedIn = false;
    Response refused;
    requireAuth([&signedIn](Response&, const Request&) { signedIn = true; })(refused, head);
    if (signedIn) return BodyAdmission{body.limit, std::nullopt};
    return BodyAdmission{0, std::move(refused)};
}

}  // namespace qz
