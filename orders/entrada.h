// The order entry page: new orders, clones, and loaded orders to reprint, correct or modify.
#pragma once
#include <ctime>
#include <string>

#include "frame/http/http.h"
#include "frame/result.h"

namespace qz {

inline constexpr std::string_view kRolNoCreaOrdenes = "Su rol no puede crear órdenes";
inline constexpr std::string_view kCargueOrdenValida = "Cargue una OC/OS válida desde el buscador de órdenes.";

// The checked query of the page: the normalised source and the mode ("load", "mod", "clone" or "").
struct PedidoEntrada {
    std::string source;
    std::string mode;
    std::string cc;
};
// Fails with kCargueOrdenValida when a mode is given without exactly one order number.
Result<PedidoEntrada> pedidoEntrada(const Request& r);

// Lima's date (UTC-5, no daylight saving) as yyyy-mm-dd, whatever the machine's zone.
std::string fechaLimaISO(std::time_t ahora);

// GET /module/ordenes/nueva
void handleNuevaOrdenPage(Response& w, const Request& r);

}  // namespace qz
