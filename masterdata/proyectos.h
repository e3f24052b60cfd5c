// Project and cost-centre registration: the code suggestion, the registration page and its save.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/value.h"
#include "masterdata/catalogo.h"

namespace qz {

inline constexpr std::string_view kModuloProyectos = "PROYECTOS / C.C.";
inline constexpr std::string_view kErrRolProyectos = "Su rol no puede crear proyectos / C.C.";
inline constexpr std::string_view kErrCompleteProyecto = "Complete C.C., RUC/DNI, cliente y proyecto";
inline constexpr std::string_view kErrMargenNegativo = "El margen no puede ser negativo";
inline constexpr std::string_view kErrVentaNegativa = "La venta no puede ser negativa";
inline constexpr std::string_view kErrCCConDatos =
    "Ese C.C. ya existe con información de proyecto. Use otro código o cree una modificación/adicional.";
inline constexpr std::string_view kErrGuardarProyecto = "No se pudo guardar el proyecto: ";
inline constexpr std::string_view kErrReservadoSinCambio =
    "El C.C. reservado ya no está disponible; vuelva a intentarlo";
inline constexpr std::string_view kMsgProyectoGuardado = "Proyecto / Centro de Costo guardado correctamente";
inline constexpr std::string_view kAccionCreacion = "CREACIÓN";
inline constexpr std::string_view kAccionActivacion = "ACTIVACIÓN DE C.C. RESERVADO";

// The sale amounts of a project as typed: neither may be negative (zero is no sale in that currency).
Status revisarVentas(double dolares, double soles);

// The two-character unit code prefix of a business-unit name ("10" for HVAC and any other).
std::string prefijoUnidadCC(std::string_view unidad);
// The initials of a responsible person in a suggested code; never empty ("GG" at worst).
// Works on whole code points, so an initial Á or Ñ is kept whole.
std::string inicialesResponsable(std::string_view responsable);
// The next free code of a unit over the given catalogue rows in the given year (pure).
std::string sugerirCodigoCCEn(const std::vector<CentroCostoVista>& filas, std::string_view unidad,
                              std::string_view responsable, bool montaje, int anio);
// The same over the database catalogue and the current local year; the load error unchanged.
Result<std::string> sugerirCodigoCC(std::string_view unidad, std::string_view responsable, bool montaje);

// The page's choice lists: distinct non-blank values as stored, ascending byte order.
struct ListasProyecto {
    std::vector<std::string> Units, Resps, Markets;
};
ListasProyecto listasProyecto(const std::vector<CentroCostoVista>& filas);

// Today's local date as dd/mm/yyyy.
std::string fechaHoyDMY();

// GET /api/proyectos/sugerir-cc?unidad=&responsable=&montaje= (any method).
void handleSugerirCCAPI(Response& w, const Request& r);
// /module/proyectos/nuevo?source=&mode= (any method).
void handleNuevoProyectoPage(Response& w, const Request& r);
// POST /api/proyectos/nuevo.
void handleCrearProyectoAPI(Response& w, const Request& r);

}  // namespace qz
