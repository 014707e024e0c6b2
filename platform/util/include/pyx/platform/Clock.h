#pragma once

#include <cstdint>

namespace pyx::util {

// Microseconds from a monotonic clock: the time base of every value time stamp, every
// timeout and every "time since start" that the system reports.
uint64_t NowMicros() noexcept;

}  // namespace pyx::util
