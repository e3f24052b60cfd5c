// The official order document as HTML: rendering, no-cache headers, file names, the PDF answer
// and the print and PDF routes.
#include <array>

#include "frame/app.h"
#include "frame/assets.h"
#include "frame/loose.h"
#include "frame/reply.h"
#include "orders/documento.h"

namespace qz {

namespace {

// Turns a loaded order record into an HTML page or a PDF attachment answer, and serves the two GET
// routes for them. Both routes start in documentoDeSolicitud, which either yields the document or
// has already written a plain-text refusal, so a handler must return at once when it gets nothing.
// The print route then renders the template with its toolbar, while the PDF route hands the whole
// response to the PDF writer. Attachment names pass through safeOrderFilename first and
// attachmentDisposition second: one makes the name fit for Windows, the other encodes it for the
// header.
constexpr std::string_view kPlantilla = "templates/orden_documento.html";

bool esControl(char32_t c) { return c < 32 || c == 127; }
// Characters Windows does not accept in a file name.
bool esProhibido(char32_t c) {
    return c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|';
}

std::string sinPuntosNiBlancosFinales(std::string s) {
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
    return s;
}

// Matches without regard to case, and only when the device name is the whole name or is followed
// by a dot: "aux.txt" matches, while "CONSORCIO" and "COM10" do not.
bool empiezaConDispositivo(const std::string& nombre) {
    static const std::array<std::string_view, 22> kNombres = {
        "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
        "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
    std::string upper = toUpperU(nombre);
    for (auto dev : kNombres)
        if (upper.starts_with(dev) && (upper.size() == dev.size() || upper[dev.size()] == '.')) return true;
    return false;
}

// True for a non-empty run of printable ASCII without spaces or MIME separators;
// attachmentDisposition uses it on whole names and on single bytes.
bool esTokenMIME(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f) return false;
        if (std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

// The template is parsed again on each call, and both parse and execution failures come back as
// the error result.
Result<std::string> officialOrderHTML(bool showToolbar, const officialOrderDoc& d) {
    auto t = parsePage(asset(kPlantilla), orderTemplateFuncs());
    if (!t) return Err(t.error());
    CompanyProfile perfil = currentProfile();
    // Before the start-up read has stored a profile the firm still has its built-in name.
    if (trimSpace(perfil.razonSocial).empty()) perfil = builtinProfile();
    Value data = {{"D", documentoJSON(d)},
                  {"ShowToolbar", showToolbar},
                  {"PageCount", static_cast<int64_t>(d.Pages.size())},
                  {"Empresa", {{"RazonSocial", perfil.razonSocial}, {"RUC", std::string(kRucEmpresa)}}}};
    return tmpl::execute(*t, data);
}

void noCacheOrderResponse(Response& w) {
    w.setHeader("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
    w.setHeader("Pragma", "no-cache");
    w.setHeader("Expires", "0");
}

void textoPlanoOrden(Response& w, int status, std::string_view message) { w.text(status, message); }

std::string safeOrderFilename(const officialOrderDoc& d) {
    std::string base = d.Nro + " - " + d.Proveedor;
    if (!d.CC.empty()) base += " - " + d.CC;
    if (!d.Proyecto.empty()) base += " - " + d.Proyecto;

    std::u32string limpio;
    bool enRacha = false;
    // Works on code points so accented letters stay whole. A run of refused characters leaves one
    // space: "A/:B" becomes "A B".
    for (char32_t c : decodeUTF8(base)) {
        if (esControl(c) || esProhibido(c)) {
            if (!enRacha) limpio += U' ';
            enRacha = true;
            continue;
        }
        enRacha = false;
        limpio += c;
    }
    std::string nombre;
    for (const auto& word : fieldsSpace(encodeUTF8(limpio))) nombre += (nombre.empty() ? "" : " ") + word;
    // Windows drops trailing dots and spaces, so "OC-1 - ACME S.A." ends as "OC-1 - ACME S.A"
    // before the caller adds an extension.
    nombre = sinPuntosNiBlancosFinales(nombre);
    if (nombre.empty() || nombre == "." || nombre == "..") nombre = trimSpace(d.Nro);
    // Windows refuses files named like devices (CON, AUX.txt ...), whatever follows the dot.
    if (empiezaConDispositivo(nombre)) nombre = "QUIRSOLA " + nombre;
    std::u32string cp = decodeUTF8(nombre);
    // The limit counts code points, not bytes, and the cut may land just after a dot or space,
    // hence the second trim.
    if (cp.size() > 170) nombre = sinPuntosNiBlancosFinales(encodeUTF8(cp.substr(0, 170)));
    if (nombre.empty()) nombre = "QUIRSOLA";
    return nombre;
}

std::string attachmentDisposition(std::string_view filename) {
    bool ascii = true;
    for (unsigned char c : filename)
        if (c >= 0x80) ascii = false;
    if (!ascii) {
        static constexpr char kHex[] = "0123456789ABCDEF";
        std::string enc;
        for (unsigned char c : filename) {
            // These three are token characters but have a meaning of their own in the extended
            // form, so they are escaped too. Other bytes are escaped one by one: "Ñ" becomes
            // %C3%91 and a space %20.
            if (esTokenMIME(std::string_view(reinterpret_cast<const char*>(&c), 1)) && c != '*' && c != '\'' && c != '%') {
                enc += static_cast<char>(c);
            } else {
                enc += '%';
                enc += kHex[c >> 4];
                enc += kHex[c & 15];
            }
        }
        return "attachment; filename*=utf-8''" + enc;
    }
    if (esTokenMIME(filename)) return "attachment; filename=" + std::string(filename);
    std::string q = "\"";
    for (char c : filename) {
        // Inside a quoted string a quote or backslash needs a backslash before it, or the value
        // would end early or be misread.
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return "attachment; filename=" + q + "\"";
}

void writeOfficialPDFResponse(Response& w, std::string_view pdf, const officialOrderDoc& d) {
    w.setHeader("Content-Type", "application/pdf");
    // The extension is added after the name is cleaned and shortened, so the length cut cannot
    // remove it.
    w.setHeader("Content-Disposition", attachmentDisposition(safeOrderFilename(d) + ".pdf"));
    w.setHeader("Content-Length", std::to_string(pdf.size()));
    w.status = 200;
    w.body.assign(pdf);
}

namespace {

// Steps shared by both routes: no-cache first (refusals included), the number, the document.
std::optional<officialOrderDoc> documentoDeSolicitud(Response& w, const Request& r) {
    noCacheOrderResponse(w);
    std::string nro = trimSpace(r.query("nro"));
    if (nro.empty()) {
        textoPlanoOrden(w, 400, kFaltaNro);
        return std::nullopt;
    }
    // The replaceable builder is used when set; an empty one falls back to the direct call, since
    // calling an empty std::function throws.
    auto doc = buildOfficialOrderDocFn ? buildOfficialOrderDocFn(nro) : buildOfficialOrderDoc(nro);
    if (!doc) {
        textoPlanoOrden(w, 404, doc.error());
        return std::nullopt;
    }
    return std::move(*doc);
}

}  // namespace

// GET /module/ordenes/imprimir?nro= — the document with its toolbar.
void handleOfficialOrdenPrint(Response& w, const Request& r) {
    auto doc = documentoDeSolicitud(w, r);
    if (!doc) return;
    auto html = officialOrderHTML(true, *doc);
    // Rendering finishes before the status and HTML type are set, so a failure is answered as
    // plain text with 500.
    if (!html) return textoPlanoOrden(w, 500, html.error());
    w.status = 200;
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    w.body = std::move(*html);
}

// GET /module/ordenes/export.pdf?nro= — the document as a PDF attachment.
void handleOfficialOrdenPDF(Response& w, const Request& r) {
    auto doc = documentoDeSolicitud(w, r);
    if (!doc) return;
    if (writeOrderPDFFn) return writeOrderPDFFn(w, r, *doc);
    writeOrderPDFV54(w, r, *doc);
}

}  // namespace qz
