// The EG07 upload page and the import interface: each posted XML becomes one guide's rows.
#include <algorithm>
#include <cstdio>
#include <mutex>

#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/modules.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "guides/eg07.h"

namespace qz {

namespace {

constexpr std::string_view kModulo = "GUÍAS GRE";
constexpr std::string_view kAccion = "IMPORTAR EG07";

enum class Existencia { Presente, Ausente };

// Check and insert of one guide run one import at a time in this program; the database refuses
// the second copy of a number that another PC stores at the same moment.
std::mutex importMu;

// A check that cannot be completed is an error: the guide is then not stored, so a guide
// already present can never be written twice.
Result<Existencia> existeGuia(const std::string& nro) {
    auto ans = supabaseRequest("GET", Query("bd_guias").select("id").in("nro_guia", formasNroGuia(nro)).limit(1).str());
    if (!ans) return Err(ans.error());
    if (ans->status < 200 || ans->status > 299) return Err("Supabase HTTP " + std::to_string(ans->status));
    auto rows = decodeRows(ans->body);
    if (!rows) return Err(rows.error());
    return rows->empty() ? Existencia::Ausente : Existencia::Presente;
}

// SUNAT numbers a guide with at most 8 digits after its series; a longer correlative would be
// another document for the program and the same one for the database's check of its value.
bool correlativoDemasiadoLargo(std::string_view nro) {
    const size_t guion = nro.rfind('-');
    if (guion == std::string_view::npos) return false;
    const std::string_view c = nro.substr(guion + 1);
    return c.size() > 8 && std::all_of(c.begin(), c.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

std::vector<std::string> formasNroGuia(std::string_view nro) {
    std::vector<std::string> formas{std::string(nro)};
    const size_t guion = nro.rfind('-');
    if (guion == std::string_view::npos) return formas;
    const std::string_view serie = nro.substr(0, guion), correlativo = nro.substr(guion + 1);
    const bool numerico = !correlativo.empty() &&
                          std::all_of(correlativo.begin(), correlativo.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!numerico) return formas;
    std::string sinCeros(correlativo.substr(std::min(correlativo.find_first_not_of('0'), correlativo.size() - 1)));
    auto agregar = [&](std::string forma) {
        if (std::find(formas.begin(), formas.end(), forma) == formas.end()) formas.push_back(std::move(forma));
    };
    // Every zero padding up to SUNAT's 8 digits (or the text's own length): T001-200, T001-0200 and
    // T001-00000200 are one guide.
    for (size_t largo = sinCeros.size(); largo <= std::max<size_t>(8, correlativo.size()); ++largo)
        agregar(std::string(serie) + "-" + std::string(largo - sinCeros.size(), '0') + sinCeros);
    return formas;
}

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

    int importadas = 0, omitidas = 0;
    Value mensajes = Value::array();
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
        std::unique_lock lock(importMu);
        auto existe = existeGuia(guia->nroGuia);
        if (!existe) {
            mensajes.push_back(guia->nroGuia + ": no se pudo comprobar si la guía ya existe; no se importó (" +
                               existe.error() + ")");
            continue;
        }
        if (*existe == Existencia::Presente) {
            mensajes.push_back(guia->nroGuia + ": ya existía");
            ++omitidas;
            continue;
        }
        Value filas = filasEG07(*guia);
        if (auto ins = postJSON("bd_guias", filas); !ins) {
            // Another PC stored the same number a moment ago: the database's guard refused this copy.
            if (ins.error().find("ya existe") != std::string::npos) {
                mensajes.push_back(guia->nroGuia + ": ya existía");
                ++omitidas;
                continue;
            }
            mensajes.push_back(guia->nroGuia + ": " + ins.error());
            continue;
        }
        registrarAuditoria(kModulo, kAccion, guia->nroGuia,
                           "Destinatario: " + filas[0]["destinatario_nombre"].get<std::string>() + " (" +
                               filas[0]["destinatario_ruc"].get<std::string>() +
                               ") | Ítems: " + std::to_string(filas.size()),
                           session->user);
        ++importadas;
    }
    char resumen[96];
    std::snprintf(resumen, sizeof resumen, "Importadas %d guía(s); omitidas %d", importadas, omitidas);
    writeJSON(w, 200,
              Value{{"ok", true}, {"imported", importadas}, {"skipped", omitidas}, {"messages", mensajes},
                    {"message", std::string(resumen)}});
}

}  // namespace qz
