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
    if (!body) return writeJSON(w, 400, fail(body.error()));
    auto in = decodeRecepcionInput(*body);
    if (!in) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto clave = claveEnvio(r);
    if (!clave) return writeJSON(w, 400, fail(clave.error()));
    if (!(in->cantidad > 0) || !montoAdmisible(in->cantidad)) return writeJSON(w, 400, fail("Cantidad inválida"));
    if (auto f = faltaCifra(in->cantidad, kDecimalesCantidad); !f.empty())
        return writeJSON(w, 400, fail("La cantidad recibida" + f));

    Value payload = recepcionPayload(*in, user->usuario, user->nombreCompleto);
    ponerClaveEnvio(payload, *clave);
    payload["auditoria"] =
        filaAuditoria(kModulo, "INGRESO FÍSICO {nia}", std::to_string(in->control_id), detalleRecepcion(*in), *user);
    auto llamada = llamarFuncionObjeto("quirsola_registrar_recepcion", Value{{"p_payload", std::move(payload)}});
    if (!llamada && llamada.error().sinRespuesta)
        return writeJSON(w, 500, failPudoGuardarse("La recepción pudo quedar registrada"));
    if (!llamada && llamada.error().respuestaInvalida) return writeJSON(w, 500, fail(llamada.error().texto));
    if (!llamada)
        return writeJSON(w, 500,
                         fail("No se pudo registrar la recepción de forma transaccional: " + llamada.error().paraElUsuario()));
    Value answer = std::move(*llamada);
    if (auto previo = envioAjeno(answer))
        return writeJSON(w, 409, failEnvioAjeno("recepción " + anyString(previo->value("nia", Value())) + " de " +
                                                cantidadTexto(anyFloat(previo->value("cantidad", Value()))) +
                                                " en la orden " + anyString(previo->value("nro_oc", Value()))));

    (void)esEnvioRepetido(answer);
    answer["ok"] = true;
    answer["message"] = "Recepción registrada";
    writeJSON(w, 200, answer);
}

void handleRevertirRecepcionAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto user = operadorAlmacen(r);
    if (!user) return writeJSON(w, 403, fail("Sin permiso"));
    auto body = decodeBody(r);
    if (!body) return writeJSON(w, 400, fail(body.error()));
    auto in = decodeRevertirRecepcionInput(*body);
    if (!in || in->id < 1) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto clave = claveEnvio(r);
    if (!clave) return writeJSON(w, 400, fail(clave.error()));
    const std::string motivo = trimSpace(in->motivo);
    if (motivo.empty()) return writeJSON(w, 400, fail("Indique motivo de reversión"));

    // One database function changes only an ACTIVO row and writes the audit row with it: a second
    // reversal neither overwrites the first motive nor writes a second audit row.
    const std::string id = std::to_string(in->id);
    Value payload{{"id", in->id}, {"motivo", toUpperU(motivo)}, {"usuario", user->usuario}};
    ponerClaveEnvio(payload, *clave);
    payload["auditoria"] = filaAuditoria(kModulo, "REVERSIÓN RECEPCIÓN", id, motivo, *user);
    auto llamada = llamarFuncionObjeto("quirsola_revertir_recepcion", Value{{"p_payload", std::move(payload)}});
    if (!llamada && llamada.error().sinRespuesta)
        return writeJSON(w, 500, failPudoGuardarse("La reversión pudo quedar registrada"));
    if (!llamada && llamada.error().respuestaInvalida) return writeJSON(w, 500, fail(llamada.error().texto));
    if (!llamada) {
        const std::string motivoRechazo = mensajeDeLaBase(llamada.error().texto);
        if (motivoRechazo == "La recepción ya fue revertida") return writeJSON(w, 409, fail(motivoRechazo));
        if (motivoRechazo == "Recepción no encontrada") return writeJSON(w, 404, fail(motivoRechazo));
        // Goods that already left: the database says the stock the reversal would leave.
        if (motivoRechazo.starts_with("No se puede revertir la recepción")) return writeJSON(w, 409, fail(motivoRechazo));
        return writeJSON(w, 500, fail(motivoRechazo.empty() ? llamada.error().texto : motivoRechazo));
    }
    if (envioAjeno(*llamada))
        return writeJSON(w, 409, failEnvioAjeno("reversión de la recepción " + anyString(envioAjeno(*llamada)->value("id", Value()))));
    writeJSON(w, 200, okMessage("Recepción revertida"));
}

}  // namespace qz
