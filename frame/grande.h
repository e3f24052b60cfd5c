// The allocator of a table's long buffers: a block of several megabytes is a mapping of its own
// (platform::allocateLarge), given back to the system when freed and, where the system allows,
// backed by large pages; anything smaller comes from the heap as usual.
#pragma once
#include <cstddef>
#include <memory>

#include "platform/memory.h"

namespace qz {

// Umbral: the size in bytes from which a block is a mapping of its own. A table's buffers use
// the default; a builder's working arrays of one request, made once at their full size, may take
// a lower one.
template <class T, size_t Umbral = size_t(4) << 20>
struct AsignadorGrande {
    using value_type = T;
    static constexpr size_t kUmbral = Umbral;
    template <class U>
    struct rebind {
        using other = AsignadorGrande<U, Umbral>;
    };

    AsignadorGrande() = default;
    template <class U>
    AsignadorGrande(const AsignadorGrande<U, Umbral>&) noexcept {}  // NOLINT: rebinding, as allocators do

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
    bool operator==(const AsignadorGrande<U, Umbral>&) const noexcept {
        return true;
    }
};

}  // namespace qz
