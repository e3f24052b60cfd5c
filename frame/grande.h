// The allocator of a table's long buffers: a block of several megabytes is a mapping of its own
// (platform::allocateLarge), given back to the system when freed and, where the system allows,
// backed by large pages; anything smaller comes from the heap as usual.
#pragma once
#include <cstddef>
#include <memory>

#include "platform/memory.h"

namespace qz {

template <class T>
struct AsignadorGrande {
    using value_type = T;
    static constexpr size_t kUmbral = size_t(4) << 20;  // bytes

    AsignadorGrande() = default;
    template <class U>
    AsignadorGrande(const AsignadorGrande<U>&) noexcept {}  // NOLINT: rebinding, as allocators do

    T* allocate(size_t n) {
        if (n > kUmbral / sizeof(T)) return static_cast<T*>(platform::allocateLarge(n * sizeof(T)));
        return std::allocator<T>().allocate(n);
    }
    // The same n as its allocate, so the same rule finds where the block came from.
    void deallocate(T* p, size_t n) noexcept {
        if (n > kUmbral / sizeof(T)) return platform::freeLarge(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const AsignadorGrande<U>&) const noexcept {
        return true;
    }
};

}  // namespace qz
