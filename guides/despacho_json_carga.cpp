// The reads behind a guide's despatch JSON: the guide rows, and for a guide never claimed the
// lines of its orders, its cost centre (each read by its key) and the recipient's master row.
#include "frame/loose.h"
#include "frame/rest.h"
#include "guides/despacho_json.h"
#include "guides/registro.h"
#include "masterdata/codigos.h"
#include "masterdata/padron.h"
#include "orders/consultas.h"

namespace qz {

const char* const kColumnasLineasDespacho =
    "id,item_nro,nro_oc,fecha,ruc,cliente,proyecto,centro_costo,cod_prod,descripcion,um,cant_pedida,"
    "cant_despachada,saldo_pendiente_despacho,contacto,cond_pago,lugar_entrega,moneda,garantia,tiempo_entrega,"
    "modelo_codigo,valor_unitario,codigo_cot,total_pagado,saldo_pendiente_pago,estado_pago,descuento,"
    "total_con_igv,telefono_cab,oferta_cotizacion,responsable,solicitante,telefono_pie";

namespace {

// The lines with the columns the despatch JSON was always built from, and no more.
Rows columnasDespacho(const Rows& lineas) {
    std::vector<std::string> columnas;
    for (std::string_view resto = kColumnasLineasDespacho; !resto.empty();) {
        const size_t coma = resto.find(',');
        columnas.emplace_back(resto.substr(0, coma));
        resto = coma == std::string_view::npos ? std::string_view() : resto.substr(coma + 1);
    }
    Rows out;
    out.reserve(lineas.size());
    for (const Row& l : lineas) {
        Row r = Row::object();
        for (const std::string& c : columnas)
            if (auto it = l.find(c); it != l.end()) r[c] = *it;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

Result<GuiaConPayload> guiaRowsAndPayload(std::string_view nroGuia) {
    auto filas = buscarFilasGuia(nroGuia, "*");
    if (!filas) return Err(filas.error());
    // Once claimed, the stored JSON is the guide's document: nothing that changed since may reach it.
    if (auto guardado = guidePayloadSnapshot(*filas)) return GuiaConPayload{std::move(*filas), std::move(*guardado), true};

    // Every version of the guide's orders: a guide may point at a line its order has since replaced.
    std::vector<std::string> ordenes;
    for (const Row& f : *filas) ordenes.push_back(anyString(f.value("nro_oc_asociada", Value())));
    auto versiones = leerPorClave({}, ordenes);
    if (!versiones) return Err(versiones.error());
    const Rows lineas = lineasDeLaGuia(columnasDespacho(versiones->lineas), *filas);
    // Every code the guide's cost centre may be named by (its header, its lines, a "CC:" number):
    // the enrichment picks.
    std::vector<std::string> claves;
    for (const Row& f : *filas) {
        claves.push_back(normalizarCC(anyString(f.value("centro_costo", Value()))));
        const std::string nro = trimSpace(anyString(f.value("nro_oc_asociada", Value())));
        if (toUpperU(nro).starts_with("CC:")) claves.push_back(normalizarCC(nro.substr(3)));
    }
    for (const Row& l : lineas) claves.push_back(normalizarCC(anyString(l.value("centro_costo", Value()))));
    auto catalogo = leerPorClave(claves, {});
    if (!catalogo) return Err(catalogo.error());

    Rows enriquecidas = enrichGuideRows(*filas, lineas, catalogo->catalogo, obtenerProveedorOC);
    auto payload = buildGuidePayload(enriquecidas, lineas);
    if (!payload) return Err(payload.error());
    const std::string numDoc = anyString((*payload)["destinatario"].value("numDoc", Value()));
    if (!numDoc.empty()) aplicarDomicilioMaestro(*payload, buscarContribuyenteMaestro(numDoc));
    return GuiaConPayload{std::move(enriquecidas), std::move(*payload), false};
}

}  // namespace qz
