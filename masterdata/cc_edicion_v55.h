// Cost-centre editing: the resolution of a code to a live or historic C.C., its page and its save.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/value.h"
#include "masterdata/historico.h"

namespace qz {

inline constexpr std::string_view kErrCCVariosRegistros =
    "Hay varios registros del mismo C.C. y versión en Supabase. Se requiere conciliación antes de editar";
inline constexpr std::string_view kErrCCAnulado = "C.C. anulado; no se puede regularizar";
inline constexpr std::string_view kErrCCHistoricoAmbiguo = "C.C. histórico ambiguo; requiere conciliación";
inline constexpr std::string_view kErrCCNoEncontrado =
    "C.C. no encontrado en Supabase ni en el histórico Excel. Verifique el código";
inline constexpr std::string_view kErrCCCambio = "El C.C. cambió mientras lo editaba. Vuelva a abrirlo.";
inline constexpr std::string_view kErrCCObligatorios = "Cliente, RUC y proyecto son obligatorios";
inline constexpr std::string_view kErrCCNoConfirmado = "No se confirmó el registro del C.C.";
inline constexpr std::string_view kMsgCCActualizado = "Proyecto / C.C. actualizado";
inline constexpr std::string_view kFuncionRegularizarCC = "quirsola_regularizar_cc_v55";
inline constexpr std::string_view kFuncionEditarCC = "quirsola_editar_cc_v55";

// True when the two codes name the same C.C. version (same key and same modification number).
bool ccMismaVersionV55(std::string_view codigo, std::string_view otro);

// The resolved C.C.: the row to edit and whether it is known only from the historic dataset.
struct CCEdicion {
    Row fila;
    bool historico = false;
};

// Resolution of a code over project rows and historic records (pure).
Result<CCEdicion> resolverCCEdicionV55(std::string_view codigo, const Rows& proyectos,
                                       const std::vector<ExcelCC>& historico);
// The same over every bd_proyectos row and the embedded dataset; a read error unchanged.
Result<CCEdicion> cargarCCEdicionV55(std::string_view codigo);

// /module/proyectos/editar?cc= (any method).
void handleEditarProyectoPage(Response& w, const Request& r);
// POST /api/proyectos/editar.
void handleEditarProyectoAPI(Response& w, const Request& r);

}  // namespace qz
