// The APIsPERU despatch client: one bounded exchange per call, the token only in the bearer header.
#include "guides/despatch_client.h"

#include <thread>

#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "masterdata/gre_config.h"

namespace qz {

std::string apisBaseURL() {
    // cargarGreConfig always answers the official send URL; reading it straight from the setting
    // spares a decryption of the credentials store on every request.
    return greBaseFromSendURL(officialGreSendURL());
}

bool greTokenConfigurado(std::string_view token) { return trimSpace(token).size() >= 20; }

Result<std::string> encodeDespatch(const Value& payload) {
    // Tables are written with their keys in ascending order; invalid text becomes U+FFFD.
    std::string bytes = wireJSON(payload);
    if (bytes.empty()) return Err("el JSON de emisión contiene un valor no admitido (número no finito)");
    return bytes;
}

ApisRespuesta apisRequest(std::string_view method, std::string_view path, std::string_view token,
                          const std::optional<Value>& body) {
    if (!body) return apisRequestBytes(method, path, token, std::nullopt);
    auto bytes = encodeDespatch(*body);
    if (!bytes) return ApisRespuesta{"", 0, bytes.error()};
    return apisRequestBytes(method, path, token, *bytes);
}

ApisRespuesta apisRequestBytes(std::string_view method, std::string_view path, std::string_view token,
                               const std::optional<std::string>& body,
                               std::optional<platform::BootClock::time_point> primerByteAntes,
                               std::function<bool()> antesDelPrimerByte) {
    OutboundRequest req;
    req.method = std::string(method);
    std::string_view rel = path;
    while (rel.starts_with('/')) rel.remove_prefix(1);
    req.url = apisBaseURL() + "/" + std::string(rel);
    req.headers.emplace("Authorization", "Bearer " + trimSpace(token));
    req.headers.emplace("Accept", "application/json");
    if (body) {
        req.body = *body;
        req.headers.emplace("Content-Type", "application/json");
    }
    req.timeoutMs = kApisTimeoutMs;
    req.maxBody = kApisMaxRespuesta;
    req.truncateBody = true;
    // One attempt: a redirected send would turn into a GET without its document, so a 3xx is
    // handed to the caller as the status it is.
    req.followRedirects = false;
    req.primerByteAntes = primerByteAntes;
    req.antesDelPrimerByte = std::move(antesDelPrimerByte);

    ApisRespuesta out;
    auto answer = httpDo(req);
    if (!answer) {
        out.error = answer.error();  // names method and address only, never the credential
        out.sinEscribir = ultimoPedidoSinEscribir();
        return out;
    }
    out.status = answer->status;
    out.body = std::move(answer->body);
    return out;
}

namespace {

ApisRequestFn defaultRequest() { return apisRequest; }
GreTokenFn defaultToken() { return cargarGreToken; }
PausaFn defaultPausa() {
    return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

}  // namespace

ApisRequestFn& apisRequestRef() {
    static ApisRequestFn fn = defaultRequest();
    return fn;
}

GreTokenFn& greTokenRef() {
    static GreTokenFn fn = defaultToken();
    return fn;
}

PausaFn& pausaConsultaRef() {
    static PausaFn fn = defaultPausa();
    return fn;
}

void restaurarReferenciasDespatch() {
    apisRequestRef() = defaultRequest();
    greTokenRef() = defaultToken();
    pausaConsultaRef() = defaultPausa();
}

}  // namespace qz
