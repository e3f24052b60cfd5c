// Key figures summed per currency: soles and dollars are never added into one amount.
#pragma once
#include <string>
#include <string_view>

namespace qz {

struct TotalesMoneda {
    double soles = 0, dolares = 0;
    bool haySoles = false, hayDolares = false;

    // moneda as stored on the order ("SOLES", "DOLARES", "USD", "US$"...), read like monedaBD.
    void sumar(std::string_view moneda, double importe);
    // One figure per currency present, soles first: "S/ 988.25 · US$ 1,770.00"; "" when none.
    std::string texto() const;
};

// "1,770.00": two decimals with thousands separated by ",".
std::string importeConMiles(double x);

}  // namespace qz
