// Key figures per currency: the text shown for each mix of soles and dollars.
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "orders/totales_moneda.h"

namespace {

TEST(TotalesMoneda, UnaCifraPorMoneda) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, double>> importes;
        const char* want;
    } cases[] = {
        {"sin órdenes", {}, ""},
        {"soles y dólares", {{"SOLES", 988.25}, {"DOLARES", 1770}}, "S/ 988.25 · US$ 1,770.00"},
        {"dólares primero, soles se muestran primero", {{"USD", 5}, {"", 1.5}}, "S/ 1.50 · US$ 5.00"},
        {"solo dólares con símbolo", {{"US$", 1234567.891}, {"DOLARES AMERICANOS", 0.009}}, "US$ 1,234,567.90"},
        {"soles en cero siguen presentes", {{"PEN", 0}}, "S/ 0.00"},
        {"saldo negativo", {{"SOLES", -1500}}, "S/ -1,500.00"},
    };
    for (const auto& c : cases) {
        qz::TotalesMoneda t;
        for (auto [moneda, importe] : c.importes) t.sumar(moneda, importe);
        EXPECT_EQ(t.texto(), c.want) << c.name;
    }
}

}  // namespace
