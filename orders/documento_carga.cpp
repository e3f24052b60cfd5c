// Loading the official order document of a saved order: the order's exact lines, its cost centre
// read by its key, and the record built from them.
#include "frame/loose.h"
#include "masterdata/codigos.h"
#include "orders/documento.h"
#include "orders/lineas.h"

namespace qz {

OfficialOrderDocBuilder buildOfficialOrderDocFn = buildOfficialOrderDoc;

// A document whose cost centre cannot be read is not printed, even when the order exists.
Result<LineasOrden> ordenLineas(std::string_view nro) {
    auto lineas = cargarOrdenExacta(nro);
    if (!lineas) return Err(lineas.error());
    if (lineas->empty()) return Err(std::string(kOrdenNoEncontrada));
    LineasOrden out;
    out.lineas = std::move(*lineas);
    ordenarLineasOrden(out.lineas);
    const Value& first = out.lineas.front();
    std::string cc = first.is_object() && first.contains("centro_costo") ? anyString(first["centro_costo"]) : "";
    auto catalogo = leerPorClave({normalizarCC(cc)}, {});
    if (!catalogo) return Err(catalogo.error());
    if (const CentroCostoVista* fila = catalogo->catalogo.buscar(normalizarCC(cc))) out.fila = *fila;
    return out;
}

Result<officialOrderDoc> buildOfficialOrderDoc(std::string_view nro) {
    auto lineas = ordenLineas(nro);
    if (!lineas) return Err(lineas.error());
    officialOrderDoc d = documentoDesdeLineas(nro, lineas->lineas, lineas->fila);
    ponerImagenesDocumento(d);
    return d;
}

}  // namespace qz
