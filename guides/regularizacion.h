// Guide regularisation: internal annulment, fiscal cancellation recorded after SOL and physical
// returns, all carried out by quirsola_restituir_guia_v48; the guide management page; and the
// retired routes kept for old links.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/value.h"

namespace qz {

inline constexpr std::string_view kFuncionRestituirGuia = "quirsola_restituir_guia_v48";
inline constexpr std::string_view kErrConfirmeMotivo = "Confirme la operación e indique el motivo";
inline constexpr std::string_view kErrDatosBaja = "Indique RUC, guía y referencia de baja confirmada en SUNAT SOL";
inline constexpr std::string_view kErrDatosDevolucion =
    "Complete ítem, cantidad, RUC emisor, guía de devolución y destino físico";
inline constexpr std::string_view kErrOperacionNoValida = "Operación no válida";
inline constexpr std::string_view kErrGuiaYaAnulada = "La guía ya está anulada";
inline constexpr std::string_view kErrGuiaEnviadaIncierta =
    "Guía enviada o incierta: recupere el CDR y verifique SUNAT SOL. No se modificaron saldos.";
inline constexpr std::string_view kErrOperacionNoConfirmada =
    "No se confirmó la operación. Actualice el historial antes de intentar nuevamente. ";
inline constexpr std::string_view kErrRestitucionNoConfirmada = "No se confirmó la restitución. Consulte el historial.";
inline constexpr std::string_view kErrAnularRetirada =
    "Abra Gestionar guía para confirmar el tipo de operación y restituir el saldo en una transacción.";
inline constexpr std::string_view kErrDevolucionRetirada =
    "Seleccione la guía original desde Gestionar guía. No se permiten devoluciones sin ítem de origen.";
inline constexpr std::string_view kErrAccesoNoAutorizado = "Acceso no autorizado";
inline constexpr std::string_view kErrSeleccioneGuia = "Seleccione una guía desde el historial";
inline constexpr std::string_view kErrLecturaDevoluciones =
    "No se pudo consultar las devoluciones. No se habilitará regularización: ";

// The body of POST /api/guias/regularizar.
struct regularizacionInput {
    std::string NroGuia, Modo, Motivo, Referencia, ConfirmarGuia, ConfirmarRUC;
    bool Confirmado = false;
    int64_t GuiaID = 0;
    double Cantidad = 0;
    std::string Emisor;
    std::optional<bool> Reingreso;  // nothing when not given
};

// Keys in any case; a field of the wrong kind (a fractional guia_id included) is unreadable.
Result<regularizacionInput> decodeRegularizacionInput(const Value& body);
// Canonical numbers, mode in upper case, trimmed RUCs and reference (canonical for a return).
// The reason stays as sent.
void normalizarRegularizacion(regularizacionInput& in);
// The input rules, in order; the first that fails is the answer.
Status validarRegularizacion(const regularizacionInput& in);
// p_datos: the whole normalised input under its JSON keys, reingreso null when not given.
Value datosRegularizacion(const regularizacionInput& in);

void handleRegularizarGuiaAPI(Response& w, const Request& r);  // POST /api/guias/regularizar
void handleGestionGuiaPage(Response& w, const Request& r);     // GET /module/guias/gestionar
void handleAnularGuiaAPI(Response& w, const Request& r);       // /api/guias/anular (retired)
void handleCrearDevolucionAPI(Response& w, const Request& r);  // /api/devoluciones/nueva (retired)
void handleDevolucionPage(Response& w, const Request& r);      // /module/guias/devolucion (retired)

}  // namespace qz
