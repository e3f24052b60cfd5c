// The warehouse write interfaces: /api/almacen/recepcion (one call of the database function that
// records the reception as one transaction) and /api/almacen/revertir (one update of the row).
#include <string>

#include "frame/app.h"
#include "frame/auth.h"
#include "frame/clave_envio.h"
#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "inventory/almacen.h"
#include "inventory/funcion_bd.h"

namespace qz {

namespace {

constexpr const char* kModulo = "ALMACÉN";

// The signed-in user who may operate the warehouse; nothing when the session is missing or the
// account may not operate.
std::optional<User> operadorAlmacen(const Request& r) {
    auto s = sessionFromRequest(r);
    if (!s || !puedeOperarLogistica(s->user)) return std::nullopt;
    return s->user;
}

}  // namespace

void handleRecepcionAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto user = operadorAlmacen(r);
    if (!user) return writeJSON(w, 403, fail("Sin permiso de Almacén"));
    auto body = decodeBody(r);
    if (!body) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto in = decodeRecepcionInput(*body);
    if (!in) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto clave = claveEnvio(r);
    if (!clave) return writeJSON(w, 400, fail(clave.error()));
    if (!(in->cantidad > 0) || !montoAdmisible(in->cantidad)) return writeJSON(w, 400, fail("Cantidad inválida"));

    Value payload = recepcionPayload(*in, user->usuario, user->nombreCompleto);
    ponerClaveEnvio(payload, *clave);
    auto llamada = llamarFuncionObjeto("quirsola_registrar_recepcion", Value{{"p_payload", std::move(payload)}});
    if (!llamada && llamada.error().respuestaInvalida) return writeJSON(w, 500, fail(llamada.error().texto));
    if (!llamada && llamada.error().sinRespuesta)
        return writeJSON(w, 500, failPudoGuardarse("La recepción pudo quedar registrada"));
    if (!llamada)
        return writeJSON(w, 500, fail("No se pudo registrar la recepción de forma transaccional: " + llamada.error().texto));
    Value answer = std::move(*llamada);

    const std::string nia = answer.contains("nia") ? anyString(answer["nia"]) : std::string();
    if (!esEnvioRepetido(answer))
        registrarAuditoria(kModulo, "INGRESO FÍSICO " + nia, std::to_string(in->control_id), detalleRecepcion(*in), *user);
    answer["ok"] = true;
    answer["message"] = "Recepción registrada";
    writeJSON(w, 200, answer);
}

void handleRevertirRecepcionAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto user = operadorAlmacen(r);
    if (!user) return writeJSON(w, 403, fail("Sin permiso"));
    auto body = decodeBody(r);
    if (!body) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto in = decodeRevertirRecepcionInput(*body);
    if (!in || in->id < 1) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto clave = claveEnvio(r);
    if (!clave) return writeJSON(w, 400, fail(clave.error()));
    const std::string motivo = trimSpace(in->motivo);
    if (motivo.empty()) return writeJSON(w, 400, fail("Indique motivo de reversión"));

    // Only an ACTIVO row changes (id and state in the filter, the row asked back): a second
    // reversal must not overwrite the first motive nor write a second audit row.
    const std::string id = std::to_string(in->id);
    Value cambio{{"estado", "REVERTIDO"}, {"motivo_reversion", toUpperU(motivo)}};
    auto a = supabaseRequest("PATCH", Query("bd_almacen_movimientos").select("id").eq("id", id).eq("estado", "ACTIVO").str(),
                             cambio.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "return=representation");
    if (!a && escrituraSinRespuesta()) return writeJSON(w, 500, failPudoGuardarse("La reversión pudo quedar registrada"));
    if (!a) return writeJSON(w, 500, fail(a.error()));
    if (a->status < 200 || a->status > 299)
        return writeJSON(w, 500, fail("Supabase HTTP " + std::to_string(a->status) + ": " + a->body.substr(0, 512)));
    auto cambiadas = decodeRows(a->body);
    if (!cambiadas) return writeJSON(w, 500, fail(cambiadas.error()));
    if (cambiadas->empty()) {
        auto existe = fetchFilteredRows("bd_almacen_movimientos", "id,motivo_reversion", "id.asc", 1,
                                        Filters{{"id", {"eq." + id}}});
        if (!existe) return writeJSON(w, 500, fail(existe.error()));
        if (existe->empty()) return writeJSON(w, 404, fail("Recepción no encontrada"));
        // The row itself records the reversal once: the same form sent again (its key, its
        // motive) finds it done and gets the first answer; another reversal is refused.
        const bool mismoEnvio =
            !clave->empty() && anyString(existe->front().value("motivo_reversion", Value())) == toUpperU(motivo);
        if (mismoEnvio) return writeJSON(w, 200, okMessage("Recepción revertida"));
        return writeJSON(w, 409, fail("La recepción ya fue revertida"));
    }

    registrarAuditoria(kModulo, "REVERSIÓN RECEPCIÓN", id, motivo, *user);
    writeJSON(w, 200, okMessage("Recepción revertida"));
}

}  // namespace qz
