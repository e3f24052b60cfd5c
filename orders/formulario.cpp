// The order form (CrearOrdenInput) and the rules that turn it into stored order lines.
#include "orders/formulario.h"

#include "orders/montos_orden.h"

#include <cstdio>

#include "frame/loose.h"
#include "frame/reply.h"
#include "masterdata/codigos.h"
#include "masterdata/identidad.h"
#include "orders/montos_orden.h"

namespace qz {

namespace {

constexpr const char* kSolicitudInvalida = "Solicitud inválida";

// Each reader leaves the target unchanged for an absent key or null, as the page's decoder does.
bool leerTexto(const Value& obj, std::string_view key, std::string& out) {
    const Value* v = bodyField(obj, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

bool leerOpcional(const Value& obj, std::string_view key, std::optional<std::string>& out) {
    const Value* v = bodyField(obj, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
}

bool leerBool(const Value& obj, std::string_view key, bool& out) {
    const Value* v = bodyField(obj, key);
    if (!v || v->is_null()) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
}

bool leerNumero(const Value& obj, std::string_view key, double& out) {
    const Value* v = bodyField(obj, key);
    if (!v || v->is_null()) return true;
    if (!v->is_number()) return false;
    out = v->get<double>();
    return montoAdmisible(out);
}

bool leerItem(const Value& v, OrdenItemInput& it) {
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    return leerTexto(v, "codigo", it.codigo) && leerTexto(v, "descripcion", it.descripcion) &&
           leerTexto(v, "um", it.um) && leerNumero(v, "cantidad", it.cantidad) &&
           leerNumero(v, "precio", it.precio) && leerTexto(v, "tiempo_entrega", it.tiempo_entrega) &&
           leerTexto(v, "modelo", it.modelo) && leerTexto(v, "cotizacion", it.cotizacion);
}

std::string U(std::string_view s) { return toUpperU(trimSpace(s)); }
std::string T(std::string_view s) { return trimSpace(s); }

}  // namespace

Result<CrearOrdenInput> decodeCrearOrdenInput(const Value& b) {
    CrearOrdenInput in;
    if (!b.is_object()) return Err(kSolicitudInvalida);
    bool ok = leerTexto(b, "tipo", in.tipo) && leerBool(b, "gg", in.gg) && leerTexto(b, "fecha", in.fecha) &&
              leerTexto(b, "cc", in.cc) && leerTexto(b, "cc_referencia", in.cc_referencia) &&
              leerOpcional(b, "proyecto_edit", in.proyecto_edit) && leerOpcional(b, "cliente_edit", in.cliente_edit) &&
              leerOpcional(b, "cliente_ruc_edit", in.cliente_ruc_edit) &&
              leerOpcional(b, "cc_responsable_edit", in.cc_responsable_edit) && leerTexto(b, "revision", in.revision) &&
              leerTexto(b, "proveedor_ruc", in.proveedor_ruc) && leerTexto(b, "proveedor_nombre", in.proveedor_nombre) &&
              leerTexto(b, "proveedor_direccion", in.proveedor_direccion) &&
              leerTexto(b, "proveedor_ubigeo", in.proveedor_ubigeo) && leerTexto(b, "contacto", in.contacto) &&
              leerTexto(b, "telefono", in.telefono) && leerTexto(b, "cond_pago", in.cond_pago) &&
              leerTexto(b, "lugar_entrega", in.lugar_entrega) &&
              leerTexto(b, "lugar_entrega_ubigeo", in.lugar_entrega_ubigeo) &&
              leerTexto(b, "responsable", in.responsable) && leerTexto(b, "observacion", in.observacion) &&
              leerTexto(b, "moneda", in.moneda) && leerTexto(b, "garantia", in.garantia) &&
              leerTexto(b, "oferta", in.oferta) && leerTexto(b, "solicitante", in.solicitante) &&
              leerTexto(b, "telefono_pie", in.telefono_pie) && leerNumero(b, "descuento", in.descuento) &&
              leerBool(b, "sin_igv", in.sin_igv) && leerBool(b, "no_kardex", in.no_kardex) &&
              leerTexto(b, "modificar_de", in.modificar_de) && leerTexto(b, "guardar_modo", in.guardar_modo);
    if (!ok) return Err(kSolicitudInvalida);
    if (const Value* items = bodyField(b, "items"); items && !items->is_null()) {
        if (!items->is_array()) return Err(kSolicitudInvalida);
        for (const auto& v : *items) {
            OrdenItemInput it;
            if (!leerItem(v, it)) return Err(kSolicitudInvalida);
            in.items.push_back(std::move(it));
        }
    }
    return in;
}

TotalesOrden totalesOrden(const CrearOrdenInput& in) {
    TotalesOrden t;
    std::vector<ItemMonto> items;
    items.reserve(in.items.size());
    for (const auto& it : in.items) items.push_back({it.cantidad, it.precio});
    // Stored and shown in cents, computed in decimal: the figure on every page, the document and
    // the database is one.
    const MontosOrden m = montosOrden(items, in.descuento, in.sin_igv);
    t.subtotal = deCentimos(m.suma);
    t.descuento = in.descuento;
    t.total = deCentimos(m.total);
    return t;
}

Status revisarCifrasOrden(const CrearOrdenInput& in) {
    std::vector<ItemMonto> items;
    for (size_t i = 0; i < in.items.size(); ++i) {
        const OrdenItemInput& it = in.items[i];
        const std::string item = " del ítem " + std::to_string(i + 1);
        if (auto f = faltaCifra(it.cantidad, kDecimalesCantidad); !f.empty()) return Err("La cantidad" + item + f);
        if (auto f = faltaCifra(it.precio, kDecimalesCantidad); !f.empty()) return Err("El precio" + item + f);
        items.push_back({it.cantidad, it.precio});
        if (montosOrden({items.back()}, 0, true).fueraDeRango)
            return Err("El importe" + item + superaMayorCifra(kDecimalesMonto));
    }
    if (auto f = faltaCifra(in.descuento, kDecimalesMonto); !f.empty()) return Err("El descuento" + f);
    if (montosOrden(items, in.descuento, in.sin_igv).fueraDeRango)
        return Err("El total de la orden" + superaMayorCifra(kDecimalesMonto));
    return {};
}

Status revisarDescuento(const TotalesOrden& t) {
    if (t.descuento < 0) return Err(std::string(kErrDescuentoNegativo));
    if (t.descuento > t.subtotal) return Err(std::string(kErrDescuento));
    return {};
}

std::string garantiaConMarcas(std::string_view garantia, bool noKardex, bool sinIgv) {
    std::string g = U(garantia);
    if (noKardex) g = trimSpace(g + " [NO-KARDEX]");
    if (sinIgv) g = trimSpace(g + " [SIN-IGV]");
    return g;
}

std::string claveCCOrden(const CrearOrdenInput& in) {
    const std::string ref = T(in.cc_referencia);
    return normalizarCC(ref.empty() ? in.cc : ref);
}

Result<CentroCostoVista> resolverCCOrden(const CatalogoCC& catalogo, const Value* lineaGuardada,
                                         const CrearOrdenInput& in) {
    const std::string clave = claveCCOrden(in);
    CentroCostoVista cc;
    if (const CentroCostoVista* fila = catalogo.buscar(clave)) {
        cc = *fila;
    } else if (lineaGuardada) {
        auto col = [&](const char* k) { return anyString(lineaGuardada->value(k, Value())); };
        cc.CCBase = col("centro_costo");
        cc.Proyecto = col("proyecto");
        cc.Cliente = col("cliente_final");
        cc.RUC = col("cliente_final_ruc");
        cc.Vendedor = col("cc_responsable");
    }
    ParIdentidad par = identidadParV53(cc.Cliente, cc.RUC);
    cc.Cliente = par.nombre;
    cc.RUC = par.documento;
    if (in.proyecto_edit) cc.Proyecto = T(*in.proyecto_edit);
    if (in.cliente_edit) cc.Cliente = T(*in.cliente_edit);
    if (in.cliente_ruc_edit) cc.RUC = T(*in.cliente_ruc_edit);
    if (in.cc_responsable_edit) cc.Vendedor = T(*in.cc_responsable_edit);
    cc.CCBase = U(in.cc);
    if (cc.CCBase.empty() || T(cc.Proyecto).empty()) return Err(std::string(kErrCCProyecto));
    return cc;
}

std::vector<Value> lineasOrden(const CrearOrdenInput& in, std::string_view tipo, std::string_view nro,
                               std::string_view fechaDDMM, const CentroCostoVista& cc, const TotalesOrden& t) {
    const bool os = tipo == "OS";
    std::string moneda = U(in.moneda);
    if (moneda.empty()) moneda = "SOLES";
    std::string responsable = U(in.responsable);
    if (responsable.empty()) responsable = U(cc.Vendedor);
    const std::string garantia = garantiaConMarcas(in.garantia, in.no_kardex, in.sin_igv);
    std::vector<Value> out;
    out.reserve(in.items.size());
    for (size_t i = 0; i < in.items.size(); ++i) {
        const OrdenItemInput& it = in.items[i];
        const int n = static_cast<int>(i) + 1;
        std::string codigo = U(it.codigo);
        if (os && codigo.empty()) {
            char srv[32];
            std::snprintf(srv, sizeof srv, "SRV-%d", n);
            codigo = srv;
        }
        std::string um = U(it.um);
        if (um.empty()) um = os ? "ZZ" : "NIU";
        Value l = Value::object();
        l["item_nro"] = n;
        l["nro_oc"] = std::string(nro);
        l["fecha"] = std::string(fechaDDMM);
        l["ruc"] = T(in.proveedor_ruc);
        l["cliente"] = U(in.proveedor_nombre);
        l["proveedor_direccion"] = U(in.proveedor_direccion);
        l["cliente_final"] = cc.Cliente;
        l["cliente_final_ruc"] = cc.RUC;
        l["cc_responsable"] = cc.Vendedor;
        l["tipo_orden"] = std::string(tipo);
        l["sin_igv"] = in.sin_igv;
        l["no_kardex"] = in.no_kardex;
        l["proyecto"] = cc.Proyecto;
        l["centro_costo"] = cc.CCBase;
        l["cc_referencia"] = T(in.cc_referencia);
        l["cod_prod"] = codigo;
        l["descripcion"] = U(it.descripcion);
        l["um"] = um;
        l["cant_pedida"] = it.cantidad;
        l["cant_despachada"] = 0;
        l["saldo_pendiente_despacho"] = os ? 0.0 : it.cantidad;  // services are never dispatched
        l["contacto"] = normalizeContacto(in.contacto);
        l["cond_pago"] = U(in.cond_pago);
        l["lugar_entrega"] = U(in.lugar_entrega);
        l["lugar_entrega_ubigeo"] = T(in.lugar_entrega_ubigeo);
        l["proveedor_ubigeo"] = T(in.proveedor_ubigeo);
        l["observacion"] = U(in.observacion);
        l["moneda"] = moneda;
        l["garantia"] = garantia;
        l["tiempo_entrega"] = U(it.tiempo_entrega);
        l["modelo_codigo"] = U(it.modelo);
        l["valor_unitario"] = it.precio;
        l["codigo_cot"] = U(it.cotizacion);
        l["total_pagado"] = 0;
        l["saldo_pendiente_pago"] = t.total;
        l["estado_pago"] = "PENDIENTE";
        l["descuento"] = t.descuento;
        l["total_con_igv"] = t.total;
        l["telefono_cab"] = T(in.telefono);
        l["oferta_cotizacion"] = U(in.oferta);
        l["responsable"] = responsable;
        l["solicitante"] = U(in.solicitante);
        l["telefono_pie"] = T(in.telefono_pie);
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace qz
