// The official RUC/DNI look-up at the APIsPERU service, with the taxpayer master as fallback.
#include "masterdata/padron.h"

#include <unordered_set>

#include "frame/app.h"
#include "frame/loose.h"
#include "frame/rest.h"
#include "frame/settings.h"
#include "masterdata/direcciones.h"
#include "masterdata/gre_config.h"
#include "masterdata/identidad.h"
#include "masterdata/maestros.h"

namespace qz {

namespace {

constexpr size_t kLimiteRespuesta = 1048576;
// The shared client refuses a body over its cap; a larger cap lets a long answer be cut at
// 1 MiB as the look-up reads it, instead of failing as a transport error.
constexpr size_t kTopeTransporte = 4u << 20;
constexpr std::string_view kSelectMaestro = "id,tipo_registro,ruc,razon_social,domicilio_fiscal,telefono,contacto";

const Value& clave(const Value& o, std::string_view nombre) {
    static const Value nulo;
    if (!o.is_object()) return nulo;
    auto it = o.find(nombre);
    return it == o.end() ? nulo : *it;
}

std::string texto(const Value& o, std::string_view nombre) { return anyString(clave(o, nombre)); }

std::string recortarGuionesYBlancos(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '-')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '-')) --b;
    return std::string(s.substr(a, b - a));
}

// The fiscal ubigeo of the address book for the fallback record; empty when none or unreadable.
std::string ubigeoFiscalLibreta(const std::string& ruc) {
    if (ruc.size() != 11) return "";
    auto filas = direccionesRUC(ruc);
    if (!filas) return "";
    for (const Row& f : *filas)
        if (anyBool(clave(f, "es_fiscal"))) return texto(f, "ubigeo");
    return "";
}

// Refreshes the taxpayer master after a successful look-up; every failure is ignored.
void refrescarMaestro(const std::optional<Row>& maestro, const Value& registro) {
    const std::string razon = registro["razon_social"].get<std::string>();
    const std::string domicilio = registro["domicilio_fiscal"].get<std::string>();
    const std::string telefono = registro["telefono"].get<std::string>();
    if (maestro) {
        long long id = anyInt64(clave(*maestro, "id"));
        if (id <= 0) return;
        Value cambios = {{"razon_social", razon}};
        if (!domicilio.empty()) cambios["domicilio_fiscal"] = domicilio;
        Value completar = Value::object();
        if (!telefono.empty()) completar["telefono"] = telefono;
        (void)actualizarMaestro(id, cambios, completar);
        return;
    }
    Value nueva = {{"tipo_registro", "CONTRIBUYENTE"}, {"ruc", registro["ruc"]}, {"razon_social", razon}};
    if (!domicilio.empty()) nueva["domicilio_fiscal"] = domicilio;
    if (!telefono.empty()) nueva["telefono"] = telefono;
    (void)insertarMaestroSiFalta(nueva, {});
}

}  // namespace

std::optional<Row> buscarContribuyenteMaestro(std::string_view documento) {
    Query q{"bd_maestros"};
    q.eq("ruc", documento).select(kSelectMaestro).order("id.desc").limit(20);
    auto a = supabaseRequest("GET", q.str());
    if (!a) return std::nullopt;
    // The status is not examined: an error answer does not decode as a list of rows.
    auto filas = decodeRows(a->body);
    if (!filas) return std::nullopt;
    for (Row& f : *filas)
        if (!texto(f, "razon_social").empty()) return std::move(f);
    return std::nullopt;
}

std::string completarDomicilio(std::string_view direccion, std::string_view distrito, std::string_view provincia,
                               std::string_view departamento) {
    std::string d(direccion);
    if (d.empty() || distrito.empty()) return d;
    if (toUpperU(d).find(toUpperU(distrito)) != std::string::npos) return d;
    std::string unido = d + " - " + std::string(distrito) + " - " + std::string(provincia) + " - " + std::string(departamento);
    return recortarGuionesYBlancos(unido);
}

Value registroIdentidad(std::string_view documento, const Value& r) {
    const bool esRUC = documento.size() == 11;
    const std::string paterno = texto(r, "apellidoPaterno"), materno = texto(r, "apellidoMaterno");
    Value reg = Value::object();
    reg["ruc"] = std::string(documento);
    reg["fuente"] = std::string(kFuenteApisPeru);
    reg["nombres"] = texto(r, "nombres");
    reg["apellidos"] = trimSpace(paterno + " " + materno);
    Value telefonos = Value::array();
    if (esRUC) {
        std::string razon = texto(r, "razonSocial");
        if (razon.empty()) razon = texto(r, "razon_social");
        reg["razon_social"] = toUpperU(trimSpace(razon));
        reg["nombre_comercial"] = texto(r, "nombreComercial");
        std::string dom = completarDomicilio(texto(r, "direccion"), texto(r, "distrito"), texto(r, "provincia"),
                                             texto(r, "departamento"));
        reg["domicilio_fiscal"] = toUpperU(trimSpace(dom));
        reg["ubigeo"] = texto(r, "ubigeo");
        reg["estado"] = toUpperU(texto(r, "estado"));
        reg["condicion"] = toUpperU(texto(r, "condicion"));
        reg["capital"] = texto(r, "capital");
        const Value& tel = clave(r, "telefonos");
        if (tel.is_array())
            for (const Value& t : tel)
                if (std::string s = anyString(t); !s.empty()) telefonos.push_back(s);
    } else {
        // Only the ends are trimmed: an empty middle part leaves two blanks inside.
        reg["razon_social"] = toUpperU(trimSpace(paterno + " " + materno + " " + texto(r, "nombres")));
        for (const char* k : {"nombre_comercial", "domicilio_fiscal", "ubigeo", "estado", "condicion", "capital"})
            reg[k] = "";
    }
    reg["telefono"] = telefonos.empty() ? std::string() : telefonos[0].get<std::string>();
    reg["telefonos"] = std::move(telefonos);
    return reg;
}

std::expected<Value, FalloPadron> registroDesdeRespuesta(std::string_view documento, int status, std::string_view body) {
    if (status < 200 || status > 299)
        return std::unexpected(FalloPadron{"APIsPERÚ respondió HTTP " + std::to_string(status)});
    auto v = parseLoose(body.substr(0, kLimiteRespuesta));
    if (!v || !v->is_object()) return std::unexpected(FalloPadron{"APIsPERÚ devolvió una respuesta JSON inválida"});
    const Value* respuesta = &*v;
    if (auto it = v->find("data"); it != v->end() && it->is_object()) respuesta = &*it;
    // An answer about another document is never replaced by the master row.
    if (auto s = comprobarDocumentoRespuesta(documento, *respuesta); !s)
        return std::unexpected(FalloPadron{s.error(), false});
    Value reg = registroIdentidad(documento, *respuesta);
    if (trimSpace(reg["razon_social"].get<std::string>()).empty())
        return std::unexpected(FalloPadron{"No se obtuvo razón social/nombre del documento"});
    return reg;
}

Value registroRespaldoMaestro(std::string_view documento, const Row& maestro, std::string_view ubigeo) {
    return Value{{"ruc", std::string(documento)},
                 {"razon_social", texto(maestro, "razon_social")},
                 {"domicilio_fiscal", texto(maestro, "domicilio_fiscal")},
                 {"ubigeo", std::string(ubigeo)},
                 {"telefono", texto(maestro, "telefono")},
                 {"telefonos", Value::array()},
                 {"estado", "CACHÉ"},
                 {"condicion", "MAESTROS"},
                 {"fuente", "MAESTROS"}};
}

Result<Value> consultaRucDniLinea(std::string_view entrada) {
    const std::string doc = soloDigitos(entrada);
    if (doc.size() != 11 && doc.size() != 8) return Err(std::string(kErrDocumentoPadron));

    const std::optional<Row> maestro = buscarContribuyenteMaestro(doc);
    auto respaldo = [&](std::string mensaje) -> Result<Value> {
        if (!maestro) return Err(std::move(mensaje));
        return registroRespaldoMaestro(doc, *maestro, doc.size() == 11 ? ubigeoFiscalLibreta(doc) : "");
    };

    const std::string token = cargarPadronToken();
    if (token.empty()) return respaldo(std::string(kErrSinTokenPadron));

    std::string base = setting("rucdni_base");
    while (!base.empty() && base.back() == '/') base.pop_back();
    OutboundRequest req;
    req.url = base + (doc.size() == 11 ? "/api/v1/ruc/" : "/api/v1/dni/") + doc;  // digits need no escaping
    req.headers.emplace("Authorization", "Bearer " + token);
    req.headers.emplace("Accept", "application/json");
    req.headers.emplace("User-Agent", std::string(kUserAgent));
    req.timeoutMs = 20000;
    req.maxBody = kTopeTransporte;
    auto a = httpDo(req);
    // The client's texts name the method and address only, never the headers with the token.
    if (!a) return respaldo("No se pudo consultar APIsPERÚ: " + a.error());

    auto reg = registroDesdeRespuesta(doc, a->status, a->body);
    if (!reg) {
        if (!reg.error().admiteRespaldo) return Err(reg.error().mensaje);
        return respaldo(reg.error().mensaje);
    }

    refrescarMaestro(maestro, *reg);
    const std::string domicilio = (*reg)["domicilio_fiscal"].get<std::string>();
    if (doc.size() == 11 && !domicilio.empty())
        (void)guardarDireccionRUC(doc, toUpperU((*reg)["razon_social"].get<std::string>()), toUpperU(domicilio),
                                  trimSpace((*reg)["ubigeo"].get<std::string>()), true, kFuenteApisPeruRUC);
    return std::move(*reg);
}

Rows filasPadron(const Rows& filas, std::string_view busqueda) {
    constexpr size_t kMaxFilas = 300;
    Rows out;
    std::unordered_set<std::string> vistas;
    for (const Row& f : filas) {
        std::string ruc = texto(f, "ruc");
        if (ruc.empty()) continue;
        // The key is recorded before the search test: only the newest row of a key is considered.
        std::string key = ruc + "|" + toUpperU(texto(f, "razon_social"));
        if (!vistas.insert(std::move(key)).second) continue;
        if (!busqueda.empty()) {
            std::string hay = toUpperU(ruc + " " + texto(f, "razon_social") + " " + texto(f, "domicilio_fiscal"));
            if (hay.find(busqueda) == std::string::npos) continue;
        }
        out.push_back(f);
        if (out.size() >= kMaxFilas) break;
    }
    return out;
}

}  // namespace qz
