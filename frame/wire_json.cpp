// JSON on the wire: the compact writer with markup-safe escapes, the JSON answer and body decoding.
#include <utf8proc.h>

#include <cmath>
#include <optional>

#include "frame/loose.h"
#include "frame/reply.h"

namespace qz {

namespace {

constexpr const char* kSolicitudInvalida = "Solicitud inválida";

void writeString(std::string& out, std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c == '"') {
                out += "\\\"";
            } else if (c == '\\') {
                out += "\\\\";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
            } else {
                out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        // A byte that does not start a valid sequence becomes U+FFFD, so that a text cut inside
        // a character still gives valid JSON.
        char32_t cp = decodeUTF8(s.substr(i, std::min<size_t>(4, s.size() - i)))[0];
        bool invalid = cp == 0xFFFD && s.substr(i, 3) != "\xEF\xBF\xBD";
        size_t len = invalid ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        if (invalid) {
            out += "\\ufffd";
        } else if (cp == 0x2028) {
            out += "\\u2028";
        } else if (cp == 0x2029) {
            out += "\\u2029";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
}

// Go's float form: shortest digits, plain between 1e-6 and 1e21, else an unpadded exponent.
std::optional<std::string> wireNumber(double x) {
    if (!std::isfinite(x)) return std::nullopt;
    double a = std::fabs(x);
    if (a != 0 && (a < 1e-6 || a >= 1e21)) {
        std::string t = numberText(x);  // exponent form for these magnitudes
        size_t e = t.find("e-0");
        if (e != std::string::npos && t.size() - e == 4) t.erase(e + 2, 1);
        return t;
    }
    return numberPlain(x);
}

std::string base64(const std::vector<uint8_t>& b) {
    static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < b.size(); i += 3) {
        uint32_t n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
        for (int k = 18; k >= 0; k -= 6) out.push_back(tbl[(n >> k) & 63]);
    }
    if (i < b.size()) {
        uint32_t n = b[i] << 16;
        if (i + 1 < b.size()) n |= b[i + 1] << 8;
        out.push_back(tbl[(n >> 18) & 63]);
        out.push_back(tbl[(n >> 12) & 63]);
        out.push_back(i + 1 < b.size() ? tbl[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

// Writes v; false when it holds something JSON cannot carry (a non-finite number).
template <class J>
bool writeValue(std::string& out, const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            out += "null";
            return true;
        case nlohmann::json::value_t::boolean:
            out += v.template get<bool>() ? "true" : "false";
            return true;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(v.template get<int64_t>());
            return true;
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(v.template get<uint64_t>());
            return true;
        case nlohmann::json::value_t::number_float: {
            auto t = wireNumber(v.template get<double>());
            if (!t) return false;
            out += *t;
            return true;
        }
        case nlohmann::json::value_t::string:
            writeString(out, v.template get_ref<const std::string&>());
            return true;
        case nlohmann::json::value_t::binary:  // as Go writes a byte slice
            out.push_back('"');
            out += base64(v.get_binary());
            out.push_back('"');
            return true;
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                if (!writeValue(out, e)) return false;
            }
            out.push_back(']');
            return true;
        }
        case nlohmann::json::value_t::object: {
            // Value keeps its keys in a std::map (byte order, as char_traits compares unsigned);
            // Record keeps the declared order.
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                writeString(out, it.key());
                out.push_back(':');
                if (!writeValue(out, it.value())) return false;
            }
            out.push_back('}');
            return true;
        }
    }
    return false;
}

template <class J>
std::string encode(const J& v) {
    std::string out;
    if (!writeValue(out, v)) return "";
    return out;
}

template <class J>
void answer(Response& w, int status, const J& v) {
    w.setHeader("Content-Type", "application/json; charset=utf-8");
    w.setHeader("Cache-Control", "no-store, no-cache, must-revalidate");
    w.setHeader("Pragma", "no-cache");
    w.status = status;
    std::string body = encode(v);
    // A value that cannot be encoded goes out as the bare status, as a buffered encoder would.
    if (!body.empty()) body.push_back('\n');
    w.body = std::move(body);
}

// Go's decoder matches a key in any letter case; simple per-code-point mappings stand for its folding.
bool equalFold(std::string_view a, std::string_view b) {
    std::u32string x = decodeUTF8(a), y = decodeUTF8(b);
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); ++i) {
        auto p = static_cast<utf8proc_int32_t>(x[i]), q = static_cast<utf8proc_int32_t>(y[i]);
        if (p != q && utf8proc_tolower(p) != utf8proc_tolower(q) && utf8proc_toupper(p) != utf8proc_toupper(q))
            return false;
    }
    return true;
}

}  // namespace

// Both forms give "" for a value JSON cannot carry (a non-finite number).
std::string wireJSON(const Value& v) { return encode(v); }
std::string wireJSON(const Record& v) { return encode(v); }

void writeJSON(Response& w, int status, const Value& v) { answer(w, status, v); }
void writeJSON(Response& w, int status, const Record& v) { answer(w, status, v); }

Value fail(std::string_view message) { return Value{{"ok", false}, {"error", std::string(message)}}; }

Value okMessage(std::string_view message) { return Value{{"ok", true}, {"message", std::string(message)}}; }

Result<Value> decodeBody(const Request& r, size_t limit) {
    if (r.body.size() > limit) return Err(kSolicitudInvalida);
    // A number is read as written or not at all: one its double would change is refused.
    if (auto n = numeroInexacto(r.body)) return Err(faltaNumeroInexacto(*n));
    auto v = parseLoose(r.body);
    if (!v || !v->is_object()) return Err(kSolicitudInvalida);
    return v;
}

const Value* bodyField(const Value& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(std::string(name));
    if (it != obj.end()) return &*it;
    for (auto i = obj.begin(); i != obj.end(); ++i)
        if (equalFold(i.key(), name)) return &i.value();
    return nullptr;
}

Result<std::string> bodyText(const Value& obj, std::string_view name) {
    const Value* v = bodyField(obj, name);
    if (!v || v->is_null()) return std::string();
    if (!v->is_string()) return Err(kSolicitudInvalida);
    return v->get<std::string>();
}

}  // namespace qz
