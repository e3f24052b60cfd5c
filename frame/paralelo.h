// Independent work over many items, on several threads.
#pragma once
#include <algorithm>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace qz {

// Calls f(i) for every i in [0, n), in consecutive slices on up to eight threads when there are
// enough items for it to pay (a few thousand a thread), on the calling thread alone otherwise.
// Each call must touch only what belongs to its own i. What a call throws (memory running out)
// is thrown here, once every slice has ended, as if the calls had run on this thread.
template <class F>
void porTramos(size_t n, F&& f) {
    constexpr size_t kPorHilo = 4000;
    const size_t maquina = std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), 8));
    const size_t hilos = std::min(maquina, n / kPorHilo + 1);
    const size_t paso = (n + hilos - 1) / hilos;
    std::vector<std::exception_ptr> fallos(hilos);
    auto tramo = [&f, &fallos](size_t h, size_t desde, size_t hasta) {
        try {
            for (size_t i = desde; i < hasta; ++i) f(i);
        } catch (...) {
            fallos[h] = std::current_exception();
        }
    };
    std::vector<std::thread> otros;
    for (size_t h = 1; h < hilos; ++h)
        otros.emplace_back(tramo, h, std::min(n, h * paso), std::min(n, (h + 1) * paso));
    tramo(0, 0, std::min(n, paso));
    for (auto& t : otros) t.join();
    for (const auto& e : fallos)
        if (e) std::rethrow_exception(e);
}

}  // namespace qz
