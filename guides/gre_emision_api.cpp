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

void rechazar(Response& w, int status, std::string_view error) { writeJSON(w, status, fail(textoParaElPersonal(error))); }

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
// sent, and a claim whose send began is never taken back by this. A claim whose send this PC's
// folder says may be at SUNAT is never taken back on the rows' word.
bool reclamoLiberable(std::string_view number, const Rows& rows, const ReclamoEnvio& rec,
                      const Result<long long>& ahora) {
    if (!rec.envioNoIniciado() || !reclamadaSinTicket(rows)) return false;
    if (envioQuizaEnSunat(number, rows)) return false;
    auto ticket = recoveryTicket(number, rows);
    if (!ticket || !ticket->empty()) return false;
    // A claim that existed in a copy the database was restored from may have begun after it: only
    // the program whose folder made it knows (a PC set up from a copy shares the identity only).
    if (reclamoAnteriorARestauracion(rec)) return registroNombraReclamo(number, rec.id);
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

// ---- the steps of a press, in their order ----

// This PC's turns on the guide's folder. The programs of this PC take turns on `candado` from
// before the rows are read until the start of the send is recorded, so none of them reads rows
// that another is about to change (a recovery keeps its turn to the end); a send holds `enCurso`
// until its answer is written, so another program of this PC that finds it taken knows a send
// of this PC is in flight.
struct Turnos {
    std::unique_ptr<platform::FileLock> candado, enCurso;
};

std::optional<Turnos> tomarTurnos(Response& w, std::string_view number) {
    Turnos t;
    t.candado = std::make_unique<platform::FileLock>(candadoEnvioPath(number));
    if (!t.candado->error().empty()) {
        rechazar(w, 500, "No se pudo reservar el envío en esta PC; no se envió: " + t.candado->error());
        return std::nullopt;
    }
    t.enCurso = std::make_unique<platform::FileLock>(candadoEnCursoPath(number), false);
    if (t.enCurso->busy()) {
        rechazar(w, 409, kErrEnvioEstaPC);
        return std::nullopt;
    }
    if (!t.enCurso->error().empty()) {
        rechazar(w, 500, "No se pudo reservar el envío en esta PC; no se envió: " + t.enCurso->error());
        return std::nullopt;
    }
    return t;
}

// The guide once its folder and its rows agree: what the rows say now, the claim they carry, the
// database's clock when they carry one, the ticket kept and a note for the recovery's answer.
struct GuiaAsentada {
    Rows rows;
    ReclamoEnvio rec;
    Result<long long> ahora = 0LL;
    std::string ticket, nota;
};

// Reads the rows again and checks them: every step that changed them decides on what they say now.
Status releer(std::string_view number, Rows& rows) {
    auto leidas = buscarFilasGuia(number, "*");
    if (!leidas) return Err(leidas.error());
    if (auto st = checkGreRows(number, *leidas); !st) return st;
    rows = std::move(*leidas);
    return {};
}

// Makes the rows say what this PC's folder knows of the guide (asentarConocimiento), or answers
// why not; then a claim that never began is taken back.
std::optional<GuiaAsentada> asentarCarpetaYFilas(Response& w, std::string_view number) {
    GuiaAsentada g;
    auto rows = buscarFilasGuia(number, "*");
    if (!rows) {
        rechazar(w, 400, rows.error());
        return std::nullopt;
    }
    g.rows = std::move(*rows);
    if (auto st = checkGreRows(number, g.rows); !st) {
        rechazar(w, 409, st.error());
        return std::nullopt;
    }
    auto fallo = [&](const std::string& texto) {
        rechazar(w, 409, texto);
        return std::nullopt;
    };
    auto nota = asentarConocimiento(number, g.rows);
    if (!nota) return fallo(nota.error());
    g.nota = *nota;
    g.rec = reclamoDe(g.rows);
    g.ahora = g.rec.presente() ? relojBase() : Result<long long>(0LL);
    if (reclamoLiberable(number, g.rows, g.rec, g.ahora)) {
        pausaDePrueba("antes_de_liberar");
        if (auto st = liberarReclamo(number, g.rows, g.rec.id); !st) return fallo("Envío bloqueado: " + st.error());
        // Released or not, the rows decide from here: a send that began meanwhile is another's.
        if (auto st = releer(number, g.rows); !st) return fallo(st.error());
        g.rec = reclamoDe(g.rows);
        if (g.rec.presente()) g.ahora = relojBase();
    }
    auto ticket = recoveryTicket(number, g.rows);
    if (!ticket) return fallo(ticket.error());
    g.ticket = *ticket;
    return g;
}

// Whether this press recovers instead of sending, or is refused: a ticket kept or given, a guide
// no longer sendable or a consultation recover; a claim another PC may be sending right now, or
// a guide refused at its send, is refused. Answers and returns true when the press ends here.
bool recuperarORechazar(Response& w, std::string_view number, const EmisionInput& in, const GuiaAsentada& g,
                        Turnos& turnos, const User& user) {
    const std::string manual = trimSpace(in.ticketManual);
    if (g.ticket.empty() && manual.empty()) {
        // A claim no program of this PC made (its folder's record does not name it) may be sending
        // right now, whatever PC identity it carries; without the database's clock it is taken as
        // in flight.
        if (reclamadaSinTicket(g.rows) && g.rec.presente() && !registroNombraReclamo(number, g.rec.id) &&
            (!g.ahora || reclamoFresco(g.rec, *g.ahora))) {
            rechazar(w, 409, kErrEnvioOtraPC);
            return true;
        }
        if (reclamadaSinTicket(g.rows) && !registroNombraReclamo(number, g.rec.id) && reclamoAnteriorARestauracion(g.rec)) {
            rechazar(w, 409, kErrReclamoAnteriorARestauracion);
            return true;
        }
        if (rechazadaAlEnviar(g.rows)) {
            rechazar(w, 409, textoRechazo(columna(g.rows.front(), "cdr_codigo"), columna(g.rows.front(), "cdr_mensaje")));
            return true;
        }
    }
    if (!in.consultarSolo && manual.empty() && g.ticket.empty() && greMaySend(g.rows)) return false;
    // A recovery is no send: another program of this PC waits for its turn instead of being told
    // a send is in flight.
    turnos.enCurso.reset();
    recoverGuide(w, number, g.rows, g.ticket, user, manual, false, g.nota);
    return true;
}

// What is sent: the rows as read with the JSON, and the bytes encoded once, before the claim (the
// claim stores this JSON and the send posts these bytes).
struct EnvioPreparado {
    std::string token;
    Rows filas;
    Value payload;
    std::string bytes;
};

std::optional<EnvioPreparado> prepararEnvio(Response& w, std::string_view number) {
    EnvioPreparado e;
    e.token = trimSpace(greTokenRef()());
    if (!greTokenConfigurado(e.token)) {
        rechazar(w, 400, "Configure primero el Token ApisPerú en esta PC.");
        return std::nullopt;
    }
    auto guia = guiaRowsAndPayload(number);
    if (!guia) {
        rechazar(w, 400, guia.error());
        return std::nullopt;
    }
    e.filas = std::move(guia->filas);
    e.payload = std::move(guia->payload);
    Status st = validarIdentidadesGREPreviasV52(e.payload);
    if (st) st = validarTrasladoV52(e.payload);
    if (!st) {
        rechazar(w, 400, st.error());
        return std::nullopt;
    }
    if (auto v = validateGuidePayload(e.payload); !v) {
        rechazar(w, 400, "Guía bloqueada antes de SUNAT: " + v.error());
        return std::nullopt;
    }
    auto bytes = encodeDespatch(e.payload);
    if (!bytes) {
        rechazar(w, 400, "Guía bloqueada antes de SUNAT: " + bytes.error());
        return std::nullopt;
    }
    e.bytes = std::move(*bytes);
    return e;
}

// The claim of this send once its start is recorded in the rows and in the folder, and the moment
// by which its first byte must be written.
struct EnvioIniciado {
    Value reclamo;
    std::string reclamoId;
    platform::BootClock::time_point limite;
};

// Claims the guide, records the claim in the folder, records the start in the rows and then, only
// then, in the folder; gives the folder's turn back. Nothing is sent without all of it.
std::optional<EnvioIniciado> reclamarEIniciar(Response& w, std::string_view number, const EnvioPreparado& e,
                                              Turnos& turnos) {
    EnvioIniciado ini;
    ini.reclamo = nuevoReclamo(e.filas);
    ini.reclamoId = ini.reclamo.value("id", "");
    if (ini.reclamoId.empty()) {
        rechazar(w, 500, "No se pudo generar la identidad del envío; no se envió.");
        return std::nullopt;
    }
    if (auto st = claimGre(number, e.filas, e.payload, ini.reclamo); !st) {
        (void)liberarReclamo(number, e.filas, ini.reclamoId);
        rechazar(w, 409, "Envío bloqueado: " + st.error());
        return std::nullopt;
    }
    // The folder's record names the claim: this PC's programs made it.
    if (auto st = registrarReclamo(number, e.filas, ini.reclamoId); !st) {
        (void)liberarReclamo(number, e.filas, ini.reclamoId);
        rechazar(w, 500, "No se pudo registrar el envío en esta PC; no se envió: " + st.error());
        return std::nullopt;
    }
    pausaDePrueba("antes_de_iniciar");
    // Measured before the start is recorded, so the bound never outlasts the rows' own record of it.
    ini.limite = relojEnvio() + std::chrono::seconds(kLimiteInicioEnvioSegundos);
    // The rows' record decides whether this claim may ever be taken back: it must exist before the send.
    if (auto st = iniciarEnvio(number, ini.reclamoId); !st) {
        const std::string texto = "No se pudo registrar el inicio del envío en Supabase; no se envió: " + st.error();
        if (auto nr = registrarNoEnviada(number, e.filas, ini.reclamoId, texto); !nr)
            rechazar(w, 500, texto + ". Esta PC lo registrará en la próxima pulsación de Enviar o Recuperar CDR / PDF.");
        else
            rechazar(w, 500, texto);
        return std::nullopt;
    }
    if (auto st = registrarInicioEnvio(number, e.filas, ini.reclamoId); !st) {
        rechazarSinEnvio(w, number, e.filas, ini.reclamoId,
                         "No se pudo registrar el inicio del envío en esta PC (" + st.error() + "); la guía no se envió.");
        return std::nullopt;
    }
    turnos.candado.reset();
    return ini;
}

// Why a send stopped before its first byte, when it was this program's own last check.
enum class Corte { Ninguno, Plazo, Marca };

struct EnvioHecho {
    ApisRespuesta respuesta;
    Corte corte = Corte::Ninguno;
    std::string errorMarca;
};

// Posts the bytes once. Just before the first byte, once the connection is ready, the bound is
// checked again (a PC suspended while connecting wakes past it) and the folder durably marks that
// the first byte is about to be written; either failing, nothing is written.
EnvioHecho enviar(std::string_view number, const EnvioPreparado& e, const EnvioIniciado& ini) {
    pausaDePrueba("antes_de_enviar");
    EnvioHecho hecho;
    bool marcado = false;
    // Called again when the connection is made anew (the first one waited too long for its first
    // byte): the bound is checked every time, the marks and the pause points only once.
    auto antesDelPrimerByte = [&]() {
        if (!marcado) pausaDePrueba("antes_del_primer_byte");
        if (relojEnvio() >= ini.limite) {
            hecho.corte = Corte::Plazo;
            return false;
        }
        if (marcado) return true;
        // The rows first: a folder copied back from before this moment cannot undo their mark.
        if (auto st = marcarPrimerByteEnFilas(number, ini.reclamoId); !st) {
            hecho.corte = Corte::Marca;
            hecho.errorMarca = st.error();
            return false;
        }
        if (auto st = marcarPrimerByte(number, e.filas, ini.reclamoId); !st) {
            hecho.corte = Corte::Marca;
            hecho.errorMarca = st.error();
            return false;
        }
        marcado = true;
        pausaDePrueba("tras_marcar_primer_byte");
        return true;
    };
    // The client's own clock is the plain one: the test-only suspensions so far come off its bound.
    hecho.respuesta = apisRequestBytes("POST", "send", e.token, e.bytes, ini.limite - saltoRelojEnvio(), antesDelPrimerByte);
    return hecho;
}

// What the answer means for the guide, recorded in the rows (and the folder), and the press's answer.
void clasificarRespuesta(Response& w, std::string_view number, EnvioPreparado& e, const EnvioIniciado& ini,
                         const EnvioHecho& hecho, const User& user) {
    const ApisRespuesta& envio = hecho.respuesta;
    Rows& filas = e.filas;
    const std::string& reclamoId = ini.reclamoId;
    if (envio.status == 0 && envio.sinEscribir &&
        (hecho.corte == Corte::Plazo || relojEnvio() >= ini.limite))
        return rechazarSinEnvio(w, number, filas, reclamoId,
                                "El envío no empezó a tiempo (" + std::to_string(kLimiteInicioEnvioSegundos) +
                                    " s tras registrarlo); la guía no se envió. Pulse Enviar de nuevo.");
    if (envio.status == 0 && envio.sinEscribir && hecho.corte == Corte::Marca)
        return rechazarSinEnvio(w, number, filas, reclamoId,
                                "No se pudo registrar que el envío empezaba (" + hecho.errorMarca +
                                    "); la guía no se envió. Pulse Enviar de nuevo.");
    if (envio.status == 0 && envio.sinEscribir && textoParaElPersonal(envio.error) == kErrRelojDeLaPC)
        return rechazarSinEnvio(w, number, filas, reclamoId,
                                "No se pudo conectar con ApisPerú; la guía no se envió. " + std::string(kErrRelojDeLaPC));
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
    // From here on the service may have taken the guide: nothing below sends it again.
    const std::string aviso(kAvisoPuedeEstarEnSunat);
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
        // A number SUNAT already holds: the guide is at SUNAT under its first send, never refused;
        // it stays claimed with SUNAT's answer kept until that send's ticket is registered.
        if (yaRegistradaEnSunat(rechazo.code)) {
            const std::string yaEnSunat =
                std::string(kAvisoYaEnSunat) + "código " + rechazo.code + ": " + trimSpace(rechazo.message) + ".";
            if (auto st = greRowGuard(number, filas, {{"cdr_codigo", rechazo.code}, {"cdr_mensaje", yaEnSunat}}); !st)
                return rechazar(w, 500, yaEnSunat + " No se pudo guardar la respuesta en Supabase: " + st.error());
            return rechazar(w, 502, yaEnSunat);
        }
        Value cambios = {{"cdr_codigo", rechazo.code},
                         {"cdr_mensaje", rechazo.message},
                         {"estado_sunat", std::string(kEstadoRechazadaEnvio)}};
        if (auto st = greRowGuard(number, filas, cambios); !st)
            return rechazar(w, 500, aviso + sinTicket + ". No se pudo guardar la respuesta en Supabase: " + st.error());
        return rechazar(w, 502, textoRechazo(rechazo.code, rechazo.message));
    }

    (void)saveRecoveryTicket(number, ticket);
    anotarTicketEnvio(number, filas, reclamoId, ticket);
    auto conTicket = [&](int status, const std::string& texto) {
        Value v = fail(texto);
        v["ticket"] = ticket;
        writeJSON(w, status, v);
    };
    // Recorded whatever became of the rows meanwhile: SUNAT has the guide.
    auto registrado = registrarTicketEnvio(number, reclamoId, ticket);
    if (!registrado) return conTicket(500, "Ticket recibido pero no se pudo guardar en Supabase. NO reenvíe. " + registrado.error());
    if (registrado->anulada) return conTicket(409, registrado->nota);
    if (!registrado->registrado)
        return conTicket(500, "Ticket recibido pero no se pudo guardar en Supabase. NO reenvíe. " + std::string(kErrEstadoCambio));
    const std::string xml = trimSpace(texto(*answer, "xml"));
    if (greXMLIdentity(number, xml)) (void)writeArtifact(greXMLEnvioPath(number), xml, kPermisoXMLEnvio);

    Value detalle = filas.empty() ? Value::object() : jsonMap(filas.front().value("detalle_json", Value()));
    detalle["sunat_payload"] = e.payload;
    detalle["sunat_envio"] = ini.reclamo;
    for (Row& f : filas) {
        f["detalle_json"] = detalle;
        f["ticket_sunat"] = ticket;
    }
    recoverGuide(w, number, filas, ticket, user, "", true);
}

}  // namespace

// One press of Enviar or Recuperar CDR / PDF, in the order a reader should see it: the gate and
// this PC's turns; the folder and the rows made to agree; a recovery (or a refusal) when the guide
// is not to be sent; the despatch built; the claim and the start of its send recorded; the send;
// what its answer means.
void handleEmitirGuiaSunatAPI(Response& w, const Request& r) {
    if (r.method != "POST") return rechazar(w, 405, "Método no permitido");
    auto sesion = requireLogisticaSession(w, r);
    if (!sesion) return;
    auto in = decodeEmision(r);
    if (!in) return rechazar(w, 400, "Solicitud inválida");
    const std::string number = normalizarNroGuiaEntrada(in->nroGuia);
    if (!RE2::FullMatch(number, patterns().guia)) return rechazar(w, 400, "Correlativo inválido");

    // Before this guide's turns: writing back what this PC knows takes every guide's in turn.
    std::string aviso;
    if (auto st = asegurarBaseAlDia(&aviso, number); !st) return rechazar(w, 409, st.error());
    if (!aviso.empty()) return rechazar(w, 409, aviso);
    // Held until the answer is written, whatever path the request takes; other guides never wait.
    std::lock_guard<std::mutex> lock(guideEmissionLock(number));
    auto turnos = tomarTurnos(w, number);
    if (!turnos) return;
    auto guia = asentarCarpetaYFilas(w, number);
    if (!guia) return;
    if (recuperarORechazar(w, number, *in, *guia, *turnos, sesion->user)) return;
    auto envio = prepararEnvio(w, number);
    if (!envio) return;
    auto iniciado = reclamarEIniciar(w, number, *envio, *turnos);
    if (!iniciado) return;
    const EnvioHecho hecho = enviar(number, *envio, *iniciado);
    clasificarRespuesta(w, number, *envio, *iniciado, hecho, sesion->user);
}

}  // namespace qz
