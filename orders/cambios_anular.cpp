// POST /api/ordenes/anular: cancels an order through its database function.
#include "frame/auth.h"
#include "frame/clave_envio.h"
#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "orders/cambios.h"

namespace qz {

void handleAnularOrdenAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto sesion = requireLogisticaSession(w, r);
    if (!sesion) return;
    auto body = decodeBody(r, 1u << 20);
    if (!body) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto nro = bodyText(*body, "Nro");
    auto motivo = bodyText(*body, "Motivo");
    if (!nro || !motivo) return writeJSON(w, 400, fail("Solicitud inválida"));
    const std::string numero = toUpperU(trimSpace(*nro));
    const std::string texto = trimSpace(*motivo);
    if (numero.empty() || texto.empty()) return writeJSON(w, 400, fail("Falta orden o motivo"));

    Value answer;
    auto s = rpcJSON("quirsola_anular_orden_v35",
                     Value{{"p_nro", numero},
                           {"p_motivo", texto},
                           {"p_usuario", sesion->user.usuario},
                           {"p_nombre", sesion->user.nombreCompleto}},
                     &answer);
    if (!s && escrituraSinRespuesta())
        return writeJSON(w, 500, failPudoGuardarse("La anulación de la orden " + numero + " pudo quedar registrada"));
    if (!s) return writeJSON(w, 409, fail(s.error()));
    // The list page shows the answer's error when ok is not true, so it goes through unchanged.
    writeJSON(w, 200, answer);
}

}  // namespace qz
