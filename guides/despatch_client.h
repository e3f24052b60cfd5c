// The one client of the APIsPERU despatch API (send, status, pdf, xml) and its replaceable references.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "frame/result.h"
#include "frame/value.h"
#include "platform/boot_clock.h"

namespace qz {

// What one exchange gave: the answer bytes and status, or status 0 and the transport error.
// A status outside 200-299 is not an error here; each caller tests it.
struct ApisRespuesta {
    std::string body;
    int status = 0;
    std::string error;
    bool sinEscribir = false;  // failed before any byte of the request was written
};

inline constexpr size_t kApisMaxRespuesta = 8u << 20;  // longer answers are cut here, without error
inline constexpr long kApisTimeoutMs = 50000;           // one whole exchange, no retry

// The API base: the official send URL without its trailing "/send".
std::string apisBaseURL();
// True when the trimmed token is long enough to count as configured (20 characters or more).
bool greTokenConfigurado(std::string_view token);

// One request to the despatch API: path relative to the base (a leading "/" is ignored), the
// token as bearer credential, the body (when given) as JSON with its keys in ascending order.
// A body that JSON cannot carry (a non-finite number) is not sent: status 0 and an error.
ApisRespuesta apisRequest(std::string_view method, std::string_view path, std::string_view token,
                          const std::optional<Value>& body);
// The same with a body already encoded, posted exactly as given (the send posts the bytes the
// claim stored). With primerByteAntes, nothing is written after that moment (sinEscribir); with
// antesDelPrimerByte, that step runs once the connection is ready and before the first byte,
// and false from it writes nothing (sinEscribir).
ApisRespuesta apisRequestBytes(std::string_view method, std::string_view path, std::string_view token,
                               const std::optional<std::string>& body,
                               std::optional<platform::BootClock::time_point> primerByteAntes = std::nullopt,
                               std::function<bool()> antesDelPrimerByte = {});
// The wire form of a despatch JSON; an error for a value JSON cannot carry.
Result<std::string> encodeDespatch(const Value& payload);

// Process-wide references through which the status polling and the document regeneration reach
// the client, the token and the pause between status queries; tests replace them.
using ApisRequestFn = std::function<ApisRespuesta(std::string_view method, std::string_view path,
                                                  std::string_view token, const std::optional<Value>& body)>;
using GreTokenFn = std::function<std::string()>;
using PausaFn = std::function<void(std::chrono::milliseconds)>;
ApisRequestFn& apisRequestRef();  // apisRequest by default
GreTokenFn& greTokenRef();        // cargarGreToken by default
PausaFn& pausaConsultaRef();      // a plain sleep by default
// Puts the three defaults back.
void restaurarReferenciasDespatch();

}  // namespace qz
