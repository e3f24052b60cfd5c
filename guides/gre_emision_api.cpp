// POST /api/guias/sunat: sends a guide once, or recovers its ticket, CDR and documents.
#include <mutex>

#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/patterns.h"
#include "frame/reply.h"
#include "guides/artefactos.h"
#include "guides/despacho_json.h"
#include "guides/despatch_client.h"
#include "guides/gre_envio.h"
#include "guides/gre_gate.h"
#include "guides/registro.h"

#include <re2/re2.h>

namespace qz {

namespace {

void rechazar(Response& w, int status, std::string_view error) { writeJSON(w, status, fail(error)); }

struct EmisionInput {
    std::string nroGuia, ticketManual;
    bool consultarSolo = false;
};

Result<EmisionInput> decodeEmision(const Request& r) {
    auto body = decodeBody(r);
    if (!body) return Err(body.error());
    EmisionInput in;
    auto nro = bodyText(*body, "nro_guia");
    auto ticket = bodyText(*body, "ticket_manual");
    if (!nro || !ticket) return Err("Solicitud inválida");
    in.nroGuia = *nro;
    in.ticketManual = *ticket;
    if (const Value* c = bodyField(*body, "consultar_solo"); c && !c->is_null()) {
        if (!c->is_boolean()) return Err("Solicitud inválida");
        in.consultarSolo = c->get<bool>();
    }
    return in;
}

std::string texto(const Value& obj, std::string_view clave) {
    if (!obj.is_object()) return {};
    auto it = obj.find(clave);
    return it == obj.end() ? std::string() : anyString(*it);
}

// The ticket of a send answer: under sunatResponse when that is an object, else (or when empty) at the top.
std::string ticketDeEnvio(const Value& answer) {
    std::string t;
    if (answer.contains("sunatResponse") && answer.at("sunatResponse").is_object())
        t = trimSpace(texto(answer.at("sunatResponse"), "ticket"));
    if (t.empty()) t = trimSpace(texto(answer, "ticket"));
    return t;
}

// The service's own refusal of a send without ticket, so the user sees why.
std::string motivoSinTicket(const Value& answer) {
    for (const Value* c : {answer.contains("sunatResponse") ? &answer.at("sunatResponse") : nullptr, &answer}) {
        if (!c || !c->is_object() || !c->contains("error") || !c->at("error").is_object()) continue;
        const Value& e = c->at("error");
        return " (código " + texto(e, "code") + "): " + texto(e, "message");
    }
    return "";
}

}  // namespace

void handleEmitirGuiaSunatAPI(Response& w, const Request& r) {
    if (r.method != "POST") return rechazar(w, 405, "Método no permitido");
    auto sesion = requireLogisticaSession(w, r);
    if (!sesion) return;
    auto in = decodeEmision(r);
    if (!in) return rechazar(w, 400, "Solicitud inválida");
    const std::string number = normalizarNroGuiaEntrada(in->nroGuia);

    // Held until the answer is written, whatever path the request takes.
    std::lock_guard<std::mutex> lock(guideEmissionLock());
    if (!RE2::FullMatch(number, patterns().guia)) return rechazar(w, 400, "Correlativo inválido");
    auto rows = buscarFilasGuia(number, "*");
    if (!rows) return rechazar(w, 400, rows.error());
    if (auto st = checkGreRows(number, *rows); !st) return rechazar(w, 409, st.error());
    auto stored = recoveryTicket(number, *rows);
    if (!stored) return rechazar(w, 409, stored.error());
    const std::string manual = trimSpace(in->ticketManual);
    if (in->consultarSolo || !manual.empty() || !stored->empty() || !greMaySend(*rows))
        return recoverGuide(w, number, *rows, *stored, sesion->user, manual);

    const std::string token = trimSpace(greTokenRef()());
    if (!greTokenConfigurado(token)) return rechazar(w, 400, "Configure primero el Token ApisPerú en esta PC.");
    auto guia = guiaRowsAndPayload(number);
    if (!guia) return rechazar(w, 400, guia.error());
    Rows filas = guia->filas;
    const Value& payload = guia->payload;
    if (auto st = validarIdentidadesGREPreviasV52(payload); !st) return rechazar(w, 400, st.error());
    if (auto st = validarTrasladoV52(payload); !st) return rechazar(w, 400, st.error());
    if (auto st = validateGuidePayload(payload); !st)
        return rechazar(w, 400, "Guía bloqueada antes de SUNAT: " + st.error());
    // Encoded once, before the claim: the claim stores this JSON and the send posts these bytes.
    auto bytes = encodeDespatch(payload);
    if (!bytes) return rechazar(w, 400, "Guía bloqueada antes de SUNAT: " + bytes.error());
    if (auto st = claimGre(number, filas, payload); !st) return rechazar(w, 409, "Envío bloqueado: " + st.error());

    // From here on the guide is claimed: nothing below sends it again.
    ApisRespuesta envio = apisRequestBytes("POST", "send", token, *bytes);
    if (envio.status == 0) return rechazar(w, 502, envio.error);
    if (envio.status < 200 || envio.status > 299)
        return rechazar(w, 502, "ApisPerú HTTP " + std::to_string(envio.status) + ": " + envio.body);
    auto answer = parseLoose(envio.body);
    if (!answer || !answer->is_object()) return rechazar(w, 502, "Respuesta inválida de ApisPerú");
    const std::string ticket = ticketDeEnvio(*answer);
    if (ticket.empty()) return rechazar(w, 502, "SUNAT/ApisPerú no devolvió ticket" + motivoSinTicket(*answer));

    (void)saveRecoveryTicket(number, ticket);
    for (Row& f : filas) f["estado_sunat"] = std::string(kEstadoPendienteCDR);
    if (auto st = greRowGuard(number, filas, {{"ticket_sunat", ticket}, {"estado_sunat", std::string(kEstadoPendienteCDR)}});
        !st) {
        Value v = fail("Ticket recibido pero no se pudo guardar en Supabase. NO reenvíe. " + st.error());
        v["ticket"] = ticket;
        return writeJSON(w, 500, v);
    }
    const std::string xml = trimSpace(texto(*answer, "xml"));
    if (greXMLIdentity(number, xml)) (void)writeArtifact(greXMLEnvioPath(number), xml, kPermisoXMLEnvio);

    Value detalle = filas.empty() ? Value::object() : jsonMap(filas.front().value("detalle_json", Value()));
    detalle["sunat_payload"] = payload;
    for (Row& f : filas) {
        f["detalle_json"] = detalle;
        f["ticket_sunat"] = ticket;
    }
    recoverGuide(w, number, filas, ticket, sesion->user, "");
}

}  // namespace qz
