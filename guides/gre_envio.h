// Sending a guide to SUNAT and everything after the send: recovery of its ticket and CDR, the
// regeneration of its PDF and XML, and the routes that hand out its documents.
#pragma once
#include <string>
#include <string_view>

#include "frame/app.h"
#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/value.h"

namespace qz {

inline constexpr std::string_view kMsgAceptada =
    "Guía ACEPTADA SUNAT con CDR código 0. Revise el resultado de cada documento.";
inline constexpr std::string_view kErrTicketInvalido = "Ticket inválido";
inline constexpr size_t kMaxTicketManual = 200;

// ---- document regeneration ----

// {"pdf": status text, "xml": status text}; the caller holds the guide emission lock.
Value recoverGuideDocuments(std::string_view number, std::string_view token, const Rows& rows);
// The single transfer mode of Shipment/ShipmentStage in a DespatchAdvice.
Result<std::string> modoTrasladoXMLV52(std::string_view xml);
// A note on the transfer mode of the XML returned by the send.
std::string diagnosticarTransporteV52(std::string_view number);

// ---- recovery ----

// Runs recovery for one guide and writes its JSON answer; never sends the guide. `recienEnviada`
// is set by the send itself, whose rows have just moved to PENDIENTE CDR with the new ticket; a
// `nota` goes before the answer's message.
void recoverGuide(Response& w, std::string_view number, const Rows& rows, std::string_view storedTicket,
                  const User& user, std::string_view manualTicket, bool recienEnviada = false,
                  std::string_view nota = "");

// ---- routes ----

// POST /api/guias/sunat
void handleEmitirGuiaSunatAPI(Response& w, const Request& r);
// GET /api/guias/pdf, /api/guias/xml, /api/guias/cdr, /api/guias/cdr-xml
void handleRecoveredArtifact(Response& w, const Request& r, std::string_view kind);
void handleGuiaPDFAPI(Response& w, const Request& r);
void handleGuiaXMLAPI(Response& w, const Request& r);
void handleGuiaCDRAPI(Response& w, const Request& r);
void handleGuiaCDRXMLAPI(Response& w, const Request& r);

}  // namespace qz
