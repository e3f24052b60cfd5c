// Work in slices on several threads: every item once, whatever the count, and a failure on another
// thread reaches the caller instead of ending the program.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "frame/paralelo.h"

namespace {

TEST(PorTramos, EveryItemOnceOnAsManyThreadsAsPays) {
    for (size_t n : {0u, 1u, 3999u, 4001u, 9000u, 100003u}) {
        std::vector<int> veces(n, 0);
        std::vector<std::thread::id> hilo(n);
        qz::porTramos(n, [&](size_t i) {
            ++veces[i];
            hilo[i] = std::this_thread::get_id();
        });
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(veces[i], 1) << n << " " << i;
        const std::set<std::thread::id> hilos(hilo.begin(), hilo.end());
        if (n < 4000) {
            EXPECT_LE(hilos.size(), 1u) << n;
        } else if (n > 8000 && std::thread::hardware_concurrency() > 1) {
            EXPECT_GT(hilos.size(), 1u) << n;
        }
    }
}

TEST(PorTramos, WhatAnotherThreadThrowsIsThrownHereAfterAllEnded) {
    std::atomic<size_t> hechos{0};
    EXPECT_THROW(qz::porTramos(100000, [&](size_t i) {
                     if (i == 99999) throw std::runtime_error("sin memoria");
                     ++hechos;
                 }),
                 std::runtime_error);
    // The failing item is the last one: every other slice, and its own, ran to their end first.
    EXPECT_EQ(hechos.load(), 99999u);
}

}  // namespace
