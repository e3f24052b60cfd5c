#include "orders/montos_orden.h"

#include <algorithm>
#include <cmath>

#include "frame/loose.h"

namespace qz {

namespace {

// A value read at four decimals as written; one with more (refused by the checks before any
// write) is taken at its nearest four.
int64_t diezMilesimas(double x) {
    if (auto u = unidadesRedondeadas(x, 4)) return *u;
    return 0;
}

// a / b rounded to a whole number, halves away from zero (b > 0).
__extension__ typedef __int128 Entero128;
int64_t dividirRedondeando(Entero128 a, Entero128 b) {
    const bool negativo = a < 0;
    if (negativo) a = -a;
    Entero128 q = a / b;
    if ((a % b) * 2 >= b) ++q;
    return static_cast<int64_t>(negativo ? -q : q);
}

}  // namespace

MontosOrden montosOrden(const std::vector<ItemMonto>& items, double descuento, bool sinIgv) {
    // The largest amount kept exactly, in cents (9,999,999,999,999.99).
    const int64_t tope = static_cast<int64_t>(std::llround(mayorCifra(2) * 100));
    MontosOrden m;
    m.items.reserve(items.size());
    for (const ItemMonto& it : items) {
        // 10^-4 × 10^-4 is 10^-8 of the currency: a cent is 10^6 of those.
        Entero128 valor = static_cast<Entero128>(diezMilesimas(it.cantidad)) * diezMilesimas(it.precio);
        const Entero128 limite = static_cast<Entero128>(tope) * 1'000'000;
        if (valor > limite || valor < -limite) {
            m.fueraDeRango = true;
            valor = valor < 0 ? -limite : limite;
        }
        m.items.push_back(dividirRedondeando(valor, 1'000'000));
        m.suma += m.items.back();
        if (m.suma > tope || m.suma < -tope) {
            m.fueraDeRango = true;
            m.suma = m.suma < 0 ? -tope : tope;
        }
    }
    m.descuento = unidadesRedondeadas(descuento, 2).value_or(0);
    m.subtotal = std::max<int64_t>(m.suma - m.descuento, 0);
    m.igv = sinIgv ? 0 : dividirRedondeando(static_cast<Entero128>(m.subtotal) * 18, 100);
    m.total = m.subtotal + m.igv;
    if (m.total > tope) m.fueraDeRango = true;
    return m;
}

}  // namespace qz
