// APIsPERU token page, GRE token interface and connection check; the tokens never leave the store.
#include "guides/token_page.h"

#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/clave_envio.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "masterdata/gre_config.h"

namespace qz {

namespace {

constexpr std::string_view kModulo = "GUÍAS GRE";
constexpr long kDiagnosticoTimeoutMs = 20000;

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The check and the token writes ask for a user who may operate logistics.
std::optional<Session> sesionOperativa(const Request& r) {
    auto s = sessionFromRequest(r);
    if (!s || !puedeOperarLogistica(s->user)) return std::nullopt;
    return s;
}

Value respuestaDiagnostico(bool tokenConfigurado, std::string_view message) {
    return Value{{"ok", false},
                 {"token_configurado", tokenConfigurado},
                 {"empresa_encontrada", false},
                 {"ruc", std::string(kRucEmpresa)},
                 {"message", std::string(message)}};
}

}  // namespace

bool greTokenPaginaConfigurado(std::string_view token) { return trimSpace(token).size() > 20; }

std::string diagnosticoCompaniesURL(std::string_view sendURL) {
    std::string u = trimSpace(sendURL);
    size_t sep = u.find("://");
    if (sep == std::string::npos || lowerASCII(u.substr(0, sep)) != "https") return "";
    std::string authority = u.substr(sep + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    if (authority.empty() || authority.front() == ':') return "";
    // The send URL's path is dropped: the companies list hangs off the host.
    return "https://" + authority + "/api/v1/companies";
}

std::string mensajeDiagnostico(int status, bool encontrada) {
    const bool alcanzable = status >= 200 && status <= 299;
    if (alcanzable && encontrada)
        return "Conexión correcta: token aceptado y DERVANTIA S.A.C. aparece en la cuenta de APIsPERÚ.";
    if (alcanzable)
        return "El token fue aceptado, pero el RUC 20555000123 no apareció en la lista de empresas de APIsPERÚ. "
               "Revise la configuración de empresa para GRE.";
    if (status == 401 || status == 403) return "APIsPERÚ rechazó la credencial. Actualice el token de producción.";
    return "APIsPERÚ respondió HTTP " + std::to_string(status) + ".";
}

void handleGreTokenPage(Response& w, const Request& r) {
    User user = sessionFromRequest(r).value_or(Session{}).user;
    GreConfig cfg = cargarGreConfig();
    Value data{{"Version", std::string(kVersion)},
               {"User", userData(user)},
               {"Configured", greTokenPaginaConfigurado(cfg.token)},
               {"SendURL", cfg.sendURL},
               {"HasPadron", !cargarPadronToken().empty()},
               {"Admin", puedeOperarLogistica(user)}};
    render(w, asset("templates/guias_token.html"), data);
}

void handleGreTokenAPI(Response& w, const Request& r) {
    if (r.method == "GET") {
        GreConfig cfg = cargarGreConfig();
        return writeJSON(w, 200,
                         Value{{"ok", true}, {"configured", greTokenPaginaConfigurado(cfg.token)}, {"send_url", cfg.sendURL}});
    }
    auto session = sesionOperativa(r);
    if (!session) return writeJSON(w, 403, fail("Sin permiso"));
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto body = decodeBody(r);
    if (!body) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto token = bodyText(*body, "token");
    auto sendURL = bodyText(*body, "send_url");
    if (!token || !sendURL) return writeJSON(w, 400, fail("Solicitud inválida"));
    // The whole configuration is overwritten: a repeat stores the same values, so the key is only checked.
    if (auto clave = claveEnvio(r); !clave) return writeJSON(w, 400, fail(clave.error()));
    // The store's errors name the failed check, never the token.
    if (auto saved = guardarGreConfig(*sendURL, *token); !saved) return writeJSON(w, 400, fail(saved.error()));
    registrarAuditoria(kModulo, "CONFIGURACIÓN APISPERÚ", kRucEmpresa,
                       "URL de producción y credencial GRE actualizadas localmente", session->user);
    writeJSON(w, 200, okMessage("Configuración ApisPerú guardada localmente"));
}

void handleGreDiagnosticoAPI(Response& w, const Request& r) {
    auto session = sesionOperativa(r);
    if (!session) return writeJSON(w, 403, fail("Sin permiso"));
    GreConfig cfg = cargarGreConfig();
    const std::string token = trimSpace(cfg.token);
    if (!validateGreToken(token))
        return writeJSON(w, 200,
                         respuestaDiagnostico(false, "La credencial GRE no está configurada o no tiene formato válido."));
    const std::string url = diagnosticoCompaniesURL(cfg.sendURL);
    if (url.empty()) return writeJSON(w, 200, respuestaDiagnostico(true, "La URL de APIsPERÚ no es válida."));

    OutboundRequest req;
    req.method = "GET";
    req.url = url;
    req.headers.emplace("Authorization", "Bearer " + token);
    req.headers.emplace("Accept", "application/json");
    req.timeoutMs = kDiagnosticoTimeoutMs;
    req.maxBody = kDiagnosticoMaxRespuesta;
    req.truncateBody = true;
    req.followRedirects = false;  // sent once; the credential stays with the host it was given for
    auto answer = httpDo(req);
    if (!answer)
        return writeJSON(w, 200, respuestaDiagnostico(true, "No se pudo conectar con APIsPERÚ: " + answer.error()));

    const int status = answer->status;
    const bool alcanzable = status >= 200 && status <= 299;
    // Digits have no case: the RUC is looked for in the body as it came.
    const bool encontrada = answer->body.find(kRucEmpresa) != std::string::npos;
    registrarAuditoria(kModulo, "DIAGNÓSTICO APISPERÚ", kRucEmpresa,
                       "HTTP " + std::to_string(status) + " | empresa_encontrada=" + (encontrada ? "true" : "false"),
                       session->user);
    writeJSON(w, 200,
              Value{{"ok", alcanzable && encontrada},
                    {"token_configurado", true},
                    {"api_alcanzable", alcanzable},
                    {"empresa_encontrada", encontrada},
                    {"http_status", status},
                    {"ruc", std::string(kRucEmpresa)},
                    {"message", mensajeDiagnostico(status, encontrada)}});
}

}  // namespace qz
