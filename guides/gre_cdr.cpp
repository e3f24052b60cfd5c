// Reading and matching of a guide's CDR, its stored copy and the polling of the status interface.
#include "guides/gre_cdr.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <memory>
#include <vector>

#include <pugixml.hpp>
#include <re2/re2.h>
#include <zip.h>

#include "frame/app.h"
#include "frame/loose.h"
#include "frame/password.h"
#include "frame/patterns.h"
#include "frame/rest.h"
#include "guides/artefactos.h"
#include "guides/despatch_client.h"

namespace qz {

namespace {

// Turns raw bytes into a receipt in layers: ZIP and XML helpers, extractCDR to pick the response
// document and its code, and parseGreStatus to unwrap an HTTP answer, either a bare ZIP or JSON
// carrying base64. Reading and identity are separate steps: extractCDR and parseGreStatus take a
// receipt for whatever guide it names, so localGreCDR and queryGreCDR run matchingGreCDR before
// handing one out. Both also hold back a receipt whose code means processing. The ZIP bytes and
// the XML text must stay a pair, because the match reads both.
const std::string kPrefijoCDR = "R-" + std::string(kRucEmpresa) + "-09-";

struct ZipCerrar {
    // Discarding closes the archive without writing anything back, which suits a handle opened
    // read-only.
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCerrar>;

// Opens bytes as a ZIP; the buffer must outlive the handle.
Result<ZipPtr> abrirZip(std::string_view bytes) {
    zip_error_t ze;
    zip_error_init(&ze);
    // The 0 leaves the buffer with the caller: libzip reads it in place and does not free it.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
    if (!src) {
        std::string e = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return Err("zip: " + e);
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
    if (!z) {
        std::string e = zip_error_strerror(&ze);
        // On success the archive takes over the source, so it is freed by hand only when opening
        // fails.
        zip_source_free(src);
        zip_error_fini(&ze);
        return Err("zip: " + e);
    }
    zip_error_fini(&ze);
    return ZipPtr(z);
}

std::optional<std::string> leerEntrada(zip_t* z, zip_uint64_t i) {
    zip_file_t* f = zip_fopen_index(z, i, 0);
    if (!f) return std::nullopt;
    std::string out;
    char buf[16384];
    // Reading stops at 2 MiB of inflated data, whatever size the entry declares, which bounds
    // memory. With full reads of 16384 bytes that is 128 rounds. A longer entry comes back cut at
    // the cap, not as nullopt.
    while (out.size() < kMaxEntradaCDR) {
        zip_int64_t n = zip_fread(f, buf, std::min<size_t>(sizeof buf, kMaxEntradaCDR - out.size()));
        if (n < 0) {
            zip_fclose(f);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    zip_fclose(f);
    return out;
}

// Splits at either slash, since ZIP names may carry both: "a\b/c.xml" gives "c.xml".
std::string baseName(std::string_view name) {
    size_t slash = name.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Drops the namespace prefix, which each XML writer is free to choose: "cbc:ID" and "ID" both give
// "ID".
std::string localName(const char* name) {
    std::string_view n(name);
    size_t c = n.rfind(':');
    return std::string(c == std::string_view::npos ? n : n.substr(c + 1));
}

// An empty node has no children, so a search in it gives an empty node again. Chained calls
// therefore need no checks, and the text of a missing element reads as "".
pugi::xml_node hijo(const pugi::xml_node& n, std::string_view nombre) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && localName(c.name()) == nombre) return c;
    return {};
}

bool cargarXML(pugi::xml_document& doc, std::string_view text) {
    return !text.empty() && doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
}

// Codes stay text, so leading zeros survive: "0" and "0098" pass, while "", "-1" and nine digits
// fail.
bool codigoValido(std::string_view c) {
    return !c.empty() && c.size() <= 8 && c.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string texto(const Value& obj, std::string_view clave) {
    if (!obj.is_object()) return {};
    auto it = obj.find(clave);
    return it == obj.end() ? std::string() : anyString(*it);
}

bool esObjeto(const Value& obj, std::string_view clave) {
    if (!obj.is_object()) return false;
    auto it = obj.find(clave);
    return it != obj.end() && it->is_object();
}

}  // namespace

bool greCodigoEnProceso(std::string_view code) { return code == "98" || code == "0098"; }

bool greHistoricallyAccepted(const Rows& rows) {
    for (const Row& row : rows) {
        const std::string sunat = toUpperU(trimSpace(texto(row, "estado_sunat")));
        const std::string estado = toUpperU(trimSpace(texto(row, "estado")));
        if (sunat == "ACEPTADA" || sunat == "ACEPTADA SUNAT" || estado == "ACEPTADA SUNAT") return true;
        // A row without the estado_sunat key counts as blank here too, because texto returns ""
        // for a missing key.
        if (estado == "EMITIDA" && sunat.empty()) return true;
    }
    return false;
}

Result<CDR> extractCDR(std::string_view zip) {
    auto z = abrirZip(zip);
    if (!z) return Err(z.error());
    zip_int64_t n = zip_get_num_entries(z->get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(z->get(), static_cast<zip_uint64_t>(i), 0);
        if (!name || !toLowerU(name).ends_with(".xml")) continue;
        auto text = leerEntrada(z->get(), static_cast<zip_uint64_t>(i));
        // An entry that cannot be read, parsed or recognised is skipped, so one bad file does not
        // hide a good receipt after it. The error comes only when no entry qualifies.
        if (!text) continue;
        pugi::xml_document doc;
        if (!cargarXML(doc, *text)) continue;
        pugi::xml_node root = doc.document_element();
        if (localName(root.name()) != "ApplicationResponse") continue;
        pugi::xml_node resp = hijo(hijo(root, "DocumentResponse"), "Response");
        std::string code = trimSpace(hijo(resp, "ResponseCode").text().get());
        if (!codigoValido(code)) continue;
        return CDR{code, trimSpace(hijo(resp, "Description").text().get()), *text, ""};
    }
    return Err("CDR XML sin código de respuesta válido");
}

EstadoGre parseGreStatus(std::string_view answer, int status) {
    if (status < 200 || status > 299) return {{}, "Consulta de ticket: APIsPERÚ HTTP " + std::to_string(status)};
    // A body with the ZIP signature is settled here: if its receipt is unreadable, the answer is
    // not tried as JSON.
    if (answer.starts_with(std::string_view("PK\x03\x04", 4))) {
        auto cdr = extractCDR(answer);
        if (!cdr) return {{}, "ZIP recibido, CDR ilegible: " + cdr.error()};
        cdr->zip = std::string(answer);
        return {*cdr, ""};
    }
    auto obj = parseLoose(answer);
    if (!obj || !obj->is_object()) return {{}, "Respuesta de consulta no reconocida (no es JSON ni ZIP)"};
    std::vector<Value> candidatos;
    // The nested object goes first, so its receipt or error wins over one at the top level.
    if (esObjeto(*obj, "sunatResponse")) candidatos.push_back(obj->at("sunatResponse"));
    candidatos.push_back(*obj);

    for (const Value& c : candidatos) {
        if (!c.contains("cdrZip") && !c.contains("arcCdr")) continue;
        std::string b64 = texto(c, "cdrZip");
        if (b64.empty()) b64 = texto(c, "arcCdr");
        // A ZIP key that is present but reads as empty ends the search, and the loop below looks
        // for a reason instead.
        if (b64.empty()) break;
        auto zip = base64Decode(b64);
        if (!zip) return {{}, "CDR recibido con base64 inválido"};
        auto cdr = extractCDR(*zip);
        if (!cdr) return {{}, "CDR recibido pero no se pudo leer: " + cdr.error()};
        // Keeps the decoded bytes, not the base64, since matchingGreCDR and the stored copy need a
        // real ZIP.
        cdr->zip = std::move(*zip);
        return {*cdr, ""};
    }
    for (const Value& c : candidatos) {
        if (esObjeto(c, "error")) {
            const Value& e = c.at("error");
            const std::string code = texto(e, "code");
            if (greCodigoEnProceso(code)) return {{}, "SUNAT sigue procesando (código " + code + "): " + texto(e, "message")};
            // queryGreCDR recognises this message by its opening words and stops polling on it.
            // Change the wording in both places, or a final answer would be polled again.
            return {{}, "Respuesta del servicio de consulta: código " + code + ". " + texto(e, "message")};
        }
        // A response code without its ZIP leaves codigo empty, so presente() stays false and
        // callers see no receipt.
        if (esObjeto(c, "cdrResponse"))
            return {{}, "Respuesta CDR código " + texto(c.at("cdrResponse"), "code") + "; falta ZIP para confirmar."};
    }
    return {{}, "Consulta recibida sin CDR ZIP; estado aún no confirmado."};
}

// xml must be the text extractCDR took from this same zip: the entry name is checked in the ZIP,
// the references in xml. Requiring a single XML entry ties the two together.
bool matchingGreCDR(std::string_view number, std::string_view zip, std::string_view xml) {
    if (!RE2::FullMatch(std::string(number), patterns().guia)) return false;
    auto z = abrirZip(zip);
    if (!z) return false;
    const std::string canon = greCanonical(number);
    int entradasXML = 0;
    bool nombrada = false;
    zip_int64_t n = zip_get_num_entries(z->get(), 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(z->get(), static_cast<zip_uint64_t>(i), 0);
        if (!name) continue;
        std::string base = toUpperU(baseName(name));
        if (!base.ends_with(".XML")) continue;
        ++entradasXML;
        // What lies between the prefix and the 4 characters of ".XML" must be the guide number.
        // The prefix ends in "-", so it cannot overlap ".XML" and the length cannot drop below
        // zero.
        if (base.starts_with(kPrefijoCDR) &&
            greCanonical(base.substr(kPrefijoCDR.size(), base.size() - kPrefijoCDR.size() - 4)) == canon)
            nombrada = true;
    }
    if (entradasXML != 1 || !nombrada) return false;
    pugi::xml_document doc;
    if (!cargarXML(doc, xml)) return false;
    pugi::xml_node dr = hijo(doc.document_element(), "DocumentResponse");
    for (pugi::xml_node ref : {hijo(hijo(dr, "DocumentReference"), "ID"), hijo(hijo(dr, "Response"), "ReferenceID")}) {
        std::string t = trimSpace(ref.text().get());
        // A missing or blank reference is tolerated, but one that names another guide rejects the
        // receipt even if the other reference agrees.
        if (!t.empty() && greCanonical(t) != canon) return false;
    }
    return true;
}

// A receipt returned here is final but not necessarily an acceptance: refusal codes come back too,
// so callers that need acceptance must compare codigo with "0".
CDR localGreCDR(std::string_view number) {
    auto zip = readArtifact(cdrPath(number, "zip"));
    if (!zip) return {};
    auto cdr = extractCDR(*zip);
    if (!cdr || greCodigoEnProceso(cdr->codigo) || !matchingGreCDR(number, *zip, cdr->xml)) return {};
    cdr->zip = std::move(*zip);
    return *cdr;
}

EstadoGre queryGreCDR(std::string_view number, std::string_view ticket, std::string_view token, int attempts) {
    if (!greTokenConfigurado(token)) return {{}, "Configure el token GRE en esta computadora"};
    if (attempts <= 0) return {{}, "Sin CDR"};
    const std::string ruta = "status?ticket=" + queryEscape(ticket) + "&ruc=" + std::string(kRucEmpresa);
    std::string mensaje;
    for (int i = 1; i <= attempts; ++i) {
        // The pause comes before each attempt except the first, so 10 attempts wait 9 times 2500
        // ms, 22.5 seconds besides the requests themselves.
        if (i > 1) pausaConsultaRef()(std::chrono::milliseconds(kPausaConsultaMs));
        ApisRespuesta r = apisRequestRef()("GET", ruta, token, std::nullopt);
        // Status 0 means no HTTP answer arrived; it ends the polling at once instead of using up
        // the attempts.
        if (r.status == 0) return {{}, "Error de conexión: " + r.error};
        EstadoGre e = parseGreStatus(r.body, r.status);
        // A readable receipt can still carry a processing code, so it is tested before the
        // identity check and leads to another attempt.
        if (e.cdr.presente() && greCodigoEnProceso(e.cdr.codigo)) {
            mensaje = "SUNAT sigue procesando (código " + e.cdr.codigo + ")";
            continue;
        }
        if (e.cdr.presente()) {
            if (matchingGreCDR(number, e.cdr.zip, e.cdr.xml)) return e;
            return {{}, std::string(kErrCDRNoIdentifica)};
        }
        mensaje = e.mensaje;
        // An HTTP failure or an error reported by the service is final. Other messages, such as
        // still processing or no ZIP yet, go round again, and the last one is returned when
        // attempts run out.
        if (r.status < 200 || r.status > 299 || mensaje.starts_with("Respuesta del servicio de consulta:"))
            return {{}, mensaje};
    }
    return {{}, mensaje};
}

}  // namespace qz
