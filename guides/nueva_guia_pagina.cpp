// The guide entry page: the page and its data; everything else happens in the page's script.
#include <ctime>

#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/modules.h"
#include "frame/reply.h"
#include "guides/vista_previa_guia.h"
#include "orders/vista_previa.h"

namespace qz {

namespace {

constexpr std::string_view kPlantilla = "templates/guia_nueva.html";

// Today in Lima (UTC−5, no daylight saving) as yyyy-mm-dd, whatever the machine's zone.
std::string hoyLima() {
    std::time_t t = std::time(nullptr) - 5 * 3600;
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

}  // namespace

void handleNuevaGuiaPage(Response& w, const Request& r) {
    auto session = sessionFromRequest(r);
    if (!session) return w.redirect(302, "/");
    if (!puedeOperarLogistica(session->user)) return w.text(403, kErrRolRegistrarGuias);
    const CompanyProfile perfil = currentProfile();
    render(w, withDraftViewer(asset(kPlantilla)),
           Value{{"Version", std::string(kVersion)},
                 {"User", userData(session->user)},
                 {"Hoy", hoyLima()},
                 {"DireccionEmpresa", perfil.direccion},
                 {"OCPreseleccion", r.query("oc")}});
}

}  // namespace qz
