#include "inventory/kardex_existencias.h"

#include <cmath>

#include "inventory/kardex_texto.h"

namespace qz {

namespace {

int64_t entero(FilaVista row, std::string_view key) {
    const double x = row.numero(key);
    if (!std::isfinite(x)) return 0;
    return static_cast<int64_t>(std::trunc(x));
}

bool activo(FilaVista row) { return kardex_texto::tieneMayus(row, "estado", "ACTIVO", true); }
bool anulada(FilaVista row) { return kardex_texto::tieneMayus(row, "estado", "ANULAD", false); }

// Only an explicit false keeps a return out of the stock.
bool reingresa(FilaVista row) {
    if (row.nula("reingreso_kardex") || row.esTexto("reingreso_kardex")) return true;
    const Value v = row.valor("reingreso_kardex");
    return !v.is_boolean() || v.get<bool>();
}

}  // namespace

ReglaExistencias::ReglaExistencias(FilasVista guias) {
    for (const FilaVista g : guias)
        if (anulada(g)) anuladas_.insert(entero(g, "id"));
}

bool ReglaExistencias::recepcionCuenta(FilaVista recepcion) { return activo(recepcion); }

int ReglaExistencias::signoInterno(FilaVista nota) {
    if (!activo(nota)) return 0;
    if (kardex_texto::tieneMayus(nota, "tipo", "INGRESO", true)) return 1;
    if (kardex_texto::tieneMayus(nota, "tipo", "SALIDA", true)) return -1;
    return 0;
}

bool ReglaExistencias::guiaCuenta(FilaVista guia) { return !anulada(guia); }

bool ReglaExistencias::devolucionCuenta(FilaVista devolucion) const {
    if (!reingresa(devolucion)) return false;
    if (devolucion.nula("guia_origen_id")) return true;
    return !anuladas_.contains(entero(devolucion, "guia_origen_id"));
}

std::map<std::string, double> existenciasPorCodigo(FilasVista recepciones, FilasVista internos, FilasVista guias,
                                                   FilasVista devoluciones) {
    const ReglaExistencias regla(guias);
    std::map<std::string, double> stock;
    auto codigo = [](FilaVista row) { return kardex_texto::mayus(kardex_texto::texto(row, "codigo_producto")); };
    for (const FilaVista r : recepciones)
        if (ReglaExistencias::recepcionCuenta(r)) stock[codigo(r)] += r.numero("cantidad");
    for (const FilaVista m : internos) {
        const int signo = ReglaExistencias::signoInterno(m);
        const double c = m.numero("cantidad");
        if (signo != 0 && c > 0) stock[codigo(m)] += signo * c;
    }
    for (const FilaVista g : guias) {
        const double c = g.numero("cantidad_despachada");
        // A direct dispatch enters and leaves at once (the kardex page books both).
        if (ReglaExistencias::guiaCuenta(g) && c > 0 && !kardex_texto::Detalle(g).booleano("despacho_directo"))
            stock[codigo(g)] -= c;
    }
    for (const FilaVista d : devoluciones) {
        const double c = d.numero("cantidad_devuelta");
        if (regla.devolucionCuenta(d) && c > 0) stock[codigo(d)] += c;
    }
    return stock;
}

}  // namespace qz
