// Fuzz target: any answer text through the compact-table decoder and through the loose-value
// reader of the whole document; both must accept the same texts and read the same rows, and a
// well-formed text of the wrong shape must be refused with the same words.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "frame/loose.h"
#include "frame/rest.h"
#include "frame/tabla.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto tabla = qz::decodeTabla(body);
    auto doc = qz::parseLoose(body);
    bool filas = doc && doc->is_array();
    if (filas)
        for (const auto& item : *doc) filas = filas && item.is_object();
    if (filas != tabla.has_value()) std::abort();
    if (!tabla) {
        const char* forma = !doc ? nullptr
                            : !doc->is_array()
                                ? "respuesta inválida de la base de datos: se esperaba una lista de filas"
                                : "respuesta inválida de la base de datos: una fila no es un objeto";
        if (forma && tabla.error() != forma) std::abort();
        return 0;
    }
    if (doc->size() != tabla->size()) std::abort();
    for (size_t i = 0; i < tabla->size(); ++i) {
        const qz::Row& loose = (*doc)[i];
        const qz::FilaVista a(*tabla, i), b(loose);
        if (a.fila().dump() != loose.dump()) std::abort();
        // Every column reads alike through either kind of row.
        for (const auto& [k, v] : loose.items()) {
            if (a.texto(k) != b.texto(k)) std::abort();
            const double x = a.numero(k), y = b.numero(k);
            if (!(x == y || (x != x && y != y))) std::abort();
        }
    }
    return 0;
}
