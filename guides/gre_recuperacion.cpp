// Recovery of a sent guide: its ticket, its CDR from this PC or the status interface, the state
// the CDR allows, the documents of an accepted guide and the audit row. Never sends.
#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "guides/artefactos.h"
#include "guides/despatch_client.h"
#include "guides/envio_registro.h"
#include "guides/gre_cdr.h"
#include "guides/gre_envio.h"
#include "guides/gre_gate.h"
#include "guides/registro.h"

namespace qz {

namespace {

// Right after a send the rows already hold the new ticket and PENDIENTE CDR: only the CDR is missing.
// A consultation of a guide the rows show never left: there is nothing at SUNAT to recover.
constexpr std::string_view kSinEnviarNadaQueRecuperar =
    "La guía no se ha enviado a SUNAT: no tiene ticket ni CDR que recuperar. Pulse Enviar para enviarla";
constexpr std::string_view kSinCDRTrasEnvio =
    ". La guía se envió: el ticket quedó guardado y la guía queda PENDIENTE CDR. No la reenvíe; use Recuperar CDR / PDF "
    "en unos minutos.";

std::string columna(const Row& row, std::string_view clave) {
    auto it = row.find(clave);
    return it == row.end() ? std::string() : anyString(*it);
}

bool anulada(const Rows& rows) {
    for (const Row& row : rows)
        if (toUpperU(columna(row, "estado")).find("ANULAD") != std::string::npos ||
            toUpperU(columna(row, "estado_sunat")).find("ANULAD") != std::string::npos)
            return true;
    return false;
}

bool ticketManualValido(std::string_view t) {
    return t.size() <= kMaxTicketManual && t.find_first_of("\r\n\t") == std::string_view::npos;
}

Value conTicket(Value v, std::string_view ticket) {
    v["ticket"] = std::string(ticket);
    return v;
}

// The rows show the guide never left: sendable, or claimed by a send that never began.
bool nuncaSalio(const Rows& rows) {
    return greMaySend(rows) || (reclamadaSinTicket(rows) && reclamoDe(rows).envioNoIniciado());
}

// Another recovery (of this PC or another) wrote this very outcome while this one was checking
// it: the rows now carry this ticket, the state this CDR gives and its code. Those rows, or none.
std::optional<Rows> mismoResultadoYaGuardado(std::string_view number, std::string_view ticket, const CDR& cdr) {
    auto rows = buscarFilasGuia(number, "*");
    if (!rows || rows->empty()) return std::nullopt;
    const std::string estado = cdr.codigo == "0" ? "ACEPTADA SUNAT" : std::string(kEstadoRechazadaSunat);
    for (const Row& row : *rows)
        if (toUpperU(trimSpace(columna(row, "estado_sunat"))) != estado || trimSpace(columna(row, "cdr_codigo")) != cdr.codigo ||
            (!ticket.empty() && trimSpace(columna(row, "ticket_sunat")) != ticket))
            return std::nullopt;
    return std::move(*rows);
}

// Records in the rows a ticket they do not hold yet (one this PC kept, or a manual one whose own
// CDR came back), as steps of their own before the verdict, which the database takes only on a
// ticket already stored: rows that look unsent are claimed first, then the ticket goes in alone.
// The rows are left as the database now holds them.
Status registrarTicketRecuperado(std::string_view number, Rows& rows, std::string_view ticket) {
    if (greMaySend(rows)) {
        if (auto st = greRowGuard(number, rows, Value{{"estado_sunat", std::string(kEstadoPendienteCDR)}}); !st) return st;
        for (Row& f : rows) f["estado_sunat"] = std::string(kEstadoPendienteCDR);
    }
    if (auto st = greRowGuard(number, rows, Value{{"ticket_sunat", std::string(ticket)}}); !st) return st;
    for (Row& f : rows) f["ticket_sunat"] = std::string(ticket);
    return {};
}

}  // namespace

void recoverGuide(Response& w, std::string_view number, const Rows& rows, std::string_view storedTicket,
                  const User&, std::string_view manualTicket, bool recienEnviada, std::string_view nota) {
    const std::string antes = nota.empty() ? std::string() : std::string(nota) + " ";
    if (anulada(rows))
        return writeJSON(w, 409, fail("Guía anulada localmente; revisar con administración sin cambiar estado"));
    const bool aceptada = greHistoricallyAccepted(rows);
    const std::string token = greTokenRef()();
    if (!ticketManualValido(manualTicket)) return writeJSON(w, 400, fail(kErrTicketInvalido));
    if (!storedTicket.empty() && !manualTicket.empty() && storedTicket != manualTicket)
        return writeJSON(w, 409, fail("El ticket manual difiere del guardado. No se reemplazará."));
    const std::string ticket(storedTicket.empty() ? manualTicket : storedTicket);
    const std::string carpeta = guiaArtifactsDir(number);

    // Without a stored ticket a manual one must prove itself: only its own CDR counts.
    CDR cdr;
    if (!storedTicket.empty() || manualTicket.empty()) cdr = localGreCDR(number);
    const bool sinEnviar = ticket.empty() && nuncaSalio(rows);
    std::string mensaje = sinEnviar ? std::string(kSinEnviarNadaQueRecuperar)
                                    : "No hay ticket guardado. Use Ticket manual con el ticket original de APIsPERÚ.";
    if (!cdr.presente() && !ticket.empty()) {
        EstadoGre e = queryGreCDR(number, ticket, token, kIntentosConsultaCDR);
        cdr = e.cdr;
        mensaje = e.mensaje;
    }
    if (!cdr.presente()) {
        // Messages that end in their own full stop do not get a second one.
        if (mensaje.ends_with('.')) mensaje.pop_back();
        const std::string cola = sinEnviar       ? std::string(".")
                                 : recienEnviada ? std::string(kSinCDRTrasEnvio)
                                                 : ". No se ha reenviado ni cambiado el estado SUNAT.";
        Value v = fail(antes + mensaje + cola);
        v["pending"] = !aceptada;
        v["ticket"] = ticket;
        v["documentos"] = {{"cdr_zip", "No disponible"}, {"cdr_xml", "No disponible"}};
        v["carpeta"] = carpeta;
        return writeJSON(w, 200, v);
    }
    const bool cero = cdr.codigo == "0";
    if (!cero && aceptada)
        return writeJSON(w, 409,
                         conTicket(fail("El CDR recuperado contradice el estado histórico aceptado; no se sobrescribirá."),
                                   ticket));

    if (auto st = writeArtifact(cdrPath(number, "zip"), cdr.zip, kPermisoPrivado); !st)
        return writeJSON(w, 500, conTicket(fail("No se pudo guardar CDR ZIP: " + st.error()), ticket));
    if (auto st = writeArtifact(cdrPath(number, "xml"), cdr.xml, kPermisoPrivado); !st)
        return writeJSON(w, 500, conTicket(fail("No se pudo guardar CDR XML: " + st.error()), ticket));
    vincularArchivos(number, rows, ticket);

    Value cambios = {{"cdr_codigo", cdr.codigo}, {"cdr_mensaje", cdr.descripcion}, {"estado_sunat", "RECHAZADA SUNAT"}};
    if (cero) {
        cambios["estado_sunat"] = "ACEPTADA SUNAT";
        cambios["estado"] = "ACEPTADA SUNAT";
    }
    Rows actuales = rows;
    if (!ticket.empty()) (void)saveRecoveryTicket(number, ticket);
    pausaDePrueba("antes_de_guardar_cdr");
    Status guardado = storedTicket.empty() && !ticket.empty() ? registrarTicketRecuperado(number, actuales, ticket) : Status{};
    if (guardado) guardado = greRowGuard(number, actuales, cambios);
    if (!guardado) {
        auto otras = mismoResultadoYaGuardado(number, ticket, cdr);
        if (!otras) {
            Value v = conTicket(fail("CDR guardado, falta actualizar Supabase: " + guardado.error()), ticket);
            v["carpeta"] = carpeta;
            return writeJSON(w, 500, v);
        }
        // A recovery that ran at the same time stored this outcome (and its audit row) first.
        actuales = std::move(*otras);
    }

    Value documentos = {{"cdr_zip", "Guardado original"}, {"cdr_xml", "Guardado del ZIP"}};
    std::string message = "SUNAT rechazó la guía: " + cdr.codigo + " " + cdr.descripcion;
    Value v = {{"ok", cero}};
    if (cero) {
        Value docs = recoverGuideDocuments(number, token, actuales);
        documentos["pdf"] = docs["pdf"];
        documentos["xml"] = docs["xml"];
        v["transporte_xml"] = diagnosticarTransporteV52(number);
        message = std::string(kMsgAceptada);
    }
    // The verdict's audit row (RECUPERACIÓN CDR, with the record before and after) is written by
    // the database with the verdict, once whichever recovery stored it.
    v["message"] = antes + message;
    v["ticket"] = ticket;
    v["documentos"] = documentos;
    v["carpeta"] = carpeta;
    writeJSON(w, 200, v);
}

}  // namespace qz
