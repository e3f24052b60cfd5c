// The orders report: one row per current order for a year, month and search text, shown as a page
// and exported as CSV and workbook.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/tabla.h"
#include "frame/value.h"
#include "frame/writers.h"
#include "masterdata/catalogo.h"

namespace qz {

// One row of the report, from the representative line (highest id) of one current order.
struct OrdenReporteFila {
    std::string Nro, Fecha, Anio, Mes, Tipo, CC, Proyecto, ClienteFinal, Proveedor, RUCProveedor, Moneda, Estado,
        CondPago, LugarEntrega;
    double Total = 0, Pagado = 0, Saldo = 0;
    int64_t Lineas = 0;
};

// The three query keys as every route of the report reads them.
struct FiltroReporte {
    std::string year;   // trimmed; empty or "TODOS" is every year
    std::string month;  // trimmed; "01".."12", empty or "TODOS" is the whole year
    std::string q;      // trimmed and upper-cased
};
FiltroReporte filtroReporte(const Request& r);

// The pure part: grouping, filters and the descending sort over the catalogue and the lines of
// current orders as cargarCatalogo answers them (highest id first).
std::vector<OrdenReporteFila> filasReporte(const CatalogoCC& catalogo, FilasVista vigentes, const FiltroReporte& f);
// The same over a fresh catalogue load; a failed load is returned.
// The bd_control columns the report reads (filasReporte and the catalogue); nothing asks for others.
extern const char* const kColumnasLineasReporte;
Result<std::vector<OrdenReporteFila>> ordenesReporteFilas(std::string_view year, std::string_view month,
                                                         std::string_view q);

// The row as page data, under its field names.
Value filaReporteJSON(const OrdenReporteFila& f);

// CSV: header and one record per row (amounts "%.2f").
extern const std::vector<std::string> kCabeceraCSVReporte;
std::vector<std::string> filaCSVReporte(const OrdenReporteFila& f);

// The single sheet "REPORTE_OC_OS": title, firm line with the filters as received, a blank row,
// the header and the rows, each made as it goes out.
HojaXlsx hojaReporte(std::vector<OrdenReporteFila> filas, std::string_view year, std::string_view month);

inline constexpr std::string_view kArchivoReporteCSV = "Reporte_OC_OS.csv";
// "REPORTE_OC_OS_" + local yyyymmdd_hhmmss + ".xlsx"
std::string nombreReporteXLSX();

// GET /module/ordenes/reporte, /module/ordenes/reporte.csv, /module/ordenes/reporte.xlsx
void handleOrdenesReportePage(Response& w, const Request& r);
void handleOrdenesReporteCSV(Response& w, const Request& r);
void handleOrdenesReporteXLSX(Response& w, const Request& r);

}  // namespace qz
