// The machine's physical memory (POSIX: the page count times the page size), the allocator's
// free memory handed back (glibc: malloc_trim), and large buffers as mappings of their own.
#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace platform {

uint64_t physicalMemoryBytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

void keepLittleFreeMemory() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

void returnFreeMemory() {
#if defined(__GLIBC__)
    // Every arena's free pages, not only the top of the main heap: the rows of a long list are
    // freed by the threads that made them, inside their own arenas.
    malloc_trim(0);
#endif
}

namespace {
constexpr size_t kPaginaGrande = size_t(2) << 20;  // the size of a large page on x86-64 and arm64
size_t redondeado(size_t bytes) { return (bytes + kPaginaGrande - 1) & ~(kPaginaGrande - 1); }
}  // namespace

void* allocateLarge(size_t bytes) {
    const size_t largo = redondeado(bytes);
    if (largo < bytes) throw std::bad_alloc();
    // One large page more than asked, so that a start on a large-page boundary lies inside; the
    // ends outside it are unmapped at once.
    void* m = mmap(nullptr, largo + kPaginaGrande, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t base = reinterpret_cast<uintptr_t>(m);
    const uintptr_t inicio = (base + kPaginaGrande - 1) & ~uintptr_t(kPaginaGrande - 1);
    if (inicio > base) munmap(m, inicio - base);
    if (const size_t cola = base + largo + kPaginaGrande - (inicio + largo)) munmap(reinterpret_cast<void*>(inicio + largo), cola);
    void* p = reinterpret_cast<void*>(inicio);
#ifdef MADV_HUGEPAGE
    // Only a wish: where the system keeps large pages for those who ask, this buffer is one.
    madvise(p, largo, MADV_HUGEPAGE);
#endif
    return p;
}

void freeLarge(void* p, size_t bytes) {
    if (p) munmap(p, redondeado(bytes));
}

}  // namespace platform
