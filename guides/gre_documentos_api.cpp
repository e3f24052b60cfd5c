// GET /api/guias/pdf, /xml, /cdr and /cdr-xml: a guide's documents from this PC's folder, the PDF
// and XML only after an accepting CDR, a missing one regenerated under the guide emission lock.
#include <filesystem>
#include <optional>
#include <mutex>

#include <re2/re2.h>

#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/patterns.h"
#include "frame/rest.h"
#include "frame/saveas.h"
#include "guides/artefactos.h"
#include "guides/despatch_client.h"
#include "guides/envio_registro.h"
#include "guides/gre_cdr.h"
#include "guides/gre_envio.h"
#include "guides/gre_gate.h"
#include "guides/registro.h"
#include "platform/paths.h"

namespace qz {

namespace {

constexpr std::string_view kEstadoHistorico = "DOCUMENTO HISTORICO; GUIA ANULADA O BAJA INFORMADA";

// filename="…" with quotes and backslashes escaped; a name with other than printable ASCII also
// gets its UTF-8 form, so no byte of a row's text can break the header.
std::string disposicion(std::string_view tipo, std::string_view nombre) {
    std::string ascii, pct;
    bool soloAscii = true;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : nombre) {
        if (c < 0x20 || c == 0x7f) continue;
        if (c >= 0x80) soloAscii = false;
        if (c == '"' || c == '\\') ascii += '\\';
        ascii += c >= 0x80 ? '_' : static_cast<char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            std::string_view("-._~").find(static_cast<char>(c)) != std::string_view::npos) {
            pct += static_cast<char>(c);
        } else {
            pct += '%';
            pct += kHex[c >> 4];
            pct += kHex[c & 15];
        }
    }
    std::string out = std::string(tipo) + "; filename=\"" + ascii + "\"";
    if (!soloAscii) out += "; filename*=UTF-8''" + pct;
    return out;
}

std::string nombreArchivo(const std::string& path) { return platform::utf8Path(platform::nativePath(path).filename()); }

}  // namespace

void handleRecoveredArtifact(Response& w, const Request& r, std::string_view kind) {
    if (r.method != "GET") return w.text(405, "Método no permitido");
    auto sesion = requireLogisticaSession(w, r);
    if (!sesion) return;
    const std::string number = normalizarNroGuiaEntrada(r.query("nro"));
    if (!RE2::FullMatch(number, patterns().guia)) return w.text(400, "Correlativo inválido");
    auto rows = buscarFilasGuia(number, "*");
    if (!rows) return w.text(404, rows.error());
    if (auto st = checkGreRows(number, *rows); !st) return w.text(409, st.error());
    // A folder left by an older guide of the same number never answers for this one.
    auto archivos = archivosDeEstaGuia(number, *rows);
    if (!archivos) return w.text(409, archivos.error());
    // A guide SUNAT refused never gets an accepting CDR: staff are told so and how to regularise it,
    // never sent to recover one. Its refusing CDR, when this PC holds it, is still handed out.
    const std::string rechazo = avisoGuiaRechazada(number, *rows);
    const bool documentoOficial = kind == "pdf" || kind == "xml";
    if (!rechazo.empty() && documentoOficial) return w.text(409, rechazo);
    // Rows that show the guide unsent hand out nothing until recovery has written its ticket (or
    // its send, when this PC never learned the ticket).
    if (*archivos == ArchivosGuia::DeBaseRestaurada || *archivos == ArchivosGuia::EnvioDeBaseRestaurada)
        return w.text(409, rechazo.empty() ? std::string("Primero recupere un CDR de aceptación verificable") : rechazo);
    const Row& primera = rows->front();
    const bool anulada = toUpperU(anyString(primera.value("estado", Value()))).find("ANULAD") != std::string::npos;
    if (anulada) w.setHeader("X-Quirsola-Estado", std::string(kEstadoHistorico));

    std::optional<std::string> bytes;
    std::string contentType, nombre, tipo = "attachment";
    if (documentoOficial) {
        const bool pdf = kind == "pdf";
        auto valido = [&](const std::string& b) { return pdf ? grePDFValid(b) : greXMLIdentity(number, b); };
        auto leer = [&](const std::string& path) {
            if (auto f = readArtifact(path); f && valido(*f)) {
                bytes = std::move(*f);
                nombre = nombreArchivo(path);
            }
        };
        leer(pdf ? grePDFPath(number) : greXMLEnvioPath(number));
        if (localGreCDR(number).codigo != "0") return w.text(409, "Primero recupere un CDR de aceptación verificable");
        if (!bytes && !anulada) {
            {
                std::lock_guard<std::mutex> lock(guideEmissionLock(number));
                (void)recoverGuideDocuments(number, greTokenRef()(), *rows);
            }
            leer(pdf ? grePDFPath(number) : greXMLRegeneradoPath(number));
        }
        contentType = pdf ? "application/pdf" : "application/xml";
        if (pdf) {
            tipo = "inline";
            nombre = greExportBase(number, primera) + ".pdf";
        }
    } else {
        CDR cdr = localGreCDR(number);
        if (cdr.presente()) bytes = kind == "cdr" ? cdr.zip : cdr.xml;
        contentType = kind == "cdr" ? "application/zip" : "application/xml";
        nombre = "R-" + std::string(kRucEmpresa) + "-09-" + number + "_CDR." + (kind == "cdr" ? "zip" : "xml");
    }
    if (!bytes) {
        if (!rechazo.empty()) return w.text(409, rechazo);
        if (!anulada)
            return w.text(409, "Archivo aún no disponible. Regrese a Guías y pulse Recuperar CDR y PDF. Si falta el "
                               "ticket use Ticket manual. No reenvíe.");
        return w.text(409, "Documento histórico no disponible en esta PC; consulte el archivo original. No se "
                           "regenerará ni reenviará una guía dada de baja.");
    }
    w.status = 200;
    w.setHeader("Content-Type", contentType);
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.setHeader("Content-Disposition", disposicion(tipo, nombre));
    w.body = std::move(*bytes);
}

void handleGuiaPDFAPI(Response& w, const Request& r) { handleRecoveredArtifact(w, r, "pdf"); }
void handleGuiaXMLAPI(Response& w, const Request& r) { handleRecoveredArtifact(w, r, "xml"); }
void handleGuiaCDRAPI(Response& w, const Request& r) { handleRecoveredArtifact(w, r, "cdr"); }
void handleGuiaCDRXMLAPI(Response& w, const Request& r) { handleRecoveredArtifact(w, r, "cdr-xml"); }

}  // namespace qz
