// Order lines of bd_control: the exact read of one order, its revision and the read-back check.
#include "orders/lineas.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>

#include "frame/loose.h"
#include "frame/rest.h"
#include "frame/tabla.h"
#include "masterdata/codigos.h"

namespace qz {

const char* const kColumnasOrden =
    "id,item_nro,nro_oc,fecha,ruc,cliente,proyecto,centro_costo,cc_referencia,cod_prod,descripcion,um,cant_pedida,"
    "cant_despachada,saldo_pendiente_despacho,contacto,cond_pago,lugar_entrega,lugar_entrega_ubigeo,"
    "proveedor_ubigeo,proveedor_direccion,cliente_final,cliente_final_ruc,cc_responsable,tipo_orden,sin_igv,"
    "no_kardex,observacion,moneda,garantia,tiempo_entrega,modelo_codigo,valor_unitario,codigo_cot,total_pagado,"
    "saldo_pendiente_pago,estado_pago,descuento,total_con_igv,telefono_cab,oferta_cotizacion,responsable,"
    "solicitante,telefono_pie";

namespace {

constexpr size_t kExcerptRead = 2048;
constexpr int kLimiteLineas = 1000;

std::string hex(const unsigned char* p, unsigned n) {
    static const char* d = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (unsigned i = 0; i < n; ++i) {
        out.push_back(d[p[i] >> 4]);
        out.push_back(d[p[i] & 15]);
    }
    return out;
}

}  // namespace

void ordenarPorItem(std::vector<Value>& lineas) {
    std::stable_sort(lineas.begin(), lineas.end(), [](const Value& a, const Value& b) {
        int64_t ia = anyInt64(a.value("item_nro", Value())), ib = anyInt64(b.value("item_nro", Value()));
        if (ia != ib) return ia < ib;
        return anyInt64(a.value("id", Value())) < anyInt64(b.value("id", Value()));
    });
}

Result<std::vector<Value>> cargarOrdenExacta(std::string_view nroOC) {
    const std::string nro = normalizarNroOrdenEntrada(nroOC);
    if (nro.empty()) return std::vector<Value>{};
    Query q("bd_control");
    q.select(kColumnasOrden).eq("nro_oc", nro).order("item_nro.asc,id.asc").limit(kLimiteLineas);
    auto a = supabaseRequest("GET", q.str());
    if (!a) return Err(a.error());
    if (a->status < 200 || a->status > 299)
        return Err("Supabase HTTP " + std::to_string(a->status) + ": " + a->body.substr(0, kExcerptRead));
    auto rows = decodeRows(a->body);
    if (!rows) return Err(rows.error());
    if (!rows->empty()) return std::move(*rows);

    // A number stored with other letter case or stray blanks escapes the exact filter.
    auto todas = fetchTabla("bd_control", kColumnasOrden, "id.asc", kLimiteLineas);
    if (!todas) return Err(todas.error());
    std::vector<Value> out;
    for (size_t i = 0; i < todas->size(); ++i) {
        const FilaVista linea = (*todas)[i];
        if (toUpperU(trimSpace(linea.texto("nro_oc"))) == nro) out.push_back(linea.fila());
    }
    ordenarPorItem(out);
    return out;
}

std::string revisionOrden(const std::vector<Value>& lineas) {
    // nlohmann objects keep their keys sorted, so equal lines always give equal text.
    Value lista = Value::array();
    for (const auto& l : lineas) lista.push_back(l);
    const std::string texto = lista.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(texto.data(), texto.size(), md, &n, EVP_sha256(), nullptr);
    return hex(md, n);
}

bool ordenLecturaConfirmada(const std::vector<Value>& leidas, const Value& respondidas) {
    // The answered rows are compared as they travel: through their JSON text, numbers as doubles.
    auto filas = parseLoose(respondidas.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!filas || !filas->is_array() || filas->size() != leidas.size()) return false;
    for (size_t i = 0; i < leidas.size(); ++i) {
        const Value& leida = leidas[i];
        const Value& fila = (*filas)[i];
        if (!leida.is_object() || !fila.is_object()) return false;
        for (auto it = leida.begin(); it != leida.end(); ++it) {
            auto f = fila.find(it.key());
            if (f == fila.end()) return false;
            if (anyString(it.value()) == anyString(*f)) continue;
            if (!f->is_number()) return false;
            if (std::fabs(anyFloat(it.value()) - anyFloat(*f)) > 0.005) return false;
        }
    }
    return true;
}

}  // namespace qz
