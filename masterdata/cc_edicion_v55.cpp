// Cost-centre editing: the resolution of a code to a live or historic C.C., its page and its save.
#include "masterdata/cc_edicion_v55.h"

#include <cmath>

#include "frame/app.h"
#include "frame/assets.h"
#include "frame/auth.h"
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

bool is2xx(int status) { return status >= 200 && status <= 299; }

std::string texto(const Row& fila, std::string_view clave) {
    auto it = fila.find(std::string(clave));
    return it == fila.end() ? std::string() : anyString(*it);
}

std::string codigoHistorico(const ExcelCC& h) { return h.CCVigente.empty() ? h.CCBase : h.CCVigente; }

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

struct EditarProyectoInput {
    int64_t id = 0;
    std::string cc, ruc, cliente, proyecto, responsable, mercado, doc_aprob;
    double dolares = 0, soles = 0, margen = 0;
};

Result<EditarProyectoInput> decodificarEditar(const Request& r) {
    auto body = decodeBody(r);
    if (!body || !body->is_object()) return Err("cuerpo");
    EditarProyectoInput in;
    if (const Value* v = bodyField(*body, "id"); v && !v->is_null()) {
        if (!v->is_number()) return Err("tipo");
        double x = v->get<double>();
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
        if (!v->is_number()) return Err("tipo");
        *destino = v->get<double>();
    }
    return in;
}

std::string mayus(std::string_view s) { return trimSpace(toUpperU(s)); }

}  // namespace

bool ccMismaVersionV55(std::string_view codigo, std::string_view otro) {
    const std::string a = normalizarCC(codigo);
    if (a.empty()) return false;
    return a == normalizarCC(otro) && numeroMod(codigo) == numeroMod(otro);
}

Result<CCEdicion> resolverCCEdicionV55(std::string_view codigo, const Rows& proyectos,
                                       const std::vector<ExcelCC>& historico) {
    std::vector<const Row*> vivos;
    for (const Row& f : proyectos)
        if (ccMismaVersionV55(codigo, texto(f, "cc"))) vivos.push_back(&f);
    if (vivos.size() >= 2) return Err(std::string(kErrCCVariosRegistros));
    if (vivos.size() == 1) {
        Row fila = *vivos.front();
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
        if (unico) return Err(std::string(kErrCCHistoricoAmbiguo));
        unico = &h;
    }
    if (!unico) return Err(std::string(kErrCCNoEncontrado));
    if (textoMarcaAnulado({codigoHistorico(*unico), unico->Estado, unico->Proyecto, unico->Cliente}))
        return Err(std::string(kErrCCAnulado));
    return CCEdicion{filaHistorica(*unico), true};
}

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
    if (!resuelto) {
        data["Error"] = resuelto.error();
    } else {
        data["Row"] = resuelto->fila;
        data["Historico"] = resuelto->historico;
        data["Error"] = "";
    }
    render(w, asset("templates/proyecto_editar.html"), data);
}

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
    const std::string nombreOficial = identidad->contains("razon_social") ? anyString((*identidad)["razon_social"]) : "";
    const std::string domicilioOficial =
        identidad->contains("domicilio_fiscal") ? trimSpace(anyString((*identidad)["domicilio_fiscal"])) : "";
    if (trimSpace(nombreOficial).empty() || trimSpace(par.documento).empty() || trimSpace(in->proyecto).empty())
        return writeJSON(w, 400, fail(kErrCCObligatorios));

    const std::string responsable = mayus(in->responsable);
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

    auto resuelto = cargarCCEdicionV55(in->cc);
    if (!resuelto) return writeJSON(w, 409, fail(resuelto.error()));
    const int64_t idResuelto = anyInt64(resuelto->fila.contains("id") ? resuelto->fila["id"] : Value());
    if (in->id != idResuelto || resuelto->historico != (in->id == 0)) return writeJSON(w, 409, fail(kErrCCCambio));

    if (resuelto->historico) {
        Value datos = cambios;
        for (const char* k : {"cc", "total_ventas", "margen_final", "fecha_venta", "fecha_creacion_cc"})
            datos[k] = resuelto->fila[k];
        Value respuesta;
        auto s = rpcJSON(kFuncionRegularizarCC, Value{{"p_datos", datos}, {"p_usuario", session->user.usuario}}, &respuesta);
        if (!s) return writeJSON(w, 409, fail(s.error()));
        if (!respuesta.is_object())
            return writeJSON(w, 409, fail("Supabase RPC " + std::string(kFuncionRegularizarCC) + ": respuesta no es un objeto"));
        if (!respuesta.contains("ok") || !anyBool(respuesta["ok"])) return writeJSON(w, 500, fail(kErrCCNoConfirmado));
        // The database function writes the audit row of a registration itself.
    } else {
        // Asking for the changed row back tells a row deleted since the check from a saved edit.
        Query ruta("bd_proyectos");
        ruta.eq("id", std::to_string(in->id));
        auto p = supabaseRequest("PATCH", ruta.str(), wireJSON(cambios), "return=representation");
        if (!p) return writeJSON(w, 500, fail(p.error()));
        if (!is2xx(p->status))
            return writeJSON(w, 500, fail("Supabase HTTP " + std::to_string(p->status) + ": " + p->body.substr(0, 4096)));
        auto cambiadas = decodeRows(p->body);
        if (!cambiadas) return writeJSON(w, 500, fail(cambiadas.error()));
        if (cambiadas->empty()) return writeJSON(w, 409, fail(kErrCCCambio));
        registrarAuditoria(kModuloProyectos, "EDICIÓN", texto(resuelto->fila, "cc"),
                           "Cliente " + nombreOficial + " | Proyecto " + in->proyecto, session->user);
    }

    if (!domicilioOficial.empty()) (void)ensureClienteMaster(par.documento, nombreOficial, domicilioOficial);
    writeJSON(w, 200, okMessage(kMsgCCActualizado));
}

}  // namespace qz
