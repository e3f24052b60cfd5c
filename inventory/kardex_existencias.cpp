/*
 * Turns receptions, internal notes, guides and returns into one stock figure per product code. Two
 * sets must exist before a movement is weighed: the NO-KARDEX keys, built by the caller from the
 * order lines, and the ids of annulled guides, taken from the guide rows. A row that passes its
 * source's test and the key test is added or subtracted as a whole number of tiny units. Sums
 * become doubles once, at the end, so row order cannot change the result.
 */
#include "inventory/kardex_existencias.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "frame/loose.h"
#include "inventory/kardex_texto.h"
#include "masterdata/codigos.h"

namespace qz {

namespace {

int64_t entero(FilaVista row, std::string_view key) {
    const double x = row.numero(key);
    // Casting NaN or infinity to an integer is undefined, so both become 0; otherwise the fraction
    // is cut off and 41.9 reads as 41.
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

// The value of a column when it is a boolean; nothing for any other value or none.
std::optional<bool> booleanoEstricto(FilaVista row, const char* key) {
    if (row.nula(key) || row.esTexto(key)) return std::nullopt;
    const Value v = row.valor(key);
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

// Order OC-12-MOD1 with code ab1 gives OC-12|AB1. The set is filled and searched in this same
// form, or a mark would miss its movements.
std::string claveDe(std::string_view nro, std::string_view codigo) {
    return baseCodigo(nro) + "|" + kardex_texto::mayus(std::string(kardex_texto::recortadoASCII(codigo)));
}

// Units of 1e-15 in a quantity read as its 15 significant digits: d.dddddddddddddd × 10^e is
// ddddddddddddddd × 10^(e+1) units. A quantity below a unit is 0; one that is not finite or too
// large for the sum counts as 0 too (the database refuses to store either).
__int128 unidades(double x) {
    // The largest quantity let through, 1e20, is 1e35 units; the 128-bit sum holds about 1.7e38,
    // room for over a thousand of them.
    if (!std::isfinite(x) || x == 0 || std::fabs(x) > 1e20) return 0;
    char buf[40];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 14);
    const std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
    __int128 m = 0;
    size_t i = 0;
    const bool negativo = t[0] == '-';
    if (negativo) ++i;
    for (; i < t.size() && t[i] != 'e'; ++i)
        if (t[i] >= '0' && t[i] <= '9') m = m * 10 + (t[i] - '0');
    // 6.034 prints as 6.03400000000000e+00, so m is 603400000000000 and e is 0 + 1, giving
    // 6034000000000000 units. atoi accepts the plus sign of the exponent.
    const int e = std::atoi(std::string(t.substr(i + 1)).c_str()) + 1;
    if (e >= 0)
        for (int k = 0; k < e; ++k) m *= 10;
    else {
        // Below a unit: rounded half away from zero, as a numeric of that scale would be.
        __int128 d = 1;
        // m has at most 15 digits, so a d near 1e30 already gives 0; stopping there keeps d from
        // overflowing on a quantity like 1e-300.
        for (int k = 0; k < -e && d < static_cast<__int128>(1e30); ++k) d *= 10;
        // For 5e-16, m is 5e14 and d is 1e15, which rounds up to 1 unit; 4e-16 gives 0.
        m = (m + d / 2) / d;
    }
    return negativo ? -m : m;
}

}  // namespace

void SumaCantidades::sumar(double cantidad) { unidades_ += unidades(cantidad); }
void SumaCantidades::restar(double cantidad) { unidades_ -= unidades(cantidad); }

double SumaCantidades::valor() const {
    if (unidades_ == 0) return 0;
    // The exact sum as decimal text, read back to the nearest double.
    unsigned __int128 u = unidades_ < 0 ? -static_cast<unsigned __int128>(unidades_) : unidades_;
    std::string digitos;
    while (u > 0) {
        digitos.insert(digitos.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
        u /= 10;
    }
    // 6034000000000000 units are read as 6034000000000000e-15, which is 6.034, with a single
    // rounding; converting the integer to double and then dividing could round twice.
    const std::string texto = (unidades_ < 0 ? "-" : "") + digitos + "e-15";
    double x = 0;
    std::from_chars(texto.data(), texto.data() + texto.size(), x);
    return x;
}

bool lineaNoKardex(FilaVista linea) {
    // The text "true" is not a boolean, so such a line is still decided by garantia.
    if (booleanoEstricto(linea, "no_kardex").value_or(false)) return true;
    return toUpperU(linea.texto("garantia")).find("NO-KARDEX") != std::string::npos;
}

ClavesSinKardex::ClavesSinKardex(FilasVista lineasVigentes) {
    for (const FilaVista l : lineasVigentes) {
        if (!lineaNoKardex(l)) continue;
        const std::string nro = kardex_texto::mayus(kardex_texto::texto(l, "nro_oc"));
        const std::string codigo = kardex_texto::mayus(kardex_texto::texto(l, "cod_prod"));
        // A mark on a line outside purchase orders, or without a code, excludes nothing.
        if (!nro.starts_with("OC-") || codigo.empty()) continue;
        claves_.insert(claveDe(nro, codigo));
    }
}

bool ClavesSinKardex::contiene(std::string_view nro, std::string_view codigo) const {
    return !claves_.empty() && claves_.contains(claveDe(nro, codigo));
}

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
    // With guide 41 annulled, a return pointing to 41 is left out; one pointing to an id that no
    // guide row carries still counts.
    return !anuladas_.contains(entero(devolucion, "guia_origen_id"));
}

// Receiving 10, an exit note of 3, a guide of 4 and a return of 1 leave 4. A code whose movements
// cancel out stays in the map with 0, while a code with no counted movement is absent.
std::map<std::string, double> existenciasPorCodigo(FilasVista recepciones, FilasVista internos, FilasVista guias,
                                                   FilasVista devoluciones, const ClavesSinKardex& sinKardex) {
    const ReglaExistencias regla(guias);
    std::map<std::string, SumaCantidades> suma;
    auto codigo = [](FilaVista row) { return kardex_texto::mayus(kardex_texto::texto(row, "codigo_producto")); };
    auto fuera = [&](FilaVista row, std::string_view columnaNro) {
        return !sinKardex.vacia() && sinKardex.contiene(row.texto(columnaNro), codigo(row));
    };
    for (const FilaVista r : recepciones)
        if (ReglaExistencias::recepcionCuenta(r) && !fuera(r, "nro_oc")) suma[codigo(r)].sumar(r.numero("cantidad"));
    for (const FilaVista m : internos) {
        const int signo = ReglaExistencias::signoInterno(m);
        const double c = m.numero("cantidad");
        // Written as !(c > 0) so that NaN is skipped along with zero and negatives.
        if (signo == 0 || !(c > 0) || fuera(m, "nro_oc")) continue;
        if (signo > 0) suma[codigo(m)].sumar(c);
        else suma[codigo(m)].restar(c);
    }
    for (const FilaVista g : guias) {
        const double c = g.numero("cantidad_despachada");
        // A direct dispatch enters and leaves at once (the kardex page books both).
        if (ReglaExistencias::guiaCuenta(g) && c > 0 && !kardex_texto::Detalle(g).booleano("despacho_directo") &&
            !fuera(g, "nro_oc_asociada"))
            suma[codigo(g)].restar(c);
    }
    for (const FilaVista d : devoluciones) {
        const double c = d.numero("cantidad_devuelta");
        if (regla.devolucionCuenta(d) && c > 0 && !fuera(d, "nro_oc")) suma[codigo(d)].sumar(c);
    }
    std::map<std::string, double> stock;
    for (const auto& [c, s] : suma) stock.emplace(c, s.valor());
    return stock;
}

}  // namespace qz
