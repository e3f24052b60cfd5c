// The machine's physical memory (POSIX: the page count times the page size), and the allocator's
// free memory handed back (glibc: malloc_trim).
#include "platform/memory.h"

#include <unistd.h>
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

}  // namespace platform
