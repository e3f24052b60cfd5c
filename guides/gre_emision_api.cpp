// POST /api/guias/sunat: sends a guide once, or recovers its ticket, CDR and documents.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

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
// the start of its send is not made to fail. Either way the release is a compare-and-set on the
// claim id and the send not begun, and so is the start of the send: a claim taken back is never
// sent, and a claim whose send began is never taken back by this.
bool reclamoLiberable(std::string_view number, const Rows& rows, const ReclamoEnvio& rec,
                      const Result<long long>& ahora) {
    if (!rec.envioNoIniciado() || !reclamadaSinTicket(rows)) return false;
    auto ticket = recoveryTicket(number, rows);
    if (!ticket || !ticket->empty()) return false;
    return rec.pc == pcIdentity() || (ahora && !reclamoFresco(rec, *ahora));
}

// A 400 or 422 whose body is the service's own refusal of the request (a list of {message, field}):
// the request was read and refused, so nothing was received. Any other 400 may come from elsewhere.
std::optional<std::string> negativaDelServicio(const ApisRespuesta& envio) {
    if (envio.status != 400 && envio.status != 422) return std::nullopt;
    auto v = parseLoose(envio.body);
    if (!v) return std::nullopt;
    std::string texto;
    auto agregar = [&](const Value& e) {
        if (!e.is_object() || !e.contains("message") || !e.at("message").is_string()) return false;
        std::string m = trimSpace(e.at("message").get<std::string>());
        const std::string campo = e.contains("field") && e.at("field").is_string() ? trimSpace(e.at("field").get<std::string>()) : "";
        if (!campo.empty()) m += " (" + campo + ")";
        if (!texto.empty()) texto += "; ";
        texto += m;
        return true;
    };
    if (!v->is_array() || v->empty()) return std::nullopt;
    for (const Value& e : *v)
        if (!agregar(e)) return std::nullopt;
    return texto.empty() ? std::nullopt : std::optional<std::string>(texto);
}

// The request of this claim never left this PC, or the service did nothing with it: recorded in
// the rows (which takes the claim back), or in this PC's folder until the database answers.
void rechazarSinEnvio(Response& w, std::string_view number, const Rows& filas, std::string_view reclamoId,
                      const std::string& texto) {
    if (auto st = registrarNoEnviada(number, filas, reclamoId, texto); !st)
        return rechazar(w, 502, texto + " No se pudo registrarlo aún en Supabase (" + st.error() +
                                    "); esta PC lo registrará en la próxima pulsación de Enviar o Recuperar CDR / PDF.");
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
    if (!RE2::FullMatch(number, patterns().guia)) return rechazar(w, 400, "Correlativo inválido");

    // Held until the answer is written, whatever path the request takes; other guides never wait.
    std::lock_guard<std::mutex> lock(guideEmissionLock(number));

    // The programs of this PC take turns from here, before the rows are read, until the start of
    // the send is recorded, so none of them reads rows that another is about to change; a
    // recovery keeps its turn to the end.
    auto candado = std::make_unique<platform::FileLock>(candadoEnvioPath(number));
    if (!candado->error().empty())
        return rechazar(w, 500, "No se pudo reservar el envío en esta PC; no se envió: " + candado->error());
    // Held by a send until its answer is written: another program of this PC that finds it taken
    // knows a send of this PC is in flight.
    auto enCurso = std::make_unique<platform::FileLock>(candadoEnCursoPath(number), false);
    if (enCurso->busy()) return rechazar(w, 409, kErrEnvioEstaPC);
    if (!enCurso->error().empty())
        return rechazar(w, 500, "No se pudo reservar el envío en esta PC; no se envió: " + enCurso->error());

    auto rows = buscarFilasGuia(number, "*");
    if (!rows) return rechazar(w, 400, rows.error());
    if (auto st = checkGreRows(number, *rows); !st) return rechazar(w, 409, st.error());
    auto archivos = archivosDeEstaGuia(number, *rows);
    if (!archivos) return rechazar(w, 409, archivos.error());
    auto releer = [&]() -> Status {
        rows = buscarFilasGuia(number, "*");
        if (!rows) return Err(rows.error());
        return checkGreRows(number, *rows);
    };
    if (*archivos == ArchivosGuia::DeBaseRestaurada) {
        // This PC sent it: its ticket goes into the rows, and the guide is recovered, never sent again.
        auto diario = recoveryTicket(number, *rows);
        if (!diario) return rechazar(w, 409, diario.error());
        if (auto st = recuperarDeBaseRestaurada(number, *rows, *diario); !st)
            return rechazar(w, 409, std::string(kNotaBaseRestaurada) + " No se pudo guardar el ticket en Supabase: " +
                                        st.error());
        if (auto st = releer(); !st) return rechazar(w, 409, st.error());
        enCurso.reset();
        return recoverGuide(w, number, *rows, *diario, sesion->user, "", false, kNotaBaseRestaurada);
    }
    // This PC knows the send of the rows' claim never left, and the rows are still to be told.
    if (auto motivo = noEnviadaPendiente(number, *rows)) {
        if (auto st = registrarNoEnviada(number, *rows, reclamoDe(*rows).id, *motivo); !st)
            return rechazar(w, 502, "Esta PC sabe que la guía no se envió, pero aún no pudo registrarlo en Supabase (" +
                                        st.error() + "); no se envió. Pulse de nuevo cuando Supabase responda.");
        if (auto st = releer(); !st) return rechazar(w, 409, st.error());
    }
    ReclamoEnvio rec = reclamoDe(*rows);
    Result<long long> ahora = rec.presente() ? relojBase() : Result<long long>(0LL);
    if (reclamoLiberable(number, *rows, rec, ahora)) {
        pausaDePrueba("antes_de_liberar");
        if (auto st = liberarReclamo(number, *rows, rec.id); !st) return rechazar(w, 409, "Envío bloqueado: " + st.error());
        // Released or not, the rows decide from here: a send that began meanwhile is another's.
        if (auto st = releer(); !st) return rechazar(w, 409, st.error());
        rec = reclamoDe(*rows);
        if (rec.presente()) ahora = relojBase();
    }
    auto stored = recoveryTicket(number, *rows);
    if (!stored) return rechazar(w, 409, stored.error());
    const std::string manual = trimSpace(in->ticketManual);
    if (stored->empty() && manual.empty()) {
        // A claim no program of this PC made (its folder's record does not name it) may be sending
        // right now, whatever PC identity it carries; without the database's clock it is taken as
        // in flight.
        if (reclamadaSinTicket(*rows) && rec.presente() && !registroNombraReclamo(number, rec.id) &&
            (!ahora || reclamoFresco(rec, *ahora)))
            return rechazar(w, 409, kErrEnvioOtraPC);
        if (rechazadaAlEnviar(*rows))
            return rechazar(w, 409, textoRechazo(columna(rows->front(), "cdr_codigo"), columna(rows->front(), "cdr_mensaje")));
    }
    if (in->consultarSolo || !manual.empty() || !stored->empty() || !greMaySend(*rows)) {
        // A recovery is no send: another program of this PC waits for its turn instead of being
        // told a send is in flight.
        enCurso.reset();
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
        (void)liberarReclamo(number, filas, reclamoId);
        return rechazar(w, 409, "Envío bloqueado: " + st.error());
    }
    // The folder's copy, for this PC's documents.
    if (auto st = registrarInicioEnvio(number, filas, reclamoId); !st) {
        (void)liberarReclamo(number, filas, reclamoId);
        return rechazar(w, 500, "No se pudo registrar el envío en esta PC; no se envió: " + st.error());
    }
    pausaDePrueba("antes_de_iniciar");
    // Measured before the start is recorded, so the bound never outlasts the rows' own record of it.
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(kLimiteInicioEnvioSegundos);
    // The rows' record decides whether this claim may ever be taken back: it must exist before the send.
    if (auto st = iniciarEnvio(number, reclamoId); !st) {
        const std::string texto = "No se pudo registrar el inicio del envío en Supabase; no se envió: " + st.error();
        if (auto nr = registrarNoEnviada(number, filas, reclamoId, texto); !nr)
            return rechazar(w, 500, texto + ". Esta PC lo registrará en la próxima pulsación de Enviar o Recuperar CDR / PDF.");
        return rechazar(w, 500, texto);
    }
    candado.reset();

    // From here on the guide is claimed and its send recorded: nothing below sends it again.
    const std::string aviso(kAvisoPuedeEstarEnSunat);
    pausaDePrueba("antes_de_enviar");
    ApisRespuesta envio = apisRequestBytes("POST", "send", token, *bytes, limite);
    if (envio.status == 0 && envio.sinEscribir && std::chrono::steady_clock::now() >= limite)
        return rechazarSinEnvio(w, number, filas, reclamoId,
                                "El envío no empezó a tiempo (" + std::to_string(kLimiteInicioEnvioSegundos) +
                                    " s tras registrarlo); la guía no se envió. Pulse Enviar de nuevo.");
    if (envio.status == 0 && envio.sinEscribir)
        return rechazarSinEnvio(w, number, filas, reclamoId,
                                "No se pudo conectar con ApisPerú; la guía no se envió. Revise la conexión a internet "
                                "de esta PC y pulse Enviar de nuevo. Detalle: " + envio.error);
    if (envio.status == 401 || envio.status == 403)
        return rechazarSinEnvio(w, number, filas, reclamoId,
                                "ApisPerú rechazó el token (HTTP " + std::to_string(envio.status) +
                                    "); la guía no se envió. Revise el Token ApisPerú configurado en esta PC y pulse "
                                    "Enviar de nuevo.");
    if (envio.status == 429)
        return rechazarSinEnvio(w, number, filas, reclamoId,
                                "ApisPerú recibió demasiadas solicitudes (HTTP 429); la guía no se envió. Pulse Enviar "
                                "de nuevo en unos minutos.");
    if (auto refusal = negativaDelServicio(envio)) {
        // Read and refused by the service: kept as refused at send, annullable internally.
        const std::string code = "HTTP " + std::to_string(envio.status);
        for (Row& f : filas) f["estado_sunat"] = std::string(kEstadoPendienteCDR);
        if (auto st = greRowGuard(number, filas,
                                  {{"cdr_codigo", code},
                                   {"cdr_mensaje", *refusal},
                                   {"estado_sunat", std::string(kEstadoRechazadaEnvio)}});
            !st)
            return rechazar(w, 500, textoRechazo(code, *refusal) + " No se pudo guardar la respuesta en Supabase: " + st.error());
        return rechazar(w, 502, textoRechazo(code, *refusal));
    }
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
    anotarTicketEnvio(number, filas, reclamoId, ticket);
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
