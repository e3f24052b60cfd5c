// Key figures summed per currency.
#include "orders/totales_moneda.h"

#include "frame/loose.h"

namespace qz {

void TotalesMoneda::sumar(std::string_view moneda, double importe) {
    if (monedaBD(moneda) == "USD") {
        dolares += importe;
        hayDolares = true;
        return;
    }
    soles += importe;
    haySoles = true;
}

std::string TotalesMoneda::texto() const {
    std::string out;
    if (haySoles) out = "S/ " + importeConMiles(soles);
    if (hayDolares) out += (out.empty() ? "" : " · ") + std::string("US$ ") + importeConMiles(dolares);
    return out;
}

std::string importeConMiles(double x) {
    std::string s = fixedPoint(x, 2);
    const bool negativo = s.starts_with("-");
    if (negativo) s.erase(0, 1);
    const size_t punto = s.find('.');
    std::string entero = s.substr(0, punto), resto = punto == std::string::npos ? "" : s.substr(punto);
    std::string agrupado;
    for (size_t i = 0; i < entero.size(); ++i) {
        if (i > 0 && (entero.size() - i) % 3 == 0) agrupado += ',';
        agrupado += entero[i];
    }
    return (negativo ? "-" : "") + agrupado + resto;
}

}  // namespace qz
