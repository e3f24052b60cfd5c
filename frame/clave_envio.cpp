// Reading the submission key of a write and the answer of a write whose answer was lost.
#include "frame/clave_envio.h"

#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/rest.h"

namespace qz {

namespace {

bool caracterDeClave(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Result<std::string> claveEnvio(const Request& r) {
    if (!r.hasHeader(kCabeceraClaveEnvio)) return std::string();
    std::string clave = r.header(kCabeceraClaveEnvio);
    if (clave.size() < 16 || clave.size() > 64) return Err("Solicitud inválida");
    for (char c : clave)
        if (!caracterDeClave(c)) return Err("Solicitud inválida");
    return clave;
}

Value failPudoGuardarse(std::string_view queSePudoGuardar) {
    Value v = fail(std::string(queSePudoGuardar) +
                   ": se perdió la respuesta de la base de datos. Revise antes de volver a intentarlo.");
    v["puede_estar_guardado"] = true;
    return v;
}

bool rechazoPorDuplicado(std::string_view error) { return error.find("\"23505\"") != std::string_view::npos; }

void ponerClaveEnvio(Value& argumentos, const std::string& clave) {
    if (!clave.empty()) argumentos["clave_envio"] = clave;
}

bool esEnvioRepetido(Value& respuesta) {
    if (!respuesta.is_object()) return false;
    auto it = respuesta.find("envio_repetido");
    if (it == respuesta.end()) return false;
    const bool repetido = it->is_boolean() && it->get<bool>();
    respuesta.erase(it);
    return repetido;
}

Result<std::optional<Value>> respuestaEnvioPrevio(std::string_view funcion, const std::string& clave) {
    if (clave.empty()) return std::nullopt;
    Query q("bd_auditoria");
    q.select("detalle_cambio").eq("modulo", "ENVÍO").eq("accion", funcion).eq("documento_ref", clave).order("id.asc").limit(1);
    auto a = supabaseRequest("GET", q.str());
    if (!a) return Err(a.error());
    if (a->status < 200 || a->status > 299) return Err("Supabase HTTP " + std::to_string(a->status) + ": " + a->body.substr(0, 512));
    auto rows = decodeRows(a->body);
    if (!rows) return Err(rows.error());
    if (rows->empty()) return std::nullopt;
    auto respuesta = parseLoose(anyString(rows->front().value("detalle_cambio", Value())));
    if (!respuesta || !respuesta->is_object()) return Err("Respuesta inválida de la base de datos");
    return std::optional<Value>(std::move(*respuesta));
}

}  // namespace qz
