// The key a page makes when a form is filled and sends with every submission of that form, so a
// write repeated by a double press, a retry after a lost answer or a second tab is applied once.
// A key belongs to the one write it was made for: the same key sent with another content or by
// another user is refused, never answered with the first write's answer.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/value.h"

namespace qz {

inline constexpr std::string_view kCabeceraClaveEnvio = "Idempotency-Key";

// The request's key as the database functions take it, "<key>.<fingerprint>": the fingerprint is
// a digest of the signed-in user and of the request's content (its JSON in one canonical form).
// "" when the request carries no key (scripts and older pages: no de-duplication), an error when
// the header is not 16 to 64 characters of [A-Za-z0-9_-].
Result<std::string> claveEnvio(const Request& r);

// The key of one part of a request that stores its parts one by one (each file of an import), from
// the request's key `clave` (claveEnvio's): "<key>-<part>.<fingerprint>", the fingerprint a digest
// of the user, the route, the part's name and its own content, so the same part sent again under
// the page's key is recognised whatever else the request carries (a multipart body differs in
// every send). "" when the request carries no key.
std::string claveEnvioParte(const Request& r, const std::string& clave, std::string_view parte,
                            std::string_view contenidoParte);

// The key alone, without its fingerprint.
std::string_view claveSinHuella(std::string_view clave);

// The answer of a write that went out and lost its answer: it may be stored, so the page keeps its
// key and the user checks before trying again. `queSePudoGuardar` says what, e.g. "El pago pudo
// quedar registrado".
Value failPudoGuardarse(std::string_view queSePudoGuardar);

// Whether a database refusal, as the REST client reports it, is a unique key already taken
// (SQLSTATE 23505): the record exists, and the user is told so in Spanish.
bool rechazoPorDuplicado(std::string_view error);

// The message a database function raised, as the REST client reports its refusal ("" when the
// text carries none).
std::string mensajeDeLaBase(std::string_view error);

// Puts a non-empty key into a database function's argument object as "clave_envio".
void ponerClaveEnvio(Value& argumentos, const std::string& clave);

// Whether a database function's answer is the stored answer of an earlier submission with the
// same key; the mark is taken off, so the page sees the first answer as it was.
bool esEnvioRepetido(Value& respuesta);

// When a database function refused the key because another write took it (another content,
// another user), the answer that write stored; nothing otherwise.
std::optional<Value> envioAjeno(const Value& respuesta);

// The refusal of a key taken by another write (answered 409): `loQueRegistro` says what that
// write stored, e.g. "pago de PEN 40.00 a la orden OC-2026-00001". When envioAjeno last found the
// key taken by another function (another kind of record, whose answer it hands back empty), the
// refusal says the key was used in another operation instead.
Value failEnvioAjeno(std::string_view loQueRegistro);

// The answer a database function stored under the key for an earlier submission, read before
// checks that the first submission's own write would now fail (a revision it has moved on);
// nothing when there is no key or no such submission. An answer stored by another write (another
// fingerprint) comes back as the database function's refusal, which envioAjeno reads.
Result<std::optional<Value>> respuestaEnvioPrevio(std::string_view funcion, const std::string& clave);

}  // namespace qz
