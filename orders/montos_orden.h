// The amounts of an order as every page, the database, the official document and its workbook
// hold them: computed in decimal from the quantities and prices as written, in cents.
#pragma once
#include <cstdint>
#include <vector>

namespace qz {

// One item: its quantity and unit price (at most four decimals each).
struct ItemMonto {
    double cantidad = 0, precio = 0;
};

// In cents. Each item's value (quantity × price) is rounded to cents on its own, halves away from
// zero, and the subtotal is the sum of those values less the discount (never below 0), so the
// document's printed lines add up to its subtotal; the IGV is 18 % of the subtotal rounded the
// same way, and the total is subtotal + IGV: 2.75 × 1 with IGV is 2.75 + 0.50 = 3.25.
// An item's value or a sum past the largest amount the system keeps exactly marks the whole
// `fueraDeRango` (its figures then stop at that amount, never wrapping round).
struct MontosOrden {
    std::vector<int64_t> items;
    int64_t suma = 0, descuento = 0, subtotal = 0, igv = 0, total = 0;
    bool fueraDeRango = false;
};
MontosOrden montosOrden(const std::vector<ItemMonto>& items, double descuento, bool sinIgv);

inline double deCentimos(int64_t c) { return static_cast<double>(c) / 100; }

}  // namespace qz
