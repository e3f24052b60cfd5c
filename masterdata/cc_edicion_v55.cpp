// Cost-centre editing: the resolution of a code to a live or historic C.C., its page and its save.
#include "masterdata/cc_edicion_v55.h"

#include <cmath>

#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
#include "frame/clave_envio.h"
#include "frame/loose.h"
#include "frame/modules.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "masterdata/codigos.h"
#include "masterdata/identidad.h"
#include "masterdata/identidad_verificada.h"
#include "masterdata/maestros.h"
#include "masterdata/proyectos.h"

namespace qz {
namespace {

// A missing column reads as empty text, so the matching and annulment checks below need no
// presence test of their own.
std::string texto(const Row& fila, std::string_view clave) {
    auto it = fila.find(std::string(clave));
    return it == fila.end() ? std::string() : anyString(*it);
}

// Matching, the annulment check and the "cc" of the resulting row all take the code from here, so
// they agree on which one speaks for a record: the base code stands in only when the current one
// is empty.
std::string codigoHistorico(const ExcelCC& h) { return h.CCVigente.empty() ? h.CCBase : h.CCVigente; }

// Lays a historic record out under the column names of a live project row, so the page and the
// save read both kinds alike. The id 0 is what the page sends back and what the save takes as "not
// registered yet". The seller fills both "vendedor" and "responsable".
Row filaHistorica(const ExcelCC& h) {
    ParIdentidad par = identidadParV53(h.Cliente, h.RUCDNI);
    return Row{{"id", 0},
               {"cc", codigoHistorico(h)},
               {"ruc_dni", par.documento},
               {"cliente", par.nombre},
               {"proyecto_hvac", h.Proyecto},
               {"vendedor", h.Vendedor},
               {"responsable", h.Vendedor},
               {"tipo_mercado", h.TipoMercado},
               {"dolares", h.Dolares},
               {"soles", h.Soles},
               {"total_ventas", h.TotalVentas},
               {"margen_inicial", h.MargenInicial},
               {"margen_final", h.MargenFinal},
               {"fecha_venta", h.FechaVenta},
               {"fecha_creacion_cc", h.FechaCreacionCC},
               {"orden_compra_servicio", ""}};
}

// The defaults carry meaning: an id left at 0 asks for the registration of a historic C.C., and an
// amount that was not sent counts as 0.
struct EditarProyectoInput {
    int64_t id = 0;
    std::string cc, ruc, cliente, proyecto, responsable, mercado, doc_aprob;
    double dolares = 0, soles = 0, margen = 0;
};

// Stops at the first field of the wrong type. The short error texts do not reach the user: the
// handler answers one general message for all of them.
Result<EditarProyectoInput> decodificarEditar(const Request& r) {
    auto body = decodeBody(r);
    if (!body || !body->is_object()) return Err("cuerpo");
    EditarProyectoInput in;
    if (const Value* v = bodyField(*body, "id"); v && !v->is_null()) {
        if (!v->is_number()) return Err("tipo");
        double x = v->get<double>();
        // The id arrives as a double, so 12.5, NaN and infinity are refused before the cast. The
        // bound 9.0e15 lies under 2^53 (about 9.007e15), up to which a double holds whole numbers
        // exactly. A negative id passes here and is refused by the handler.
        if (!std::isfinite(x) || x != std::floor(x) || std::fabs(x) > 9.0e15) return Err("tipo");
        in.id = static_cast<int64_t>(x);
    }
    std::pair<const char*, std::string*> textos[] = {
        {"cc", &in.cc},   {"ruc", &in.ruc},   {"cliente", &in.cliente},     {"proyecto", &in.proyecto},
        {"responsable", &in.responsable},     {"mercado", &in.mercado},     {"doc_aprob", &in.doc_aprob},
    };
    for (auto& [clave, destino] : textos) {
        auto t = bodyText(*body, clave);
        if (!t) return Err(t.error());
        *destino = std::move(*t);
    }
    std::pair<const char*, double*> numeros[] = {{"dolares", &in.dolares}, {"soles", &in.soles}, {"margen", &in.margen}};
    for (auto& [clave, destino] : numeros) {
        const Value* v = bodyField(*body, clave);
        if (!v || v->is_null()) continue;
        // A number sent as text, such as "12", is refused rather than converted; only an absent or
        // null one keeps its 0.
        if (!v->is_number()) return Err("tipo");
        *destino = v->get<double>();
    }
    return in;
}

std::string mayus(std::string_view s) { return trimSpace(toUpperU(s)); }

}  // namespace

// Compares the reduced key and the modification number separately. "PV 1234-2024 MOD 2" and
// "1234-2024MOD2" are the same version, while "1234-2024" is not, its number being 0. An empty key
// matches nothing, otherwise two blank codes would count as the same C.C.
bool ccMismaVersionV55(std::string_view codigo, std::string_view otro) {
    const std::string a = normalizarCC(codigo);
    if (a.empty()) return false;
    return a == normalizarCC(otro) && numeroMod(codigo) == numeroMod(otro);
}

// Live rows come first: the historic records are looked at only when no live row matches, so a
// C.C. already registered is never offered for registration again. The answer must be a single
// match on either side.
Result<CCEdicion> resolverCCEdicionV55(std::string_view codigo, const Rows& proyectos,
                                       const std::vector<ExcelCC>& historico) {
    std::vector<const Row*> vivos;
    for (const Row& f : proyectos)
        if (ccMismaVersionV55(codigo, texto(f, "cc"))) vivos.push_back(&f);
    // The count comes before the annulment check, so two matching rows are refused even when one
    // of them is annulled.
    if (vivos.size() >= 2) return Err(std::string(kErrCCVariosRegistros));
    if (vivos.size() == 1) {
        // Works on a copy because the rows given are constant and the client fields are rewritten
        // below.
        Row fila = *vivos.front();
        // An annulled live row ends the resolution here; it does not fall through to a historic
        // record of the same code.
        if (textoMarcaAnulado({texto(fila, "cc"), texto(fila, "proyecto_hvac"), texto(fila, "cliente")}))
            return Err(std::string(kErrCCAnulado));
        ParIdentidad par = identidadParV53(texto(fila, "cliente"), texto(fila, "ruc_dni"));
        fila["cliente"] = par.nombre;
        fila["ruc_dni"] = par.documento;
        return CCEdicion{std::move(fila), false};
    }
    const ExcelCC* unico = nullptr;
    for (const ExcelCC& h : historico) {
        if (!ccMismaVersionV55(codigo, codigoHistorico(h))) continue;
        // The loop runs on after a first match precisely to notice a second one, which makes the
        // record ambiguous.
        if (unico) return Err(std::string(kErrCCHistoricoAmbiguo));
        unico = &h;
    }
    if (!unico) return Err(std::string(kErrCCNoEncontrado));
    // Historic records have a state field, so it is searched for the mark together with the code,
    // project and client.
    if (textoMarcaAnulado({codigoHistorico(*unico), unico->Estado, unico->Proyecto, unico->Cliente}))
        return Err(std::string(kErrCCAnulado));
    return CCEdicion{filaHistorica(*unico), true};
}

// The page calls this when it opens and the save calls it again, which lets the save notice a C.C.
// that changed in between.
Result<CCEdicion> cargarCCEdicionV55(std::string_view codigo) {
    auto filas = fetchFilteredRows("bd_proyectos", "*", "id.desc", 1000);
    if (!filas) return Err(filas.error());
    return resolverCCEdicionV55(codigo, *filas, cargarExcelHistorico());
}

void handleEditarProyectoPage(Response& w, const Request& r) {
    auto session = sessionFromRequest(r);
    if (!session || !puedeOperarLogistica(session->user)) return w.text(403, "Sin permiso");
    const std::string cc = trimSpace(r.query("cc"));
    if (cc.empty()) return w.text(400, "Falta C.C.");
    Value data{{"Version", std::string(kVersion)}, {"User", userData(session->user)}};
    auto resuelto = cargarCCEdicionV55(cc);
    // A code that cannot be resolved still gets the page, with the reason in "Error" and no "Row";
    // only the permission and missing-code checks answer in plain text.
    if (!resuelto) {
        data["Error"] = resuelto.error();
    } else {
        data["Row"] = resuelto->fila;
        data["Historico"] = resuelto->historico;
        data["Error"] = "";
    }
    render(w, asset("templates/proyecto_editar.html"), data);
}

// The order of steps matters: input and client identity are checked, a repeated submission is
// answered, the C.C. is resolved afresh, and only then is anything written. The client master is
// touched last, after the save is confirmed.
void handleEditarProyectoAPI(Response& w, const Request& r) {
    if (r.method != "POST") return writeJSON(w, 405, fail("Método no permitido"));
    auto session = requireLogisticaSession(w, r);
    if (!session) return;
    auto in = decodificarEditar(r);
    if (!in || in->id < 0 || trimSpace(in->cc).empty()) return writeJSON(w, 400, fail("Solicitud inválida"));
    // The margin keeps no sign check: a registered project may have closed at a loss.
    if (auto s = revisarVentas(in->dolares, in->soles); !s) return writeJSON(w, 400, fail(s.error()));

    ParIdentidad par = identidadParV53(in->cliente, in->ruc);
    auto identidad = identidadVerificadaV52(par.documento);
    if (!identidad) return writeJSON(w, 400, fail(identidad.error()));
    // The name that gets stored is the one from the verified identity, not the one typed in the
    // form. An identity without "razon_social" leaves it empty, and the mandatory check below
    // refuses the save.
    const std::string nombreOficial = identidad->contains("razon_social") ? anyString((*identidad)["razon_social"]) : "";
    const std::string domicilioOficial =
        identidad->contains("domicilio_fiscal") ? trimSpace(anyString((*identidad)["domicilio_fiscal"])) : "";
    if (trimSpace(nombreOficial).empty() || trimSpace(par.documento).empty() || trimSpace(in->proyecto).empty())
        return writeJSON(w, 400, fail(kErrCCObligatorios));

    const std::string responsable = mayus(in->responsable);
    // Both ways of saving start from this one set of changes. The responsible person goes to two
    // columns so that they stay equal.
    Value cambios{{"ruc_dni", trimSpace(par.documento)},
                  {"cliente", mayus(nombreOficial)},
                  {"proyecto_hvac", mayus(in->proyecto)},
                  {"vendedor", responsable},
                  {"responsable", responsable},
                  {"tipo_mercado", mayus(in->mercado)},
                  {"dolares", in->dolares},
                  {"soles", in->soles},
                  {"margen_inicial", in->margen},
                  {"orden_compra_servicio", mayus(in->doc_aprob)}};

    auto clave = claveEnvio(r);
    if (!clave) return writeJSON(w, 400, fail(clave.error()));
    // A save this form already made has moved the C.C. on (a historic one is registered now): its
    // repeat is answered with that save before the checks below would refuse it.
    const std::string_view funcion = in->id == 0 ? kFuncionRegularizarCC : kFuncionEditarCC;
    // The key is looked up under the function that this id would call, since the registration and
    // the edit are separate functions. An empty result means no earlier save was found.
    auto previa = respuestaEnvioPrevio(funcion, *clave);
    if (!previa) return writeJSON(w, 500, fail(previa.error()));
    if (*previa) {
        if (envioAjeno(**previa)) return writeJSON(w, 409, failEnvioAjeno("edición del C.C. " + trimSpace(in->cc)));
        return writeJSON(w, 200, okMessage(kMsgCCActualizado));
    }

    auto resuelto = cargarCCEdicionV55(in->cc);
    if (!resuelto) return writeJSON(w, 409, fail(resuelto.error()));
    const int64_t idResuelto = anyInt64(resuelto->fila.contains("id") ? resuelto->fila["id"] : Value());
    // Suppose a historic C.C. was opened, so the form sends id 0, and somebody registered it
    // meanwhile as id 57: 57 differs from 0 and the save is refused. The second test also demands
    // that id 0 goes with a historic record and any other id with a live one.
    if (in->id != idResuelto || resuelto->historico != (in->id == 0)) return writeJSON(w, 409, fail(kErrCCCambio));
    const std::string cc = texto(resuelto->fila, "cc");

    Value respuesta;
    Status guardado;
    if (resuelto->historico) {
        // The form has no fields for the code, the sales total, the final margin or the dates, so
        // a registration takes them from the resolved record; an edit sends only the changes.
        Value datos = cambios;
        for (const char* k : {"cc", "total_ventas", "margen_final", "fecha_venta", "fecha_creacion_cc"})
            datos[k] = resuelto->fila[k];
        // The database function writes the audit row of a registration itself.
        guardado = rpcJSON(kFuncionRegularizarCC,
                           Value{{"p_datos", datos}, {"p_usuario", session->user.usuario}, {"p_clave", *clave}}, &respuesta);
    } else {
        Value payload{{"id", in->id}, {"cambios", cambios}};
        ponerClaveEnvio(payload, *clave);
        // The audit row travels in the same call as the edit instead of being written by a second
        // one.
        payload["auditoria"] = filaAuditoria(kModuloProyectos, "EDICIÓN", cc,
                                             "Cliente " + nombreOficial + " | Proyecto " + in->proyecto, session->user);
        guardado = rpcJSON(kFuncionEditarCC, Value{{"p_payload", std::move(payload)}}, &respuesta);
    }
    // Must come before the general failure branch: without an answer the write may still have
    // happened, and the user has to be told so rather than that it failed.
    if (!guardado && escrituraSinRespuesta())
        return writeJSON(w, 500, failPudoGuardarse("La edición del C.C. " + cc + " pudo quedar guardada"));
    if (!guardado) {
        // Prefers the message extracted from the database error and falls back to the raw error
        // when there is none.
        const std::string motivo = mensajeDeLaBase(guardado.error());
        return writeJSON(w, 409, fail(motivo.empty() ? guardado.error() : motivo));
    }
    if (envioAjeno(respuesta)) return writeJSON(w, 409, failEnvioAjeno("edición del C.C. " + cc));
    (void)esEnvioRepetido(respuesta);
    // A call that went through is not proof enough; the answer itself has to say ok before the
    // save is reported as done.
    if (!anyBool(respuesta.value("ok", Value()))) return writeJSON(w, 500, fail(kErrCCNoConfirmado));

    // The result is dropped on purpose of order: the C.C. is already saved, so trouble with the
    // client master must not turn the answer into an error.
    if (!domicilioOficial.empty()) (void)ensureClienteMaster(par.documento, nombreOficial, domicilioOficial);
    writeJSON(w, 200, okMessage(kMsgCCActualizado));
}

}  // namespace qz
