// The EG07 upload page and the import interface: each posted XML becomes one guide's rows.
#include <algorithm>
#include <cstdio>

#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/clave_envio.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "guides/eg07.h"

namespace qz {

namespace {

constexpr std::string_view kModulo = "GUÍAS GRE";
constexpr std::string_view kAccion = "IMPORTAR EG07";

constexpr std::string_view kFuncionImportar = "quirsola_importar_guia_eg07";

// SUNAT numbers a guide with at most 8 digits after its series; a longer correlative would be
// another document for the program and the same one for the database's check of its value.
bool correlativoDemasiadoLargo(std::string_view nro) {
    const size_t guion = nro.rfind('-');
    if (guion == std::string_view::npos) return false;
    const std::string_view c = nro.substr(guion + 1);
    return c.size() > 8 && std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

void handleEG07Page(Response& w, const Request& r) {
    User user = sessionFromRequest(r).value_or(Session{}).user;
    if (!puedeOperarLogistica(user)) return w.text(403, kErrEG07RolPagina);
    render(w, asset("templates/guias_eg07.html"), Value{{"Version", std::string(kVersion)}, {"User", userData(user)}});
}

void handleEG07ImportAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto session = requireLogisticaSession(w, r);
    if (!session) return;
    // The server holds the body already; the reader only takes views into it.
    auto archivos = leerMultipartArchivos(r.header("Content-Type"), r.body);
    if (!archivos) return writeJSON(w, 400, fail(std::string(kErrEG07LecturaForm) + archivos.error()));
    std::vector<const ArchivoForm*> xmls;
    for (const auto& a : *archivos) {
        if (a.campo != "files") continue;
        xmls.push_back(&a);
    }
    if (xmls.empty()) return writeJSON(w, 400, fail(kErrEG07SinArchivos));

    auto clave = claveEnvio(r);
    if (!clave) return writeJSON(w, 400, fail(clave.error()));

    int importadas = 0, omitidas = 0, quizaGuardadas = 0;
    Value mensajes = Value::array();
    std::vector<std::string> vistas;
    for (const ArchivoForm* a : xmls) {
        // Anything past the first 10 MiB is not read; a cut file then fails as XML.
        std::string_view bytes = a->contenido.substr(0, kEG07MaxArchivo);
        auto guia = parseEG07XML(bytes);
        if (!guia) {
            mensajes.push_back(a->nombre + ": " + guia.error());
            continue;
        }
        if (correlativoDemasiadoLargo(guia->nroGuia)) {
            mensajes.push_back(guia->nroGuia + ": el correlativo tiene más de 8 dígitos; SUNAT numera las guías con 8 "
                                               "como máximo. No se importó.");
            ++omitidas;
            continue;
        }
        // The same guide twice in one upload is one guide: the second copy would carry the first
        // one's key and be answered as its repeat.
        if (std::find(vistas.begin(), vistas.end(), guia->nroGuia) != vistas.end()) {
            mensajes.push_back(guia->nroGuia + ": ya existía");
            ++omitidas;
            continue;
        }
        vistas.push_back(guia->nroGuia);
        // Each guide is its own write: the database checks the number, stores the rows and the
        // audit row in one transaction under the key of this guide within the upload.
        Value filas = filasEG07(*guia);
        Value payload{{"filas", filas}};
        ponerClaveEnvio(payload, claveEnvioParte(r, *clave, guia->nroGuia, bytes));
        payload["auditoria"] =
            filaAuditoria(kModulo, kAccion, guia->nroGuia,
                          "Destinatario: " + filas[0]["destinatario_nombre"].get<std::string>() + " (" +
                              filas[0]["destinatario_ruc"].get<std::string>() + ") | Ítems: " + std::to_string(filas.size()),
                          session->user);
        Value respuesta;
        if (auto st = rpcJSON(kFuncionImportar, Value{{"p_payload", std::move(payload)}}, &respuesta); !st) {
            if (escrituraSinRespuesta()) {
                mensajes.push_back(guia->nroGuia + ": pudo quedar importada; se perdió la respuesta de la base de datos. "
                                                   "Revise la lista de guías antes de volver a importarla.");
                ++quizaGuardadas;
                continue;
            }
            // Another PC stored the same number a moment ago: the database's guard refused this copy.
            if (st.error().find("ya existe") != std::string::npos) {
                mensajes.push_back(guia->nroGuia + ": ya existía");
                ++omitidas;
                continue;
            }
            // Refused by the database, or never sent (no connection): nothing was stored.
            const std::string motivo = mensajeDeLaBase(st.error());
            mensajes.push_back(guia->nroGuia + (motivo.empty() ? ": no se pudo comprobar si la guía ya existe; no se importó (" +
                                                                     st.error() + ")"
                                                               : ": " + motivo + ". No se importó."));
            continue;
        }
        if (envioAjeno(respuesta)) {
            mensajes.push_back(guia->nroGuia + ": " + failEnvioAjeno("guía " + guia->nroGuia)["error"].get<std::string>());
            ++omitidas;
            continue;
        }
        (void)esEnvioRepetido(respuesta);
        if (!anyBool(respuesta.value("importada", Value()))) {
            mensajes.push_back(guia->nroGuia + ": ya existía");
            ++omitidas;
            continue;
        }
        ++importadas;
    }
    char resumen[128];
    std::snprintf(resumen, sizeof resumen, "Importadas %d guía(s); omitidas %d", importadas, omitidas);
    Value cuenta{{"imported", importadas}, {"skipped", omitidas}, {"messages", mensajes}};
    if (quizaGuardadas > 0) {
        cuenta["uncertain"] = quizaGuardadas;
        // A guide whose answer was lost may be stored: the whole upload is told as possibly saved,
        // with the count of each kind, never as fewer imported than the database holds.
        const std::string texto = std::to_string(quizaGuardadas) + " guía(s) pudieron quedar importadas (importadas con " +
                                  "respuesta: " + std::to_string(importadas) + "; omitidas: " + std::to_string(omitidas) + ")";
        Value v = failPudoGuardarse(texto);
        v.update(cuenta);
        return writeJSON(w, 500, v);
    }
    Value v{{"ok", true}, {"message", std::string(resumen)}};
    v.update(cuenta);
    writeJSON(w, 200, v);
}

}  // namespace qz
