// The orders list page: order lines with their cost-centre link and dispatch balances, in the
// default mode (current orders) or the load mode (every version except cancelled lines).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "frame/http/http.h"
#include "frame/tabla.h"
#include "frame/value.h"
#include "masterdata/catalogo.h"

namespace qz {

inline constexpr std::string_view kEnlaceAutomatico = "AUTOMÁTICO";
inline constexpr std::string_view kEnlaceValidar = "VALIDAR C.C.";
inline constexpr std::string_view kEnlaceSinCC = "SIN C.C.";

// One table row, built from one order line.
struct OrdenVista {
    int64_t ID = 0;
    std::string Nro, Fecha, CCOriginal, CCBase, CCVigente, Proyecto, Cliente, RUC, ProveedorOC, RUCProveedorOC,
        Unidad, Codigo, Descripcion, UM, Moneda, EstadoPago, Responsable, Enlace;
    double Cantidad = 0, Despachada = 0, Saldo = 0, ValorUnitario = 0, Total = 0;
};
Value ordenVistaJSON(OrdenVista v);

// The query keys as the page reads them.
struct FiltroOrdenes {
    bool cargar = false;  // `cargar` trimmed is exactly "1"
    std::string year;     // trimmed; empty or "TODOS" is every year
    std::string q;        // trimmed and upper-cased
};
FiltroOrdenes filtroOrdenes(const Request& r);

// The rows after the filters and the counters taken before them.
struct ListaOrdenes {
    std::vector<OrdenVista> rows;
    int64_t linked = 0;
    int64_t noCC = 0;
    std::vector<std::string> years;  // descending as texts
};

// The pure part: the lines in the order given, cancelled lines skipped, linked to the catalogue.
ListaOrdenes listaOrdenes(const CatalogoCC& catalogo, FilasVista lineas, const FiltroOrdenes& f);

// The bd_control columns the list reads (listaOrdenes and the catalogue it links to); the page asks
// for no others, except in load mode.
extern const char* const kColumnasListaOrdenes;

// GET /module/ordenes (through the module dispatcher).
void handleOrdenes(Response& w, const Request& r);

}  // namespace qz
