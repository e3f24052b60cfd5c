// POST /api/guias/sunat: sends a guide once, or recovers its ticket, CDR and documents.
#include <memory>
#include <mutex>

#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/patterns.h"
#include "frame/reply.h"
#include "guides/artefactos.h"
#include "guides/despacho_json.h"
#include "guides/despatch_client.h"
#include "guides/envio_registro.h"
#include "guides/gre_envio.h"
#include "guides/gre_gate.h"
#include "guides/registro.h"
#include "platform/file_lock.h"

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

// The service's refusal of a send without ticket ({code, message} under sunatResponse or at the
// top); code empty when the answer carries none.
struct Rechazo {
    std::string code, message;
};

Rechazo rechazoDelServicio(const Value& answer) {
    for (const Value* c : {answer.contains("sunatResponse") ? &answer.at("sunatResponse") : nullptr, &answer}) {
        if (!c || !c->is_object() || !c->contains("error") || !c->at("error").is_object()) continue;
        const Value& e = c->at("error");
        return {trimSpace(texto(e, "code")), texto(e, "message")};
    }
    return {};
}

bool yaRegistradaEnSunat(std::string_view code) {
    for (std::string_view c : kCodigosYaRegistrada)
        if (code == c) return true;
    return false;
}

std::string textoRechazo(std::string_view code, std::string_view message) {
    return "SUNAT/ApisPerú rechazó el envío (código " + std::string(code) + "): " + std::string(message) +
           ". La guía no fue recibida: anúlela en Gestionar guía y registre una nueva.";
}

std::string columna(const Row& row, std::string_view clave) {
    auto it = row.find(clave);
    return it == row.end() ? std::string() : anyString(*it);
}

// A claim whose rows show its send never began: its write outlived the request that made it, or
// the program stopped between the claim and the send. Nothing of it reached the service. A claim
// named for this PC is taken back at once (this PC's programs take turns on the folder's lock);
// another PC's only once it is older than the longest send, so a request between its claim and
// the start of its send is not made to fail. Either way the start of the send is a compare-and-set
// on the claim id, so a claim taken back is never sent.
bool reclamoSinEnvio(std::string_view number, const Rows& rows, const ReclamoEnvio& rec,
                     const Result<long long>& ahora) {
    if (!rec.envioNoIniciado() || !reclamadaSinTicket(rows)) return false;
    auto ticket = recoveryTicket(number, rows);
    if (!ticket || !ticket->empty()) return false;
    return rec.pc == pcIdentity() || (ahora && !reclamoFresco(rec, *ahora));
}

// Takes back this request's own claim when the rows still carry it without a ticket: the request
// knows its send never reached the service.
Status liberarSiEsNuestro(std::string_view number, std::string_view reclamoId) {
    auto ahora = buscarFilasGuia(number, "*");
    if (!ahora) return Err(ahora.error());
    if (reclamoDe(*ahora).id != reclamoId || !reclamadaSinTicket(*ahora)) return {};
    return liberarReclamo(number, *ahora);
}

// The send never reached the service, or the service refused the credentials: nothing was sent
// and the guide is sendable again once its claim is taken back.
void rechazarSinEnvio(Response& w, std::string_view number, std::string_view reclamoId, const std::string& texto) {
    if (auto st = liberarSiEsNuestro(number, reclamoId); !st)
        return rechazar(w, 502, texto + " No se pudo liberar la guía en Supabase (" + st.error() +
                                    "); consulte con administración antes de enviarla.");
    rechazar(w, 502, texto);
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

    // The programs of this PC take turns from here, before the rows are read, until the start of
    // the send is recorded, so none of them reads rows that another is about to change.
    auto candado = std::make_unique<platform::FileLock>(candadoEnvioPath(number));
    if (!candado->error().empty())
        return rechazar(w, 500, "No se pudo reservar el envío en esta PC; no se envió: " + candado->error());
    // Held until the answer is written: another program of this PC that finds it taken knows a
    // send or recovery of this PC is in flight.
    platform::FileLock enCurso(candadoEnCursoPath(number), false);
    if (enCurso.busy()) return rechazar(w, 409, kErrEnvioEstaPC);
    if (!enCurso.error().empty())
        return rechazar(w, 500, "No se pudo reservar el envío en esta PC; no se envió: " + enCurso.error());

    auto rows = buscarFilasGuia(number, "*");
    if (!rows) return rechazar(w, 400, rows.error());
    if (auto st = checkGreRows(number, *rows); !st) return rechazar(w, 409, st.error());
    if (auto st = archivosDeEstaGuia(number, *rows); !st) return rechazar(w, 409, st.error());
    ReclamoEnvio rec = reclamoDe(*rows);
    Result<long long> ahora = rec.presente() ? relojBase() : Result<long long>(0LL);
    if (reclamoSinEnvio(number, *rows, rec, ahora)) {
        if (auto st = liberarReclamo(number, *rows); !st) return rechazar(w, 409, "Envío bloqueado: " + st.error());
        rows = buscarFilasGuia(number, "*");
        if (!rows) return rechazar(w, 400, rows.error());
        if (auto st = checkGreRows(number, *rows); !st) return rechazar(w, 409, st.error());
        rec = reclamoDe(*rows);
    }
    auto stored = recoveryTicket(number, *rows);
    if (!stored) return rechazar(w, 409, stored.error());
    const std::string manual = trimSpace(in->ticketManual);
    if (stored->empty() && manual.empty()) {
        // Without the clock of the database a claim of another PC is taken as in flight.
        if (reclamadaSinTicket(*rows) && rec.presente() && rec.pc != pcIdentity() &&
            (!ahora || reclamoFresco(rec, *ahora)))
            return rechazar(w, 409, kErrEnvioOtraPC);
        if (rechazadaAlEnviar(*rows))
            return rechazar(w, 409, textoRechazo(columna(rows->front(), "cdr_codigo"), columna(rows->front(), "cdr_mensaje")));
    }
    if (in->consultarSolo || !manual.empty() || !stored->empty() || !greMaySend(*rows)) {
        candado.reset();
        return recoverGuide(w, number, *rows, *stored, sesion->user, manual);
    }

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
    const Value reclamo = nuevoReclamo(filas);
    const std::string reclamoId = reclamo.value("id", "");
    if (reclamoId.empty()) return rechazar(w, 500, "No se pudo generar la identidad del envío; no se envió.");
    if (auto st = claimGre(number, filas, payload, reclamo); !st) {
        (void)liberarSiEsNuestro(number, reclamoId);
        return rechazar(w, 409, "Envío bloqueado: " + st.error());
    }
    // The folder's copy, for this PC's documents.
    if (auto st = registrarInicioEnvio(number, filas, reclamoId); !st) {
        (void)liberarSiEsNuestro(number, reclamoId);
        return rechazar(w, 500, "No se pudo registrar el envío en esta PC; no se envió: " + st.error());
    }
    // The rows' record decides whether this claim may ever be taken back: it must exist before the send.
    if (auto st = iniciarEnvio(number, reclamoId); !st) {
        (void)liberarSiEsNuestro(number, reclamoId);
        return rechazar(w, 500, "No se pudo registrar el inicio del envío en Supabase; no se envió: " + st.error());
    }
    candado.reset();

    // From here on the guide is claimed and its send recorded: nothing below sends it again.
    const std::string aviso(kAvisoPuedeEstarEnSunat);
    ApisRespuesta envio = apisRequestBytes("POST", "send", token, *bytes);
    if (envio.status == 0 && envio.sinEscribir)
        return rechazarSinEnvio(w, number, reclamoId,
                                "No se pudo conectar con ApisPerú; la guía no se envió. Revise la conexión a internet "
                                "de esta PC y pulse Enviar de nuevo. Detalle: " + envio.error);
    if (envio.status == 401 || envio.status == 403)
        return rechazarSinEnvio(w, number, reclamoId,
                                "ApisPerú rechazó el token (HTTP " + std::to_string(envio.status) +
                                    "); la guía no se envió. Revise el Token ApisPerú configurado en esta PC y pulse "
                                    "Enviar de nuevo.");
    if (envio.status == 0) return rechazar(w, 502, aviso + envio.error);
    if (envio.status < 200 || envio.status > 299)
        return rechazar(w, 502, aviso + "ApisPerú HTTP " + std::to_string(envio.status) + ": " + envio.body);
    auto answer = parseLoose(envio.body);
    if (!answer || !answer->is_object()) return rechazar(w, 502, aviso + "Respuesta inválida de ApisPerú");
    const std::string ticket = ticketDeEnvio(*answer);
    for (Row& f : filas) f["estado_sunat"] = std::string(kEstadoPendienteCDR);
    if (ticket.empty()) {
        const Rechazo rechazo = rechazoDelServicio(*answer);
        if (rechazo.code.empty()) return rechazar(w, 502, aviso + "SUNAT/ApisPerú no devolvió ticket");
        const std::string sinTicket =
            "SUNAT/ApisPerú no devolvió ticket (código " + rechazo.code + "): " + rechazo.message;
        // Already registered at SUNAT: the guide stays uncertain, with the service's reason kept.
        Value cambios = {{"cdr_codigo", rechazo.code}, {"cdr_mensaje", rechazo.message}};
        if (!yaRegistradaEnSunat(rechazo.code)) cambios["estado_sunat"] = std::string(kEstadoRechazadaEnvio);
        if (auto st = greRowGuard(number, filas, cambios); !st)
            return rechazar(w, 500, aviso + sinTicket + ". No se pudo guardar la respuesta en Supabase: " + st.error());
        if (yaRegistradaEnSunat(rechazo.code)) return rechazar(w, 502, aviso + sinTicket);
        return rechazar(w, 502, textoRechazo(rechazo.code, rechazo.message));
    }

    (void)saveRecoveryTicket(number, ticket);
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
    detalle["sunat_envio"] = reclamo;
    for (Row& f : filas) {
        f["detalle_json"] = detalle;
        f["ticket_sunat"] = ticket;
    }
    recoverGuide(w, number, filas, ticket, sesion->user, "", true);
}

}  // namespace qz
