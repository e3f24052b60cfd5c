// The machine's physical memory (Windows: GlobalMemoryStatusEx), the C runtime's free heap
// memory handed back (_heapmin), and large buffers from the heap.
#include "platform/memory.h"

#include <malloc.h>
#include <new>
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

// A page fault here is cheap and large pages need a privilege the staff's accounts lack: the
// heap, which gives blocks of this size back to the system when they are freed.
void* allocateLarge(size_t bytes) { return ::operator new(bytes); }
void freeLarge(void* p, size_t) { ::operator delete(p); }

}  // namespace platform
