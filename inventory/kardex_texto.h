// Reading the texts of kardex rows: the loose-value rules with a short road for plain ASCII.
//
// Every view reads and upper-cases several texts of every row of five whole tables; for the
// ASCII texts that nearly all rows hold, trimming and upper-casing byte by byte gives exactly what
// the Unicode functions give, without their per-character decoding.
#pragma once
#include <string>
#include <string_view>

#include "frame/loose.h"
#include "frame/value.h"

namespace qz::kardex_texto {

inline bool esASCII(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}
inline bool blancoASCII(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// anyString: trimmed text of a loose value.
inline std::string texto(const Value& v) {
    if (!v.is_string()) return anyString(v);
    const std::string& s = v.get_ref<const std::string&>();
    if (!esASCII(s)) return anyString(v);
    size_t a = 0, b = s.size();
    while (a < b && blancoASCII(s[a])) ++a;
    while (b > a && blancoASCII(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// toUpperU.
inline std::string mayus(std::string s) {
    if (!esASCII(s)) return toUpperU(s);
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// toUpperU(trimSpace(s)).
inline std::string normal(std::string_view s) {
    if (!esASCII(s)) return toUpperU(trimSpace(s));
    size_t a = 0, b = s.size();
    while (a < b && blancoASCII(s[a])) ++a;
    while (b > a && blancoASCII(s[b - 1])) --b;
    return mayus(std::string(s.substr(a, b - a)));
}

// monedaBD: "USD" when the text names dollars, else "PEN".
inline std::string moneda(std::string_view s) {
    const std::string u = normal(s);
    return u.find("DOL") != std::string::npos || u.find("USD") != std::string::npos || u.find('$') != std::string::npos
               ? "USD"
               : "PEN";
}

// detailString / detailBool over one guide row's detalle_json, read once: an object is looked into
// in place (the stored despatch JSON can be large; the general functions copy it at every call),
// a text is decoded once.
class Detalle {
public:
    explicit Detalle(const Value& row) {
        if (!row.is_object()) return;
        auto it = row.find("detalle_json");
        if (it == row.end()) return;
        if (it->is_object()) {
            obj_ = &*it;
            return;
        }
        copia_ = jsonMap(*it);
        obj_ = &copia_;
    }
    std::string texto(std::string_view key) const {
        const Value* v = buscar(key);
        return v ? kardex_texto::texto(*v) : "";
    }
    bool booleano(std::string_view key) const {
        const Value* v = buscar(key);
        return v ? anyBool(*v) : false;
    }

private:
    const Value* buscar(std::string_view key) const {
        if (!obj_ || !obj_->is_object()) return nullptr;
        auto it = obj_->find(key);
        return it == obj_->end() ? nullptr : &*it;
    }
    const Value* obj_ = nullptr;
    Value copia_;
};

}  // namespace qz::kardex_texto
