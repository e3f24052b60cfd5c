// The kardex engine: stock ledger, movement list and SUNAT inventory books computed from the rows
// of the five sources. Pure rules over plain records; the handlers read the rows and write the answer.
#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/http/http.h"
#include "frame/tabla.h"
#include "frame/value.h"
#include "frame/writers.h"

namespace qz {

// The rows every kardex view is built from, each table in ascending id order.
struct FuentesKardex {
    TablaFilas lineas;        // order lines of current orders (cargarOrdenesVigentes)
    TablaFilas guias;         // bd_guias
    TablaFilas recepciones;   // bd_almacen_movimientos
    TablaFilas internos;      // bd_kardex_movimientos
    TablaFilas devoluciones;  // bd_devoluciones (empty when their read failed)
};

// The same five sources as views, over the tables of a FuentesKardex or over loose rows.
struct VistasKardex {
    FilasVista lineas, guias, recepciones, internos, devoluciones;
};
VistasKardex vistasKardex(const FuentesKardex& f);

// One kardex movement.
struct KardexMovimientoVista {
    std::string Fecha;
    std::string Documento;
    std::string Tipo;
    std::string Codigo;
    std::string Descripcion;
    std::string UM;
    std::string CC;
    std::string Proyecto;
    std::string Moneda;
    double Entrada = 0;
    double Salida = 0;
    double CostoUnit = 0;

    bool operator==(const KardexMovimientoVista&) const = default;
};

// One product row of the kardex page.
struct KardexProductoVista {
    std::string Codigo;
    std::string Descripcion;
    std::string UM;
    std::string Moneda;
    std::string UltimaOrden;
    std::string UltimoProyecto;
    double Entradas = 0;
    double Salidas = 0;
    double Stock = 0;
    double CostoPromedio = 0;
    double ValorStock = 0;
    std::string Alerta;

    bool operator==(const KardexProductoVista&) const = default;
};

// The movement kinds.
inline constexpr std::string_view kTipoRecepcion = "ENTRADA · RECEPCIÓN FÍSICA";
inline constexpr std::string_view kTipoNiInterno = "ENTRADA · NI INTERNO";
inline constexpr std::string_view kTipoEntradaDirecta = "ENTRADA · ENTREGA DIRECTA";
inline constexpr std::string_view kTipoNsInterna = "SALIDA · NS INTERNA";
inline constexpr std::string_view kTipoSalidaDirecta = "SALIDA · ENTREGA DIRECTA";
inline constexpr std::string_view kTipoLegacy = "ENTRADA · LEGACY INFERIDA";
inline constexpr std::string_view kTipoCompraDirecta = "ENTRADA · COMPRA / DESPACHO DIRECTO";
inline constexpr std::string_view kTipoGuia = "SALIDA · GUÍA / DESPACHO";
inline constexpr std::string_view kTipoGuiaEG07 = "SALIDA · GUÍA EG07 IMPORTADA";
inline constexpr std::string_view kTipoDevolucion = "ENTRADA · DEVOLUCIÓN / REINGRESO";

inline constexpr std::string_view kAlertaLegacy = "Incluye recepción histórica inferida del sistema anterior";
inline constexpr std::string_view kAlertaMixta = "Compras en más de una moneda";
inline constexpr std::string_view kAlertaNegativo = "Stock negativo: hay salidas sin recepción física registrada";

inline constexpr size_t kMovimientosPagina = 500;

// What the kardex page shows.
struct KardexPagina {
    std::vector<KardexProductoVista> Rows;      // after the text filter, by code
    std::vector<KardexMovimientoVista> Moves;   // the last 500 of the period, in processing order
    int64_t Count = 0;
    double Entradas = 0, Salidas = 0, Stock = 0;  // over every product, before the text filter
    int64_t Excluded = 0;                        // NO-KARDEX lines of purchase orders
    int64_t Legacy = 0;                          // inferred historic entries

    bool operator==(const KardexPagina&) const = default;
};

// The page: q trimmed and upper-cased, year and month trimmed.
KardexPagina buildKardexPage(const FuentesKardex& f, std::string_view q, std::string_view year, std::string_view month);
KardexPagina buildKardexPage(const VistasKardex& f, std::string_view q, std::string_view year, std::string_view month);

// The movement list of the exports: year and month trimmed, q trimmed and upper-cased.
std::vector<KardexMovimientoVista> kardexMovimientosFiltrados(const FuentesKardex& f, std::string_view year,
                                                              std::string_view month, std::string_view q);
std::vector<KardexMovimientoVista> kardexMovimientosFiltrados(const VistasKardex& f, std::string_view year,
                                                              std::string_view month, std::string_view q);

// True when a movement date passes the period filter (an empty or "TODOS" year passes everything).
bool pasaPeriodoKardex(std::string_view fecha, std::string_view year, std::string_view month);

// One valued movement of the SUNAT books.
struct kardexCalcRow {
    std::string Fecha;
    std::string TipoDoc;
    std::string Serie;
    std::string Numero;
    std::string TipoOp;
    std::string Codigo;
    std::string Descripcion;
    std::string UM;
    std::string CC;
    double EntQty = 0, EntCU = 0, EntTotal = 0;
    double SalQty = 0, SalCU = 0, SalTotal = 0;
    double SaldoQty = 0, SaldoValor = 0;
};

// The SUNAT document type code, series and number of a movement's document.
struct DocSunat {
    std::string TipoDoc;
    std::string Serie;
    std::string Numero;
    bool operator==(const DocSunat&) const = default;
};
DocSunat docSunatParts(std::string_view documento, std::string_view tipo);

// The query of the book exports.
struct KardexXlsxParams {
    std::string year;
    std::string month;
    std::string q;
    double tc = 3.75;
};
KardexXlsxParams xlsxParams(const Request& r);
// The exchange rate text, read by the rules of the pages' number reader for a figure without
// currency (blanks around it dropped, "," or "." as the decimal mark, thousands grouped by three,
// a lone mark always the decimal mark, no exponent, sign or bare mark at either end), with at most
// the official rate's three decimals and within the range a sol-dollar rate can be; anything else
// is none (tipoCambioLeido) or 3.75 (tipoCambioKardex).
inline constexpr double kTipoCambioMenor = 1, kTipoCambioMayor = 9.999;
// What the refusal of a rate tells to write.
inline constexpr std::string_view kTipoCambioComo = "escríbalo con hasta 3 decimales, entre 1 y 9.999, como 3.752 o 3,752";
std::optional<double> tipoCambioLeido(std::string_view text);
double tipoCambioKardex(std::string_view text);

// Stable merge sort, well defined for any comparator (also one that is not a strict weak order):
// an element of the right run goes first only when less(right, left) holds.
template <class T, class Less>
void ordenEstable(std::vector<T>& v, Less less) {
    if (v.size() < 2) return;
    std::vector<T> tmp(v.size());
    for (size_t width = 1; width < v.size(); width *= 2) {
        for (size_t lo = 0; lo < v.size(); lo += 2 * width) {
            const size_t mid = std::min(lo + width, v.size()), hi = std::min(lo + 2 * width, v.size());
            size_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) tmp[k++] = less(v[j], v[i]) ? std::move(v[j++]) : std::move(v[i++]);
            while (i < mid) tmp[k++] = std::move(v[i++]);
            while (j < hi) tmp[k++] = std::move(v[j++]);
        }
        v.swap(tmp);
    }
}

// The books' order: different parsable days by date, anything else by document text.
bool antesEnLibro(const KardexMovimientoVista& a, const KardexMovimientoVista& b);

// The perpetual weighted average in soles over the movement list (dollar costs × the rate).
std::vector<kardexCalcRow> kardexCalculado(std::vector<KardexMovimientoVista> movimientos, double tc);

// The sheets of one book: kind "121", "131", or any other for the combined book; each sheet's
// rows made from the valued movements as the sheet is written.
std::vector<HojaXlsx> kardexHojas(std::vector<kardexCalcRow> filas, std::string_view year, std::string_view month,
                                  std::string_view kind, double tc);
// The same sheets made whole.
std::vector<xlsxSheet> kardexSheets(std::vector<kardexCalcRow> filas, std::string_view year,
                                    std::string_view month, std::string_view kind, double tc);
// "TODOS" for an empty or "TODOS" year, else year "-" month as given.
std::string periodoKardex(std::string_view year, std::string_view month);

}  // namespace qz
