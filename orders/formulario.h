// The order form (CrearOrdenInput) and the rules that turn it into stored order lines: totals,
// guarantee markers, cost-centre resolution, product-code test.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/result.h"
#include "frame/value.h"
#include "masterdata/catalogo.h"

namespace qz {

inline constexpr std::string_view kErrCCProyecto = "Ingrese el Centro de Costo y proyecto; puede editarlos manualmente";
inline constexpr std::string_view kErrCodigoVacio = "Seleccione el código del producto desde el catálogo";
inline constexpr std::string_view kErrDescuento = "El descuento no puede superar el subtotal";
inline constexpr std::string_view kErrDescuentoNegativo = "El descuento no puede ser negativo";

struct OrdenItemInput {
    std::string codigo, descripcion, um;
    double cantidad = 0, precio = 0;
    std::string tiempo_entrega, modelo, cotizacion;
};

struct CrearOrdenInput {
    std::string tipo;
    bool gg = false;
    std::string fecha, cc, cc_referencia;
    // Told apart by presence: absent (or null) keeps the catalogue's value.
    std::optional<std::string> proyecto_edit, cliente_edit, cliente_ruc_edit, cc_responsable_edit;
    std::string revision;
    std::string proveedor_ruc, proveedor_nombre, proveedor_direccion, proveedor_ubigeo;
    std::string contacto, telefono, cond_pago, lugar_entrega, lugar_entrega_ubigeo, responsable;
    std::string observacion, moneda, garantia, oferta, solicitante, telefono_pie;
    double descuento = 0;
    bool sin_igv = false, no_kardex = false;
    std::string modificar_de, guardar_modo;
    std::vector<OrdenItemInput> items;
};

// Keys in any letter case; unknown keys ignored; a value of the wrong JSON type fails the whole
// body ("Solicitud inválida"). The draft preview's extra key is simply ignored here.
Result<CrearOrdenInput> decodeCrearOrdenInput(const Value& body);

// The order's amounts: subtotal of the items, discount as posted and total ((subtotal − discount)
// × 1.18, or without IGV the net), unrounded.
struct TotalesOrden {
    double subtotal = 0, descuento = 0, total = 0;
};
TotalesOrden totalesOrden(const CrearOrdenInput& in);

// The figures of an order as the kardex, the books and its document hold them: quantities and
// prices with at most four decimals, the discount with cents, each within the largest figure the
// system keeps exactly, and so each item's value and the total; the first that is not, in Spanish
// ("La cantidad del ítem 2 admite hasta 4 decimales").
Status revisarCifrasOrden(const CrearOrdenInput& in);

// The discount an order may be stored with: never negative (the page's total would not be the one
// stored), never past the subtotal.
Status revisarDescuento(const TotalesOrden& t);

// The stored guarantee: the posted text upper-cased with " [NO-KARDEX]" and then " [SIN-IGV]".
std::string garantiaConMarcas(std::string_view garantia, bool noKardex, bool sinIgv);

// The C.C. key an order's form names: its reference code, else its code.
std::string claveCCOrden(const CrearOrdenInput& in);
// The cost centre an order is saved with (CCBase, Proyecto, Cliente, RUC, Vendedor used).
Result<CentroCostoVista> resolverCCOrden(const CatalogoCC& catalogo, const Value* lineaGuardada,
                                         const CrearOrdenInput& in);

// The 43 written columns of every line of a new order (or of a MOD, with the source number).
std::vector<Value> lineasOrden(const CrearOrdenInput& in, std::string_view tipo, std::string_view nro,
                               std::string_view fechaDDMM, const CentroCostoVista& cc, const TotalesOrden& t);

// Every item of an OC must name one product of the master (one request per item); a code with
// two master rows is refused only for a new order (blank modificar_de).
Status validarCodigosOrden(std::string_view tipo, const CrearOrdenInput& in);

}  // namespace qz
