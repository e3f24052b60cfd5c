// The suspend-counting clock (Linux: CLOCK_BOOTTIME, which CLOCK_MONOTONIC is except for suspend).
#include "platform/boot_clock.h"

#include <time.h>

namespace platform {

BootClock::time_point BootClock::now() noexcept {
    timespec ts{};
#ifdef CLOCK_BOOTTIME
    clock_gettime(CLOCK_BOOTTIME, &ts);
#else
    // Systems without it (the BSDs, macOS) count suspend in their monotonic clock already.
    clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace platform
