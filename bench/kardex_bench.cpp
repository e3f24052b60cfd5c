// Times the kardex page and the combined SUNAT book over a filled local stack, and the share of
// each that is not the database reads.
//
// Fills a throw-away cluster with 50,000 order lines, 20,000 receptions, 20,000 internal notes,
// 30,000 guide rows and 2,000 returns, then prints the median time of each route's handler as a
// whole and, measured in turns beside it, of its reads, of the engine over the rows read and of
// the page rendering or workbook writing. Run: build/bench/kardex_bench [repetitions]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include <unistd.h>

#include "frame/http/http.h"
#include "inventory/kardex.h"
#include "tests/support/stack.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
// CPU time of this thread: the engine's own cost, less sensitive to other load on the machine.
double cpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void fill(const qztest::LocalDb& db) {
    db.truncate({"bd_control", "bd_proyectos", "bd_almacen_movimientos", "bd_kardex_movimientos", "bd_guias",
                 "bd_devoluciones"});
    // 5,000 purchase orders of 10 lines over 2,000 products; 1 % marked NO-KARDEX, every 7th line
    // dispatched by the old system.
    db.sql(R"SQL(
INSERT INTO bd_control (item_nro, nro_oc, fecha, ruc, cliente, proyecto, centro_costo, cod_prod, descripcion, um,
  cant_pedida, cant_despachada, moneda, tipo_orden, garantia, valor_unitario, estado_pago)
SELECT g % 10 + 1, 'OC-2025-' || lpad((g / 10)::text, 5, '0'), '15/03/2025', '20100000001', 'PROVEEDOR ' || (g % 200),
  'PROYECTO ' || (g / 10 % 300), '1-' || lpad((g / 10 % 300)::text, 3, '0') || '-2025', 'PRD' || lpad((g % 2000)::text, 6, '0'),
  'DESCRIPCION DEL PRODUCTO ' || (g % 2000), 'UND', 50, CASE WHEN g % 7 = 0 THEN 5 ELSE 0 END,
  CASE WHEN g % 9 = 0 THEN 'DOLARES' ELSE 'SOLES' END, 'OC', CASE WHEN g % 100 = 0 THEN '[NO-KARDEX]' ELSE '12 MESES' END,
  10 + g % 50, 'PENDIENTE'
FROM generate_series(0, 49999) g;
INSERT INTO bd_almacen_movimientos (nia, fecha, nro_oc, bd_control_id, centro_costo, proyecto, codigo_producto, descripcion,
  um, cantidad, costo_unitario, moneda, estado)
SELECT 'NIA-' || i, lpad((1 + i % 28)::text, 2, '0') || '/' || lpad((1 + i % 12)::text, 2, '0') || '/2025',
  'OC-2025-' || lpad((i * 5 / 20 % 5000)::text, 5, '0'), NULL, '1-001-2025', 'PROYECTO ' || (i % 300),
  'PRD' || lpad(((i * 5 / 2) % 2000)::text, 6, '0'), '', '', 20, CASE WHEN i % 5 = 0 THEN 0 ELSE 12.5 END,
  CASE WHEN i % 9 = 0 THEN 'USD' ELSE 'SOLES' END, CASE WHEN i % 40 = 0 THEN 'REVERTIDO' ELSE 'ACTIVO' END
FROM generate_series(0, 19999) i;
INSERT INTO bd_kardex_movimientos (documento, tipo, vinculo_directo, fecha, nro_oc, codigo_producto, descripcion, um,
  cantidad, costo_unitario, moneda, estado)
SELECT CASE WHEN i % 2 = 0 THEN 'NI-' ELSE 'NS-' END || i, CASE WHEN i % 2 = 0 THEN 'INGRESO' ELSE 'SALIDA' END,
  CASE WHEN i % 10 < 2 THEN 'ED-' || (i / 2) ELSE '' END,
  lpad((1 + i % 28)::text, 2, '0') || '/' || lpad((1 + i % 12)::text, 2, '0') || '/2025',
  'OC-2025-' || lpad((i / 4 % 5000)::text, 5, '0'), 'PRD' || lpad((i * 5 / 2 % 2000)::text, 6, '0'), '', '', 3, 0, '',
  'ACTIVO'
FROM generate_series(0, 19999) i;
INSERT INTO bd_guias (nro_guia, fecha, nro_oc_asociada, codigo_producto, cantidad_despachada, estado, centro_costo, proyecto,
  destinatario_ruc, destinatario_nombre, detalle_json)
SELECT 'T001-' || lpad((i / 3)::text, 6, '0'), lpad((1 + i % 28)::text, 2, '0') || '/' || lpad((1 + i % 12)::text, 2, '0') || '/2025',
  'OC-2025-' || lpad((i / 6 % 5000)::text, 5, '0'), 'PRD' || lpad((i * 5 / 3 % 2000)::text, 6, '0'), 2,
  CASE WHEN i % 25 = 0 THEN 'ANULADA' ELSE 'REGISTRADA' END, '', '', '20100070970', 'CLIENTE FINAL S.A.',
  jsonb_build_object('descripcion', 'SEGUN GUIA', 'um', 'UND', 'despacho_directo', i % 10 = 0)
FROM generate_series(0, 29999) i;
INSERT INTO bd_devoluciones (guia_devolucion, fecha, nro_oc, codigo_producto, cantidad_devuelta, reingreso_kardex)
SELECT 'EG07-' || i, '20/06/2025', 'OC-2025-' || lpad((i % 5000)::text, 5, '0'), 'PRD' || lpad((i * 5 % 2000)::text, 6, '0'),
  1, CASE WHEN i % 4 = 0 THEN false WHEN i % 4 = 1 THEN NULL ELSE true END
FROM generate_series(0, 1999) i;
)SQL");
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    auto& db = qztest::LocalDb::shared();
    fill(db);
    for (const char* t : {"bd_control", "bd_almacen_movimientos", "bd_kardex_movimientos", "bd_guias", "bd_devoluciones"})
        std::printf("%s %s filas\n", t, db.sql(std::string("SELECT count(*) FROM ") + t).c_str());

    qz::Request pageReq;
    pageReq.path = "/module/kardex";
    qz::Request bookReq;
    bookReq.path = "/module/kardex/libro.xlsx";
    bookReq.rawQuery = "year=TODOS&month=TODOS&q=&tc=3.75";

    {
        qz::Response w;
        qz::handleKardex(w, pageReq);
        if (w.status != 200 || w.body.find("id=\"error\"") != std::string::npos) {
            std::fprintf(stderr, "página: %d %s\n", w.status, w.body.substr(0, 400).c_str());
            return 1;
        }
    }

    std::vector<double> pTotal, pReads, pEngine, pRender, bTotal, bReads, bEngine, bWrite, bLista, bCalc, bHojas, pEngineCpu,
        bEngineCpu;
    size_t productos = 0, filasLibro = 0;
    for (int i = 0; i < reps; ++i) {
        auto t0 = Clock::now();
        { qz::Response w; qz::handleKardex(w, pageReq); }
        auto t1 = Clock::now();
        pTotal.push_back(ms(t1 - t0));

        auto a = Clock::now();
        auto f = qz::leerFuentesKardex(qz::LecturaKardex::Pagina);
        auto b = Clock::now();
        const double cb = cpuMs();
        qz::KardexPagina page = qz::buildKardexPage(*f, "", "", "");
        pEngineCpu.push_back(cpuMs() - cb);
        auto c = Clock::now();
        productos = page.Rows.size();
        pReads.push_back(ms(b - a));
        pEngine.push_back(ms(c - b));
        pRender.push_back(pTotal.back() - ms(c - a));

        auto u0 = Clock::now();
        { qz::Response w; qz::handleKardexLibroXLSX(w, bookReq); }
        auto u1 = Clock::now();
        bTotal.push_back(ms(u1 - u0));

        auto d = Clock::now();
        auto g = qz::leerFuentesKardex(qz::LecturaKardex::Lista);
        auto e = Clock::now();
        const double ce = cpuMs();
        auto lista = qz::kardexMovimientosFiltrados(*g, "TODOS", "TODOS", "");
        auto e1 = Clock::now();
        auto filas = qz::kardexCalculado(std::move(lista), 3.75);
        auto e2 = Clock::now();
        filasLibro = filas.size();
        auto hojas = qz::kardexSheets(std::move(filas), "TODOS", "TODOS", "all", 3.75);
        bEngineCpu.push_back(cpuMs() - ce);
        auto h = Clock::now();
        bLista.push_back(ms(e1 - e));
        bCalc.push_back(ms(e2 - e1));
        bHojas.push_back(ms(h - e2));
        bReads.push_back(ms(e - d));
        bEngine.push_back(ms(h - e));
        bWrite.push_back(bTotal.back() - ms(h - d));
    }
    std::printf("página: %zu productos; libro: %zu movimientos valorizados\n", productos, filasLibro);
    std::printf("página /module/kardex: total %.1f ms (mediana de %d); lecturas %.1f ms, motor %.1f ms, resto (plantilla) %.1f ms\n",
                median(pTotal), reps, median(pReads), median(pEngine), median(pRender));
    std::printf("  motor en CPU del hilo: %.1f ms\n", median(pEngineCpu));
    std::printf("  fuera de las lecturas: %.1f %% del total; motor: %.1f %% del total\n",
                100.0 * (median(pTotal) - median(pReads)) / median(pTotal), 100.0 * median(pEngine) / median(pTotal));
    std::printf("libro /module/kardex/libro.xlsx: total %.1f ms; lecturas %.1f ms, motor %.1f ms, resto (XLSX) %.1f ms\n",
                median(bTotal), median(bReads), median(bEngine), median(bWrite));
    std::printf("  motor en CPU del hilo: %.1f ms\n", median(bEngineCpu));
    std::printf("  motor por pasos: lista %.1f ms, valorización %.1f ms, hojas %.1f ms\n", median(bLista), median(bCalc),
                median(bHojas));
    std::printf("  fuera de las lecturas: %.1f %% del total; motor: %.1f %% del total\n",
                100.0 * (median(bTotal) - median(bReads)) / median(bTotal), 100.0 * median(bEngine) / median(bTotal));
    double carga[1] = {0};
    if (getloadavg(carga, 1) == 1) std::printf("carga media de la máquina (1 min): %.1f en %ld núcleos\n", carga[0], sysconf(_SC_NPROCESSORS_ONLN));
    return 0;
}
