/*
 * Tests that NowMicros never decreases and counts in microseconds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pyx/platform/Clock.h"

// A 20 ms sleep must read at least 20,000. The 5,000,000 upper bound would fail for a clock in
// nanoseconds, where 20 ms is 20,000,000.
TEST(NowMicros, NeverGoesBackAndFollowsSleeps) {
  const uint64_t start = pyx::util::NowMicros();
  uint64_t previous = start;
  for (int i = 0; i < 1000; ++i) {
    const uint64_t now = pyx::util::NowMicros();
    ASSERT_GE(now, previous);
    previous = now;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint64_t elapsed = pyx::util::NowMicros() - start;
  EXPECT_GE(elapsed, 20'000u);
  EXPECT_LT(elapsed, 5'000'000u);
}
