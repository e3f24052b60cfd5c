// The guide artefact folder: names confined to the folder, whole-file writes, canonical numbers, ticket journal.
#include "guides/artefactos.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "frame/app.h"
#include "frame/loose.h"
#include "frame/patterns.h"
#include "frame/settings.h"
#include "platform/dialog.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace qz {

namespace fs = std::filesystem;

namespace {

// Maps a guide number to its own folder under the Documents folder and to the names of the files
// kept there, then reads and writes those files. The path functions all go through enCarpeta,
// which cleans the number and creates the folder, so even asking for a path touches the disk.
// Writing and reading take a finished path. The ticket functions combine these with the guide
// number pattern, checked before the journal's path is built, and with the tickets found in rows.
constexpr std::string_view kPrefijoGuia = "20555000123-09-";
constexpr std::string_view kTicketFile = "ticket_sunat.txt";

// A guide number as one path component. A valid number passes unchanged; anything that could
// leave the folder (separators, "." and "..") or that Windows refuses in names becomes "-", so a
// number read from a row, a JSON or a file name never reaches another path.
std::string componenteSeguro(std::string_view number) {
    std::string out;
    out.reserve(number.size());
    // Unsigned, so the bytes of UTF-8 letters (0x80 and up) are not taken for control characters
    // and pass unchanged.
    for (unsigned char c : number) {
        bool malo = c < 0x20 || c == 0x7f || std::string_view("/\\:*?\"<>|").find(static_cast<char>(c)) !=
                                                     std::string_view::npos;
        out += malo ? '-' : static_cast<char>(c);
    }
    // Dots alone would name this folder or its parent: ".." becomes "--", and an empty number "-",
    // so there is always a component of its own.
    if (out.find_first_not_of('.') == std::string::npos)  // "", ".", "..", "..."
        out.assign(out.empty() ? 1 : out.size(), '-');
    return out;
}

// Under the Documents folder the settings name, else the user's own.
fs::path baseGuias() {
    // Trimmed, so a setting of blanks counts as unset.
    std::string documentos = trimSpace(setting("documents_dir"));
    fs::path base = documentos.empty() ? platform::nativePath(platform::homeDir()) / "Documents" : platform::nativePath(documentos);
    return base / "QUIRSOLA ERP" / "Guias GRE";
}

// Creates each missing folder of the chain with 0755; errors are left to the later writes.
void crearCarpetas(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return;
    fs::path acc;
    for (const auto& part : dir) {
        acc /= part;
        if (fs::is_directory(acc, ec)) continue;
        // True only for a folder made here, so folders that already existed keep their
        // permissions.
        if (fs::create_directory(acc, ec))
            fs::permissions(acc, fs::perms(0755), fs::perm_options::replace, ec);
    }
}

std::string enCarpeta(std::string_view number, const std::string& fileName) {
    return platform::utf8Path(platform::nativePath(guiaArtifactsDir(number)) / platform::nativePath(fileName));
}

}  // namespace

std::string guiaArtifactsDir(std::string_view number) {
    fs::path dir = baseGuias() / componenteSeguro(number);
    crearCarpetas(dir);
    return platform::utf8Path(dir);
}

// A folder alone proves nothing, because asking for any path creates one; hence the test for
// files. A missing base folder gives an empty list, and an error midway ends the list with what
// was found. Names come back in their cleaned form, so "T001/00012" is listed as "T001-00012", in
// no set order.
std::vector<std::string> guiasConArchivosDeEnvio() {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(baseGuias(), ec), fin; !ec && it != fin; it.increment(ec)) {
        if (!it->is_directory(ec)) continue;
        if (!fs::exists(it->path() / "envio_sunat.json", ec) && !fs::exists(it->path() / std::string(kTicketFile), ec))
            continue;
        out.push_back(platform::utf8Path(it->path().filename()));
    }
    return out;
}

std::string greXMLEnvioPath(std::string_view number) {
    return enCarpeta(number, std::string(kPrefijoGuia) + componenteSeguro(number) + ".xml");
}

std::string greXMLRegeneradoPath(std::string_view number) {
    return enCarpeta(number, std::string(kPrefijoGuia) + componenteSeguro(number) + "_REGENERADO.xml");
}

std::string grePDFPath(std::string_view number) { return enCarpeta(number, "GRE_" + componenteSeguro(number) + ".pdf"); }

// The extension is cleaned like the number, so it cannot add a folder to the path.
std::string cdrPath(std::string_view number, std::string_view extension) {
    return enCarpeta(number, "R-" + std::string(kPrefijoGuia) + componenteSeguro(number) + "_CDR." +
                                 componenteSeguro(extension));
}

std::string ticketJournal(std::string_view number) { return enCarpeta(number, std::string(kTicketFile)); }

Status writeArtifact(const std::string& path, std::string_view bytes, unsigned mode) {
    // An empty string from the write means success.
    if (std::string bad = platform::writeFileReplacing(path, bytes); !bad.empty()) return Err(bad);
    std::error_code ec;
    // Set after the file is in place, so an error here leaves the new contents already written.
    fs::permissions(platform::nativePath(path), fs::perms(mode), fs::perm_options::replace, ec);
    if (ec) return Err("no se pudieron fijar los permisos de " + platform::utf8Path(platform::nativePath(path).filename()));
    return {};
}

Result<std::string> readArtifact(const std::string& path) {
    // Binary keeps the bytes as stored, with no line-end conversion on Windows.
    std::ifstream in(platform::nativePath(path), std::ios::binary);
    if (!in) return Err("no se pudo leer " + platform::utf8Path(platform::nativePath(path).filename()));
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return Err("no se pudo leer " + platform::utf8Path(platform::nativePath(path).filename()));
    // An empty file is a success with an empty string, not an error, so callers must test for it.
    return ss.str();
}

bool grePDFValid(std::string_view bytes) {
    return bytes.size() > 500 && bytes.starts_with("%PDF-") && bytes.find("%%EOF") != std::string_view::npos;
}

std::string greCanonical(std::string_view text) {
    std::string s = toUpperU(trimSpace(text));
    // The prefix has two dashes of its own and must go before the split, or a full number would be
    // refused for having too many parts.
    if (s.starts_with(kPrefijoGuia)) s.erase(0, kPrefijoGuia.size());
    size_t dash = s.find('-');
    if (dash == std::string::npos || s.find('-', dash + 1) != std::string::npos) return "";
    std::string serie = s.substr(0, dash);
    std::string numero = s.substr(dash + 1);
    size_t first = numero.find_first_not_of('0');
    // Only leading zeros go: "00012" gives "12", while "000" leaves nothing, so "T001-000" becomes
    // "T001-". Neither part is checked for being a valid series or number.
    numero.erase(0, first == std::string::npos ? numero.size() : first);
    return serie + "-" + numero;
}

// The pattern must match the whole number as given, without trimming. A new ticket replaces the
// one in the journal.
Status saveRecoveryTicket(std::string_view number, std::string_view ticket) {
    std::string t = trimSpace(ticket);
    if (!RE2::FullMatch(std::string(number), patterns().guia) || t.empty()) return Err("ticket inválido");
    return writeArtifact(ticketJournal(number), t, kPermisoPrivado);
}

// Rows are compared first: "A", empty, "A" agree on "A", while "A" and "B" are an error whatever
// the number. The journal can then confirm that ticket, supply one the rows lack, or conflict with
// it. With no ticket anywhere the result is a successful empty string.
Result<std::string> recoveryTicket(std::string_view number, const Rows& rows) {
    std::string filas;
    for (const Row& row : rows) {
        auto it = row.find("ticket_sunat");
        std::string t = it == row.end() ? std::string() : anyString(*it);
        if (t.empty()) continue;
        if (filas.empty()) filas = t;
        else if (t != filas) return Err("Tickets distintos para la misma guía; consulte con administración");
    }
    // A number outside the pattern has no journal, as saveRecoveryTicket refuses it; stopping here
    // also avoids creating a folder for it.
    if (!RE2::FullMatch(std::string(number), patterns().guia)) return filas;
    auto diario = readArtifact(ticketJournal(number));
    // A missing journal is the normal case of a guide whose ticket was never saved here, so it is
    // not reported.
    if (!diario) return filas;
    std::string local = trimSpace(*diario);
    if (local.empty()) return filas;
    if (!filas.empty() && local != filas) return Err("Ticket local y ticket de Supabase no coinciden");
    return local;
}

}  // namespace qz
