// Supplier and client rows of bd_maestros: the two master updates and the supplier search.
#include "masterdata/maestros.h"

#include <set>
#include <utility>

#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "masterdata/direcciones.h"

namespace qz {
namespace {

bool is2xx(int status) { return status >= 200 && status <= 299; }

bool blanco(const Value& v) { return trimSpace(anyString(v)).empty(); }

Value campo(const Row& fila, std::string_view clave) {
    auto it = fila.find(std::string(clave));
    return it == fila.end() ? Value() : *it;
}

std::string textoForm(const Value& form, std::string_view clave) {
    const Value* v = bodyField(form, clave);
    return v ? anyString(*v) : std::string();
}

// Case-insensitive equality on the Unicode simple case mapping (accents stay distinct).
bool mismoNombre(std::string_view a, std::string_view b) { return toUpperU(a) == toUpperU(b); }

void anotarDireccion(const std::string& ruc, const std::string& nombre, const ProveedorOrden& form) {
    (void)guardarDireccionRUC(ruc, nombre, form.proveedor_direccion, form.proveedor_ubigeo, false, kFuenteSeleccionOC);
}

}  // namespace

Status insertarMaestroSiFalta(const Value& fila, const std::vector<std::string>& tipos) {
    Value p_tipos = tipos.empty() ? Value() : Value(tipos);
    Value answer;
    return rpcJSON("quirsola_maestro_insertar", Value{{"p_fila", fila}, {"p_tipos", std::move(p_tipos)}}, &answer);
}

Status actualizarMaestro(int64_t id, const Value& cambios, const Value& completar) {
    Value answer;
    return rpcJSON("quirsola_maestro_actualizar", Value{{"p_id", id}, {"p_cambios", cambios}, {"p_completar", completar}},
                   &answer);
}

Value cambiosProveedor(const Row& fila, const ProveedorOrden& form) {
    Value cambios = Value::object();
    std::string direccion = toUpperU(trimSpace(form.proveedor_direccion));
    std::string contacto = normalizeContacto(form.contacto);
    std::string telefono = trimSpace(form.telefono);
    if (blanco(campo(fila, "domicilio_fiscal")) && !direccion.empty()) cambios["domicilio_fiscal"] = direccion;
    if (blanco(campo(fila, "contacto")) && !contacto.empty()) cambios["contacto"] = contacto;
    if (blanco(campo(fila, "telefono")) && !telefono.empty()) cambios["telefono"] = telefono;
    return cambios;
}

Status ensureProveedorMaster(const ProveedorOrden& form) {
    const std::string ruc = trimSpace(form.proveedor_ruc);
    const std::string nombre = trimSpace(toUpperU(form.proveedor_nombre));
    if (ruc.empty() || nombre.empty()) return Err(std::string(kErrProveedorIncompleto));

    Query q("bd_maestros");
    q.select("id,ruc,razon_social,telefono,contacto,domicilio_fiscal").eq("tipo_registro", kTipoProveedor).eq("ruc", ruc).limit(200);
    auto a = supabaseRequest("GET", q.str());
    if (!a) return Err(a.error());
    if (!is2xx(a->status)) return Err(std::string(kErrValidarProveedor));
    auto filas = decodeRows(a->body);
    if (!filas) return Err(filas.error());

    for (const Row& fila : *filas) {
        if (!mismoNombre(anyString(campo(fila, "razon_social")), nombre)) continue;
        Value cambios = cambiosProveedor(fila, form);
        int64_t id = anyInt64(campo(fila, "id"));
        // A failed fill-in only leaves blanks for the next order; the order itself is sound. The
        // database fills only what is still blank when it writes.
        if (!cambios.empty() && id > 0) (void)actualizarMaestro(id, Value::object(), cambios);
        anotarDireccion(ruc, nombre, form);
        return {};
    }
    // The RUC is known under other names: one RUC never gets a further row from an order.
    if (!filas->empty()) return {};

    Value fila{{"tipo_registro", std::string(kTipoProveedor)},
               {"ruc", ruc},
               {"razon_social", nombre},
               {"telefono", trimSpace(form.telefono)},
               {"contacto", normalizeContacto(form.contacto)},
               {"domicilio_fiscal", toUpperU(trimSpace(form.proveedor_direccion))}};
    if (auto s = insertarMaestroSiFalta(fila, {std::string(kTipoProveedor)}); !s) return s;
    anotarDireccion(ruc, nombre, form);
    return {};
}

Status ensureProveedorMaster(const Value& form) {
    if (!form.is_object()) return Err(std::string(kErrProveedorIncompleto));
    return ensureProveedorMaster(ProveedorOrden{textoForm(form, "proveedor_ruc"), textoForm(form, "proveedor_nombre"),
                                                textoForm(form, "proveedor_direccion"), textoForm(form, "proveedor_ubigeo"),
                                                textoForm(form, "contacto"), textoForm(form, "telefono")});
}

Status ensureClienteMaster(std::string_view rucDni, std::string_view nombreDado, std::string_view direccionDada) {
    const std::string ruc = trimSpace(rucDni);
    const std::string nombre = trimSpace(toUpperU(nombreDado));
    const std::string direccion = trimSpace(toUpperU(direccionDada));
    if (ruc.empty() || nombre.empty()) return {};

    Query q("bd_maestros");
    q.select("id,ruc,razon_social,domicilio_fiscal").eq("tipo_registro", kTipoCliente).eq("ruc", ruc).limit(20);
    auto a = supabaseRequest("GET", q.str());
    if (!a) return Err(a.error());
    if (!is2xx(a->status)) return Err("No se pudo leer el maestro de clientes (HTTP " + std::to_string(a->status) + ")");
    auto filas = decodeRows(a->body);
    if (!filas) return Err(filas.error());

    if (filas->empty()) {
        return insertarMaestroSiFalta(Value{{"tipo_registro", std::string(kTipoCliente)},
                                            {"ruc", ruc},
                                            {"razon_social", nombre},
                                            {"domicilio_fiscal", direccion}},
                                      {std::string(kTipoCliente)});
    }
    int64_t id = anyInt64(campo(filas->front(), "id"));
    if (id <= 0) return {};
    Value cambios{{"razon_social", nombre}};
    if (!direccion.empty()) cambios["domicilio_fiscal"] = direccion;
    return actualizarMaestro(id, cambios, Value::object());
}

Rows filtrarProveedores(const Rows& filas, std::string_view q) {
    Rows out;
    std::set<std::pair<std::string, std::string>> vistos;
    for (const Row& fila : filas) {
        if (toUpperU(anyString(campo(fila, "tipo_registro"))) != kTipoProveedor) continue;
        std::string ruc = anyString(campo(fila, "ruc"));
        std::string razon = anyString(campo(fila, "razon_social"));
        if (toUpperU(ruc + " " + razon).find(q) == std::string::npos) continue;
        if (!vistos.emplace(toUpperU(ruc), toUpperU(razon)).second) continue;
        out.push_back(fila);
        if (out.size() >= kMaxProveedoresAPI) break;
    }
    return out;
}

void handleProveedoresAPI(Response& w, const Request& r) {
    const std::string q = toUpperU(trimSpace(r.query("q")));
    if (q.empty()) return writeJSON(w, 200, Value{{"ok", true}, {"rows", Value::array()}});
    auto filas = fetchFilteredRows("bd_maestros", "id,tipo_registro,ruc,razon_social,telefono,contacto,domicilio_fiscal",
                                   "id.desc", 1000);
    if (!filas) return writeJSON(w, 500, fail(filas.error()));
    Value rows = Value::array();
    for (auto& fila : filtrarProveedores(*filas, q)) {
        Value salida = Value::object();
        for (const char* k : {"id", "tipo_registro", "ruc", "razon_social", "telefono", "contacto", "domicilio_fiscal"})
            salida[k] = campo(fila, k);
        rows.push_back(std::move(salida));
    }
    writeJSON(w, 200, Value{{"ok", true}, {"rows", std::move(rows)}});
}

}  // namespace qz
