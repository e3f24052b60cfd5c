// Cost-centre and order-number code rules: the pure reductions every module compares codes by.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "frame/tabla.h"
#include "frame/value.h"

namespace qz {

// Business units the code rules can yield (JXT and "KVZ STORE" come only from the historic dataset).
inline constexpr std::string_view kUnidadHVAC = "HVAC";
inline constexpr std::string_view kUnidadMantenimiento = "MANTENIMIENTO";
inline constexpr std::string_view kUnidadACI = "ACI";
inline constexpr std::string_view kUnidadElectrico = "ELECTRICO";
inline constexpr std::string_view kUnidadIngenieria = "INGENIERIA";
inline constexpr std::string_view kUnidadDLM = "DLM";
inline constexpr std::string_view kUnidadTramoFaro = "TRAMO & FARO";
inline constexpr std::string_view kUnidadOrbita = "ORBITA";
inline constexpr std::string_view kUnidadGeneral = "GENERAL";

// A typed order number, trimmed and upper-cased; the first order number found inside it, if any.
std::string normalizarNroOrdenEntrada(std::string_view texto);
// An order number or C.C. code without its modification part.
std::string baseCodigo(std::string_view codigo);
// The modification number: 0 without "MOD", 1 when what follows "MOD" does not read as a number.
int64_t numeroMod(std::string_view codigo);
// The C.C. key: the only form in which cost-centre codes are compared.
std::string normalizarCC(std::string_view codigo);
// The four-digit year of a C.C. code, or the empty text.
std::string extraerAnioCC(std::string_view codigo);
// The business unit of a C.C. code; market and project decide only for codes without a unit digit.
std::string inferirUnidad(std::string_view codigo, std::string_view mercado, std::string_view proyecto);

// True when the order line (a bd_control row) belongs to a cancelled or replaced order version.
bool esOrdenInactiva(FilaVista linea);
// The lines of the current version of every order, in input order.
Rows filtrarOrdenesVigentes(const Rows& lineas);
// The same decision by position: non-zero for each line filtrarOrdenesVigentes keeps.
std::vector<char> lineasVigentes(FilasVista lineas);

// True when any of the texts carries an annulment mark.
bool textoMarcaAnulado(std::initializer_list<std::string_view> textos);
bool textoMarcaAnulado(const std::vector<std::string>& textos);

}  // namespace qz
