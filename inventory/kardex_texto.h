// Reading the texts of kardex rows: the loose-value rules with a short road for plain ASCII.
//
// Every view reads and upper-cases several texts of every row of five whole tables; the ASCII
// texts that nearly all rows hold are trimmed as views of the row and upper-cased inside the string
// already made, where the general functions make a new string each time.
#pragma once
#include <string>
#include <string_view>

#include "frame/loose.h"
#include "frame/tabla.h"
#include "frame/value.h"

namespace qz::kardex_texto {

inline bool blancoASCII(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

inline std::string_view recortadoASCII(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && blancoASCII(s[a])) ++a;
    while (b > a && blancoASCII(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// anyString: trimmed text of a loose value.
inline std::string texto(const Value& v) {
    if (!v.is_string()) return anyString(v);
    const std::string& s = v.get_ref<const std::string&>();
    if (!soloASCII(s)) return anyString(v);
    return std::string(recortadoASCII(s));
}

// The same of a row's column (a missing one reads as empty).
inline std::string texto(FilaVista fila, std::string_view columna) {
    if (auto s = fila.textoCrudo(columna); s && soloASCII(*s)) return std::string(recortadoASCII(*s));
    return fila.texto(columna);
}

inline char mayusASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// toUpperU.
inline std::string mayus(std::string s) {
    if (!soloASCII(s)) return toUpperU(s);
    for (char& c : s) c = mayusASCII(c);
    return s;
}

// Whether toUpperU(anyString) of the column holds the upper-case ASCII needle (equals it, when
// entero): an ASCII text is compared in place, without a copy.
inline bool tieneMayus(FilaVista fila, std::string_view columna, std::string_view aguja, bool entero) {
    if (auto crudo = fila.textoCrudo(columna); crudo && soloASCII(*crudo)) {
        const std::string_view s = recortadoASCII(*crudo);
        auto igualDesde = [&](size_t i) {
            for (size_t k = 0; k < aguja.size(); ++k)
                if (mayusASCII(s[i + k]) != aguja[k]) return false;
            return true;
        };
        if (entero) return s.size() == aguja.size() && igualDesde(0);
        for (size_t i = 0; i + aguja.size() <= s.size(); ++i)
            if (igualDesde(i)) return true;
        return aguja.empty();
    }
    const std::string u = mayus(fila.texto(columna));
    return entero ? u == aguja : u.find(aguja) != std::string::npos;
}

// toUpperU(trimSpace(s)).
inline std::string normal(std::string_view s) {
    if (!soloASCII(s)) return toUpperU(trimSpace(s));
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

// detailString / detailBool over one guide row's detalle_json, read once (the stored despatch
// JSON can be large; the general functions read it again at every call).
class Detalle {
public:
    explicit Detalle(FilaVista fila) {
        if (!fila.contiene("detalle_json")) return;
        // jsonMap, without copying an object already decoded.
        Value v = fila.valor("detalle_json");
        copia_ = v.is_object() ? std::move(v) : jsonMap(v);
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
