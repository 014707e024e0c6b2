#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "pyx/nt/wire/ServerClock.h"

namespace pyx::nt::wire {
namespace {

TEST(ServerClock, KeepsTheEstimateOfTheShortestRoundTrip) {
  ServerClock clock;
  EXPECT_FALSE(clock.synchronized());

  // Sent at local 1000, answered with server time 50000, back at local 1400: the server's
  // clock read 50000 about 200 us before arrival.
  EXPECT_TRUE(clock.OnAnswer(1000, 50000, 1400));
  EXPECT_TRUE(clock.synchronized());
  EXPECT_EQ(clock.roundTrip(), 400);
  EXPECT_EQ(clock.ToServer(1400), 50200);
  EXPECT_EQ(clock.ToLocal(50200), 1400);

  // A slower exchange does not replace it; a faster one does.
  EXPECT_FALSE(clock.OnAnswer(2000, 52000, 3000));
  EXPECT_EQ(clock.ToServer(1400), 50200);
  EXPECT_TRUE(clock.OnAnswer(5000, 54100, 5100));
  EXPECT_EQ(clock.roundTrip(), 100);
  EXPECT_EQ(clock.ToServer(5100), 54150);

  // An answer that arrives before it was sent is not ours.
  EXPECT_FALSE(clock.OnAnswer(9000, 1, 8000));

  clock.Reset();
  EXPECT_FALSE(clock.synchronized());
  EXPECT_TRUE(clock.OnAnswer(10, 10, 20)) << "after a reset any answer counts again";
}

// The echoed value and the server time come from the peer: any 64-bit value.
TEST(ServerClock, IgnoresAnswersWhoseTimesDoNotFit) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    int64_t sentLocal;
    int64_t serverTime;
  };
  const Case cases[] = {
      {"echo from before the local clock began", kMin, 50000},
      {"negative echo", -1, 50000},
      {"echo from the future", kMax, 50000},
      {"server time at the top", 1000, kMax},
      {"server time at the bottom", 1000, kMin},
  };
  for (const Case& c : cases) {
    ServerClock clock;
    EXPECT_FALSE(clock.OnAnswer(c.sentLocal, c.serverTime, 1'000'000)) << c.what;
    EXPECT_FALSE(clock.synchronized()) << c.what;
  }
  // Times far from now but whose offset fits are a (strange) estimate like any other.
  ServerClock clock;
  EXPECT_TRUE(clock.OnAnswer(0, kMax - 1'000'000, 1'000'000));
  EXPECT_EQ(clock.offset(), kMax - 1'500'000);
}

// A value's time stamp from the peer converts to the nearest time that exists rather than
// wrapping around (a far-future value must not turn into one from the far past).
TEST(ServerClock, ConversionsHoldAtTheEndsOfTheRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  ServerClock ahead;  // the server's clock is ahead: offset +1000
  ASSERT_TRUE(ahead.OnAnswer(0, 1000, 0));
  ServerClock behind;  // offset -1000
  ASSERT_TRUE(behind.OnAnswer(2000, 0, 2000));
  ServerClock lowest;  // the lowest offset there is
  ASSERT_TRUE(lowest.OnAnswer(0, kMin, 0));
  EXPECT_EQ(ahead.ToServer(kMax - 10), kMax);
  EXPECT_EQ(ahead.ToLocal(kMin + 10), kMin);
  EXPECT_EQ(behind.ToLocal(kMax - 10), kMax);
  EXPECT_EQ(behind.ToServer(kMin + 10), kMin);
  EXPECT_EQ(lowest.ToLocal(0), kMax);
  EXPECT_EQ(lowest.ToLocal(kMin), 0);
  EXPECT_EQ(lowest.ToServer(10), kMin + 10);
  EXPECT_EQ(ahead.ToLocal(5000), 4000) << "within the range nothing changes";
}

// A shorter round trip moves the estimate back by 150 us. Values set after it must not be
// stamped below one set before it, or the server would keep the older one; a value given an
// earlier time of its own keeps it.
TEST(StampOrder, AValueSetLaterIsNeverStampedBelowTheOneBefore) {
  ServerClock clock;
  ASSERT_TRUE(clock.OnAnswer(1000, 50000, 1400));  // offset 48800, round trip 400
  StampOrder order;
  EXPECT_EQ(order.Stamp(clock, 2000), 50800);
  ASSERT_TRUE(clock.OnAnswer(2000, 50700, 2100));  // offset 48650, round trip 100
  EXPECT_EQ(clock.ToServer(2010), 50660);
  EXPECT_EQ(order.Stamp(clock, 2010), 50800) << "set later, stamped below the value before";
  EXPECT_EQ(order.Stamp(clock, 2100), 50800);
  EXPECT_EQ(order.Stamp(clock, 2200), 50850) << "once the clock has passed it, plain again";
  EXPECT_EQ(order.Stamp(clock, 1000), 49650) << "a time from before keeps its conversion";
  EXPECT_EQ(order.Stamp(clock, 2200), 50850);

  // A new link estimates its clock anew, and the old stamps mean nothing on it.
  clock.Reset();
  order.Reset();
  ASSERT_TRUE(clock.OnAnswer(3000, 100, 3000));  // the new server's clock: offset -2900
  EXPECT_EQ(order.Stamp(clock, 3000), 100);
}

}  // namespace
}  // namespace pyx::nt::wire
