// Internal kardex movements: the order search and look-up of the movement form, the registration
// of entry notes, exit notes and direct deliveries, the movements page and the printable note.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/tabla.h"
#include "frame/value.h"
#include "guides/guia_tipos.h"
#include "inventory/kardex_existencias.h"

namespace qz {

// One order of the movement form's search.
struct KardexOrdenItem {
    std::string Nro, Fecha, CC, Proyecto, Proveedor;
    bool operator==(const KardexOrdenItem&) const = default;
};
Value kardexOrdenItemJSON(const KardexOrdenItem& it);

// The order-level test on the first line: a boolean no_kardex alone decides, else garantia does.
bool ordenNoKardex(FilaVista primera);

// The search entries from the order lines of current orders (catalogue order, newest first):
// each OC represented by its first active, inventory-kept line; q (trimmed, upper case, may be
// empty) filters on number, cost centre, project and supplier. Sorted by Nro descending, at most 200.
std::vector<KardexOrdenItem> buscarOrdenesKardex(FilasVista vigentes, std::string_view q);

// Received quantity per order line and stock per product code, from the four kardex sources.
struct SaldosKardex {
    std::map<int64_t, double> recibido;     // by bd_control_id
    std::map<std::string, double> stock;    // by product code, trimmed and upper case
};
SaldosKardex saldosKardex(FilasVista recepciones, FilasVista movimientos, FilasVista guias, FilasVista devoluciones,
                          const ClavesSinKardex& sinKardex = {});

// The "items" of the order answer: one per inventory line of the order, in line order.
Value itemsOrdenKardex(const std::vector<Value>& lineas, const SaldosKardex& saldos);

// The body of "/api/kardex/movimiento"; texts as posted.
struct KardexMovimientoInput {
    std::string tipo, fecha, nro_oc, guia_proveedor, factura_proveedor, destino, responsable, observacion;
    std::vector<GuiaItemInput> items;
};
// Keys in any case; a field of the wrong kind (or a non-integer item id, or a quantity that
// montoAdmisible refuses) makes it undecodable.
Result<KardexMovimientoInput> decodeKardexMovimientoInput(const Value& body);

// The items a note moves: a quantity of 0 is a line left out; a negative one is refused ("La
// cantidad no puede ser negativa"), never dropped while the rest is registered; none left is
// "Ingrese al menos una cantidad".
Result<std::vector<GuiaItemInput>> itemsNota(const std::vector<GuiaItemInput>& items);

// The p_payload of quirsola_registrar_movimiento_kardex: kind already checked, date dd/mm/yyyy,
// only the items to move.
Value movimientoPayload(const KardexMovimientoInput& in, std::string_view tipo, std::string_view fecha,
                        std::string_view usuario, const std::vector<GuiaItemInput>& items);

// The answer message of a registered kind, and the audit detail.
std::string mensajeMovimiento(std::string_view tipo);
std::string detalleAuditoriaMovimiento(std::string_view nroPosted, size_t items, std::string_view documentoSalida);

// ---- handlers ----
void handleKardexMovimientosPage(Response& w, const Request& r);   // /module/kardex/movimientos
void handleKardexOrdenesAPI(Response& w, const Request& r);        // /api/kardex/ordenes
void handleKardexOrdenAPI(Response& w, const Request& r);          // /api/kardex/orden
void handleKardexMovimientoAPI(Response& w, const Request& r);     // /api/kardex/movimiento
void handleKardexMovimientoPrint(Response& w, const Request& r);   // /module/kardex/movimiento/imprimir

}  // namespace qz
