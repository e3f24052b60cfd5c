// Reading the texts of kardex rows: the loose-value rules with a short road for plain ASCII.
//
// Every view reads and upper-cases several texts of every row of five whole tables; the ASCII
// texts that nearly all rows hold are trimmed as views of the row and upper-cased inside the string
// already made, where the general functions make a new string each time.
#pragma once
#include <string>
#include <string_view>
#include <vector>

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

// The members at the top level of a JSON object text whose values can be read off the text: a
// string without escapes, all ASCII ('s'), true ('t'), false ('f') or null ('n'); any other value
// is kept as 'x'. False when the text is not one object, a key holds an escape or a key repeats:
// then only the whole parse reads it as the general functions do.
struct MiembroJSON {
    std::string_view clave, valor;
    char tipo;
};

inline bool miembrosJSON(std::string_view t, std::vector<MiembroJSON>& out) {
    size_t i = 0;
    const size_t n = t.size();
    auto blancos = [&] {
        while (i < n && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
    };
    // Past a string whose opening quote is at i; false when it does not end.
    auto saltarTexto = [&](bool& escapes) {
        for (++i; i < n && t[i] != '"'; ++i)
            if (t[i] == '\\') {
                escapes = true;
                ++i;
            }
        if (i >= n) return false;
        ++i;
        return true;
    };
    blancos();
    if (i >= n || t[i] != '{') return false;
    ++i;
    blancos();
    if (i < n && t[i] == '}') {
        ++i;
        blancos();
        return i == n;
    }
    for (;;) {
        if (i >= n || t[i] != '"') return false;
        const size_t a = i + 1;
        bool escapes = false;
        if (!saltarTexto(escapes) || escapes) return false;
        const std::string_view clave = t.substr(a, i - 1 - a);
        blancos();
        if (i >= n || t[i] != ':') return false;
        ++i;
        blancos();
        if (i >= n) return false;
        MiembroJSON m{clave, {}, 'x'};
        if (t[i] == '"') {
            const size_t b = i + 1;
            if (!saltarTexto(escapes)) return false;
            m.valor = t.substr(b, i - 1 - b);
            if (!escapes && soloASCII(m.valor)) m.tipo = 's';
        } else if (t[i] == '{' || t[i] == '[') {
            int profundidad = 0;
            do {
                if (t[i] == '"') {
                    if (!saltarTexto(escapes)) return false;
                    continue;
                }
                if (t[i] == '{' || t[i] == '[') ++profundidad;
                else if (t[i] == '}' || t[i] == ']') --profundidad;
                ++i;
            } while (profundidad > 0 && i < n);
            if (profundidad != 0) return false;
        } else if (t.substr(i, 4) == "true" || t.substr(i, 4) == "null") {
            m.tipo = t[i] == 't' ? 't' : 'n';
            i += 4;
        } else if (t.substr(i, 5) == "false") {
            m.tipo = 'f';
            i += 5;
        } else {
            while (i < n && t[i] != ',' && t[i] != '}' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' && t[i] != '\r') ++i;
        }
        for (const MiembroJSON& otro : out)
            if (otro.clave == clave) return false;
        out.push_back(m);
        blancos();
        if (i < n && t[i] == ',') {
            ++i;
            blancos();
            continue;
        }
        if (i < n && t[i] == '}') {
            ++i;
            blancos();
            return i == n;
        }
        return false;
    }
}

// detailString / detailBool over one guide row's detalle_json, read once (the stored despatch
// JSON can be large; the general functions read it again at every call). A detail held as an
// object is looked at in its text first: what can be read off it is, and the whole parse is made
// only when a member asked for needs it.
class Detalle {
public:
    explicit Detalle(FilaVista fila) : fila_(fila) {
        if (!fila.contiene("detalle_json")) return;
        miembros_.reserve(8);
        if (auto crudo = fila.jsonCrudo("detalle_json"); crudo && miembrosJSON(*crudo, miembros_)) {
            planos_ = true;
            return;
        }
        leer();
    }
    std::string texto(std::string_view key) const {
        if (planos_) {
            const MiembroJSON* m = miembro(key);
            if (!m) return "";
            if (m->tipo == 's') return std::string(recortadoASCII(m->valor));
            leer();
        }
        const Value* v = buscar(key);
        return v ? kardex_texto::texto(*v) : "";
    }
    bool booleano(std::string_view key) const {
        if (planos_) {
            const MiembroJSON* m = miembro(key);
            if (!m || m->tipo == 'f' || m->tipo == 'n') return false;
            if (m->tipo == 't') return true;
            if (m->tipo == 's') return anyBoolText(recortadoASCII(m->valor));
            leer();
        }
        const Value* v = buscar(key);
        return v ? anyBool(*v) : false;
    }

private:
    const MiembroJSON* miembro(std::string_view key) const {
        for (const MiembroJSON& m : miembros_)
            if (m.clave == key) return &m;
        return nullptr;
    }
    // The whole parse, once: jsonMap, without copying an object already decoded.
    void leer() const {
        planos_ = false;
        if (obj_) return;
        Value v = fila_.valor("detalle_json");
        copia_ = v.is_object() ? std::move(v) : jsonMap(v);
        obj_ = &copia_;
    }
    const Value* buscar(std::string_view key) const {
        if (!obj_ || !obj_->is_object()) return nullptr;
        auto it = obj_->find(key);
        return it == obj_->end() ? nullptr : &*it;
    }
    FilaVista fila_;
    std::vector<MiembroJSON> miembros_;
    mutable bool planos_ = false;
    mutable const Value* obj_ = nullptr;
    mutable Value copia_;
};

}  // namespace qz::kardex_texto
