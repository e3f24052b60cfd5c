// Reading the submission key of a write and the answer of a write whose answer was lost.
#include "frame/clave_envio.h"

#include <openssl/evp.h>

#include "frame/auth.h"
#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/rest.h"

namespace qz {

namespace {

bool caracterDeClave(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// 128 bits of SHA-256 in hex: enough that two contents of one key never share a fingerprint.
std::string huella(std::string_view texto) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(texto.data(), texto.size(), digest, &n, EVP_sha256(), nullptr) != 1) return "";
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < 16 && i < n; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// The request's content in one form whatever the order of its fields or its spacing: a page
// sends the same form again byte for byte, but a script need not.
std::string contenido(const Request& r) {
    try {
        return Value::parse(r.body).dump(-1, ' ', false, Value::error_handler_t::replace);
    } catch (const std::exception&) {
        return r.body;
    }
}

// Whether the last key refused by envioAjeno on this thread was taken by a call of another
// database function: its stored answer then describes another kind of record, so the refusal
// says the key is spent instead of what the caller would read from it.
thread_local bool tEnvioDeOtraOperacion = false;

std::string usuarioDe(const Request& r) {
    auto sesion = sessionFromRequest(r);
    return sesion ? sesion->user.usuario : std::string();
}

}  // namespace

Result<std::string> claveEnvio(const Request& r) {
    if (!r.hasHeader(kCabeceraClaveEnvio)) return std::string();
    std::string clave = r.header(kCabeceraClaveEnvio);
    if (clave.size() < 16 || clave.size() > 64) return Err("Solicitud inválida");
    for (char c : clave)
        if (!caracterDeClave(c)) return Err("Solicitud inválida");
    const std::string h = huella(usuarioDe(r) + "\n" + r.method + " " + r.path + "\n" + contenido(r));
    if (h.empty()) return Err("Solicitud inválida");
    return clave + "." + h;
}

std::string claveEnvioParte(const Request& r, const std::string& clave, std::string_view parte,
                            std::string_view contenidoParte) {
    if (clave.empty()) return "";
    std::string sola(claveSinHuella(clave));
    sola += '-';
    for (char c : parte) sola += caracterDeClave(c) ? c : '_';
    const std::string h = huella(usuarioDe(r) + "\n" + r.method + " " + r.path + "\n" + std::string(parte) + "\n" +
                                 std::string(contenidoParte));
    return h.empty() ? std::string() : sola + "." + h;
}

std::string_view claveSinHuella(std::string_view clave) { return clave.substr(0, clave.find('.')); }

Value failPudoGuardarse(std::string_view queSePudoGuardar) {
    Value v = fail(std::string(queSePudoGuardar) +
                   ": se perdió la respuesta de la base de datos. Revise antes de volver a intentarlo.");
    v["puede_estar_guardado"] = true;
    return v;
}

bool rechazoPorDuplicado(std::string_view error) { return error.find("\"23505\"") != std::string_view::npos; }

std::string mensajeDeLaBase(std::string_view error) {
    auto at = error.find('{');
    if (at == std::string_view::npos) return "";
    auto v = parseLoose(error.substr(at));
    if (!v || !v->is_object()) return "";
    auto it = v->find("message");
    return it != v->end() && it->is_string() ? it->get<std::string>() : std::string();
}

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

std::optional<Value> envioAjeno(const Value& respuesta) {
    tEnvioDeOtraOperacion = false;
    if (!respuesta.is_object()) return std::nullopt;
    auto it = respuesta.find("envio_ajeno");
    if (it == respuesta.end() || !it->is_boolean() || !it->get<bool>()) return std::nullopt;
    auto otra = respuesta.find("envio_otra_operacion");
    tEnvioDeOtraOperacion = otra != respuesta.end() && otra->is_boolean() && otra->get<bool>();
    auto registrado = respuesta.find("registrado");
    return registrado != respuesta.end() && registrado->is_object() ? *registrado : Value::object();
}

Value failEnvioAjeno(std::string_view loQueRegistro) {
    std::string texto = "Esta operación ya se registró";
    if (tEnvioDeOtraOperacion)
        texto += ": la clave de este formulario ya se usó en otra operación";
    else if (!loQueRegistro.empty())
        texto += ": " + std::string(loQueRegistro);
    tEnvioDeOtraOperacion = false;
    Value v = fail(texto + ". Recargue la página para registrar otra.");
    v["envio_ajeno"] = true;
    return v;
}

Result<std::optional<Value>> respuestaEnvioPrevio(std::string_view funcion, const std::string& clave) {
    if (clave.empty()) return std::nullopt;
    // The keys stay in the audit trail, which no user reads: the database looks the key up.
    Value answer;
    if (auto s = rpcJSON("quirsola_envio_previo", Value{{"p_funcion", std::string(funcion)}, {"p_clave", clave}}, &answer); !s)
        return Err(s.error());
    auto previo = answer.find("previo");
    if (previo == answer.end()) return Err("Respuesta inválida de la base de datos");
    if (previo->is_null()) return std::nullopt;
    if (!previo->is_object()) return Err("Respuesta inválida de la base de datos");
    Value respuesta = std::move(*previo);
    // The stored answer of a repeat, as the page sees it; a refusal (envio_ajeno) stays as it is.
    respuesta.erase("envio_repetido");
    return std::optional<Value>(std::move(respuesta));
}

}  // namespace qz
