// The template language's built-in functions: comparisons, len, index, print, printf and the escapers.
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "frame/loose.h"
#include "frame/tmpl/ast.h"
#include "frame/tmpl/escape.h"

namespace qz::tmpl {

namespace {

// Invalid UTF-8 in a text becomes the replacement character here; with the library's default
// strict handler, dump would throw instead. Indent -1 keeps the JSON on one line.
std::string dumpCompact(const Value& v) { return v.dump(-1, ' ', false, Value::error_handler_t::replace); }

// True for signed and unsigned integers alike, so the callers below test is_number_unsigned
// separately before they read an int64_t.
bool isIntegral(const Value& v) { return v.is_number_integer(); }

// Sprint: blanks between operands when neither side is a text.
std::string sprint(const std::vector<Value>& args) {
    // Two texts, or a text beside a number, are joined directly: "a", 1, 2, "b" gives "a1 2b",
    // since only the pair 1, 2 has no text on either side.
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0 && !args[i].is_string() && !args[i - 1].is_string()) out += ' ';
        out += printText(args[i]);
    }
    return out;
}

// Equality of two basic values; numbers compare by value whatever their JSON kind.
Result<bool> basicEqual(const Value& a, const Value& b) {
    // This test comes before the null test, so comparing null with a list or table is an error and
    // not false.
    if (a.is_array() || a.is_object() || b.is_array() || b.is_object()) return Err("eq: valores no comparables");
    if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
    if (a.is_number() && b.is_number()) {
        if (isIntegral(a) && isIntegral(b)) {
            // Reading a large unsigned value as int64_t would wrap, and mixing the two types would
            // turn -1 into a huge positive number. Both sides therefore go through long double
            // when either one is unsigned.
            if (a.is_number_unsigned() || b.is_number_unsigned()) return a.get<long double>() == b.get<long double>();
            return a.get<int64_t>() == b.get<int64_t>();
        }
        return a.get<double>() == b.get<double>();
    }
    if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    if (a.is_boolean() && b.is_boolean()) return a.get<bool>() == b.get<bool>();
    return false;  // values of different kinds are simply not equal
}

// -1, 0 or 1 for numbers or texts; other kinds cannot be ordered.
Result<int> basicCompare(std::string_view fn, const Value& a, const Value& b) {
    if (a.is_number() && b.is_number()) {
        if (isIntegral(a) && isIntegral(b) && !a.is_number_unsigned() && !b.is_number_unsigned()) {
            // Both sides are signed here, so they are compared as int64_t without passing through
            // a floating type.
            int64_t x = a.get<int64_t>(), y = b.get<int64_t>();
            return x < y ? -1 : x > y ? 1 : 0;
        }
        long double x = a.get<long double>(), y = b.get<long double>();
        // The result 2 lies outside the -1, 0, 1 range on purpose. callBuiltin turns it into false
        // for lt, le, gt and ge alike, so with a NaN operand "le" is not the opposite of "gt".
        if (std::isnan(static_cast<double>(x)) || std::isnan(static_cast<double>(y))) return 2;  // unordered
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.is_string() && b.is_string()) {
        // Texts are ordered by their bytes, not by language rules: "Z" (0x5A) comes before "a"
        // (0x61).
        int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
        return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    return Err(std::string(fn) + ": valores no comparables");
}

// Counts characters by skipping UTF-8 continuation bytes, the ones of the form 10xxxxxx. "ñ" is C3
// B1, so it counts once. pad relies on this to align text by characters and not by bytes.
size_t runeCount(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Brings s up to width characters and never cuts it; a width of zero or less, such as the -1 for
// "none given", returns it unchanged. Left alignment wins over zero fill.
std::string pad(std::string s, int width, bool left, bool zero) {
    size_t n = runeCount(s);
    if (width <= 0 || n >= static_cast<size_t>(width)) return s;
    size_t fill = static_cast<size_t>(width) - n;
    if (left) return s + std::string(fill, ' ');
    if (zero) {
        // Zeros go after a sign, not before it: "-101" at width 8 becomes "-0000101".
        size_t signPos = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
        return s.insert(signPos, std::string(fill, '0'));
    }
    return std::string(fill, ' ') + s;
}

std::string goQuoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : validText(s)) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                // The remaining control characters become two hex digits, so byte 7 is written as
                // \x07. Bytes from 0x80 up are copied as they are, which keeps multi-byte
                // characters whole.
                if (c < 0x20 || c == 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// One parsed printf directive. A width or prec of -1 means it was not given, which differs from 0:
// "%.0f" asks for no decimals, while "%f" gets the default of 6.
struct FormatSpec {
    bool minus = false, plus = false, space = false, zero = false, sharp = false;
    int width = -1, prec = -1;
    char verb = 'v';
};

// Rebuilds a C format from the parsed fields, so text from the template never reaches snprintf as
// a format. With zero set, width 8, prec 2 and verb 'f' the result is "%08.2f". The length
// modifier has to match the type handed to cPrint: "ll" for long long, empty for double.
std::string cFormat(const FormatSpec& sp, char verb, const char* lengthMod) {
    std::string f = "%";
    if (sp.minus) f += '-';
    if (sp.plus) f += '+';
    if (sp.space) f += ' ';
    if (sp.zero && !sp.minus) f += '0';
    if (sp.sharp) f += '#';
    if (sp.width >= 0) f += std::to_string(sp.width);
    if (sp.prec >= 0) f += "." + std::to_string(sp.prec);
    f += lengthMod;
    f += verb;
    return f;
}

template <class T>
std::string cPrint(const std::string& fmt, T v) {
    char small[64];
    // snprintf returns the full length without the terminator, even when it had to cut. A result
    // of 63 characters fits the small buffer; 64 or more needs the second pass with a buffer of n
    // + 1 bytes.
    int n = std::snprintf(small, sizeof small, fmt.c_str(), v);
    if (n < 0) return "";
    if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(big.data(), big.size(), fmt.c_str(), v);
    big.resize(static_cast<size_t>(n));
    return big;
}

// A verb that doesn't suit its operand is reported inside the output and rendering goes on: the
// text "abc" under %d prints as "%!d(abc)".
std::string badVerb(char verb, const Value& v) { return std::string("%!") + verb + "(" + printText(v) + ")"; }

std::string formatOne(const FormatSpec& sp, const Value& v) {
    switch (sp.verb) {
        case 'v':
        case 's': {
            std::string s = v.is_string() ? v.get<std::string>() : printText(v);
            // Precision cuts by characters, so a multi-byte one is never split. For "%.2s" and
            // "año", keep goes to 1 after "a" and to 3 after the two bytes of "ñ", which leaves
            // "añ".
            if (sp.prec >= 0) {
                size_t keep = 0, runes = 0;
                while (keep < s.size() && runes < static_cast<size_t>(sp.prec)) {
                    ++keep;
                    while (keep < s.size() && (static_cast<unsigned char>(s[keep]) & 0xC0) == 0x80) ++keep;
                    ++runes;
                }
                s.resize(keep);
            }
            return pad(s, sp.width, sp.minus, false);
        }
        case 'q':
            return pad(goQuoted(v.is_string() ? v.get<std::string>() : printText(v)), sp.width, sp.minus, false);
        case 't':
            if (!v.is_boolean()) return badVerb('t', v);
            return pad(v.get<bool>() ? "true" : "false", sp.width, sp.minus, false);
        case 'd': case 'x': case 'X': case 'o': case 'b': case 'c': {
            int64_t i = 0;
            if (v.is_number_integer()) {
                // Integers, whole floats and, for x and X, texts are accepted; everything else
                // ends in badVerb. The float test bounds the value below 2^63, because casting a
                // larger double to int64_t is undefined. So 3.0 prints as 3 and 3.5 is refused.
                i = v.get<int64_t>();
            } else if (v.is_number_float() && std::isfinite(v.get<double>()) && std::trunc(v.get<double>()) == v.get<double>() &&
                       std::fabs(v.get<double>()) < 9.2e18) {
                i = static_cast<int64_t>(v.get<double>());  // loose rows carry integers as doubles
            } else if (v.is_string() && (sp.verb == 'x' || sp.verb == 'X')) {
                std::string out;
                // A text under %x is printed byte by byte with two digits each, so "ab" gives
                // "6162".
                for (unsigned char c : v.get_ref<const std::string&>()) out += cPrint(sp.verb == 'x' ? "%02x" : "%02X", c);
                return pad(out, sp.width, sp.minus, false);
            } else {
                return badVerb(sp.verb, v);
            }
            if (sp.verb == 'c') {
                // Numbers outside the Unicode range print as the replacement character U+FFFD.
                std::u32string one(1, static_cast<char32_t>(i < 0 || i > 0x10FFFF ? 0xFFFD : i));
                return pad(encodeUTF8(one), sp.width, sp.minus, false);
            }
            if (sp.verb == 'b') {
                // Negating in unsigned arithmetic gives the magnitude even for the lowest int64_t,
                // whose positive counterpart does not fit in a signed 64-bit integer. For -5 the
                // loop yields "101" and the sign is put in front afterwards.
                uint64_t u = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
                std::string bits;
                // The body runs at least once, so zero prints as "0" and not as an empty text.
                do {
                    bits.insert(bits.begin(), static_cast<char>('0' + (u & 1)));
                    u >>= 1;
                } while (u);
                if (i < 0) bits.insert(bits.begin(), '-');
                return pad(bits, sp.width, sp.minus, sp.zero);
            }
            return cPrint(cFormat(sp, sp.verb == 'd' ? 'd' : sp.verb == 'o' ? 'o' : sp.verb, "ll"), static_cast<long long>(i));
        }
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': {
            if (!v.is_number()) return badVerb(sp.verb, v);
            double d = v.get<double>();
            // Without a precision, %g prints floats through numberText, the same function
            // printText uses, so both show the same digits.
            if ((sp.verb == 'g' || sp.verb == 'G') && sp.prec < 0) return pad(numberText(d), sp.width, sp.minus, sp.zero);
            FormatSpec s2 = sp;
            if (s2.prec < 0) s2.prec = 6;
            return cPrint(cFormat(s2, sp.verb, ""), d);
        }
        default:
            return badVerb(sp.verb, v);
    }
}

Result<Value> printfBuiltin(const std::vector<Value>& args) {
    // A format that isn't a text and an oversized result are the two failures that stop the call.
    // Unknown verbs and missing or extra operands only leave a "%!" note in the output.
    if (args.empty() || !args[0].is_string()) return Err("printf: el formato debe ser un texto");
    const std::string& f = args[0].get_ref<const std::string&>();
    std::string out;
    size_t arg = 1;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') {
            out += f[i];
            continue;
        }
        if (++i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        FormatSpec sp;
        // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so "%05d"
        // means zero fill with width 5.
        for (; i < f.size(); ++i) {
            char c = f[i];
            if (c == '-') sp.minus = true;
            else if (c == '+') sp.plus = true;
            else if (c == ' ') sp.space = true;
            else if (c == '0') sp.zero = true;
            else if (c == '#') sp.sharp = true;
            else break;
        }
        // Leaves the target untouched when no digit follows, so an absent width stays -1 while
        // "%.f" keeps the precision 0 set just before the call. Clamping after each digit stops a
        // long run of digits from overflowing the int.
        auto readNum = [&](int& into) {
            if (i >= f.size() || f[i] < '0' || f[i] > '9') return;
            into = 0;
            while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
                into = std::min(into * 10 + (f[i] - '0'), kMaxFormatWidth);
                ++i;
            }
        };
        readNum(sp.width);
        if (i < f.size() && f[i] == '.') {
            ++i;
            sp.prec = 0;
            readNum(sp.prec);
        }
        if (i >= f.size()) {
            out += "%!(NOVERB)";
            break;
        }
        sp.verb = f[i];
        // "%%" takes no operand, and any flags or width read before the second sign are dropped.
        if (sp.verb == '%') {
            out += '%';
            continue;
        }
        if (arg >= args.size()) {
            out += std::string("%!") + sp.verb + "(MISSING)";
            continue;
        }
        // The index i still points at the verb, and the outer loop's increment steps past it. Each
        // directive that gets here uses up exactly one operand.
        out += formatOne(sp, args[arg++]);
        if (out.size() > kMaxOutput) return Err("printf: resultado demasiado grande");
    }
    if (arg < args.size()) {
        // Operands that no directive used are listed at the end: the format "a" with 1 and 2 gives
        // "a%!(EXTRA 1, 2)".
        out += "%!(EXTRA ";
        for (size_t k = arg; k < args.size(); ++k) out += (k > arg ? ", " : "") + printText(args[k]);
        out += ")";
    }
    return Value(out);
}

Result<Value> indexBuiltin(const std::vector<Value>& args) {
    if (args.empty()) return Err("index: faltan argumentos");
    // Each key goes one level deeper into a copy, so the arguments stay unchanged. With no keys
    // the first argument comes back as it is.
    Value cur = args[0];
    for (size_t k = 1; k < args.size(); ++k) {
        const Value& key = args[k];
        // Null absorbs the remaining keys. If "a" is missing from a table, looking up "a" and then
        // "b" yields null and no error.
        if (cur.is_null()) return Value(nullptr);
        if (cur.is_array()) {
            if (!key.is_number()) return Err("index: el índice de una lista debe ser un número");
            double d = key.get<double>();
            // Written as !(d >= 0) so that NaN is refused along with negatives. Fractions and
            // positions from the list's size upwards fail too, which makes the cast below well
            // defined.
            if (!(d >= 0) || std::trunc(d) != d || d >= static_cast<double>(cur.size())) return Err("index: índice fuera de rango");
            // The element lives inside cur, so it is copied out before cur is overwritten.
            Value next = cur[static_cast<size_t>(d)];
            cur = std::move(next);
        } else if (cur.is_object()) {
            if (!key.is_string()) return Err("index: la clave de una tabla debe ser un texto");
            auto it = cur.find(key.get<std::string>());
            Value next = it == cur.end() ? Value(nullptr) : *it;
            cur = std::move(next);
        } else {
            return Err("index: el valor no es una lista ni una tabla");
        }
    }
    return cur;
}

}  // namespace

// Null, false, zero and empty texts, lists and tables count as false. The texts "0" and "false"
// count as true, as does a NaN, and binary values reach the default branch even when empty.
bool truthy(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return false;
        case Value::value_t::boolean: return v.get<bool>();
        case Value::value_t::number_integer: return v.get<int64_t>() != 0;
        case Value::value_t::number_unsigned: return v.get<uint64_t>() != 0;
        case Value::value_t::number_float: return v.get<double>() != 0;
        case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Value::value_t::array:
        case Value::value_t::object: return !v.empty();
        default: return true;
    }
}

// The mark is a binary value's subtype, with the text kept as its bytes. Such a value is no longer
// a string: len refuses it, and sprint may put a blank beside it.
Value trustedURL(std::string text) { return Value::binary(Value::binary_t::container_type(text.begin(), text.end()), kTrustedURL); }
Value trustedCSS(std::string text) { return Value::binary(Value::binary_t::container_type(text.begin(), text.end()), kTrustedCSS); }

bool isTrusted(const Value& v, std::uint64_t kind) {
    return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kind;
}

std::string printText(const Value& v) {
    // This has to come before the switch, where a binary value would fall to the default branch
    // and be dumped as JSON instead of giving back its text.
    if (isTrusted(v, kTrustedURL) || isTrusted(v, kTrustedCSS) || isTrusted(v, kTrustedHTML))
        return std::string(v.get_binary().begin(), v.get_binary().end());
    switch (v.type()) {
        case Value::value_t::null: return "";
        case Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
        case Value::value_t::number_integer: return std::to_string(v.get<int64_t>());
        case Value::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
        case Value::value_t::number_float: return numberText(v.get<double>());
        case Value::value_t::string: return v.get<std::string>();
        default: return dumpCompact(v);
    }
}

bool isBuiltin(std::string_view n) {
    // This list and the branches of callBuiltin must agree. A name present only here would pass
    // this test and then fail as undefined when called.
    static const char* const names[] = {"not", "eq", "ne", "lt", "le", "gt", "ge", "len", "index",
                                        "print", "printf", "println", "html", "js", "urlquery"};
    for (const char* b : names)
        if (n == b) return true;
    return false;
}

Result<Value> callBuiltin(std::string_view name, const std::vector<Value>& args) {
    auto need = [&](size_t n) -> Status {
        if (args.size() != n) return Err(std::string(name) + ": número de argumentos incorrecto");
        return {};
    };
    if (name == "not") {
        if (auto st = need(1); !st) return std::unexpected(st.error());
        return Value(!truthy(args[0]));
    }
    if (name == "eq") {
        if (args.size() < 2) return Err("eq: faltan argumentos");
        // eq asks whether the first operand equals at least one of the others, and stops at the
        // first match. With 2, 1, 2 and a list it returns true without reaching the list, which
        // would have been an error.
        for (size_t i = 1; i < args.size(); ++i) {
            auto e = basicEqual(args[0], args[i]);
            if (!e) return std::unexpected(e.error());
            if (*e) return Value(true);
        }
        return Value(false);
    }
    if (name == "ne") {
        if (auto st = need(2); !st) return std::unexpected(st.error());
        auto e = basicEqual(args[0], args[1]);
        if (!e) return std::unexpected(e.error());
        return Value(!*e);
    }
    if (name == "lt" || name == "le" || name == "gt" || name == "ge") {
        if (auto st = need(2); !st) return std::unexpected(st.error());
        auto c = basicCompare(name, args[0], args[1]);
        if (!c) return std::unexpected(c.error());
        if (*c == 2) return Value(false);
        if (name == "lt") return Value(*c < 0);
        if (name == "le") return Value(*c <= 0);
        if (name == "gt") return Value(*c > 0);
        return Value(*c >= 0);
    }
    if (name == "len") {
        if (auto st = need(1); !st) return std::unexpected(st.error());
        const Value& v = args[0];
        // The length of a text is in bytes, unlike printf's widths: "ñ" has length 2.
        if (v.is_string()) return Value(static_cast<int64_t>(v.get_ref<const std::string&>().size()));
        if (v.is_array() || v.is_object()) return Value(static_cast<int64_t>(v.size()));
        return Err("len: el valor no tiene longitud");
    }
    if (name == "index") return indexBuiltin(args);
    if (name == "print") return Value(sprint(args));
    if (name == "println") {
        std::string out;
        // println puts a blank between all operands, texts included, where print omits it next to
        // a text.
        for (size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + printText(args[i]);
        return Value(out + "\n");
    }
    if (name == "printf") return printfBuiltin(args);
    // The escapers join their operands as print does and return plain text without a subtype, so
    // HtmlContext treats the result like other text.
    if (name == "html") return Value(htmlEscape(sprint(args)));
    if (name == "js") return Value(jsStringEscape(sprint(args)));
    if (name == "urlquery") return Value(queryEscape(sprint(args)));
    return Err("función no definida \"" + std::string(name) + "\"");
}

}  // namespace qz::tmpl
