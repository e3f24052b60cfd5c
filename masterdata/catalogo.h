// The cost-centre catalogue: the merge of the historic dataset, bd_proyectos and current order
// lines, its master-table RUC enrichment, its loader and the handlers that show it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "frame/http/http.h"
#include "frame/rest.h"
#include "frame/result.h"
#include "frame/tabla.h"
#include "frame/value.h"
#include "masterdata/historico.h"

namespace qz {

// One row of the catalogue, fields in the order they go to pages.
struct CentroCostoVista {
    std::string CCBase;
    std::string CCVigente;
    std::string CCNorm;
    std::string Anio;
    std::string Unidad;
    std::string Subtipo;
    std::string Proyecto;
    std::string Cliente;
    std::string RUC;
    std::string Vendedor;
    std::string Mercado;
    std::string FechaCC;
    int64_t Modificacion = 0;
    double Soles = 0;
    double Dolares = 0;
    double TotalVentas = 0;
    double GastoSoles = 0;
    double GastoDolares = 0;
    int64_t Ordenes = 0;
    std::string Estado;
    std::string Fuente;
    bool Alerta = false;

    bool operator==(const CentroCostoVista&) const = default;
};

// The row as JSON under its field names, in declared order.
Record vistaJSON(const CentroCostoVista& v);

inline constexpr std::string_view kEstadoActivo = "ACTIVO";
inline constexpr std::string_view kEstadoReservado = "RESERVADO";
inline constexpr std::string_view kEstadoAnulado = "ANULADO";

// The sorted list and the look-up by C.C. key (CCNorm) over the same rows. The look-up holds
// positions in the list, so a row changed through one is changed for both.
struct CatalogoCC {
    std::vector<CentroCostoVista> filas;
    std::unordered_map<std::string, size_t> indice;

    const CentroCostoVista* buscar(std::string_view clave) const;
    CentroCostoVista* buscar(std::string_view clave);
};

// What cargarCatalogo answers: the catalogue and the order lines of current orders (bd_control
// rows with their 44 columns, highest id first), kept compact.
struct Catalogo : CatalogoCC {
    TablaFilas ordenesVigentes;
};

// The bd_control columns the catalogue reads, for its callers too.
extern const char* const kColumnasControl;
// The few of them the catalogue's own rows and the spending per C.C. (tallyGastos) are made of:
// enough for a caller that reads nothing else of the order lines.
extern const char* const kColumnasControlCatalogo;
extern const char* const kColumnasProyectos;
extern const char* const kColumnasMaestrosCatalogo;

// The merge itself over given records: historic dataset, bd_proyectos rows (highest id first) and
// lines of current orders (in the order given); sorted, not yet enriched.
CatalogoCC catalogoCentrosCostos(const std::vector<ExcelCC>& historico, FilasVista proyectos, FilasVista vigentes);
// The same over the embedded historic dataset.
CatalogoCC catalogoCentrosCostos(FilasVista proyectos, FilasVista vigentes);

// The name key that matches client names with master rows: A-Z and 0-9 only, accents folded.
std::string normalizarRazonMaestro(std::string_view texto);
// True when some row has a client name but no RUC, so the master table is worth reading.
bool catalogoNecesitaMaestros(const CatalogoCC& catalogo);
// Fills missing RUCs from unambiguous master names; changes the catalogue in place.
void enriquecerCatalogoConMaestros(CatalogoCC& catalogo, FilasVista maestros);

// filtrarOrdenesVigentes over a compact table, in place: the kept lines stay where they are read.
TablaFilas ordenesVigentesMovidas(TablaFilas lineas);

// The order lines of current orders alone, as cargarCatalogo answers them in ordenesVigentes
// (the same rows in the same order), for a page that shows nothing of the catalogue itself: it
// reads only bd_control, with the given columns (nro_oc and estado_pago at least, which decide
// what is current). Fails only when bd_control cannot be read.
Result<TablaFilas> cargarOrdenesVigentes(std::string_view columnasLineas);

// Builds the catalogue from the database; never cached. Fails only when bd_proyectos or
// bd_control cannot be read (a failed master read only skips the enrichment).
Result<Catalogo> cargarCatalogo();
// The same with only the given columns of the order lines (kColumnasControlCatalogo at least).
Result<Catalogo> cargarCatalogo(std::string_view columnasLineas);

// ---- reads by key: what a save or a one-order look-up needs, at the cost of what it touches ----

// A code's ASCII letters and digits in capitals (quirsola_interno.clave_laxa, its mirror in the
// database): every spelling of a C.C. key or an order base begins with its key's form, give or take
// a "PV" and a century.
std::string formaLaxa(std::string_view codigo);

// The catalogue's rows under the C.C. keys asked and the lines of every version of the orders asked,
// read by key: the same rows cargarCatalogo holds under those keys, and the same lines of those
// orders as it reads (vigentes: those its ordenesVigentes keeps, in its order). Keys without a row
// are simply absent. Fails only when a read fails (a failed master read only skips the enrichment).
struct LecturaPorClave {
    CatalogoCC catalogo;
    Rows lineas;    // every line whose order has the base of one asked, newest first (kColumnasControl)
    Rows vigentes;  // the current ones among them
};
Result<LecturaPorClave> leerPorClave(const std::vector<std::string>& clavesCC, const std::vector<std::string>& nros);

// The JSON search of active rows (q over codes, project, client and RUC; year exact), at most 500.
std::vector<const CentroCostoVista*> buscarCentrosActivos(const CatalogoCC& catalogo, std::string_view q,
                                                          std::string_view year);
inline constexpr size_t kMaxCentrosAPI = 500;

// Spending of current orders per C.C. key: each order counts once per C.C.
struct GastoCC {
    int64_t Count = 0;
    double Sol = 0;
    double Dol = 0;
};
std::unordered_map<std::string, GastoCC> tallyGastos(FilasVista vigentes);

// Filters of the page and of the export; they differ in letter case and in what q searches.
struct FiltroCentros {
    std::string year, unit, state, q;
};
bool pasaFiltroPagina(const CentroCostoVista& v, const FiltroCentros& f);   // f as trimmed, q upper-cased
bool pasaFiltroExport(const CentroCostoVista& v, const FiltroCentros& f);   // unit, state, q upper-cased
// One CSV line of the export, and its header.
extern const std::vector<std::string> kCabeceraCSVCentros;
std::vector<std::string> filaCSVCentro(const CentroCostoVista& v);

// ---- handlers (centros_costo_page.cpp) ----
void handleCentrosCostoAPI(Response& w, const Request& r);      // /api/centros-costo
void handleCentrosCostos(Response& w, const Request& r);        // /module/proyectos
void handleProyectosExportCSV(Response& w, const Request& r);   // /module/proyectos/export.csv

}  // namespace qz
