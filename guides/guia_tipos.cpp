// Decoding of the posted guide items and of the guide registration form.
#include "guides/guia_tipos.h"

#include <cmath>
#include <limits>

#include "frame/loose.h"
#include "frame/reply.h"

namespace qz {
namespace {

constexpr const char* kSolicitudInvalida = "Solicitud inválida";

Status leerTexto(const Value& body, std::string_view clave, std::string& destino) {
    auto t = bodyText(body, clave);
    if (!t) return Err(kSolicitudInvalida);
    destino = std::move(*t);
    return {};
}

Status leerNumero(const Value& body, std::string_view clave, double& destino) {
    const Value* v = bodyField(body, clave);
    if (!v || v->is_null()) return {};
    if (!v->is_number()) return Err(kSolicitudInvalida);
    destino = v->get<double>();
    // Quantities and the weight are figures of this world: nothing past ±1e12 or not finite.
    if (!montoAdmisible(destino)) return Err(kSolicitudInvalida);
    return {};
}

Status leerBooleano(const Value& body, std::string_view clave, bool& destino) {
    const Value* v = bodyField(body, clave);
    if (!v || v->is_null()) return {};
    if (!v->is_boolean()) return Err(kSolicitudInvalida);
    destino = v->get<bool>();
    return {};
}

}  // namespace

Result<Value> decodeBodyEstricto(const Request& r, size_t limit) {
    if (r.body.size() > limit) return Err(kSolicitudInvalida);
    // Whole numbers stay whole here; a fraction its double would change is refused.
    if (auto n = numeroInexacto(r.body, false)) return Err(faltaNumeroInexacto(*n));
    Value v = Value::parse(validUTF8(r.body), nullptr, false);
    if (v.is_discarded() || !v.is_object()) return Err(kSolicitudInvalida);
    return v;
}

Result<GuiaItemInput> decodeGuiaItemInput(const Value& v) {
    GuiaItemInput item;
    if (v.is_null()) return item;
    if (!v.is_object()) return Err(kSolicitudInvalida);
    if (const Value* id = bodyField(v, "id"); id && !id->is_null()) {
        // Only a whole number written without fraction or exponent is a line id.
        if (id->is_number_unsigned()) {
            if (id->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                return Err(kSolicitudInvalida);
            item.ID = static_cast<int64_t>(id->get<uint64_t>());
        } else if (id->is_number_integer()) {
            item.ID = id->get<int64_t>();
        } else {
            return Err(kSolicitudInvalida);
        }
    }
    if (auto s = leerNumero(v, "cantidad", item.Cantidad); !s) return Err(s.error());
    return item;
}

Result<std::vector<GuiaItemInput>> decodeGuiaItems(const Value* v) {
    std::vector<GuiaItemInput> items;
    if (!v || v->is_null()) return items;
    if (!v->is_array()) return Err(kSolicitudInvalida);
    items.reserve(v->size());
    for (const Value& e : *v) {
        auto item = decodeGuiaItemInput(e);
        if (!item) return Err(item.error());
        items.push_back(*item);
    }
    return items;
}

Result<CrearGuiaInput> decodeCrearGuiaInput(const Value& body) {
    if (!body.is_object()) return Err(kSolicitudInvalida);
    CrearGuiaInput in;
    const std::pair<const char*, std::string*> textos[] = {
        {"nro_oc", &in.NroOC},
        {"fecha", &in.Fecha},
        {"motivo", &in.Motivo},
        {"motivo_otros", &in.MotivoOtros},
        {"fecha_entrega", &in.FechaEntrega},
        {"direccion_partida", &in.DireccionPartida},
        {"direccion_llegada", &in.DireccionLlegada},
        {"modalidad", &in.Modalidad},
        {"transportista_ruc", &in.TransRUC},
        {"transportista_razon", &in.TransRazon},
        {"transportista_mtc", &in.TransMTC},
        {"placa", &in.Placa},
        {"conductor_doc", &in.ConductorDoc},
        {"conductor_licencia", &in.ConductorLicencia},
        {"ubigeo_partida", &in.UbigeoPartida},
        {"ubigeo_llegada", &in.UbigeoLlegada},
        {"observacion", &in.Observacion},
    };
    for (auto& [clave, destino] : textos)
        if (auto s = leerTexto(body, clave, *destino); !s) return Err(s.error());
    if (auto s = leerNumero(body, "peso", in.Peso); !s) return Err(s.error());
    if (auto s = leerBooleano(body, "confirmar_despacho", in.ConfirmarDespacho); !s) return Err(s.error());
    if (auto s = leerBooleano(body, "despacho_directo", in.DespachoDirecto); !s) return Err(s.error());
    auto items = decodeGuiaItems(bodyField(body, "items"));
    if (!items) return Err(items.error());
    in.Items = std::move(*items);
    return in;
}

}  // namespace qz
