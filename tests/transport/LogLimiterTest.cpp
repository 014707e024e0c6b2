/*
 * Tests a limiter that allows a fixed number of lines per one-second window and later prints one
 * line with the count it held back. Windows are 1'000'000 time units long and open at their first
 * allowed line. Flush prints the count once a window is over and then clears it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CapturedOutput.h"
#include "pyx/platform/Log.h"
#include "pyx/transport/LogLimiter.h"

namespace {

// Calls Allow at each time and prints "line" when allowed, as the limiter's users do; returns
// what was printed.
std::string PrintAt(ncl::LogLimiter& limiter, const std::vector<uint64_t>& times) {
  // Capturing flushes the log's own queue first; the fflush before reading moves stdio's buffer
  // out.
  test::CaptureStdout();
  for (uint64_t t : times) {
    if (limiter.Allow(t)) pyx::util::PrintOut("line\n");
  }
  std::fflush(stdout);
  return test::GetCapturedStdout();
}

}  // namespace

TEST(LogLimiter, AFewLinesAWindowThenOneLineWithTheCountHeldBack) {
  struct Case {
    const char* name;
    std::vector<uint64_t> times;
    std::string printed;
  };
  // For example, in the burst case three lines pass at 5 and two are held; at 1'000'005 the window
  // is over, so the count "2" is printed before the line.
  const Case cases[] = {
      {"under the limit", {0, 10, 20}, "line\nline\nline\n"},
      {"a burst", {5, 5, 5, 5, 5, 5}, "line\nline\nline\n"},
      {"a burst then the next window",
       {5, 5, 5, 5, 5, 1'000'005},
       "line\nline\nline\n2 test lines not printed (at most 3 a second)\nline\n"},
      {"the window opens with its first line, not at zero",
       {2'000'000, 2'000'001, 2'000'002, 2'000'003, 2'999'999},
       "line\nline\nline\n"},
      {"a quiet window after a burst prints no count",
       {0, 0, 0, 3'000'000},
       "line\nline\nline\nline\n"},
  };
  for (const Case& c : cases) {
    // A fresh limiter for each case, so no window carries over.
    ncl::LogLimiter limiter{3, "test"};
    EXPECT_EQ(PrintAt(limiter, c.times), c.printed) << c.name;
  }
}

TEST(LogLimiter, FlushPrintsTheCountOnceTheWindowIsOver) {
  ncl::LogLimiter limiter{1, "test"};
  test::CaptureStdout();
  EXPECT_TRUE(limiter.Allow(100));
  EXPECT_FALSE(limiter.Allow(200));
  EXPECT_FALSE(limiter.Allow(300));
  limiter.Flush(999'999);  // the window is not over: nothing yet
  limiter.Flush(1'000'100);
  limiter.Flush(1'000'200);  // counted once
  std::fflush(stdout);
  EXPECT_EQ(test::GetCapturedStdout(),
            "2 test lines not printed (at most 1 a second)\n");
  // Flush cleared the count, so the call at 1'000'300 opens a new window and is allowed.
  EXPECT_EQ(limiter.HeldBack(), 0u);
  EXPECT_TRUE(limiter.Allow(1'000'300));
}
