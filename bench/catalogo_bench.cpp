// Times cargarCatalogo over a filled local stack and the share of it that is not database reads.
//
// Fills a throw-away cluster with 2,000 projects, 50,000 order lines (OC and OS, modified
// versions, replaced and cancelled orders) and 500 master rows, then prints the median time of
// the whole load, of the reads alone and of the in-memory work (current-order filter, merge,
// sort, enrichment) over the rows read. Side by side, in turns, it times the same load with the
// earlier way of reading (one page after another, a new connection for each request) and prints
// the ratio. Run: build/bench/catalogo_bench [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "frame/rest.h"
#include "frame/settings.h"
#include "masterdata/catalogo.h"
#include "masterdata/codigos.h"
#include "tests/support/stack.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The earlier whole-table read: pages one after another, each over a connection of its own.
qz::Result<qz::Rows> leerComoAntes(const char* table, const char* select) {
    qz::Rows all;
    for (long long offset = 0;;) {
        qz::Query q(table);
        q.select(select).order("id.desc").limit(1000).offset(offset);
        qz::OutboundRequest req;
        req.url = qz::setting("rest_url") + "/rest/v1/" + q.str();
        const std::string key = qz::setting("rest_key");
        req.headers.emplace("apikey", key);
        req.headers.emplace("Authorization", "Bearer " + key);
        req.headers.emplace("Accept", "application/json");
        auto a = qz::httpDo(req);
        if (!a) return qz::Err(a.error());
        auto page = qz::decodeRows(a->body);
        if (!page) return qz::Err(page.error());
        if (page->empty()) return all;
        offset += static_cast<long long>(page->size());
        for (auto& row : *page) all.push_back(std::move(row));
    }
}

// cargarCatalogo as it was, over the earlier reads; the merge is the same.
size_t catalogoComoAntes() {
    auto proyectos = leerComoAntes("bd_proyectos", qz::kColumnasProyectos);
    auto lineas = leerComoAntes("bd_control", qz::kColumnasControl);
    if (!proyectos || !lineas) return 0;
    qz::Rows vigentes = qz::filtrarOrdenesVigentes(*lineas);
    qz::CatalogoCC cat = qz::catalogoCentrosCostos(*proyectos, vigentes);
    if (qz::catalogoNecesitaMaestros(cat))
        if (auto m = leerComoAntes("bd_maestros", qz::kColumnasMaestrosCatalogo)) qz::enriquecerCatalogoConMaestros(cat, *m);
    return cat.filas.size();
}

void fill(const qztest::LocalDb& db) {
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

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    auto& db = qztest::LocalDb::shared();
    fill(db);
    std::printf("bd_proyectos %s filas, bd_control %s filas, bd_maestros %s filas\n",
                db.sql("SELECT count(*) FROM bd_proyectos").c_str(), db.sql("SELECT count(*) FROM bd_control").c_str(),
                db.sql("SELECT count(*) FROM bd_maestros").c_str());

    auto first = qz::cargarCatalogo();  // also decodes the embedded dataset once
    if (!first) {
        std::fprintf(stderr, "cargarCatalogo: %s\n", first.error().c_str());
        return 1;
    }
    std::printf("catálogo: %zu filas, %zu líneas de órdenes vigentes\n", first->filas.size(),
                first->ordenesVigentes.size());

    // cargarCatalogo as a whole, and the same steps timed one by one, taken in turns so that the
    // load of the machine weighs on both alike.
    std::vector<double> total, antes, reads, filtro, merge, rest;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        { auto c = qz::cargarCatalogo(); }
        auto t1 = Clock::now();
        total.push_back(ms(t1 - t0));
        auto a0 = Clock::now();
        if (catalogoComoAntes() != first->filas.size()) {
            std::fprintf(stderr, "la lectura anterior no dio el mismo catálogo\n");
            return 1;
        }
        antes.push_back(ms(Clock::now() - a0));

        auto a = Clock::now();
        auto proyectos = qz::fetchTabla("bd_proyectos", qz::kColumnasProyectos, "id.desc", 1000);
        auto lineas = qz::fetchTabla("bd_control", qz::kColumnasControl, "id.desc", 1000);
        auto b = Clock::now();
        qz::TablaFilas vigentes = qz::ordenesVigentesMovidas(std::move(*lineas));
        auto c = Clock::now();
        qz::CatalogoCC cat = qz::catalogoCentrosCostos(*proyectos, vigentes);
        bool needs = qz::catalogoNecesitaMaestros(cat);
        auto d = Clock::now();
        qz::TablaFilas maestros;
        if (needs) maestros = *qz::fetchTabla("bd_maestros", qz::kColumnasMaestrosCatalogo, "id.desc", 1000);
        auto e = Clock::now();
        if (needs) qz::enriquecerCatalogoConMaestros(cat, maestros);
        auto f = Clock::now();
        { auto gone = std::move(vigentes); auto gone2 = std::move(*proyectos); auto gone3 = std::move(maestros); }
        auto g = Clock::now();
        reads.push_back(ms(b - a) + ms(e - d));
        filtro.push_back(ms(c - b));
        merge.push_back(ms(d - c) + ms(f - e));
        rest.push_back(ms(g - f));
    }
    std::printf("cargarCatalogo total:  %.1f ms (mediana de %d)\n", median(total), reps);
    std::printf("con la lectura anterior (páginas en serie, una conexión por pedido): %.1f ms; anterior / actual: %.1fx\n",
                median(antes), median(antes) / median(total));
    std::printf("por pasos: lecturas %.1f ms, filtro de vigentes %.1f ms, fusión+orden+enriquecimiento %.1f ms,"
                " liberar filas %.1f ms\n", median(reads), median(filtro), median(merge), median(rest));
    const double sum = median(reads) + median(filtro) + median(merge) + median(rest);
    std::printf("fusión / total: %.1f %%; fuera de las lecturas (filtro + fusión + liberar) / suma de pasos: %.1f %%\n",
                100.0 * median(merge) / median(total), 100.0 * (sum - median(reads)) / sum);
    return 0;
}
