// Reading a row's text for a key or a comparison without a copy: the value as anyString and
// toUpperU would give it, taken straight from the stored text when it has nothing to trim or
// raise, and worked out into a scratch string only when it has.
#pragma once
#include <string>
#include <string_view>

#include "frame/loose.h"
#include "frame/tabla.h"

namespace qz {

// The column's text trimmed, as FilaVista::texto reads it.
inline std::string_view textoRecortado(FilaVista fila, std::string_view columna, std::string& aux) {
    if (auto t = fila.textoCrudo(columna)) {
        // A printable ASCII byte is never part of a space, so such ends have nothing to trim.
        auto plano = [](char ch) {
            const auto u = static_cast<unsigned char>(ch);
            return u > 0x20 && u < 0x7f;
        };
        if (t->empty() || (plano(t->front()) && plano(t->back()))) return *t;
    }
    aux = fila.texto(columna);
    return aux;
}

// The text in capitals, as toUpperU writes it.
inline std::string_view enMayusculas(std::string_view s, std::string& aux) {
    for (char ch : s) {
        const auto u = static_cast<unsigned char>(ch);
        if (u >= 0x80 || (u >= 'a' && u <= 'z')) {
            aux = toUpperU(s);
            return aux;
        }
    }
    return s;
}

}  // namespace qz
