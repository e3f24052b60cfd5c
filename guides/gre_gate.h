// The guide safety gate: the row checks, the identities of a despatch JSON and of a returned XML,
// the compare-and-set through which every change of a guide's state is made, the claim before a
// send, the pre-send checks, and the per-guide emission lock.
#pragma once
#include <mutex>
#include <string>
#include <string_view>

#include "frame/result.h"
#include "frame/tabla.h"
#include "frame/value.h"

namespace qz {

inline constexpr std::string_view kErrGuiaInvalidaVacia = "guía inválida o vacía";
inline constexpr std::string_view kErrCorrelativoFila = "correlativo de fila no coincide";
inline constexpr std::string_view kErrJSONInconsistente = "JSON original inconsistente entre ítems";
inline constexpr std::string_view kErrSinFilas = "sin filas";
inline constexpr std::string_view kErrIDFila = "ID de fila inválido";
inline constexpr std::string_view kErrIDInesperado = "Supabase devolvió ID inesperado";
inline constexpr std::string_view kErrEstadoCambio =
    "Estado cambió o actualización incompleta; no reenviar. Consulte la guía";
inline constexpr std::string_view kErrNoHabilitado = "Estado no habilitado para nueva emisión; consulte el ticket";
inline constexpr std::string_view kErrJSONNoCorresponde = "JSON no corresponde a la guía/emisor";
inline constexpr std::string_view kErrYaTieneTicket = "Guía ya tiene ticket o conflicto";
inline constexpr std::string_view kErrDetalleDistinto = "Detalle por ítem distinto; no se sobrescribirá";
inline constexpr std::string_view kErrModalidadPublica = "Modalidad de transporte público no confirmada";
inline constexpr std::string_view kErrNombreNoCoincide =
    "Nombre registrado no coincide con consulta oficial. Corrija la guía interna antes de emitir; no se envió a SUNAT";

inline constexpr std::string_view kEstadoPendienteCDR = "PENDIENTE CDR";
inline constexpr std::string_view kNotaEnvioIniciado = "Envío iniciado; confirmar ticket antes de reenviar";

// The 18 header columns every row of one guide must carry alike, in the order they are compared.
extern const char* const kColumnasCabeceraGuia[18];

// No error when the rows form one consistent guide of that (normalised) number.
Status checkGreRows(std::string_view number, const Rows& rows);
// True when every row is still in the registered, sendable state.
bool greMaySend(const Rows& rows);
// One row of those: registered, never sent, no ticket and no stored despatch JSON.
bool greFilaEnviable(FilaVista row);
// The despatch JSON is of this guide, issued by the firm.
bool grePayloadIdentity(std::string_view number, const Value& payload);
// The XML is a DespatchAdvice of this guide whose supplier is the firm.
bool greXMLIdentity(std::string_view number, std::string_view xml);
// The issue date (as written, YYYY-MM-DD) and the recipient's document of a DespatchAdvice; empty
// texts for what it does not carry.
struct DatosXMLGuia {
    std::string fecha, destinatario;
};
DatosXMLGuia greXMLDatos(std::string_view xml);
// Applies the changes to exactly these rows, and only if none of them changed since they were
// read: the database function quirsola_guia_compuerta changes the rows of these ids that still
// hold the exact estado, estado_sunat and ticket_sunat read, and only along the moves of a send;
// confirmed id by id from the ids it answers.
Status greRowGuard(std::string_view number, const Rows& rows, const Value& changes);
// Stores the despatch JSON about to be sent and takes the guide out of the sendable states; a
// claim identity (an object) is stored with it under sunat_envio.
Status claimGre(std::string_view number, const Rows& rows, const Value& payload, const Value& reclamo = Value());
// The transfer is public transport with real ubigeos of departure and arrival.
Status validarTrasladoV52(const Value& payload);
// Recipient and carrier carry the legal names the official look-up gives for their documents.
Status validarIdentidadesGREPreviasV52(const Value& payload);

// The lock of one guide (by its canonical number), held around every send or recovery,
// regularisation and document regeneration of that guide in this program; taken by waiting, never
// by try-lock, and never twice by one request. Other guides never wait for it.
std::mutex& guideEmissionLock(std::string_view number);

}  // namespace qz
