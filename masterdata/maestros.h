// Supplier and client rows of bd_maestros: the two master updates and the supplier search.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/value.h"

namespace qz {

inline constexpr std::string_view kTipoProveedor = "PROVEEDOR";
inline constexpr std::string_view kTipoCliente = "CLIENTE";
inline constexpr std::string_view kErrProveedorIncompleto = "proveedor incompleto";
inline constexpr std::string_view kErrValidarProveedor = "no se pudo validar proveedor";
inline constexpr size_t kMaxProveedoresAPI = 50;

// The order-form fields the supplier update reads (nothing else of the form is looked at).
struct ProveedorOrden {
    std::string proveedor_ruc, proveedor_nombre, proveedor_direccion, proveedor_ubigeo;
    std::string contacto, telefono;
};

// Creates the supplier row of a RUC the first time it is used; afterwards only fills blanks of
// the row with the same name. The caller refuses the order on an error.
Status ensureProveedorMaster(const ProveedorOrden& form);
// The same on a decoded order form (keys in any letter case; absent or null count as empty).
Status ensureProveedorMaster(const Value& form);
template <class Form>
    requires requires(Form f) {
        f.proveedor_ruc;
        f.proveedor_nombre;
        f.proveedor_direccion;
        f.proveedor_ubigeo;
        f.contacto;
        f.telefono;
    }
Status ensureProveedorMaster(const Form& form) {
    return ensureProveedorMaster(ProveedorOrden{form.proveedor_ruc, form.proveedor_nombre, form.proveedor_direccion,
                                                form.proveedor_ubigeo, form.contacto, form.telefono});
}

// Adds a master row for its RUC unless the RUC has one of the given types already (none given:
// a row of any type with a name), deciding in the database one caller of a RUC at a time, so
// parallel saves add one row.
Status insertarMaestroSiFalta(const Value& fila, const std::vector<std::string>& tipos);
// Updates the master row `id` of a RUC (never a product) in the database: `cambios`
// {razon_social?, domicilio_fiscal?} replace those values, `completar` {domicilio_fiscal?,
// contacto?, telefono?} fill only the ones still blank when it writes.
Status actualizarMaestro(int64_t id, const Value& cambios, const Value& completar);

// Creates the client row of a RUC/DNI or overwrites the first one's name and, when given, its
// fiscal address. Blank RUC or name: nothing done. Callers ignore the outcome.
Status ensureClienteMaster(std::string_view ruc, std::string_view nombre, std::string_view direccion);

// Pure parts, exposed for tests.
// The fill-in of blanks of a matching supplier row (empty object when nothing is to change).
Value cambiosProveedor(const Row& fila, const ProveedorOrden& form);
// The search over master rows given newest first: PROVEEDOR rows whose "ruc razon_social"
// upper-cased holds q (already trimmed and upper-cased), one per (ruc, name) in any case, at most 50.
Rows filtrarProveedores(const Rows& filas, std::string_view q);

// GET /api/proveedores?q= (any method).
void handleProveedoresAPI(Response& w, const Request& r);

}  // namespace qz
