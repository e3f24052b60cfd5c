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
#include "masterdata/catalogo.h"
#include "tests/support/catalogo_banco.h"
#include "tests/support/stack.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    auto& db = qztest::LocalDb::shared();
    qztest::llenarCatalogoDelBanco(db);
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
        auto antesCat = qztest::catalogoComoAntes();
        antes.push_back(ms(Clock::now() - a0));
        if (!antesCat) {
            std::fprintf(stderr, "la lectura anterior falló: %s\n", antesCat.error().c_str());
            return 1;
        }
        if (antesCat->filas != first->filas) {
            std::fprintf(stderr, "la lectura anterior no dio el mismo catálogo (%zu filas frente a %zu)\n",
                         antesCat->filas.size(), first->filas.size());
            return 1;
        }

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
