// POST /api/guias/nueva: registers an internal dispatch guide against open lines of a current OC.
#include "frame/auth.h"
#include "frame/clave_envio.h"
#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "guides/registro.h"
#include "masterdata/codigos.h"
#include "masterdata/identidad_verificada.h"
#include "masterdata/padron.h"

namespace qz {
namespace {

void rechazar(Response& w, int status, std::string_view error) { writeJSON(w, status, fail(error)); }

std::string campo(const Row& row, const char* columna) {
    auto it = row.find(columna);
    return it == row.end() ? std::string() : anyString(*it);
}

// The answer of a registration from what the database function answered (or stored under the key).
void responderGuia(Response& w, const Value& respuesta) {
    const std::string nroGuia = respuesta.is_object() ? anyString(respuesta.value("nro_guia", Value())) : "";
    if (nroGuia.empty()) return rechazar(w, 500, kErrSinNumeroGuia);
    writeJSON(w, 200, Value{{"ok", true}, {"nro_guia", nroGuia}, {"message", std::string(kMsgGuiaRegistrada)}});
}

std::string guiaRegistrada(const Value& respuesta) {
    return "guía " + anyString(respuesta.value("nro_guia", Value()));
}

}  // namespace

void handleCrearGuiaAPI(Response& w, const Request& r) {
    if (r.method != "POST") return rechazar(w, 405, "Método no permitido");
    auto sesion = requireLogisticaSession(w, r);
    if (!sesion) return;
    auto cuerpo = decodeBodyEstricto(r);
    if (!cuerpo) return rechazar(w, 400, cuerpo.error());
    auto decodificado = decodeCrearGuiaInput(*cuerpo);
    if (!decodificado) return rechazar(w, 400, "Solicitud inválida");
    CrearGuiaInput in = std::move(*decodificado);
    auto clave = claveEnvio(r);
    if (!clave) return rechazar(w, 400, clave.error());
    // A repeat of a registration already stored (a retry after a lost answer, a double press) gets
    // that guide before any check: the guide it made has taken the balance the checks would ask for.
    auto previa = respuestaEnvioPrevio(kFuncionCrearGuia, *clave);
    if (!previa) return rechazar(w, 500, previa.error());
    if (*previa) {
        if (auto otra = envioAjeno(**previa)) return writeJSON(w, 409, failEnvioAjeno(guiaRegistrada(*otra)));
        return responderGuia(w, **previa);
    }

    if (auto s = normalizarObservacionGuia(in.Observacion); !s) return rechazar(w, 400, s.error());
    if (!in.ConfirmarDespacho) return rechazar(w, 400, kErrConfirmeDespacho);
    RegistroGuia reg;
    reg.nroOC = toUpperU(trimSpace(in.NroOC));
    if (reg.nroOC.empty()) return rechazar(w, 400, kErrSeleccioneOC);
    auto fecha = fechaBD(in.Fecha);
    if (!fecha) return rechazar(w, 400, fecha.error());
    reg.fecha = fecha->first;

    // Every registration reads the order's lines and then its cost centre afresh, each by its key.
    auto orden = leerPorClave({}, {reg.nroOC});
    if (!orden) return rechazar(w, 500, orden.error());
    const Rows lineas = lineasDeOrdenGuia(orden->vigentes, reg.nroOC);
    if (lineas.empty()) return rechazar(w, 404, kErrOCNoVigente);
    const Row& primera = lineas.front();
    if (esOrdenServicioGuia(reg.nroOC, primera)) return rechazar(w, 400, kErrOrdenServicio);
    // Both codes the recipient may be found under: the rule picks.
    auto catalogo = leerPorClave({normalizarCC(campo(primera, "cc_referencia")), normalizarCC(campo(primera, "centro_costo"))}, {});
    if (!catalogo) return rechazar(w, 500, catalogo.error());

    auto destinatario = destinatarioGuia(primera, catalogo->catalogo);
    if (!destinatario) return rechazar(w, 400, destinatario.error());
    reg.destinatario = std::move(*destinatario);
    auto oficial = nombreVerificadoV52(reg.destinatario.documento);
    if (!oficial) return rechazar(w, 400, "Destinatario: " + oficial.error());
    reg.destinatario.nombre = *oficial;

    if (auto s = ajustarUbigeoV52(campo(primera, "ruc"), in.DireccionPartida, in.UbigeoPartida); !s)
        return rechazar(w, 400, s.error());
    if (auto s = ajustarUbigeoV52(reg.destinatario.documento, in.DireccionLlegada, in.UbigeoLlegada); !s)
        return rechazar(w, 400, s.error());

    auto items = itemsDespachoGuia(in.Items, lineas);
    if (!items) return rechazar(w, 400, items.error());
    reg.items = std::move(*items);
    if (auto s = validarDatosTrasladoGuia(in); !s) return rechazar(w, 400, s.error());
    auto transporte = validarTransporteGuia(in, VerificadorIdentidad::oficial());
    if (!transporte) return rechazar(w, 400, transporte.error());
    reg.transporte = std::move(*transporte);
    // A guide the service would refuse could only be annulled and registered again: refused here
    // with the words its send would use.
    if (auto s = reglasServicioGRE(contenidoServicioRegistro(in, reg, lineas,
                                                             buscarContribuyenteMaestro(reg.destinatario.documento)));
        !s)
        return rechazar(w, 400, s.error());

    // One transaction in the database numbers the guide, writes its rows and lowers the balances;
    // the balances checked above are only a first answer to the user.
    Value argumentos = argumentosCrearGuia(in, reg, sesion->user.usuario);
    if (argumentos.contains("p_header")) {
        ponerClaveEnvio(argumentos["p_header"], *clave);
        // Written by the function with the guide, the number filled in from its answer.
        argumentos["p_header"]["auditoria"] = filaAuditoria("GUÍAS / DESPACHOS", "REGISTRO INTERNO", "{nro_guia}",
                                                            detalleAuditoriaGuia(in, reg), sesion->user);
    }
    Value respuesta;
    if (auto s = rpcJSON(kFuncionCrearGuia, argumentos, &respuesta); !s) {
        if (escrituraSinRespuesta()) return writeJSON(w, 500, failPudoGuardarse("La guía pudo quedar registrada"));
        // The function's own refusal (a balance or the stock it would leave) in its words.
        const std::string motivo = mensajeDeLaBase(s.error());
        return rechazar(w, 500, std::string(kErrNoTransaccional) + (motivo.empty() ? s.error() : motivo));
    }
    if (auto otra = envioAjeno(respuesta)) return writeJSON(w, 409, failEnvioAjeno(guiaRegistrada(*otra)));
    (void)esEnvioRepetido(respuesta);
    responderGuia(w, respuesta);
}

}  // namespace qz
