// The kardex routes: the stock ledger page, the movement CSV and the SUNAT inventory books.
#pragma once
#include "frame/http/http.h"
#include "frame/result.h"
#include "inventory/kardex_motor.h"

namespace qz {

// The bd_control columns the kardex reads of the current lines (its engine's and the catalogue's
// own set, kColumnasControlCatalogo); neither its page nor its exports ask for others.
extern const char* const kColumnasLineasKardex;

// Reads the five sources whole in their fixed order (current order lines, guides, receptions,
// internal notes, returns); the first failure is the answer, except that of the returns, which
// leaves them out. The page and the movement list each ask for their own columns and page sizes.
enum class LecturaKardex { Pagina, Lista };
Result<FuentesKardex> leerFuentesKardex(LecturaKardex para);

void handleKardex(Response& w, const Request& r);            // /module/kardex (dispatcher key "kardex")
void handleKardexExportCSV(Response& w, const Request& r);   // /module/kardex/export.csv
void handleKardex121XLSX(Response& w, const Request& r);     // /module/kardex/12.1.xlsx
void handleKardex131XLSX(Response& w, const Request& r);     // /module/kardex/13.1.xlsx
void handleKardexLibroXLSX(Response& w, const Request& r);   // /module/kardex/libro.xlsx

}  // namespace qz
