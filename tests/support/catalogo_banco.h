// Test support: the catalogue benchmark's rows (2,000 projects, 50,000 order lines of OC and OS,
// modified versions, replaced and cancelled orders, 500 master rows) and the catalogue read the
// earlier way (whole lines, one page after another, a new connection for each request), shared by
// bench/catalogo_bench.cpp and the catalogue suite that shows both reads give the same catalogue.
#pragma once
#include <string>

#include "frame/rest.h"
#include "frame/settings.h"
#include "masterdata/catalogo.h"
#include "masterdata/codigos.h"
#include "tests/support/stack.h"

namespace qztest {

// The earlier whole-table read: pages one after another, each over a connection of its own. It
// goes as the program's reads go, with the thread's token: the public key alone reads no business
// table, and every read of it failed.
inline qz::Result<qz::Rows> leerComoAntes(const char* table, const char* select) {
    qz::Rows all;
    for (long long offset = 0;;) {
        qz::Query q(table);
        q.select(select).order("id.desc").limit(1000).offset(offset);
        qz::OutboundRequest req;
        req.url = qz::setting("rest_url") + "/rest/v1/" + q.str();
        const std::string key = qz::setting("rest_key"), token = qz::tokenDelHilo();
        req.headers.emplace("apikey", key);
        req.headers.emplace("Authorization", "Bearer " + (token.empty() ? key : token));
        req.headers.emplace("Accept", "application/json");
        auto a = qz::httpDo(req);
        if (!a) return qz::Err(a.error());
        if (a->status < 200 || a->status > 299)
            return qz::Err(std::string(table) + ": HTTP " + std::to_string(a->status) + " " + a->body.substr(0, 200));
        auto page = qz::decodeRows(a->body);
        if (!page) return qz::Err(page.error());
        if (page->empty()) return all;
        offset += static_cast<long long>(page->size());
        for (auto& row : *page) all.push_back(std::move(row));
    }
}

// cargarCatalogo as it was, over the earlier reads; the merge is the same.
inline qz::Result<qz::CatalogoCC> catalogoComoAntes() {
    auto proyectos = leerComoAntes("bd_proyectos", qz::kColumnasProyectos);
    if (!proyectos) return qz::Err(proyectos.error());
    auto lineas = leerComoAntes("bd_control", qz::kColumnasControl);
    if (!lineas) return qz::Err(lineas.error());
    qz::Rows vigentes = qz::filtrarOrdenesVigentes(*lineas);
    qz::CatalogoCC cat = qz::catalogoCentrosCostos(*proyectos, vigentes);
    if (qz::catalogoNecesitaMaestros(cat))
        if (auto m = leerComoAntes("bd_maestros", qz::kColumnasMaestrosCatalogo)) qz::enriquecerCatalogoConMaestros(cat, *m);
    return cat;
}

// The benchmark's rows, in place of whatever the three tables held.
inline void llenarCatalogoDelBanco(const LocalDb& db) {
    db.truncate({"bd_proyectos", "bd_control", "bd_maestros"});
    db.sql(R"SQL(
INSERT INTO bd_proyectos (nro, cc, tipo_mercado, vendedor, ruc_dni, cliente, proyecto_hvac, soles, dolares,
  total_ventas, margen_inicial, margen_final, fecha_venta, fecha_creacion_cc, responsable)
SELECT i::text, '5' || lpad(i::text, 5, '0') || '-AB-2025' || CASE WHEN i % 10 = 0 THEN ' MOD 01' ELSE '' END,
  'MINERIA', 'VENDEDOR ' || (i % 20), CASE WHEN i % 4 = 0 THEN '' ELSE '20' || lpad(i::text, 9, '0') END,
  'CLIENTE ' || (i % 300) || ' S.A.C.', 'PROYECTO ' || i, i * 10.5, 0, i * 10.5, 0.2, 0, '01/02/2025',
  '01/01/2025', 'RESP'
FROM generate_series(1, 2000) i;
INSERT INTO bd_maestros (tipo_registro, ruc, razon_social)
SELECT 'CLIENTE', '20' || lpad(i::text, 9, '7'), 'CLIENTE ' || i || ' SAC' FROM generate_series(0, 499) i;
INSERT INTO bd_control (item_nro, nro_oc, fecha, ruc, cliente, proyecto, centro_costo, cc_referencia, cod_prod,
  descripcion, um, cant_pedida, cant_despachada, saldo_pendiente_despacho, contacto, cond_pago, lugar_entrega,
  lugar_entrega_ubigeo, proveedor_ubigeo, proveedor_direccion, cliente_final, cliente_final_ruc, cc_responsable,
  tipo_orden, sin_igv, no_kardex, observacion, moneda, garantia, tiempo_entrega, modelo_codigo, valor_unitario,
  codigo_cot, total_pagado, saldo_pendiente_pago, estado_pago, descuento, total_con_igv, telefono_cab,
  oferta_cotizacion, responsable, solicitante, telefono_pie)
SELECT g % 10 + 1,
  CASE WHEN b % 3 = 1 THEN 'OS' ELSE 'OC' END || '-2025-' || lpad(b::text, 5, '0') ||
    CASE WHEN v = 0 THEN '' ELSE 'MOD' || lpad(v::text, 2, '0') END,
  '15/03/2025', '20100000001', 'PROVEEDOR ' || (b % 200), 'PROYECTO ' || (b % 2000 + 1),
  CASE b % 3 WHEN 0 THEN '5' || lpad((b % 2000 + 1)::text, 5, '0') || '-AB-2025'
             WHEN 1 THEN '1000' || lpad((b % 99 + 1)::text, 2, '0') || '-18'
             ELSE '7' || lpad((b % 500)::text, 5, '0') || '-2025' END,
  '', 'PRD' || lpad((g % 900)::text, 6, '0'), 'DESCRIPCION DEL PRODUCTO ' || g, 'NIU', 10, 0, 10,
  'CONTACTO', 'CREDITO 30 DIAS', 'ALMACEN LIMA', '150101', '150101', 'AV. PRINCIPAL 123', '', '', 'RESP',
  CASE WHEN b % 3 = 1 THEN 'OS' ELSE 'OC' END, false, false, 'OBSERVACION', CASE WHEN b % 4 = 0 THEN 'USD' ELSE 'SOLES' END,
  '12 MESES', '5 DIAS', 'MODELO', 99.5, 'COT-1', 0, 1180,
  CASE WHEN b % 50 = 0 THEN 'ANULADA' WHEN v = 0 AND g / 5 % 2 = 0 AND (b % 3 = 0 OR b % 7 = 0) THEN 'REEMPLAZADA'
       ELSE 'PENDIENTE' END,
  0, 1180, '999999999', 'OF-1', 'RESPONSABLE', 'SOLICITANTE', '999999999'
FROM (SELECT g, g / 10 AS b,
             (g / 5 % 2) * CASE WHEN g / 10 % 3 = 0 THEN 1 WHEN g / 10 % 7 = 0 THEN 2 ELSE 0 END AS v
      FROM generate_series(0, 49999) g) s;
)SQL");
}

}  // namespace qztest
