// Handlers of the taxpayer registry: the page, the look-up, the token and a RUC's addresses.
#include "frame/anchos.h"
#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/clave_envio.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "frame/tmpl/tmpl.h"
#include "masterdata/anexos_sunat.h"
#include "masterdata/api_credentials.h"
#include "masterdata/direcciones.h"
#include "masterdata/gre_config.h"
#include "masterdata/identidad_verificada.h"
#include "masterdata/padron.h"

namespace qz {

namespace {

constexpr std::string_view kModulo = "PADRÓN RUC/DNI";
constexpr std::string_view kAvisoOficial = "No se pudo verificar domicilio fiscal oficial; se conservan datos guardados. ";
constexpr std::string_view kAvisoAnexos = "No se pudo actualizar locales anexos SUNAT ahora: ";

std::string texto(const Value& o, const char* k) {
    auto it = o.find(k);
    return it == o.end() ? std::string() : anyString(*it);
}

}  // namespace

void handlePadronPage(Response& w, const Request& r) {
    auto session = sessionFromRequest(r);
    if (!session) return w.redirect(302, "/");
    auto filas = fetchFilteredRows("bd_maestros", "id,tipo_registro,ruc,razon_social,domicilio_fiscal,telefono,contacto",
                                   "id.desc", 1000);
    Rows todas = filas ? std::move(*filas) : Rows{};  // a failed read shows an empty table
    Value rows = Value::array();
    AnchosLista anchos({{"RUC/DNI"}, {"RAZÓN SOCIAL / NOMBRE", 380}, {"DOMICILIO FISCAL", 500}, {"TIPO CACHE"}});
    for (Row& f : filasPadron(todas, toUpperU(trimSpace(r.query("q"))))) {
        anchos.celdas(f, {"ruc", "razon_social", "domicilio_fiscal", "tipo_registro"}, {0});
        rows.push_back(std::move(f));
    }
    Value data{{"Version", std::string(kVersion)},
               {"User", userData(session->user)},
               {"Rows", std::move(rows)},
               {"Anchos", tmpl::trustedCSS(anchos.estilo())},
               {"Query", r.query("q")},
               {"HasToken", !cargarPadronToken().empty()}};
    render(w, asset("templates/padron.html"), data);
}

void handlePadronConsultarAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto session = sessionFromRequest(r);  // the guard has required one; it names the audit user
    auto body = decodeBody(r);
    if (!body) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto doc = bodyText(*body, "Doc");
    if (!doc) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto reg = consultaRucDniLinea(*doc);
    if (!reg) return writeJSON(w, 400, fail(reg.error()));
    registrarAuditoria(kModulo, "CONSULTA", soloDigitos(*doc), texto(*reg, "razon_social"),
                       session ? session->user : User{});
    writeJSON(w, 200, Value{{"ok", true}, {"data", std::move(*reg)}});
}

void handlePadronTokenAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto session = requireLogisticaSession(w, r);
    if (!session) return;
    auto body = decodeBody(r);
    if (!body) return writeJSON(w, 400, fail("Solicitud inválida"));
    auto token = bodyText(*body, "Token");
    if (!token) return writeJSON(w, 400, fail("Solicitud inválida"));
    // The whole configuration is overwritten: a repeat stores the same values, so the key is only checked.
    if (auto clave = claveEnvio(r); !clave) return writeJSON(w, 400, fail(clave.error()));
    // The store's messages name the check that failed, never the token itself.
    if (auto s = updateAPICredentials("", *token); !s) return writeJSON(w, 500, fail(s.error()));
    registrarAuditoria(kModulo, "CONFIGURAR TOKEN", "LOCAL", "Token local actualizado", session->user);
    writeJSON(w, 200, okMessage("Token guardado localmente en esta PC"));
}

void handlePadronDireccionesAPI(Response& w, const Request& r) {
    const std::string ruc = soloDigitos(r.query("ruc"));
    if (ruc.size() != 11) return writeJSON(w, 400, fail("RUC inválido"));
    std::string razon = trimSpace(r.query("razon"));
    std::string aviso;

    if (auto maestro = buscarContribuyenteMaestro(ruc)) {
        if (razon.empty()) razon = texto(*maestro, "razon_social");
        (void)guardarDireccionRUC(ruc, razon, texto(*maestro, "domicilio_fiscal"), "", true, kFuenteMaestros);
    }
    const bool force = r.query("force") == "1";
    if (force) {
        // The official look-up records the fiscal address itself before the rows are read.
        auto reg = identidadVerificadaV52(ruc);
        if (reg) razon = texto(*reg, "razon_social");
        else aviso = kAvisoOficial;
    }
    if (r.query("sync") == "1" && (force || !anexosRUCRecientes(ruc, std::chrono::hours(24)))) {
        SyncAnexos s = syncDireccionesAnexasSUNAT(ruc, razon);
        if (!s.error.empty()) aviso += std::string(kAvisoAnexos) + s.error;
    }
    auto filas = direccionesRUC(ruc);
    if (!filas) return writeJSON(w, 500, fail(filas.error()));
    Value rows = Value::array();
    for (Row& f : *filas) rows.push_back(std::move(f));
    writeJSON(w, 200, Value{{"ok", true}, {"rows", std::move(rows)}, {"warning", aviso}});
}

}  // namespace qz
