// The gate, form reading and draft writing shared by every draft preview.
#include <optional>
#include <string>
#include <vector>

#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/loose.h"
#include "orders/documento.h"
#include "orders/vista_previa.h"

namespace qz {

namespace {

constexpr std::string_view kMetodoNoPermitido = "Método no permitido";
constexpr std::string_view kSolicitudInvalida = "Solicitud inválida";

int valorHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A form component; a "%" not followed by two hex digits makes the whole form unreadable.
std::optional<std::string> decodificarComponente(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            if (i + 2 >= s.size() || valorHex(s[i + 1]) < 0 || valorHex(s[i + 2]) < 0) return std::nullopt;
            out += static_cast<char>(valorHex(s[i + 1]) * 16 + valorHex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The first value of one field of a urlencoded body ("" when absent).
Result<std::string> campoFormulario(std::string_view body, std::string_view campo) {
    std::optional<std::string> hallado;
    while (!body.empty()) {
        size_t amp = body.find('&');
        std::string_view parte = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (parte.empty()) continue;
        size_t eq = parte.find('=');
        auto clave = decodificarComponente(parte.substr(0, eq));
        auto valor = decodificarComponente(eq == std::string_view::npos ? std::string_view() : parte.substr(eq + 1));
        if (!clave || !valor) return Err(std::string(kSolicitudInvalida));
        if (!hallado && *clave == campo) hallado = std::move(*valor);
    }
    return hallado.value_or("");
}

// "Type/Subtype; params" → "type/subtype".
std::string tipoMedio(std::string_view contentType) {
    return toLowerU(trimSpace(contentType.substr(0, contentType.find(';'))));
}

bool esBlancoJSON(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the first JSON value of the text (leading blanks included), or nothing when the
// text ends first. Only the extent is found here; the value itself is checked by the parser.
std::optional<size_t> finPrimerValor(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && esBlancoJSON(s[i])) ++i;
    if (i == s.size()) return std::nullopt;
    if (s[i] != '{' && s[i] != '[' && s[i] != '"') {
        while (i < s.size() && !esBlancoJSON(s[i]) && std::string_view(",:[]{}\"").find(s[i]) == std::string_view::npos)
            ++i;
        return i;
    }
    int profundidad = 0;
    bool enTexto = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (enTexto) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                enTexto = false;
                if (profundidad == 0) return i + 1;
            }
            continue;
        }
        if (c == '"') {
            enTexto = true;
        } else if (c == '{' || c == '[') {
            ++profundidad;
        } else if (c == '}' || c == ']') {
            if (--profundidad == 0) return i + 1;
        }
    }
    return std::nullopt;
}

Result<Value> comoBorrador(Result<Value> v) {
    if (!v) return Err(std::string(kSolicitudInvalida));
    if (v->is_null()) return Value::object();
    if (!v->is_object()) return Err(std::string(kSolicitudInvalida));
    return v;
}

}  // namespace

void previewSecurityHeaders(Response& w) {
    noCacheOrderResponse(w);
    w.setHeader("Content-Security-Policy", std::string(kPreviewCSP));
    w.setHeader("X-Content-Type-Options", "nosniff");
}

bool previewAllowed(Response& w, const Request& r) {
    // The document's no-cache headers go on every answer of the route, this refusal included.
    noCacheOrderResponse(w);
    if (r.method != "POST") {
        w.text(405, kMetodoNoPermitido);
        return false;
    }
    if (!requireLogisticaSession(w, r)) {
        noCacheOrderResponse(w);  // the JSON writer sets a shorter Cache-Control of its own
        return false;
    }
    previewSecurityHeaders(w);
    return true;
}

Result<Value> decodePreview(const Request& r) {
    std::string_view body = r.body;
    if (body.size() > kPreviewBodyLimit) return Err(std::string(kSolicitudInvalida));
    if (tipoMedio(r.header("Content-Type")) == "application/x-www-form-urlencoded") {
        auto payload = campoFormulario(body, "payload");
        if (!payload) return Err(payload.error());
        if (payload->size() > kPreviewJSONLimit) return Err(std::string(kBorradorGrande));
        return comoBorrador(parseLoose(*payload));
    }
    // Only the first value is read, through the 1 MiB limit: what follows it is never looked at.
    std::string_view prefijo = body.substr(0, kPreviewJSONLimit);
    auto fin = finPrimerValor(prefijo);
    if (!fin) return Err(std::string(kSolicitudInvalida));
    return comoBorrador(parseLoose(prefijo.substr(0, *fin)));
}

void writeDraftHTML(Response& w, std::string_view html) {
    w.setHeader("Content-Type", "text/html; charset=utf-8");
    std::string out(html);
    constexpr std::string_view kHead = "<head>";
    if (size_t at = out.find(kHead); at != std::string::npos) out.insert(at + kHead.size(), kDraftMarker);
    w.status = 200;
    w.body = std::move(out);
}

std::string withDraftViewer(std::string_view pageTemplate) {
    std::string out(pageTemplate);
    std::string script = "<script>";
    script += asset("scripts/borrador_aislado.js");
    script += "</script>\n";
    constexpr std::string_view kHeadEnd = "</head>";
    if (size_t at = out.find(kHeadEnd); at != std::string::npos) {
        out.insert(at, script);
    } else {
        // A page built on the layout leaves its head to it: the script fills the layout's block at
        // the end of the head.
        out += "{{define \"scripts-cabeza\"}}" + script + "{{end}}";
    }
    return out;
}

}  // namespace qz
