// Registers the route table with its guards.
#include "frame/routes.h"

#include "frame/auth.h"
#include "frame/saveas.h"

namespace qz {

Router buildRouter(const std::vector<RouteDef>& table) {
    Router router;
    for (auto& r : table) {
        switch (r.guard) {
            case Guard::None: router.handle(r.path, withSessionToken(refuseOverlongAddresses(r.handler))); break;
            case Guard::Auth: router.handle(r.path, withSessionToken(refuseOverlongAddresses(requireAuth(r.handler)))); break;
            case Guard::AuthSaveAs:
                router.handle(r.path, withSessionToken(refuseOverlongAddresses(requireAuth(withSaveAs(r.handler)))));
                break;
        }
    }
    return router;
}

}  // namespace qz
