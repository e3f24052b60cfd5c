// GET /module/ordenes/nueva: the checks of the order entry page and its rendering.
#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/patterns.h"
#include "frame/reply.h"
#include "masterdata/codigos.h"
#include "orders/entrada.h"

namespace qz {

Result<PedidoEntrada> pedidoEntrada(const Request& r) {
    PedidoEntrada p;
    p.source = normalizarNroOrdenEntrada(r.query("source"));
    p.mode = toLowerU(trimSpace(r.query("mode")));
    p.cc = trimSpace(r.query("cc"));
    if (!p.source.empty() && p.mode.empty()) p.mode = "load";
    if (p.mode.empty()) return p;
    if (p.mode != "load" && p.mode != "mod" && p.mode != "clone") return Err(std::string(kCargueOrdenValida));
    // The whole source must be one order number, not a text that merely holds one.
    if (p.source.empty() || !RE2::FullMatch(p.source, patterns().nroOrden)) return Err(std::string(kCargueOrdenValida));
    return p;
}

std::string fechaLimaISO(std::time_t ahora) {
    std::time_t lima = ahora - 5 * 3600;
    std::tm t{};
#ifdef _WIN32
    gmtime_s(&t, &lima);
#else
    gmtime_r(&lima, &t);
#endif
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &t);
    return buf;
}

void handleNuevaOrdenPage(Response& w, const Request& r) {
    auto session = sessionFromRequest(r);
    if (!session) return w.redirect(302, "/");
    if (!puedeOperarLogistica(session->user)) return w.text(403, kRolNoCreaOrdenes);
    auto pedido = pedidoEntrada(r);
    if (!pedido) return w.text(400, pedido.error());
    Value data{{"Version", std::string(kVersion)},
               {"User", userData(session->user)},
               {"Hoy", fechaLimaISO(std::time(nullptr))},
               {"Source", pedido->source},
               {"Mode", pedido->mode},
               {"InitialCC", pedido->cc}};
    render(w, asset("templates/orden_nueva.html"), data);
}

}  // namespace qz
