// The reads behind a guide's despatch JSON: the guide rows, and for a guide never claimed the
// catalogue, every order line and the recipient's master row.
#include "frame/loose.h"
#include "frame/rest.h"
#include "guides/despacho_json.h"
#include "guides/registro.h"
#include "masterdata/padron.h"
#include "orders/consultas.h"

namespace qz {

const char* const kColumnasLineasDespacho =
    "id,item_nro,nro_oc,fecha,ruc,cliente,proyecto,centro_costo,cod_prod,descripcion,um,cant_pedida,"
    "cant_despachada,saldo_pendiente_despacho,contacto,cond_pago,lugar_entrega,moneda,garantia,tiempo_entrega,"
    "modelo_codigo,valor_unitario,codigo_cot,total_pagado,saldo_pendiente_pago,estado_pago,descuento,"
    "total_con_igv,telefono_cab,oferta_cotizacion,responsable,solicitante,telefono_pie";

Result<GuiaConPayload> guiaRowsAndPayload(std::string_view nroGuia) {
    auto filas = buscarFilasGuia(nroGuia, "*");
    if (!filas) return Err(filas.error());
    // Once claimed, the stored JSON is the guide's document: nothing that changed since may reach it.
    if (auto guardado = guidePayloadSnapshot(*filas)) return GuiaConPayload{std::move(*filas), std::move(*guardado), true};

    auto catalogo = cargarCatalogo();
    if (!catalogo) return Err(catalogo.error());
    // Every version of every order: a guide may point at a line its order has since replaced.
    auto todas = fetchTabla("bd_control", kColumnasLineasDespacho, "id.desc", 1000);
    if (!todas) return Err(todas.error());
    const Rows lineas = lineasDeLaGuia(*todas, *filas);

    Rows enriquecidas = enrichGuideRows(*filas, lineas, *catalogo, obtenerProveedorOC);
    auto payload = buildGuidePayload(enriquecidas, lineas);
    if (!payload) return Err(payload.error());
    const std::string numDoc = anyString((*payload)["destinatario"].value("numDoc", Value()));
    if (!numDoc.empty()) aplicarDomicilioMaestro(*payload, buscarContribuyenteMaestro(numDoc));
    return GuiaConPayload{std::move(enriquecidas), std::move(*payload), false};
}

}  // namespace qz
