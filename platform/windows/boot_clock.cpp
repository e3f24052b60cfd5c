// The suspend-counting clock (Windows: the interrupt time, which counts sleep and hibernation;
// the unbiased interrupt time and QueryPerformanceCounter leave them out).
#include "platform/boot_clock.h"

#include <windows.h>

#include <realtimeapiset.h>

namespace platform {

BootClock::time_point BootClock::now() noexcept {
    ULONGLONG ticks = 0;  // units of 100 ns
    QueryInterruptTimePrecise(&ticks);
    return time_point(std::chrono::nanoseconds(static_cast<long long>(ticks) * 100));
}

}  // namespace platform
