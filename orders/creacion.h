// POST /api/ordenes/nueva: the shared checks of every save and the creation of a new order
// (number, lines, treasury commitment and audit row in one database function; read-back).
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/app.h"
#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/value.h"
#include "masterdata/catalogo.h"
#include "orders/formulario.h"

namespace qz {

inline constexpr std::string_view kMsgOrdenCreada = "Orden creada y compromiso enviado a Tesorería";
inline constexpr std::string_view kErrNoConfirmada =
    "Supabase no confirmó la orden después de guardarla. QUIRSOLA no la marcará como emitida; vuelva a intentar.";
// When the rows of an unconfirmed order could not be shown removed.
std::string errorPudoQuedarGuardada(std::string_view nro);
inline constexpr std::string_view kErrCompromiso =
    "Se revirtió la OC porque Tesorería no pudo registrar el compromiso: ";
inline constexpr std::string_view kErrNoGuardada = "No se pudo guardar la orden: ";

// What the shared checks leave for the save paths after them.
struct OrdenPreparada {
    User user;
    CrearOrdenInput in;        // as the identity check left it
    std::string tipo;          // "OC" or "OS"
    std::string fecha;         // dd/mm/yyyy
    int anio = 0;
    std::string origen;        // normalizarNroOrdenEntrada of modificar_de
    CentroCostoVista cc;       // resolved (MOD and new order only)
    TotalesOrden totales;      // checked against the items (MOD and new order only)
    std::string claveEnvio;    // the form's submission key, "" when the request carries none
};

// The two paths of an existing order, entered from the shared checks: the same-number
// correction after the save mode is known, the MOD after the items and discount are checked.
void handleCorregirOrdenMisma(Response& w, OrdenPreparada& p);
void guardarOrdenMod(Response& w, OrdenPreparada& p);

// The commitment row that opens the order's treasury ledger (15 keys).
Value compromisoTesoreria(std::string_view nro, std::string_view fecha, std::string_view moneda, double total,
                          std::string_view usuario);
// "Origen: … | CC: … | Proyecto: … | Proveedor: … | Total: 118.00 SOLES | Ítems: 1"
std::string detalleAuditoriaCreacion(const OrdenPreparada& p, std::string_view moneda);

// POST /api/ordenes/nueva (behind requireAuth).
void handleCrearOrdenAPI(Response& w, const Request& r);

// Test seams: the exact read used for the read-back, the pause between read-backs and a call
// made just before the creation function is called. Empty functions restore the real ones.
struct CreacionHooks {
    std::function<Result<std::vector<Value>>(std::string_view)> leerOrden;
    std::function<void(int ms)> esperar;
    std::function<void()> antesDeGuardar;
};
void setCreacionHooksForTest(CreacionHooks hooks);

}  // namespace qz
