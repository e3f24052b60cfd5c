// What is in stock: which movements count and with which sign. The kardex page, the movement list
// of the exports and books, and the stock the internal-movement form shows all follow this rule;
// the database's stock checks follow the same rule written in SQL (quirsola_interno.kardex_existencias).
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>

#include "frame/tabla.h"

namespace qz {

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
// (its entry and its exit). What the database's checks compute.
std::map<std::string, double> existenciasPorCodigo(FilasVista recepciones, FilasVista internos, FilasVista guias,
                                                   FilasVista devoluciones);

}  // namespace qz
