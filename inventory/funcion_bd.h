// Calls of the database functions whose answer the warehouse, kardex and treasury interfaces
// read as one JSON object.
#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "frame/value.h"

namespace qz {

inline constexpr std::string_view kErrRespuestaInvalida = "Respuesta inválida de la base de datos";

struct FalloFuncion {
    bool respuestaInvalida = false;  // the function ran but its answer is not an object
    std::string texto;               // the refusal as the REST client reports it, or kErrRespuestaInvalida
    bool sinRespuesta = false;       // the call went out and its answer was lost: it may have been applied
    std::string mensaje;             // the function's own refusal (4xx with its message): nothing was stored
    // What staff read: the function's own words when it refused, else the client's text.
    const std::string& paraElUsuario() const { return mensaje.empty() ? texto : mensaje; }
};

// POST rpc/<fn>. A refusal or an unreachable database is a failure with the client's text; an
// answer that is null, an array, a scalar or not JSON at all is a failure of its own, so a caller
// never reports success with the keys of an empty object.
std::expected<Value, FalloFuncion> llamarFuncionObjeto(std::string_view function, const Value& params);

}  // namespace qz
