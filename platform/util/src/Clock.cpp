/*
 * Reads the monotonic clock as microseconds, truncating nanoseconds: 2 s and 1500 ns give 2000001.
 */
#include "pyx/platform/Clock.h"

#include <time.h>

namespace pyx::util {

uint64_t NowMicros() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace pyx::util
