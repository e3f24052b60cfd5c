// Order look-ups over the database: the supplier record, /api/orden-info and /api/ordenes-vigentes.
#include "orders/consultas.h"

#include "frame/loose.h"
#include "frame/reply.h"
#include "frame/rest.h"
#include "masterdata/codigos.h"
#include "masterdata/direcciones.h"
#include "masterdata/identidad.h"
#include "masterdata/identidad_verificada.h"
#include "orders/lineas.h"

namespace qz {

namespace {

Value comoValue(const Record& r) {
    auto v = parseLoose(r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return v ? *v : Value::object();
}

Value comoLista(const Result<Rows>& filas) {
    Value out = Value::array();
    if (filas)
        for (const auto& f : *filas) out.push_back(f);
    return out;
}

}  // namespace

Value obtenerProveedorOC(std::string_view ruc, std::string_view nombre) {
    const std::string r = trimSpace(ruc);
    if (r.empty()) return proveedorDeMaestros(ruc, nombre, {});
    Query q("bd_maestros");
    q.select("id,ruc,razon_social,domicilio_fiscal,contacto,telefono")
        .eq("tipo_registro", "PROVEEDOR")
        .eq("ruc", r)
        .order("id.desc")
        .limit(200);
    auto a = supabaseRequest("GET", q.str());
    // The record of the arguments stands in for a master that cannot be read.
    if (!a || a->status < 200 || a->status > 299) return proveedorDeMaestros(ruc, nombre, {});
    auto filas = decodeRows(a->body);
    return proveedorDeMaestros(ruc, nombre, filas ? FilasVista(*filas) : FilasVista());
}

void handleOrdenInfoAPI(Response& w, const Request& r) {
    const std::string nro = normalizarNroOrdenEntrada(r.query("nro"));
    if (nro.empty()) return writeJSON(w, 400, fail(kErrFaltaNro));
    auto lineas = cargarOrdenExacta(nro);
    if (!lineas) return writeJSON(w, 500, fail(lineas.error()));
    if (lineas->empty()) return writeJSON(w, 404, fail(kErrOrdenNoEncontrada));
    const Value& primera = lineas->front();
    auto col = [&](const char* k) { return anyString(primera.value(k, Value())); };
    // The order's cost centre under either code it names, and every version of the order.
    auto catalogo = leerPorClave({normalizarCC(col("cc_referencia")), normalizarCC(col("centro_costo"))}, {nro});
    if (!catalogo) return writeJSON(w, 500, fail(catalogo.error()));
    auto [cc, referencia] = ccOrdenGuardada(catalogo->catalogo, primera);
    const bool destinatarioValido =
        !trimSpace(cc.Cliente).empty() && !documentoIdentidadV53(cc.Cliente) && documentoIdentidadV53(cc.RUC);

    Value proveedor = obtenerProveedorOC(col("ruc"), col("cliente"));
    const std::string fiscalMaestro = trimSpace(proveedor["domicilio_fiscal"].get<std::string>());
    proveedor = proveedorDesdeLinea(std::move(proveedor), primera);
    const std::string direccionOC = proveedor["domicilio_fiscal"].get<std::string>();

    // A failed address-book read only leaves its list empty.
    auto libroProveedor = direccionesRUC(col("ruc"));
    auto libroDestinatario = direccionesRUC(trimSpace(cc.RUC));
    PuntoPartida partida =
        fiscalParaGuia(fiscalMaestro, direccionOC, col("proveedor_ubigeo"), libroProveedor ? *libroProveedor : Rows{});

    const std::string vigente = vigenteMismaBase(catalogo->vigentes, nro);
    const bool esVigente = !vigente.empty() && toUpperU(trimSpace(vigente)) == toUpperU(trimSpace(nro));
    Value items = Value::array();
    for (const auto& l : *lineas) items.push_back(itemOrdenInfo(l));
    const std::string llegada = col("lugar_entrega");

    Value out = Value::object();
    out["ok"] = true;
    out["orden"] = primera;
    out["items"] = std::move(items);
    out["centro_costo"] = comoValue(vistaJSON(cc));
    out["revision"] = revisionOrden(*lineas);
    out["cc_referencia"] = referencia;
    out["destinatario_valido"] = destinatarioValido;
    out["proveedor_oc"] = proveedor;
    out["direccion_partida_sugerida"] = partida.direccion;
    out["direccion_proveedor_oc"] = direccionOC;
    out["ubigeo_proveedor_oc"] = col("proveedor_ubigeo");
    out["direccion_llegada_sugerida"] = llegada;
    out["ubigeo_partida_sugerido"] = partida.ubigeo;
    out["ubigeo_llegada_sugerido"] = col("lugar_entrega_ubigeo");
    out["direcciones_proveedor"] = comoLista(libroProveedor);
    out["direcciones_destinatario"] = comoLista(libroDestinatario);
    out["partida_automatica"] = !partida.direccion.empty();
    out["llegada_automatica"] = !llegada.empty();
    out["es_vigente"] = esVigente;
    out["orden_vigente"] = vigente;
    out["estado_origen"] = col("estado_pago");
    out["snapshot_historico"] = true;
    out["observacion_gre_sugerida"] = observacionGRE(cc.Proyecto, col("centro_costo"), col("nro_oc"));
    writeJSON(w, 200, out);
}

void handleOrdenesVigentesAPI(Response& w, const Request& r) {
    auto catalogo = cargarCatalogo();
    if (!catalogo) return writeJSON(w, 500, fail(catalogo.error()));
    Value rows = Value::array();
    for (auto& v : resumenesVigentes(*catalogo, catalogo->ordenesVigentes, r.query("q"))) rows.push_back(std::move(v));
    writeJSON(w, 200, Value{{"ok", true}, {"rows", std::move(rows)}});
}

}  // namespace qz
