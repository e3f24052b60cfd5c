// What is in stock: which movements count and with which sign. The kardex page, the movement list
// of the exports and books, and the stock the internal-movement form shows all follow this rule;
// the database's stock checks follow the same rule written in SQL (quirsola_interno.kardex_existencias).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

#include "frame/tabla.h"

namespace qz {

// The line test of every inventory reader and of the database: boolean no_kardex true, or garantia
// carrying NO-KARDEX.
bool lineaNoKardex(FilaVista linea);

// The NO-KARDEX kardex keys: the order's base number (a MOD is the same purchase), "|" and the
// product code, of every marked purchase-order line among the lines of current orders. Nothing of
// such a key counts anywhere: receptions, notes, guides and returns alike, whichever line of the
// key carries the mark (the database's quirsola_interno.claves_sin_kardex).
class ClavesSinKardex {
public:
    ClavesSinKardex() = default;
    explicit ClavesSinKardex(FilasVista lineasVigentes);
    // nro and codigo as stored: trimmed and upper-cased here.
    bool contiene(std::string_view nro, std::string_view codigo) const;
    // A key already in the kardex form (base number, "|", code).
    bool contieneClave(std::string_view clave) const { return claves_.contains(clave); }
    // The key, in that form, of a current purchase line with a code and the NO-KARDEX mark: for a
    // builder that reads every line's key and mark anyway.
    void ponerClave(std::string_view clave) { claves_.emplace(clave); }
    bool vacia() const { return claves_.empty(); }

private:
    std::unordered_set<std::string, HashTexto, std::equal_to<>> claves_;
};

// A sum of stored quantities in decimal, as the database sums them: each quantity, stored in
// binary, is read as its decimal of 15 significant digits (what PostgreSQL's float8 to numeric
// gives; a quantity written with at most four decimals reads back as written) and the sum is kept
// exactly, in units of 1e-15. So what was received leaves exactly: 6.034 + 2 − 8.034 is 0, never
// −1.8e-15 shown as "-0.00".
class SumaCantidades {
public:
    void sumar(double cantidad);
    void restar(double cantidad);
    SumaCantidades& operator+=(const SumaCantidades& otra) {
        unidades_ += otra.unidades_;
        return *this;
    }
    // The nearest double to the exact sum (0 for a sum that is 0).
    double valor() const;
    bool operator==(const SumaCantidades&) const = default;
    auto operator<=>(const SumaCantidades&) const = default;

private:
    __int128 unidades_ = 0;
};

class ReglaExistencias {
public:
    // The guides of the same reading: a return counts only while the guide row it returns stands.
    explicit ReglaExistencias(FilasVista guias);

    // An ACTIVO reception.
    static bool recepcionCuenta(FilaVista recepcion);
    // +1 for an ACTIVO internal entry note, -1 for an ACTIVO internal exit note, 0 for anything else.
    static int signoInterno(FilaVista nota);
    // A guide row that is not annulled (its estado holds ANULAD in any case).
    static bool guiaCuenta(FilaVista guia);
    // A return whose re-entry flag is not the boolean false and whose returned guide row is not
    // annulled: a guide that is voided moved no goods, so what came back of it is no entry either.
    bool devolucionCuenta(FilaVista devolucion) const;

private:
    std::unordered_set<int64_t> anuladas_;  // ids of annulled guide rows
};

// The stock of every product code (trimmed, upper case) by the rule alone: receptions with any
// sign, notes, guides and returns of a quantity above 0, a direct-dispatch guide adding nothing
// (its entry and its exit), nothing of a NO-KARDEX key. What the database's checks compute, summed
// in decimal as they sum it (SumaCantidades).
std::map<std::string, double> existenciasPorCodigo(FilasVista recepciones, FilasVista internos, FilasVista guias,
                                                   FilasVista devoluciones, const ClavesSinKardex& sinKardex = {});

}  // namespace qz
