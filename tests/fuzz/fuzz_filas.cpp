// Fuzz target: any answer text through the compact-table decoder and the loose-row decoder; both
// must accept the same texts, refuse them with the same words and read the same rows.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "frame/rest.h"
#include "frame/tabla.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto rows = qz::decodeRows(body);
    auto tabla = qz::decodeTabla(body);
    if (rows.has_value() != tabla.has_value()) std::abort();
    if (!rows) {
        if (rows.error() != tabla.error()) std::abort();
        return 0;
    }
    if (rows->size() != tabla->size()) std::abort();
    const qz::Rows leidas = tabla->filas();
    for (size_t i = 0; i < leidas.size(); ++i) {
        if (leidas[i].dump() != (*rows)[i].dump()) std::abort();
        // Every column reads alike through either kind of row.
        const qz::FilaVista a(*tabla, i), b((*rows)[i]);
        for (const auto& [k, v] : (*rows)[i].items()) {
            if (a.texto(k) != b.texto(k)) std::abort();
            const double x = a.numero(k), y = b.numero(k);
            if (!(x == y || (x != x && y != y))) std::abort();
        }
    }
    return 0;
}
