// The export save-as wrapper: the recorded export, the native dialog, the atomic write, export names.
#include "frame/saveas.h"

#include <atomic>
#include <charconv>
#include <map>

#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/password.h"
#include "frame/reply.h"
#include "frame/settings.h"
#include "frame/writers.h"
#include "platform/dialog.h"
#include "platform/process.h"

namespace qz {

namespace {

constexpr std::string_view kHeaderGuardar = "X-Quirsola-Guardar";
constexpr std::string_view kMetodoNoPermitido = "Método no permitido";
constexpr std::string_view kDialogoAbierto = "Cierre el diálogo Guardar como que ya está abierto.";
// While the lock is held for an export still being produced there is no dialog to close yet.
constexpr std::string_view kEspereArchivo =
    "Espere: se está preparando otro archivo. Guárdelo o cancele su diálogo antes de pedir otro.";
constexpr std::string_view kArchivoNoDisponible = "El archivo no está disponible o su nombre no es válido.";
constexpr std::string_view kConserveExtension = "Conserve la extensión original del documento.";
constexpr std::string_view kNoSePudoGuardar = "No se pudo guardar: ";
constexpr std::string_view kGuardadoEn = "Guardado en: ";
constexpr std::string_view kNoSePudoAbrir = "No se pudo abrir Guardar como: ";
constexpr std::string_view kNombreServidor = "El servidor no devolvió un nombre de archivo válido";
constexpr std::string_view kNombreInvalido = "Nombre de archivo inválido";
constexpr std::string_view kFormatoNoPermitido = "Formato no permitido";

std::atomic<long long> dialogLimitMs{600000};
// Whether the save-as dialog of the request holding the lock is open, so a refused second request
// is told what it waits for.
std::atomic<bool> saveDialogOpen{false};

// ---- Content-Disposition as a media type with parameters (RFC 2045 tokens, RFC 2231/5987 forms) ----

bool isTSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }
bool isTokenChar(char c) { return c > 0x20 && c < 0x7f && !isTSpecial(c); }

void skipSpace(std::string_view& v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r' || v.front() == '\n')) v.remove_prefix(1);
}

std::string_view consumeToken(std::string_view& v) {
    size_t n = 0;
    while (n < v.size() && isTokenChar(v[n])) n++;
    auto tok = v.substr(0, n);
    v.remove_prefix(n);
    return tok;
}

// A token or a quoted string; false when neither is there.
bool consumeValue(std::string_view& v, std::string& out) {
    if (v.empty()) return false;
    if (v.front() != '"') {
        auto tok = consumeToken(v);
        if (tok.empty()) return false;
        out = tok;
        return true;
    }
    out.clear();
    for (size_t i = 1; i < v.size(); ++i) {
        char c = v[i];
        if (c == '"') {
            v.remove_prefix(i + 1);
            return true;
        }
        // Only a special character can be escaped; any other backslash stays as it is.
        if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
            out += v[++i];
            continue;
        }
        if (c == '\r' || c == '\n') return false;
        out += c;
    }
    return false;  // no closing quote
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool percentUnescape(std::string_view s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return false;
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// charset'language'percent-encoded, with the charsets a file name may come in.
bool decodeExtended(std::string_view v, std::string& out) {
    size_t q1 = v.find('\''), q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return false;
    std::string charset = lowerAscii(v.substr(0, q1));
    if (charset != "us-ascii" && charset != "utf-8") return false;
    return percentUnescape(v.substr(q2 + 1), out);
}

// The parameters of a media type, names lower-cased, extended and continued forms resolved.
Result<std::map<std::string, std::string>> parseMediaParams(std::string_view v) {
    skipSpace(v);
    if (consumeToken(v).empty()) return Err("sin tipo");
    // A sub-type is accepted like a type would be.
    if (!v.empty() && v.front() == '/') {
        v.remove_prefix(1);
        if (consumeToken(v).empty()) return Err("sin subtipo");
    }
    std::map<std::string, std::string> plain;
    std::map<std::string, std::map<std::string, std::string>> continued;  // base name -> "name*N[*]" -> value
    for (;;) {
        skipSpace(v);
        if (v.empty()) break;
        if (v.front() != ';') return Err("parámetro inválido");
        v.remove_prefix(1);
        skipSpace(v);
        if (v.empty()) break;  // a final ";" is tolerated
        std::string key = lowerAscii(consumeToken(v));
        if (key.empty()) return Err("parámetro inválido");
        skipSpace(v);
        if (v.empty() || v.front() != '=') return Err("parámetro inválido");
        v.remove_prefix(1);
        skipSpace(v);
        std::string value;
        if (!consumeValue(v, value)) return Err("parámetro inválido");
        auto star = key.find('*');
        auto& into = star == std::string::npos ? plain : continued[key.substr(0, star)];
        if (auto it = into.find(key); it != into.end() && it->second != value) return Err("parámetro duplicado");
        into[key] = value;
    }
    for (auto& [base, pieces] : continued) {
        if (auto it = pieces.find(base + "*"); it != pieces.end()) {
            std::string decoded;
            if (decodeExtended(it->second, decoded)) plain[base] = decoded;
            continue;
        }
        std::string joined;
        bool any = false, ok = true;
        for (int n = 0;; ++n) {
            std::string simple = base + "*" + std::to_string(n);
            if (auto it = pieces.find(simple); it != pieces.end()) {
                joined += it->second;
                any = true;
                continue;
            }
            auto it = pieces.find(simple + "*");
            if (it == pieces.end()) break;
            std::string decoded;
            if (n == 0 ? !decodeExtended(it->second, decoded) : !percentUnescape(it->second, decoded)) {
                ok = false;
                break;
            }
            joined += decoded;
            any = true;
        }
        if (any && ok) plain[base] = joined;
    }
    return plain;
}

// The extension from the last "." after the last slash or backslash ("" when there is none).
std::string extensionOf(std::string_view name) {
    size_t sep = name.find_last_of("/\\");
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return "";
    return std::string(name.substr(dot));
}

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// ---- The answer of a save-as request ----

Value cancelled() {
    Value v = Value::object();
    v["ok"] = true;
    v["cancelado"] = true;
    return v;
}

}  // namespace

std::mutex& dialogLock() {
    static std::mutex mu;
    return mu;
}

void setDialogLimitForTest(std::chrono::milliseconds limit) { dialogLimitMs = limit.count(); }

Result<std::string> exportName(std::string_view contentDisposition) {
    auto params = parseMediaParams(contentDisposition);
    if (!params) return Err(std::string(kNombreServidor));
    auto it = params->find("filename");
    if (it == params->end() || it->second.empty()) return Err(std::string(kNombreInvalido));
    const std::string& name = it->second;
    if (name.find_first_of("/\\:*?\"<>|") != std::string::npos) return Err(std::string(kNombreInvalido));
    for (char32_t c : decodeUTF8(name))
        if (isControl(c)) return Err(std::string(kNombreInvalido));
    std::string ext = toLowerU(extensionOf(name));
    if (ext != ".xlsx" && ext != ".pdf" && ext != ".xml" && ext != ".csv" && ext != ".zip")
        return Err(std::string(kFormatoNoPermitido));
    return name;
}

Result<std::string> nativeExportPath(const Request& r, const std::string& suggestedName) {
    platform::DialogCommand cmd;
    if (auto err = platform::saveDialogCommand(setting("dialog_helper"), cmd); !err.empty()) {
        // The Windows form's own missing-system text is shown as it stands.
        if (err == "Windows no encontrado") return Err(err);
        return Err(std::string(kNoSePudoAbrir) + err);
    }
    platform::ProcessRun run;
    run.program = cmd.program;
    run.args = cmd.args;
    run.extraEnv = {{"QUIRSOLA_EXPORT_NAME", suggestedName}};
    run.limit = std::chrono::milliseconds(dialogLimitMs.load());
    run.cancelled = r.clientGone;
    auto outcome = platform::runProcess(run);
    if (!outcome.error.empty()) return Err(std::string(kNoSePudoAbrir) + outcome.error);
    std::string out = trimSpace(outcome.out);
    if (out.empty()) return std::string();
    auto path = base64Decode(out);
    // A path with a NUL byte would name another file than the one shown: refused like bad Base64.
    if (!path || path->find('\0') != std::string::npos)
        return Err("la respuesta del diálogo no es un texto Base64 válido");
    return *path;
}

ExportPathPicker pickExportPath = nativeExportPath;

Handler withSaveAs(Handler h) {
    return [h = std::move(h)](Response& w, const Request& r) {
        if (r.header(kHeaderGuardar) != "1") return h(w, r);  // a plain download, untouched
        if (r.method != "GET") return w.text(405, kMetodoNoPermitido);
        if (!requireLogisticaSession(w, r)) return;  // the guard has answered
        std::unique_lock lock(dialogLock(), std::try_to_lock);
        if (!lock.owns_lock()) return writeJSON(w, 409, fail(saveDialogOpen ? kDialogoAbierto : kEspereArchivo));

        Response rec;
        h(rec, r);
        if (rec.streamer) {
            auto streamer = std::move(rec.streamer);
            // A file that failed while it was being made is never saved as though it were whole.
            try {
                streamer([&rec](std::string_view chunk) {
                    rec.body.append(chunk);
                    return true;
                });
            } catch (const RespuestaCortada& e) {
                return writeJSON(w, 500, fail(std::string(kNoSePudoGuardar) + e.what()));
            }
        }
        if (rec.status != 200) return writeJSON(w, rec.status, fail(trimSpace(rec.body)));

        auto name = exportName(rec.header("Content-Disposition"));
        if (!name || rec.body.empty()) return writeJSON(w, 409, fail(kArchivoNoDisponible));

        saveDialogOpen = true;
        auto path = pickExportPath(r, *name);
        saveDialogOpen = false;
        if (!path) return writeJSON(w, 500, fail(path.error()));
        if (path->empty()) return writeJSON(w, 200, cancelled());
        if (!platform::isAbsolutePath(*path) || toLowerU(extensionOf(*path)) != toLowerU(extensionOf(*name)))
            return writeJSON(w, 400, fail(kConserveExtension));

        if (auto err = platform::writeFileReplacing(*path, rec.body); !err.empty())
            return writeJSON(w, 500, fail(std::string(kNoSePudoGuardar) + err));
        writeJSON(w, 200, okMessage(std::string(kGuardadoEn) + *path));
    };  // the lock is released here, after the answer is written
}

std::string greExportBase(std::string_view nro, const Row& row) {
    std::string number(nro);
    if (auto dash = number.find('-'); dash != std::string::npos && number.find('-', dash + 1) == std::string::npos) {
        std::string_view second = std::string_view(number).substr(dash + 1);
        std::string_view digits = second;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        long long n = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (!digits.empty() && digits.front() != '-' && ec == std::errc() && p == digits.data() + digits.size())
            number = number.substr(0, dash) + "-" + std::to_string(n);
    }
    std::string orden = trimSpace(anyString(row.value("nro_oc_asociada", Value())));
    std::string centro = trimSpace(anyString(row.value("centro_costo", Value())));
    std::string base = "GRE " + number;
    if (!orden.empty()) base += " " + orden;
    if (!centro.empty()) base += " CC " + centro;

    std::u32string cps = decodeUTF8(base);
    for (auto& c : cps)
        if (isControl(c) || std::u32string_view(U"/\\:*?\"<>|").find(c) != std::u32string_view::npos) c = U'-';
    while (!cps.empty() && (cps.back() == U' ' || cps.back() == U'.')) cps.pop_back();
    if (cps.size() > 160) cps.resize(160);
    return encodeUTF8(cps);
}

}  // namespace qz
