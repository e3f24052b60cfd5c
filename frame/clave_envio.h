// The key a page makes when a form is filled and sends with every submission of that form, so a
// write repeated by a double press, a retry after a lost answer or a second tab is applied once.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/value.h"

namespace qz {

inline constexpr std::string_view kCabeceraClaveEnvio = "Idempotency-Key";

// The request's key: "" when it carries none (scripts and older pages: no de-duplication), an
// error when the header is not 16 to 64 characters of [A-Za-z0-9_-].
Result<std::string> claveEnvio(const Request& r);

// The answer of a write that went out and lost its answer: it may be stored, so the page keeps its
// key and the user checks before trying again. `queSePudoGuardar` says what, e.g. "El pago pudo
// quedar registrado".
Value failPudoGuardarse(std::string_view queSePudoGuardar);

// Whether a database refusal, as the REST client reports it, is a unique key already taken
// (SQLSTATE 23505): the record exists, and the user is told so in Spanish.
bool rechazoPorDuplicado(std::string_view error);

// Puts a non-empty key into a database function's argument object as "clave_envio".
void ponerClaveEnvio(Value& argumentos, const std::string& clave);

// Whether a database function's answer is the stored answer of an earlier submission with the
// same key; the mark is taken off, so the page sees the first answer as it was.
bool esEnvioRepetido(Value& respuesta);

// The answer a database function stored under the key for an earlier submission, read before
// checks that the first submission's own write would now fail (a revision it has moved on);
// nothing when there is no key or no such submission.
Result<std::optional<Value>> respuestaEnvioPrevio(std::string_view funcion, const std::string& clave);

}  // namespace qz
