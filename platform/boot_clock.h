// A clock that keeps counting while the machine is suspended or asleep, for bounds that a PC
// put to sleep in the middle must not outlast.
#pragma once
#include <chrono>

namespace platform {

// Steady like std::chrono::steady_clock, but the time a suspended or sleeping machine stands
// still counts as time passed (the monotonic clocks of Linux and Windows leave it out).
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

}  // namespace platform
