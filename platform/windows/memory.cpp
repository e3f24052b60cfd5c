// The machine's physical memory (Windows: GlobalMemoryStatusEx), and the C runtime's free heap
// memory handed back (_heapmin).
#include "platform/memory.h"

#include <malloc.h>
#include <windows.h>

namespace platform {

uint64_t physicalMemoryBytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) return 0;
    return static_cast<uint64_t>(status.ullTotalPhys);
}

// The Windows heap decommits large freed blocks by itself.
void keepLittleFreeMemory() {}

void returnFreeMemory() { _heapmin(); }

}  // namespace platform
