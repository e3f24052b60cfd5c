// The guide draft preview: the form read on the shared preview gate, the draft model with its
// warnings, and the draft sheet rendered with its two template functions.
#include "guides/vista_previa_guia.h"

#include <cmath>

#include "frame/assets.h"
#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/tmpl/tmpl.h"
#include "guides/despacho_json.h"
#include "guides/registro.h"
#include "orders/vista_previa.h"
#include "frame/password.h"

namespace qz {

namespace {

constexpr std::string_view kSolicitudInvalida = "Solicitud inválida";
constexpr std::string_view kPlantilla = "templates/guia_borrador.html";

Status leerTexto(const Value& obj, std::string_view clave, std::string& destino) {
    auto t = bodyText(obj, clave);
    if (!t) return Err(std::string(kSolicitudInvalida));
    destino = std::move(*t);
    return {};
}

Status leerNumero(const Value& obj, std::string_view clave, double& destino) {
    const Value* v = bodyField(obj, clave);
    if (!v || v->is_null()) return {};
    if (!v->is_number() || !std::isfinite(v->get<double>())) return Err(std::string(kSolicitudInvalida));
    destino = v->get<double>();
    return {};
}

Result<guidePreviewItem> leerBien(const Value& v) {
    if (!v.is_object()) return Err(std::string(kSolicitudInvalida));
    guidePreviewItem it;
    for (auto [clave, destino] : {std::pair{"Codigo", &it.Codigo}, {"Descripcion", &it.Descripcion}, {"UM", &it.UM}})
        if (auto s = leerTexto(v, clave, *destino); !s) return Err(s.error());
    if (auto s = leerNumero(v, "Cantidad", it.Cantidad); !s) return Err(s.error());
    if (auto s = leerNumero(v, "Saldo", it.Saldo); !s) return Err(s.error());
    return it;
}

Result<Value> fnLogo(const std::vector<Value>& args) {
    if (args.size() != 1 || !args[0].is_string()) return Err("logo: se esperaba un texto");
    return tmpl::trustedURL(args[0].get<std::string>());
}

Result<Value> fnQty(const std::vector<Value>& args) {
    if (args.size() != 1 || !args[0].is_number()) return Err("qty: se esperaba un número");
    return Value(fixedPoint(args[0].get<double>(), 4));
}

Value datosPlantilla(const guidePreviewDoc& d) {
    Value detalle = Value::array();
    for (const auto& it : d.Detalle)
        detalle.push_back({{"Codigo", it.Codigo}, {"Descripcion", it.Descripcion}, {"UM", it.UM},
                           {"Cantidad", it.Cantidad}, {"Saldo", it.Saldo}});
    Value avisos = Value::array();
    for (const auto& a : d.Advertencias) avisos.push_back(a);
    return Value{
        {"nro_oc", d.NroOC}, {"fecha", d.Fecha}, {"motivo", d.Motivo}, {"motivo_otros", d.MotivoOtros},
        {"peso", d.Peso}, {"fecha_entrega", d.FechaEntrega}, {"direccion_partida", d.DireccionPartida},
        {"direccion_llegada", d.DireccionLlegada}, {"modalidad", d.Modalidad},
        {"transportista_ruc", d.TransRUC}, {"transportista_razon", d.TransRazon},
        {"transportista_mtc", d.TransMTC}, {"placa", d.Placa}, {"conductor_doc", d.ConductorDoc},
        {"conductor_licencia", d.ConductorLicencia}, {"ubigeo_partida", d.UbigeoPartida},
        {"ubigeo_llegada", d.UbigeoLlegada}, {"observacion", d.Observacion},
        {"Proyecto", d.Proyecto}, {"CC", d.CC}, {"Destinatario", d.Destinatario}, {"RUC", d.RUC},
        {"Detalle", std::move(detalle)}, {"Empresa", d.Empresa}, {"EmpresaRUC", d.EmpresaRUC},
        {"EmpresaDireccion", d.EmpresaDireccion}, {"Logo", d.Logo}, {"MotivoTexto", d.MotivoTexto},
        {"Advertencias", std::move(avisos)}, {"Agencia", d.Agencia},
    };
}

}  // namespace

Result<guidePreviewInput> decodeGuidePreviewInput(const Value& body) {
    // The preview decoder reads every number as a double; an item id that is a whole number is an
    // integer again here, so the registration form's own decoder still refuses 7.5.
    Value copia = body;
    if (Value* items = const_cast<Value*>(bodyField(copia, "items")); items && items->is_array()) {
        for (Value& it : *items) {
            Value* id = it.is_object() ? const_cast<Value*>(bodyField(it, "id")) : nullptr;
            if (!id || !id->is_number_float()) continue;
            const double d = id->get<double>();
            if (std::trunc(d) == d && std::fabs(d) < 9.0e15) *id = static_cast<int64_t>(d);
        }
    }
    auto guia = decodeCrearGuiaInput(copia);
    if (!guia) return Err(guia.error());
    guidePreviewInput in;
    static_cast<CrearGuiaInput&>(in) = std::move(*guia);
    for (auto [clave, destino] : {std::pair{"Proyecto", &in.Proyecto}, {"CC", &in.CC},
                                  {"Destinatario", &in.Destinatario}, {"RUC", &in.RUC}})
        if (auto s = leerTexto(body, clave, *destino); !s) return Err(s.error());
    const Value* detalle = bodyField(body, "Detalle");
    if (detalle && !detalle->is_null()) {
        if (!detalle->is_array()) return Err(std::string(kSolicitudInvalida));
        for (const Value& e : *detalle) {
            auto it = leerBien(e);
            if (!it) return Err(it.error());
            in.Detalle.push_back(std::move(*it));
        }
    }
    return in;
}

Result<guidePreviewDoc> draftGuide(const guidePreviewInput& in, const CompanyProfile& perfil) {
    guidePreviewDoc d;
    d.EmpresaRUC = std::string(kRucEmpresa);
    static_cast<guidePreviewInput&>(d) = in;
    d.Empresa = perfil.razonSocial;
    d.EmpresaDireccion = perfil.direccion;
    d.Logo = "data:image/png;base64," + base64Encode(asset("img/company-logo.png"));

    if (!toUpperU(d.NroOC).starts_with("OC-")) return Err(std::string(kErrSeleccioneOCBorrador));
    if (d.Detalle.size() > kMaxBienesBorrador) return Err(std::string(kErrDemasiadosItems));

    // OTROS shows the free text exactly as typed, even an empty one.
    d.MotivoTexto = toUpperU(trimSpace(d.Motivo)) == "OTROS" ? d.MotivoOtros : motivoSunat(d.Motivo).second;
    d.Observacion = toUpperU(trimSpace(d.Observacion));
    const std::string modalidad = toUpperU(d.Modalidad);
    d.Agencia = modalidad.find("AGENCIA") != std::string::npos;

    auto avisar = [&d](std::string_view texto) { d.Advertencias.emplace_back(texto); };
    for (auto& it : d.Detalle) {
        it.UM = unidadSunat(it.UM);
        // No tolerance here, unlike registration: the user sees any excess before registering.
        if (it.Cantidad > it.Saldo) avisar(std::string(kAvisoSobreSaldo) + it.Codigo);
    }
    if (d.Detalle.empty()) avisar(kAvisoSinBienes);
    if (!(d.Peso > 0)) avisar(kAvisoPeso);
    if (d.DireccionPartida.empty() || d.DireccionLlegada.empty()) avisar(kAvisoDirecciones);
    if (d.RUC.empty() || d.Destinatario.empty()) avisar(kAvisoDestinatario);
    if (d.Agencia && (d.TransRUC.empty() || d.TransRazon.empty())) avisar(kAvisoAgencia);
    if (esVehiculoM1L(d.Modalidad)) {
        d.TransRUC.clear();
        d.TransRazon.clear();
        d.TransMTC.clear();
        d.ConductorDoc.clear();
        if (auto placa = normalizarPlacaM1L(d.Placa)) {
            d.Placa = std::move(*placa);
        } else {
            avisar(placa.error());  // the plate stays as typed
        }
    }
    if (decodeUTF8(d.Observacion).size() > kMaxObservacionGuia) avisar(kAvisoObservacion);
    return d;
}

Result<std::string> guideDraftHTML(const guidePreviewDoc& d) {
    static const tmpl::FuncMap funcs = {{"logo", fnLogo}, {"qty", fnQty}};
    auto t = parsePage(asset(kPlantilla), funcs);
    if (!t) return Err(std::string(kErrPlantillaGuia));
    auto html = tmpl::execute(*t, datosPlantilla(d));
    if (!html) return Err(std::string(kErrRenderizarGuia));
    return html;
}

void handleGuidePreview(Response& w, const Request& r) {
    if (!previewAllowed(w, r)) return;
    auto body = decodePreview(r);
    if (!body) return w.text(400, kSolicitudInvalida);
    auto in = decodeGuidePreviewInput(*body);
    if (!in) return w.text(400, kSolicitudInvalida);
    auto doc = draftGuide(*in, currentProfile());
    if (!doc) return w.text(400, doc.error());
    auto html = guideDraftHTML(*doc);
    if (!html) return w.text(500, html.error());
    writeDraftHTML(w, *html);
}

}  // namespace qz
