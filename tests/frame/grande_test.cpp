// The table's large blocks: a block past the threshold is a mapping of its own, aligned for large
// pages and writable end to end; a container grown through it and shrunk back keeps its values.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/grande.h"
#include "platform/memory.h"

namespace {

TEST(BloquesGrandes, EachBlockIsWritableEndToEndAndFreedWhole) {
    for (size_t bytes : {size_t(1), size_t(4) << 20, (size_t(4) << 20) + 1, (size_t(37) << 20) + 4095}) {
        auto* p = static_cast<unsigned char*>(platform::allocateLarge(bytes));
        ASSERT_NE(p, nullptr) << bytes;
#ifndef _WIN32
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (uintptr_t(2) << 20), 0u) << bytes;
#endif
        std::memset(p, 0xA5, bytes);
        EXPECT_EQ(p[0], 0xA5);
        EXPECT_EQ(p[bytes - 1], 0xA5);
        platform::freeLarge(p, bytes);
    }
    platform::freeLarge(nullptr, 1 << 20);  // nothing to free
}

TEST(BloquesGrandes, AContainerCrossesTheThresholdBothWays) {
    std::vector<uint64_t, qz::AsignadorGrande<uint64_t>> v;
    const size_t n = (qz::AsignadorGrande<uint64_t>::kUmbral / sizeof(uint64_t)) * 3;
    for (size_t i = 0; i < n; ++i) v.push_back(i * 2654435761u);
    v.resize(1000);
    v.shrink_to_fit();  // back under the threshold: from the heap again
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i * 2654435761u) << i;
}

}  // namespace
