// The guide artefact folder on this PC, its file names, the PDF test, canonical guide numbers and the ticket journal.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "frame/result.h"
#include "frame/value.h"

namespace qz {

// ~/Documents/QUIRSOLA ERP/Guias GRE/<number, "/" as "-">, created (0755) on every call; a
// failure to create it is left to surface when a document is written there.
std::string guiaArtifactsDir(std::string_view number);
// The guide numbers whose folders on this PC hold a send record or a ticket journal, read from
// the folder names without creating any.
std::vector<std::string> guiasConArchivosDeEnvio();

// Paths of the documents in a guide's folder (number as stored: series, "-", number with its zeros).
std::string greXMLEnvioPath(std::string_view number);      // 20555000123-09-<n>.xml, returned by the send
std::string greXMLRegeneradoPath(std::string_view number); // 20555000123-09-<n>_REGENERADO.xml
std::string grePDFPath(std::string_view number);           // GRE_<n>.pdf
std::string cdrPath(std::string_view number, std::string_view extension);  // R-20555000123-09-<n>_CDR.<zip|xml>
std::string ticketJournal(std::string_view number);        // ticket_sunat.txt

// Permissions of the folder's files: the XML returned by the send is readable by others, the rest private.
inline constexpr unsigned kPermisoXMLEnvio = 0644;
inline constexpr unsigned kPermisoPrivado = 0600;

// Writes one document of the folder whole (temporary file, then rename) with the given permissions.
Status writeArtifact(const std::string& path, std::string_view bytes, unsigned mode);
// Reads a document of the folder; an error when it is missing or unreadable.
Result<std::string> readArtifact(const std::string& path);

// More than 500 bytes, "%PDF-" at the start and "%%EOF" somewhere.
bool grePDFValid(std::string_view bytes);

// T001-00012, 20555000123-09-T001-12 and " t001-12 " all give T001-12; "" when the text does
// not split into exactly two parts at "-".
std::string greCanonical(std::string_view text);

// Keeps the last ticket of a guide in its journal (0600). "ticket inválido" for a number that is
// not a guide number or a blank ticket.
Status saveRecoveryTicket(std::string_view number, std::string_view ticket);
// The guide's ticket from its rows and its journal; conflicting tickets are an error.
Result<std::string> recoveryTicket(std::string_view number, const Rows& rows);

}  // namespace qz
