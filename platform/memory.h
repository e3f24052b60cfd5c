// How much memory the machine has, so in-memory answers can be bounded by it rather than by a
// constant, and handing back what the program no longer uses.
#pragma once
#include <cstdint>

namespace platform {

// The machine's physical memory in bytes; 0 when the system does not say.
uint64_t physicalMemoryBytes();

// Hands the memory the allocator keeps free (after a large page or export) back to the system, so
// the program's resident size returns near its idle size instead of staying at its high-water mark.
void returnFreeMemory();

}  // namespace platform
