// How much memory the machine has, so in-memory answers can be bounded by it rather than by a
// constant, and handing back what the program no longer uses.
#pragma once
#include <cstddef>
#include <cstdint>

namespace platform {

// The machine's physical memory in bytes; 0 when the system does not say.
uint64_t physicalMemoryBytes();

// Hands the memory the allocator keeps free (after a large page or export) back to the system, so
// the program's resident size returns near its idle size instead of staying at its high-water mark.
void returnFreeMemory();

// Asks the allocator, once at start, to give large freed blocks back at once and to keep little
// free memory at the top of each thread's heap: glibc otherwise raises both bounds whenever a
// large block is freed (up to 32 and 64 MB a heap), and a program that has served many requests
// on many threads keeps a heap of that size for each, which no trim gives back.
void keepLittleFreeMemory();

// Room for one large buffer (the cells or the texts of a long read), given back to the system
// whole when freed. POSIX: a mapping of its own, aligned so that the system may back it with
// large pages: on some machines each fault of a 4 KB page costs more than filling the page, and
// a read of 200,000 rows touches tens of thousands of them. Windows: the heap. Throws
// std::bad_alloc when there is no room; freeLarge takes the size allocateLarge was given.
void* allocateLarge(size_t bytes);
void freeLarge(void* p, size_t bytes);

}  // namespace platform
