// The regularisation interface, the guide management page and the retired routes.
#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/clave_envio.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/patterns.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "frame/settings.h"
#include "guides/artefactos.h"
#include "guides/envio_registro.h"
#include "guides/gre_gate.h"
#include "guides/registro.h"
#include "guides/regularizacion.h"
#include "platform/file_lock.h"

namespace qz {

namespace {

constexpr std::string_view kSolicitudInvalida = "Solicitud inválida";
constexpr std::string_view kPlantilla = "templates/guia_gestionar.html";

bool esNroGuia(std::string_view s) { return RE2::FullMatch(std::string(s), patterns().guia); }

// Claimed, and the rows show the send of that claim never began: nothing reached the service.
bool reclamoSinInicio(const Rows& filas) { return reclamadaSinTicket(filas) && reclamoDe(filas).envioNoIniciado(); }

// Internal: never sent, refused by the service at its send, or claimed by a send that never
// began; no ticket in the rows or the guide's journal, and no send of this PC that may be at SUNAT
// whatever the rows say (a database restored from a copy older than it).
bool guiaInterna(std::string_view nro, const Rows& filas) {
    auto ticket = recoveryTicket(nro, filas);
    return ticket && ticket->empty() && (greMaySend(filas) || rechazadaAlEnviar(filas) || reclamoSinInicio(filas)) &&
           !envioQuizaEnSunat(nro, filas);
}

// Another PC claimed the guide a moment ago and may be sending it right now. A claim whose send
// never began is not: its start is a compare-and-set that finds the guide annulled.
bool enviandoEnOtraPC(const Rows& filas) {
    const ReclamoEnvio rec = reclamoDe(filas);
    if (!reclamadaSinTicket(filas) || !rec.presente() || rec.pc == pcIdentity() || rec.envioNoIniciado()) return false;
    auto ahora = relojBase();
    return !ahora || reclamoFresco(rec, *ahora);
}

std::string columna(const Row& fila, const char* clave) {
    auto it = fila.find(clave);
    return it == fila.end() ? std::string() : anyString(*it);
}

// asentarConocimiento under this PC's turns on the guide's folder; a send of another program of
// this PC in flight writes its own outcome, and the database then refuses what it must.
Status asentarSiNoEnviaOtroPrograma(std::string_view nro, Rows& filas) {
    platform::FileLock candado(candadoEnvioPath(nro));
    platform::FileLock enCurso(candadoEnCursoPath(nro), false);
    if (!candado.error().empty() || enCurso.busy() || !enCurso.error().empty()) return {};
    // Files of another guide tell these rows nothing: the checks of the annulment read them again.
    if (auto r = asentarConocimiento(nro, filas); !r && r.error() != kErrArchivosOtraGuia) return Err(r.error());
    return {};
}

}  // namespace

void handleRegularizarGuiaAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto sesion = requireLogisticaSession(w, r);
    if (!sesion) return;
    auto body = decodeBodyEstricto(r);
    if (!body) return writeJSON(w, 400, fail(kSolicitudInvalida));
    auto in = decodeRegularizacionInput(*body);
    if (!in) return writeJSON(w, 400, fail(kSolicitudInvalida));
    normalizarRegularizacion(*in);
    if (auto s = validarRegularizacion(*in); !s) return writeJSON(w, 400, fail(s.error()));
    auto clave = claveEnvio(r);
    if (!clave) return writeJSON(w, 400, fail(clave.error()));

    // A database restored from an older copy is first told what this PC knows of every guide.
    std::string aviso;
    if (auto s = asegurarBaseAlDia(&aviso, in->NroGuia); !s) return writeJSON(w, 409, fail(s.error()));
    if (!aviso.empty()) return writeJSON(w, 409, fail(aviso));
    // A send or recovery of this program never runs while the guide is being regularised.
    std::lock_guard<std::mutex> lock(guideEmissionLock(in->NroGuia));
    auto filas = buscarFilasGuia(in->NroGuia, "*");
    if (!filas) return writeJSON(w, 404, fail(textoParaElPersonal(filas.error())));
    if (auto s = checkGreRows(in->NroGuia, *filas); !s) return writeJSON(w, 409, fail(s.error()));
    // What this PC knows of the guide's send goes into its rows before the database decides: a
    // send this PC began may be at SUNAT whatever a restored database says. An annulment of a
    // guide whose folder cannot be settled is refused; a BAJA or a return is for the database.
    if (auto s = asentarSiNoEnviaOtroPrograma(in->NroGuia, *filas); !s && in->Modo == "ANULAR_INTERNA")
        return writeJSON(w, 409, fail(s.error()));
    // A regularisation this form already made is answered as it was: the guide it changed would now
    // fail the checks below.
    auto previa = respuestaEnvioPrevio(kFuncionRestituirGuia, *clave);
    if (!previa) return writeJSON(w, 500, fail(previa.error()));
    if (*previa) {
        if (envioAjeno(**previa)) return writeJSON(w, 409, failEnvioAjeno("regularización de la guía " + in->NroGuia));
        return writeJSON(w, 200, **previa);
    }
    if (!filas->empty() && toUpperU(columna(filas->front(), "estado")).find("ANULAD") != std::string::npos)
        return writeJSON(w, 409, fail(kErrGuiaYaAnulada));
    if ((in->Modo == "ANULAR_INTERNA" || in->Modo == "BAJA") && enviandoEnOtraPC(*filas))
        return writeJSON(w, 409, fail(kErrEnvioOtraPC));
    if (const ReclamoEnvio rec = reclamoDe(*filas); in->Modo == "ANULAR_INTERNA" && reclamoSinInicio(*filas) &&
                                                     !registroNombraReclamo(in->NroGuia, rec.id) &&
                                                     reclamoAnteriorARestauracion(rec))
        return writeJSON(w, 409, fail(kErrReclamoAnteriorARestauracion));
    if (in->Modo == "ANULAR_INTERNA" && !guiaInterna(in->NroGuia, *filas))
        return writeJSON(w, 409, fail(kErrGuiaEnviadaIncierta));

    Value respuesta;
    Value datos = datosRegularizacion(*in);
    ponerClaveEnvio(datos, *clave);
    const Value args{{"p_nro", in->NroGuia},
                     {"p_modo", in->Modo},
                     {"p_datos", std::move(datos)},
                     {"p_usuario", sesion->user.usuario},
                     {"p_nombre", sesion->user.nombreCompleto}};
    if (auto s = rpcJSON(kFuncionRestituirGuia, args, &respuesta); !s) {
        if (escrituraSinRespuesta())
            return writeJSON(w, 500, failPudoGuardarse("La regularización de la guía " + in->NroGuia + " pudo quedar registrada"));
    {
        // The function's own refusal says what to do; anything else is reported as not confirmed.
        if (const std::string propio = mensajeDeLaBase(s.error()); !propio.empty()) return writeJSON(w, 409, fail(propio));
        return writeJSON(w, 409, fail(std::string(kErrOperacionNoConfirmada) + s.error()));
    }
    }
    if (envioAjeno(respuesta)) return writeJSON(w, 409, failEnvioAjeno("regularización de la guía " + in->NroGuia));
    (void)esEnvioRepetido(respuesta);
    const auto ok = respuesta.find("ok");
    if (ok == respuesta.end() || !ok->is_boolean() || !ok->get<bool>())
        return writeJSON(w, 409, fail(kErrRestitucionNoConfirmada));
    writeJSON(w, 200, respuesta);
}

void handleGestionGuiaPage(Response& w, const Request& r) {
    auto sesion = sessionFromRequest(r);
    if (!sesion || !puedeOperarLogistica(sesion->user)) return w.text(403, kErrAccesoNoAutorizado);
    const std::string nro = normalizarNroGuiaEntrada(r.query("nro"));
    if (!esNroGuia(nro)) return w.text(400, kErrSeleccioneGuia);

    Value data{{"Version", std::string(kVersion)}, {"User", userData(sesion->user)}, {"Nro", nro},
               {"Admin", true}, {"RUC", std::string(kRucEmpresa)}, {"SOL", setting("sunat_sol_url")}};
    auto pagina = [&](Value d) { render(w, asset(kPlantilla), d); };
    std::string aviso;
    if (auto s = asegurarBaseAlDia(&aviso, nro); !s) aviso = s.error();
    data["Aviso"] = aviso;
    // A send of this guide by this program writes its own outcome: the page does not wait for it.
    std::unique_lock<std::mutex> lock(guideEmissionLock(nro), std::try_to_lock);
    auto filas = buscarFilasGuia(nro, "*");
    if (!filas) {
        data["Error"] = filas.error();
        return pagina(std::move(data));
    }
    if (auto s = checkGreRows(nro, *filas); !s) {
        data["Error"] = s.error();
        return pagina(std::move(data));
    }
    // The page shows what the rows say once this PC's knowledge is in them; files of another
    // guide leave the rows as they are.
    if (lock.owns_lock()) (void)asentarSiNoEnviaOtroPrograma(nro, *filas);
    const Row& primera = filas->front();
    const std::string oc = columna(primera, "nro_oc_asociada");
    const std::string estado = columna(primera, "estado");
    const std::string fiscal = columna(primera, "estado_sunat");
    const bool anulada = toUpperU(estado).find("ANULAD") != std::string::npos;
    const bool interna = !anulada && guiaInterna(nro, *filas);
    const std::string fiscalU = toUpperU(trimSpace(fiscal));
    const bool aceptada = !anulada && (fiscalU == "ACEPTADA" || fiscalU == "ACEPTADA SUNAT" ||
                                       (fiscalU.empty() && toUpperU(estado) == "ACEPTADA SUNAT"));
    data["OC"] = oc;
    data["Estado"] = estado;
    data["Fiscal"] = fiscal;
    data["Cliente"] = columna(primera, "destinatario_nombre");
    data["Anulada"] = anulada;
    data["Interna"] = interna;
    data["Aceptada"] = aceptada;
    data["FiscalPosible"] = !anulada && !interna && oc.starts_with("OC-");
    if (toUpperU(trimSpace(fiscal)) == kEstadoVigenteTrasAnular) data["NotaSunat"] = columna(primera, "cdr_mensaje");

    auto devoluciones = fetchFilteredRows(
        "bd_devoluciones", "id,guia_origen_id,guia_devolucion,emisor_devolucion,cantidad_devuelta,reingreso_kardex,fecha",
        "id.asc", 1000, {{"nro_oc", {"eq." + oc}}});
    if (!devoluciones) {
        data["Error"] = std::string(kErrLecturaDevoluciones) + devoluciones.error();
        return pagina(std::move(data));
    }
    std::set<int64_t> ids;
    for (const Row& f : *filas) ids.insert(anyInt64(f.value("id", Value())));
    Value hist = Value::array();
    std::map<int64_t, double> devuelto;
    for (const Row& d : *devoluciones) {
        const int64_t origen = anyInt64(d.value("guia_origen_id", Value()));
        if (!ids.contains(origen)) continue;  // a return of another guide of the same order
        devuelto[origen] += anyFloat(d.value("cantidad_devuelta", Value()));
        Value h = d;
        h["CantidadTexto"] = anyString(d.value("cantidad_devuelta", Value()));
        h["Reingreso"] = d.value("reingreso_kardex", Value()).is_boolean() && d.value("reingreso_kardex", Value()).get<bool>();
        hist.push_back(std::move(h));
    }
    Value items = Value::array();
    for (const Row& f : *filas) {
        const int64_t id = anyInt64(f.value("id", Value()));
        const double desp = anyFloat(f.value("cantidad_despachada", Value()));
        const double dev = devuelto[id];
        items.push_back(Value{{"ID", id}, {"Codigo", columna(f, "codigo_producto")}, {"Desp", desp}, {"Dev", dev},
                              {"Disponible", anulada ? 0.0 : std::max(desp - dev, 0.0)}});
    }
    data["Items"] = std::move(items);
    data["Hist"] = std::move(hist);
    Value baja = jsonMap(jsonMap(primera.value("detalle_json", Value())).value("regularizacion_v48", Value()));
    data["BajaDetalle"] = baja.is_object() ? baja : Value::object();
    pagina(std::move(data));
}

void handleAnularGuiaAPI(Response& w, const Request&) { writeJSON(w, 409, fail(kErrAnularRetirada)); }

void handleCrearDevolucionAPI(Response& w, const Request&) { writeJSON(w, 409, fail(kErrDevolucionRetirada)); }

void handleDevolucionPage(Response& w, const Request& r) {
    const std::string nro = normalizarNroGuiaEntrada(r.query("nro"));
    if (!esNroGuia(nro)) return w.redirect(303, "/module/guias");
    w.redirect(303, "/module/guias/gestionar?nro=" + queryEscape(nro));
}

}  // namespace qz
