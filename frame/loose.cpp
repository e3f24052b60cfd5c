// Loose values, dates, currency and rounding: reading rows and bodies the same way everywhere.
#include "frame/loose.h"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <system_error>

namespace qz {

// ---------------------------------------------------------------------------------------------
// UTF-8

namespace {

// Decodes one code point at s[i]; an invalid or truncated sequence reads as U+FFFD of one byte,
// as Go's decoder does, so every later rule sees the same text whatever the bytes were.
char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c0 = b(i);
    len = 1;
    if (c0 < 0x80) return c0;
    size_t need;
    char32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
        need = 1;
        cp = c0 & 0x1F;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
        need = 2;
        cp = c0 & 0x0F;
        if (c0 == 0xE0) lo = 0xA0;
        if (c0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
        need = 3;
        cp = c0 & 0x07;
        if (c0 == 0xF0) lo = 0x90;
        if (c0 == 0xF4) hi = 0x8F;
    } else {
        return 0xFFFD;
    }
    for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return 0xFFFD;
        unsigned char c = b(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) return 0xFFFD;
        cp = (cp << 6) | (c & 0x3F);
    }
    len = need + 1;
    return cp;
}


template <class F>
std::string mapRunes(std::string_view s, F f) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len;
        char32_t c = decodeAt(s, i, len);
        appendUTF8(out, f(c));
        i += len;
    }
    return out;
}

}  // namespace

void appendUTF8(std::string& out, char32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::u32string decodeUTF8(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t len;
        out.push_back(decodeAt(s, i, len));
        i += len;
    }
    return out;
}

std::string encodeUTF8(std::u32string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char32_t c : s) appendUTF8(out, c);
    return out;
}

std::string validUTF8(std::string_view s) {
    return mapRunes(s, [](char32_t c) { return c; });
}

// ---------------------------------------------------------------------------------------------
// White space and letter case

bool isSpaceRune(char32_t c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Positions of the runes of s; an invalid byte is a rune of its own that is never white space,
// and the original bytes are kept in what the callers cut out.
struct RuneAt {
    size_t pos, len;
    char32_t c;
};

std::vector<RuneAt> runesOf(std::string_view s) {
    std::vector<RuneAt> out;
    for (size_t i = 0; i < s.size();) {
        size_t len;
        char32_t c = decodeAt(s, i, len);
        out.push_back({i, len, c});
        i += len;
    }
    return out;
}

template <class F>
std::string mapASCII(std::string_view s, F f) {
    std::string out(s);
    for (char& c : out) c = f(c);
    return out;
}

}  // namespace

bool soloASCII(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string trimSpace(std::string_view s) {
    // Plain ASCII holds no multi-byte space and no letter outside a-z: the byte rules give
    // exactly what the rune-by-rune rules give, without decoding.
    if (soloASCII(s)) {
        size_t a = 0, b = s.size();
        while (a < b && isSpaceRune(static_cast<unsigned char>(s[a]))) ++a;
        while (b > a && isSpaceRune(static_cast<unsigned char>(s[b - 1]))) --b;
        return std::string(s.substr(a, b - a));
    }
    auto runes = runesOf(s);
    size_t a = 0, b = runes.size();
    while (a < b && isSpaceRune(runes[a].c)) ++a;
    while (b > a && isSpaceRune(runes[b - 1].c)) --b;
    if (a == b) return "";
    size_t begin = runes[a].pos, end = runes[b - 1].pos + runes[b - 1].len;
    return std::string(s.substr(begin, end - begin));
}

std::vector<std::string> fieldsSpace(std::string_view s) {
    std::vector<std::string> out;
    size_t start = std::string_view::npos;
    for (const RuneAt& r : runesOf(s)) {
        if (isSpaceRune(r.c)) {
            if (start != std::string_view::npos) out.emplace_back(s.substr(start, r.pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = r.pos;
        }
    }
    if (start != std::string_view::npos) out.emplace_back(s.substr(start));
    return out;
}

std::string toUpperU(std::string_view s) {
    if (soloASCII(s)) return mapASCII(s, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return mapRunes(s, [](char32_t c) {
        // utf8proc maps ß to the capital ẞ, which Unicode's simple mapping does not.
        if (c == 0xDF) return c;
        return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(c)));
    });
}

std::string toLowerU(std::string_view s) {
    if (soloASCII(s)) return mapASCII(s, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return mapRunes(s, [](char32_t c) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))); });
}

// ---------------------------------------------------------------------------------------------
// Number texts

namespace {

// The shortest decimal digits that read back as x (x finite, not zero): x = 0.DIGITS × 10^point.
struct Shortest {
    std::string digits;
    int point = 0;
};

Shortest shortestOf(double x) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    std::string_view t(buf, static_cast<size_t>(res.ptr - buf));  // d[.ddd]e±XX
    size_t e = t.find('e');
    Shortest out;
    for (char c : t.substr(0, e))
        if (c != '.') out.digits.push_back(c);
    int exp = 0;
    std::from_chars(t.data() + e + 1 + (t[e + 1] == '+' ? 1 : 0), t.data() + t.size(), exp);
    out.point = exp + 1;
    return out;
}

std::string specialText(double x) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
    return std::signbit(x) ? "-0" : "0";
}

std::string plainOf(const Shortest& s, bool negative) {
    std::string out = negative ? "-" : "";
    int n = static_cast<int>(s.digits.size());
    if (s.point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-s.point), '0');
        out += s.digits;
    } else if (s.point >= n) {
        out += s.digits;
        out.append(static_cast<size_t>(s.point - n), '0');
    } else {
        out += s.digits.substr(0, static_cast<size_t>(s.point));
        out += '.';
        out += s.digits.substr(static_cast<size_t>(s.point));
    }
    return out;
}

std::string exponentOf(const Shortest& s, bool negative, int minExpDigits) {
    std::string out = negative ? "-" : "";
    out += s.digits[0];
    if (s.digits.size() > 1) {
        out += '.';
        out += s.digits.substr(1);
    }
    int exp = s.point - 1;
    out += exp < 0 ? "e-" : "e+";
    std::string ed = std::to_string(exp < 0 ? -exp : exp);
    if (static_cast<int>(ed.size()) < minExpDigits) ed.insert(0, static_cast<size_t>(minExpDigits) - ed.size(), '0');
    return out + ed;
}

}  // namespace

std::string numberText(double x) {
    if (!std::isfinite(x) || x == 0) return specialText(x);
    Shortest s = shortestOf(x);
    int exp = s.point - 1;
    if (exp < -4 || exp >= 6) return exponentOf(s, std::signbit(x), 2);
    return plainOf(s, std::signbit(x));
}

std::string numberPlain(double x) {
    if (!std::isfinite(x) || x == 0) return specialText(x);
    return plainOf(shortestOf(x), std::signbit(x));
}

std::string fixedPoint(double x, int decimals) {
    if (std::isnan(x)) return "NaN";
    if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
    if (decimals < 0) decimals = 0;
    // to_chars with a precision rounds the exact binary value, ties to even, like printf.
    std::string buf(static_cast<size_t>(330 + decimals), '\0');
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), x, std::chars_format::fixed, decimals);
    buf.resize(static_cast<size_t>(res.ptr - buf.data()));
    return buf;
}

// ---------------------------------------------------------------------------------------------
// JSON decoding

namespace {

int hexAt(std::string_view t, size_t i) {  // four hex digits at t[i], or -1
    if (i + 4 > t.size()) return -1;
    int v = 0;
    for (size_t k = i; k < i + 4; ++k) {
        char c = t[k];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// Two things Go's decoder accepts and the parser would not read the same way: "-0" outside texts
// (read as the integer 0, losing the sign a double keeps) becomes "-0.0"; a lone surrogate escape
// inside a text (refused by the parser) becomes \ufffd, as Go reads it.
std::string prepareForParser(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    bool inText = false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        if (!inText) {
            out.push_back(c);
            if (c == '"') {
                inText = true;
            } else if (c == '-' && i + 1 < t.size() && t[i + 1] == '0' &&
                       (i + 2 == t.size() || std::string_view("0123456789.eE").find(t[i + 2]) == std::string_view::npos)) {
                out += "0.0";
                ++i;
            }
            continue;
        }
        if (c == '"') {
            inText = false;
        } else if (c == '\\' && i + 1 < t.size()) {
            int u = t[i + 1] == 'u' ? hexAt(t, i + 2) : -1;
            if (u >= 0xD800 && u <= 0xDFFF) {
                int low = u <= 0xDBFF && i + 7 < t.size() && t[i + 6] == '\\' && t[i + 7] == 'u' ? hexAt(t, i + 8) : -1;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    out.append(t.substr(i, 12));
                    i += 11;
                } else {
                    out += "\\ufffd";
                    i += 5;
                }
                continue;
            }
            out.push_back(c);
            out.push_back(t[++i]);
            continue;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

bool looseTextNeedsRepair(std::string_view t) {
    bool inText = false;
    for (size_t i = 0; i < t.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(t[i]);
        if (c >= 0x80) {
            size_t len;
            decodeAt(t, i, len);
            if (len == 1) return true;  // invalid bytes read as U+FFFD
            i += len - 1;
            continue;
        }
        if (!inText) {
            if (c == '"') {
                inText = true;
            } else if (c == '-' && i + 1 < t.size() && t[i + 1] == '0' &&
                       (i + 2 == t.size() || std::string_view("0123456789.eE").find(t[i + 2]) == std::string_view::npos)) {
                return true;
            }
            continue;
        }
        if (c == '"') {
            inText = false;
        } else if (c == '\\' && i + 1 < t.size()) {
            // Any surrogate escape takes the careful road; pairs come out of it unchanged.
            if (t[i + 1] == 'u' && i + 3 < t.size() && (t[i + 2] == 'd' || t[i + 2] == 'D') &&
                std::string_view("89abcdefABCDEF").find(t[i + 3]) != std::string_view::npos)
                return true;
            ++i;
        }
    }
    return false;
}

std::string repairLooseText(std::string_view t) { return prepareForParser(validUTF8(t)); }

Result<Value> parseLoose(std::string_view text) {
    // Deep nesting is refused like Go's decoder does, so no later recursive walk can overflow.
    constexpr int kMaxDepth = 10000;
    bool bad = false;
    auto cb = [&](int depth, nlohmann::json::parse_event_t ev, Value& parsed) {
        if (depth > kMaxDepth) bad = true;
        if (ev == nlohmann::json::parse_event_t::value) {
            if (parsed.is_number_integer()) {
                parsed = parsed.is_number_unsigned() ? static_cast<double>(parsed.get<uint64_t>())
                                                     : static_cast<double>(parsed.get<int64_t>());
            } else if (parsed.is_number_float() && !std::isfinite(parsed.get<double>())) {
                bad = true;  // a number too large for a double does not decode
            }
        }
        return !bad;
    };
    // Invalid bytes can only be valid inside texts; there they read as U+FFFD.
    std::string clean;
    if (looseTextNeedsRepair(text)) {
        clean = repairLooseText(text);
        text = clean;
    }
    Value v = Value::parse(text, cb, false);
    if (bad || v.is_discarded()) return Err("JSON inválido");
    return v;
}

// ---------------------------------------------------------------------------------------------
// Loose readers

namespace {

std::string textForm(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "";
        case Value::value_t::string: return v.get_ref<const std::string&>();
        case Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
        case Value::value_t::number_float: return numberText(v.get<double>());
        case Value::value_t::number_integer: return std::to_string(v.get<int64_t>());
        case Value::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
        case Value::value_t::binary: {
            const auto& b = v.get_binary();
            return std::string(b.begin(), b.end());
        }
        default:
            return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The decimal grammar of anyFloat; anything else reads as 0.
double readDecimal(std::string_view s) {
    size_t i = 0;
    bool neg = false, signed_ = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        neg = s[i] == '-';
        signed_ = true;
        ++i;
    }
    std::string_view rest = s.substr(i);
    if (equalFoldASCII(rest, "inf") || equalFoldASCII(rest, "infinity"))
        return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (!signed_ && equalFoldASCII(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();

    std::string intPart, fracPart;
    bool dot = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c >= '0' && c <= '9') {
            (dot ? fracPart : intPart).push_back(c);
        } else if (c == '.' && !dot) {
            dot = true;
        } else {
            break;
        }
    }
    if (intPart.empty() && fracPart.empty()) return 0;
    long long exp = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool eneg = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
        size_t startDigits = i;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
            if (exp < 100000000) exp = exp * 10 + (s[i] - '0');  // saturates: far past any double
        if (i == startDigits) return 0;
        if (eneg) exp = -exp;
    }
    if (i != s.size()) return 0;

    std::string norm = (intPart.empty() ? "0" : intPart) + "." + (fracPart.empty() ? "0" : fracPart) + "e" +
                       std::to_string(exp);
    double out = 0;
    auto res = std::from_chars(norm.data(), norm.data() + norm.size(), out);
    if (res.ec == std::errc::result_out_of_range) {
        // Decide between overflow and underflow from the decimal exponent of the first digit.
        std::string digits = intPart + fracPart;
        size_t first = digits.find_first_not_of('0');
        if (first == std::string::npos) {
            out = 0;
        } else {
            long long pointExp = static_cast<long long>(intPart.size()) - static_cast<long long>(first) + exp;
            out = pointExp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        }
    } else if (res.ec != std::errc() || res.ptr != norm.data() + norm.size()) {
        return 0;
    }
    return neg ? -out : out;
}

}  // namespace

std::string anyString(const Value& v) { return trimSpace(textForm(v)); }

double anyFloatText(std::string_view texto) {
    std::string s(texto);
    std::erase(s, ',');
    return readDecimal(s);
}

std::string normalizeContacto(std::string_view s) {
    std::string out;
    for (const std::string& w : fieldsSpace(s)) {  // CR and LF are white space already
        if (!out.empty()) out.push_back(' ');
        out += w;
    }
    return out;
}

bool montoAdmisible(double x) { return std::isfinite(x) && std::fabs(x) <= 1e12; }

namespace {

// The shortest digits that read back as x, and the power of ten of the last one: x = ±digits ×
// 10^exponente. Empty digits for what is not finite.
struct Escrito {
    bool negativo = false;
    std::string digitos;
    int exponente = 0;
};

Escrito escrito(double x) {
    Escrito e;
    if (!std::isfinite(x)) return e;
    char buf[64];
    auto [fin, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    if (ec != std::errc()) return e;
    std::string_view t(buf, static_cast<size_t>(fin - buf));
    if (t.starts_with('-')) {
        e.negativo = true;
        t.remove_prefix(1);
    }
    const size_t pe = t.find('e');
    const std::string_view mantisa = t.substr(0, pe);
    int exp10 = 0;
    std::from_chars(t.data() + pe + 1 + (t[pe + 1] == '+' ? 1 : 0), t.data() + t.size(), exp10);
    for (char c : mantisa)
        if (c != '.') e.digitos.push_back(c);
    while (e.digitos.size() > 1 && e.digitos.back() == '0') e.digitos.pop_back();
    e.exponente = exp10 - static_cast<int>(e.digitos.size()) + 1;
    return e;
}

constexpr int64_t kLimiteUnidades = 1'000'000'000'000'000'000;

// digits × 10^potencia, when potencia >= 0 and the result stays within the limit.
std::optional<int64_t> escalar(std::string_view digitos, int potencia) {
    if (potencia < 0) return std::nullopt;
    if (digitos.size() + static_cast<size_t>(potencia) > 18) {
        if (digitos != "0") return std::nullopt;
        return 0;
    }
    int64_t v = 0;
    for (char c : digitos) v = v * 10 + (c - '0');
    for (int i = 0; i < potencia; ++i) v *= 10;
    if (v > kLimiteUnidades) return std::nullopt;
    return v;
}

}  // namespace

int decimalesEscritos(double x) {
    const Escrito e = escrito(x);
    if (e.digitos.empty()) return -1;
    if (e.digitos == "0") return 0;
    return std::max(0, -e.exponente);
}

bool conDecimales(double x, int decimales) {
    const int d = decimalesEscritos(x);
    return d >= 0 && d <= decimales;
}

std::optional<int64_t> unidadesDecimales(double x, int decimales) {
    const Escrito e = escrito(x);
    if (e.digitos.empty()) return std::nullopt;
    auto v = escalar(e.digitos, e.exponente + decimales);
    if (!v) return std::nullopt;
    return e.negativo ? -*v : *v;
}

std::optional<int64_t> unidadesRedondeadas(double x, int decimales) {
    const Escrito e = escrito(x);
    if (e.digitos.empty()) return std::nullopt;
    const int potencia = e.exponente + decimales;
    if (potencia >= 0) return unidadesDecimales(x, decimales);
    // Drop the digits past the last kept one; the first dropped decides, halves away from zero.
    const size_t quitar = static_cast<size_t>(-potencia);
    if (quitar > e.digitos.size()) return 0;
    std::string_view guardados(e.digitos.data(), e.digitos.size() - quitar);
    const bool sube = e.digitos[e.digitos.size() - quitar] >= '5';
    auto v = escalar(guardados.empty() ? std::string_view("0") : guardados, 0);
    if (!v) return std::nullopt;
    if (sube) ++*v;
    return e.negativo ? -*v : *v;
}

double mayorCifra(int decimales) {
    if (decimales < 0) decimales = 0;
    if (decimales > 15) decimales = 15;
    return std::pow(10.0, 15 - decimales) - std::pow(10.0, -decimales);
}

std::string mayorCifraTexto(int decimales) {
    if (decimales < 0) decimales = 0;
    if (decimales > 15) decimales = 15;
    std::string entera(static_cast<size_t>(15 - decimales), '9'), out;
    for (size_t k = 0; k < entera.size(); ++k) {
        if (k > 0 && (entera.size() - k) % 3 == 0) out += ',';
        out += entera[k];
    }
    if (out.empty()) out = "0";
    if (decimales > 0) out += "." + std::string(static_cast<size_t>(decimales), '9');
    return out;
}

std::string faltaCifra(double x, int decimales) {
    const int d = decimalesEscritos(x);
    if (d < 0) return " no es un número válido";
    if (d > decimales) return " admite hasta " + std::to_string(decimales) + " decimales";
    if (std::fabs(x) > mayorCifra(decimales)) return superaMayorCifra(decimales);
    return "";
}

std::string superaMayorCifra(int decimales) {
    return " supera " + mayorCifraTexto(decimales) + ", la mayor cifra que el sistema guarda exacta";
}

namespace {

// A decimal text's digits without the zeros at either end and the power of ten of the last one;
// "0" for zero. `texto` is a JSON number (sign, digits, point, exponent).
Escrito escritoDeTexto(std::string_view texto) {
    Escrito e;
    size_t i = 0;
    if (i < texto.size() && (texto[i] == '-' || texto[i] == '+')) e.negativo = texto[i++] == '-';
    int puntoEn = 0;  // digits after the point
    bool punto = false;
    for (; i < texto.size() && texto[i] != 'e' && texto[i] != 'E'; ++i) {
        if (texto[i] == '.') {
            punto = true;
            continue;
        }
        e.digitos.push_back(texto[i]);
        if (punto) ++puntoEn;
    }
    int exp10 = 0;
    if (i < texto.size()) {
        std::string_view t = texto.substr(i + 1);
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        std::from_chars(t.data(), t.data() + t.size(), exp10);
    }
    const size_t primero = e.digitos.find_first_not_of('0');
    if (primero == std::string::npos) return Escrito{false, "0", 0};
    e.digitos.erase(0, primero);
    int ceros = 0;
    while (e.digitos.size() > 1 && e.digitos.back() == '0') {
        e.digitos.pop_back();
        ++ceros;
    }
    e.exponente = exp10 - puntoEn + ceros;
    return e;
}

// Whether t is its double written out to t's own number of digits: "6.0099999999999998" is the
// double next to 6.01 at seventeen digits (as some writers give it), "5.0000000000000001" is not 5.
bool numeroTextoExacto(std::string_view t) {
    double x = 0;
    std::string_view s = t;
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
    if (ec != std::errc() || fin != s.data() + s.size() || !std::isfinite(x)) return false;
    const Escrito a = escritoDeTexto(t);
    if (x == 0) return a.digitos == "0";
    // The written digits from the first significant one, trailing zeros included.
    size_t cifras = 0;
    bool empezado = false;
    for (char c : s.substr(0, s.find_first_of("eE"))) {
        if (c < '0' || c > '9') continue;
        if (c != '0') empezado = true;
        if (empezado) ++cifras;
    }
    char buf[800];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific,
                           static_cast<int>(std::min<size_t>(std::max<size_t>(cifras, 1), 760) - 1));
    if (r.ec != std::errc()) return false;
    const Escrito b = escritoDeTexto(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    return a.negativo == b.negativo && a.digitos == b.digitos && a.exponente == b.exponente;
}

}  // namespace

std::optional<std::string> numeroInexacto(std::string_view json, bool enteros) {
    bool enTexto = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (enTexto) {
            if (c == '\\') ++i;
            else if (c == '"') enTexto = false;
            continue;
        }
        if (c == '"') {
            enTexto = true;
            continue;
        }
        if (c != '-' && !(c >= '0' && c <= '9')) continue;
        size_t j = i;
        size_t digitos = 0;
        bool entero = true;
        while (j < json.size() && std::string_view("+-0123456789.eE").find(json[j]) != std::string_view::npos) {
            if (json[j] >= '0' && json[j] <= '9') ++digitos;
            else if (json[j] != '-') entero = false;
            ++j;
        }
        const std::string_view numero = json.substr(i, j - i);
        i = j - 1;
        // Fifteen digits always come back from a double as written.
        if (digitos <= 15 || (entero && !enteros)) continue;
        if (!numeroTextoExacto(numero)) return std::string(numero);
    }
    return std::nullopt;
}

std::string faltaNumeroInexacto(std::string_view numero) {
    return "La cifra «" + std::string(numero) + "» lleva más dígitos de los que el sistema guarda exactos";
}

namespace {

// Three digits after one to three leading digits and one lone mark: thousands to some, decimals to
// others ("3.800", "1,500").
bool ambiguo(std::string_view s, char marca) {
    const size_t p = s.find(marca);
    return p >= 1 && p <= 3 && s.size() - p - 1 == 3 && s[0] != '0';
}

}  // namespace

std::optional<std::string> cifraTecleada(std::string_view texto, bool marcaSolaDecimal) {
    std::string t = trimSpace(texto);
    if (t.empty() || !(t.front() >= '0' && t.front() <= '9')) return std::nullopt;
    if (t.back() == '.' || t.back() == ',') return std::nullopt;
    size_t puntos = 0, comas = 0;
    for (char c : t) {
        if (c == '.') ++puntos;
        else if (c == ',') ++comas;
        else if (!(c >= '0' && c <= '9')) return std::nullopt;
    }
    char miles = 0, decimal = 0;
    if (puntos > 0 && comas > 0) {
        decimal = t.rfind('.') > t.rfind(',') ? '.' : ',';
        miles = decimal == '.' ? ',' : '.';
        if ((decimal == '.' ? puntos : comas) != 1) return std::nullopt;
    } else if (puntos > 1) {
        miles = '.';
    } else if (comas > 1) {
        miles = ',';
    } else if (puntos == 1 || comas == 1) {
        decimal = puntos == 1 ? '.' : ',';
        if (!marcaSolaDecimal && ambiguo(t, decimal)) return std::nullopt;
    }
    std::string entera = t, fraccion;
    if (decimal) {
        const size_t corte = t.rfind(decimal);
        entera = t.substr(0, corte);
        fraccion = t.substr(corte + 1);
    }
    if (miles) {
        std::string junta;
        size_t desde = 0, grupo = 0;
        while (true) {
            const size_t hasta = entera.find(miles, desde);
            const std::string_view g =
                std::string_view(entera).substr(desde, hasta == std::string::npos ? std::string::npos : hasta - desde);
            if (grupo == 0 ? (g.empty() || g.size() > 3) : g.size() != 3) return std::nullopt;
            junta += g;
            ++grupo;
            if (hasta == std::string::npos) break;
            desde = hasta + 1;
        }
        entera = junta;
    }
    if (entera.empty() || entera.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    if (fraccion.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return fraccion.empty() ? entera : entera + "." + fraccion;
}

std::optional<int64_t> productoRedondeado(std::initializer_list<double> factores, int decimales) {
    // Digits least significant first, multiplied as written.
    std::vector<int> producto{1};
    int exponente = 0;
    bool negativo = false;
    for (double x : factores) {
        const Escrito e = escrito(x);
        if (e.digitos.empty()) return std::nullopt;
        if (e.digitos == "0") return 0;
        negativo = negativo != e.negativo;
        exponente += e.exponente;
        std::vector<int> r(producto.size() + e.digitos.size(), 0);
        for (size_t a = 0; a < producto.size(); ++a)
            for (size_t b = 0; b < e.digitos.size(); ++b)
                r[a + b] += producto[a] * (e.digitos[e.digitos.size() - 1 - b] - '0');
        for (size_t k = 0; k + 1 < r.size(); ++k) {
            r[k + 1] += r[k] / 10;
            r[k] %= 10;
        }
        while (r.size() > 1 && r.back() == 0) r.pop_back();
        producto = std::move(r);
    }
    std::string digitos;
    for (auto it = producto.rbegin(); it != producto.rend(); ++it) digitos.push_back(static_cast<char>('0' + *it));
    const int potencia = exponente + decimales;
    std::optional<int64_t> v;
    if (potencia >= 0) {
        v = escalar(digitos, potencia);
    } else {
        const size_t quitar = static_cast<size_t>(-potencia);
        if (quitar > digitos.size()) return 0;
        std::string_view guardados(digitos.data(), digitos.size() - quitar);
        v = escalar(guardados.empty() ? std::string_view("0") : guardados, 0);
        if (v && digitos[digitos.size() - quitar] >= '5') ++*v;
    }
    if (!v) return std::nullopt;
    return negativo ? -*v : *v;
}

double anyFloat(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return 0;
        case Value::value_t::number_float: return v.get<double>();
        case Value::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
        case Value::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
        default: break;
    }
    return anyFloatText(anyString(v));
}

int64_t anyInt64(const Value& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    double f = anyFloat(v);
    // Beyond the rules (callers pass item numbers): not-a-number gives 0, the rest saturates.
    if (std::isnan(f)) return 0;
    if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(f);
}

bool anyBool(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return false;
        case Value::value_t::boolean: return v.get<bool>();
        case Value::value_t::number_float: return v.get<double>() != 0;  // NaN is true
        case Value::value_t::number_integer: return v.get<int64_t>() != 0;
        case Value::value_t::number_unsigned: return v.get<uint64_t>() != 0;
        default: break;
    }
    return anyBoolText(anyString(v));
}

bool anyBoolText(std::string_view texto) {
    const std::string s = toLowerU(texto);
    return s == "true" || s == "1" || s == "si" || s == "s\xC3\xAD" || s == "yes";
}

// A copy of the nested object: C++ values do not alias, so a caller that wants to change the row's
// own object writes it back under its key.
Value jsonMap(const Value& v) {
    if (v.is_null()) return Value::object();
    if (v.is_object()) return v;
    std::string s = anyString(v);
    if (s.empty()) return Value::object();
    auto parsed = parseLoose(s);
    if (!parsed || !parsed->is_object()) return Value::object();
    return std::move(*parsed);
}

namespace {

const Value* detailValue(const Row& row, std::string_view key) {
    if (!row.is_object()) return nullptr;
    auto it = row.find("detalle_json");
    if (it == row.end()) return nullptr;
    static thread_local Value holder;
    holder = jsonMap(*it);
    auto f = holder.find(std::string(key));
    return f == holder.end() ? nullptr : &*f;
}

}  // namespace

std::string detailString(const Row& row, std::string_view key) {
    const Value* v = detailValue(row, key);
    return v ? anyString(*v) : "";
}

bool detailBool(const Row& row, std::string_view key) {
    const Value* v = detailValue(row, key);
    return v ? anyBool(*v) : false;
}

// ---------------------------------------------------------------------------------------------
// Dates, currency, rounding

namespace {

constexpr const char* kFechaInvalida = "fecha inválida";

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Reads between minDigits and maxDigits decimal digits at s[i].
bool readNum(std::string_view s, size_t& i, size_t minDigits, size_t maxDigits, int& out) {
    size_t start = i;
    out = 0;
    while (i < s.size() && i - start < maxDigits && s[i] >= '0' && s[i] <= '9') out = out * 10 + (s[i++] - '0');
    return i - start >= minDigits;
}

bool readSep(std::string_view s, size_t& i, char sep) {
    if (i >= s.size() || s[i] != sep) return false;
    ++i;
    return true;
}

std::optional<Fecha> validDate(int y, int m, int d) {
    if (m < 1 || m > 12 || d < 1 || d > daysIn(y, m)) return std::nullopt;
    return Fecha{y, m, d};
}

std::optional<Fecha> layoutISO(std::string_view s) {  // yyyy-mm-dd
    size_t i = 0;
    int y, m, d;
    if (!readNum(s, i, 4, 4, y) || !readSep(s, i, '-') || !readNum(s, i, 2, 2, m) || !readSep(s, i, '-') ||
        !readNum(s, i, 2, 2, d) || i != s.size())
        return std::nullopt;
    return validDate(y, m, d);
}

std::optional<Fecha> layoutSlash(std::string_view s, size_t minDigits) {  // dd/mm/yyyy or d/m/yyyy
    size_t i = 0;
    int y, m, d;
    if (!readNum(s, i, minDigits, 2, d) || !readSep(s, i, '/') || !readNum(s, i, minDigits, 2, m) ||
        !readSep(s, i, '/') || !readNum(s, i, 4, 4, y) || i != s.size())
        return std::nullopt;
    return validDate(y, m, d);
}

}  // namespace

Result<Fecha> parseFechaEntrada(std::string_view s) {
    std::string t = trimSpace(s);
    if (auto f = layoutISO(t)) return *f;
    if (auto f = layoutSlash(t, 2)) return *f;
    if (auto f = layoutSlash(t, 1)) return *f;
    return Err(kFechaInvalida);
}

Result<std::pair<std::string, int>> fechaBD(std::string_view s) {
    auto f = parseFechaEntrada(s);
    if (!f) return Err(f.error());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", f->day, f->month, f->year);
    return std::pair<std::string, int>{buf, f->year};
}

std::string monedaBD(std::string_view s) {
    std::string u = toUpperU(trimSpace(s));
    if (u.find("DOL") != std::string::npos || u.find("USD") != std::string::npos || u.find('$') != std::string::npos)
        return "USD";
    return "PEN";
}

std::string cantidadTexto(double x) {
    auto u = unidadesRedondeadas(x, kDecimalesCantidad);
    if (!u) return fixedPoint(x, kDecimalesCantidad);
    const bool negativo = *u < 0;
    const uint64_t a = negativo ? static_cast<uint64_t>(-*u) : static_cast<uint64_t>(*u);
    std::string t = std::to_string(a / 10000);
    std::string frac = std::to_string(a % 10000);
    frac.insert(0, 4 - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) t += "." + frac;
    return (negativo && a != 0 ? "-" : "") + t;
}

double mathRound2(double x) {
    // Rounded as written: 1.005 is 1.01, whatever binary value carries it.
    auto centimos = unidadesRedondeadas(x, 2);
    if (!centimos) return x;  // not-a-number and magnitudes past 10^16 come back unchanged
    return static_cast<double>(*centimos) / 100;
}

}  // namespace qz
