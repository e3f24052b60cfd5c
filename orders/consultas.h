// Order look-ups: one order's information for the entry and guide pages, the purchase orders
// still open for dispatch, the supplier record of an order and the suggested guide observation.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/http/http.h"
#include "frame/tabla.h"
#include "frame/value.h"
#include "masterdata/catalogo.h"

namespace qz {

inline constexpr std::string_view kErrFaltaNro = "Falta nro";
inline constexpr std::string_view kErrOrdenNoEncontrada =
    "Orden no encontrada en bd_control. El número no fue confirmado como guardado; vuelva al buscador y "
    "seleccione una orden existente.";
inline constexpr size_t kMaxObservacionGRE = 248;
inline constexpr size_t kMaxOrdenesVigentes = 300;

// The nro_oc of the current version of the number's base among the lines (empty when none).
std::string vigenteMismaBase(FilasVista lineas, std::string_view nro);

// Supplier record (ruc, razon_social, domicilio_fiscal, contacto, telefono); never fails.
Value obtenerProveedorOC(std::string_view ruc, std::string_view nombre);
// The pick among master rows given newest first (pure part of obtenerProveedorOC).
Value proveedorDeMaestros(std::string_view ruc, std::string_view nombre, FilasVista filas);

// "PROY: … - CC: … - REF: …", at most 248 characters.
std::string observacionGRE(std::string_view proyecto, std::string_view codigo, std::string_view referencia);

// The cost centre of a stored order (from its first line): the catalogue row of its reference,
// or one built from the line, with the line's project, responsible and end client applied.
// Second: the reference code used for the look-up.
std::pair<CentroCostoVista, std::string> ccOrdenGuardada(const CatalogoCC& catalogo, const Value& primera);

// One entry of the answer's items (12 keys) for a line.
Value itemOrdenInfo(const Value& linea);

// The supplier record completed from the first line; the master's fiscal address stays aside.
Value proveedorDesdeLinea(Value registro, const Value& primera);

// Purchase orders of current lines with a dispatch balance, filtered by q (trimmed, upper-cased),
// highest number first, at most 300.
std::vector<Value> resumenesVigentes(const CatalogoCC& catalogo, FilasVista vigentes, std::string_view q);

// GET /api/orden-info?nro= and GET /api/ordenes-vigentes?q= (behind requireAuth; any method).
void handleOrdenInfoAPI(Response& w, const Request& r);
void handleOrdenesVigentesAPI(Response& w, const Request& r);

}  // namespace qz
