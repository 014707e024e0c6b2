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
  EXPECT_EQ(clock.OnAnswer(1000, 50000, 1400), ClockAnswer::kTaken);
  EXPECT_TRUE(clock.synchronized());
  EXPECT_EQ(clock.roundTrip(), 400);
  EXPECT_EQ(clock.ToServer(1400), 50200);
  EXPECT_EQ(clock.ToLocal(50200), 1400);

  // A slower exchange does not replace it; a faster one does.
  EXPECT_EQ(clock.OnAnswer(2000, 52000, 3000), ClockAnswer::kSlower);
  EXPECT_EQ(clock.ToServer(1400), 50200);
  EXPECT_EQ(clock.OnAnswer(5000, 54100, 5100), ClockAnswer::kTaken);
  EXPECT_EQ(clock.roundTrip(), 100);
  EXPECT_EQ(clock.ToServer(5100), 54150);

  // An answer that arrives before it was sent is not ours.
  EXPECT_EQ(clock.OnAnswer(9000, 1, 8000), ClockAnswer::kNotOurs);

  clock.Reset();
  EXPECT_FALSE(clock.synchronized());
  EXPECT_EQ(clock.OnAnswer(10, 10, 20), ClockAnswer::kTaken)
      << "after a reset any answer counts again";
}

// The echoed value and the server time come from the peer: any 64-bit value. One that does not
// fit leaves the estimate as it was, also when there is one already.
TEST(ServerClock, RefusesAnswersWhoseTimesDoNotFit) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr uint64_t kTopBit = uint64_t{1} << 63;
  struct Case {
    const char* what;
    int64_t sentLocal;
    uint64_t serverTime;
    ClockAnswer answer;
  };
  const Case cases[] = {
      {"echo from before the local clock began", kMin, 50000, ClockAnswer::kNotOurs},
      {"negative echo", -1, 50000, ClockAnswer::kNotOurs},
      {"echo from the future", kMax, 50000, ClockAnswer::kNotOurs},
      {"server time whose offset does not fit", 1000, static_cast<uint64_t>(kMax),
       ClockAnswer::kBadServerTime},
      {"server time of 2^63, negative as a signed number", 1000, kTopBit,
       ClockAnswer::kBadServerTime},
      {"server time of 2^64 - 1", 1000, ~uint64_t{0}, ClockAnswer::kBadServerTime},
  };
  for (const Case& c : cases) {
    ServerClock clock;
    EXPECT_EQ(clock.OnAnswer(c.sentLocal, c.serverTime, 1'000'000), c.answer) << c.what;
    EXPECT_FALSE(clock.synchronized()) << c.what;
    // Faster than the estimate there is: only its times keep it out.
    ServerClock synchronized;
    ASSERT_EQ(synchronized.OnAnswer(0, 5000, 1'000'000), ClockAnswer::kTaken);
    EXPECT_EQ(synchronized.OnAnswer(c.sentLocal, c.serverTime, 1'000'000), c.answer) << c.what;
    EXPECT_EQ(synchronized.offset(), 5000 + 500'000 - 1'000'000) << c.what;
  }
  // Times far from now but whose offset fits are a (strange) estimate like any other.
  ServerClock clock;
  EXPECT_EQ(clock.OnAnswer(0, kMax - 1'000'000, 1'000'000), ClockAnswer::kTaken);
  EXPECT_EQ(clock.offset(), kMax - 1'500'000);
}

// A value's time stamp from the peer converts to the nearest time that exists rather than
// wrapping around (a far-future value must not turn into one from the far past).
TEST(ServerClock, ConversionsHoldAtTheEndsOfTheRange) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  ServerClock ahead;  // the server's clock is ahead: offset +1000
  ASSERT_EQ(ahead.OnAnswer(0, 1000, 0), ClockAnswer::kTaken);
  ServerClock behind;  // offset -1000
  ASSERT_EQ(behind.OnAnswer(2000, 0, 2000), ClockAnswer::kTaken);
  ServerClock lowest;  // the lowest offset an answer gives: server time 0 at the latest local time
  ASSERT_EQ(lowest.OnAnswer(kMax, 0, kMax), ClockAnswer::kTaken);
  ASSERT_EQ(lowest.offset(), -kMax);
  EXPECT_EQ(ahead.ToServer(kMax - 10), kMax);
  EXPECT_EQ(ahead.ToLocal(kMin + 10), kMin);
  EXPECT_EQ(behind.ToLocal(kMax - 10), kMax);
  EXPECT_EQ(behind.ToServer(kMin + 10), kMin);
  EXPECT_EQ(lowest.ToLocal(1), kMax);
  EXPECT_EQ(lowest.ToLocal(kMin), -1);
  EXPECT_EQ(lowest.ToServer(10), kMin + 11);
  EXPECT_EQ(lowest.ToServer(kMin + 10), kMin);
  EXPECT_EQ(ahead.ToLocal(5000), 4000) << "within the range nothing changes";
}

// A shorter round trip moves the estimate back by 150 us. Values set after it must not be
// stamped below one set before it, or the server would keep the older one; a value given an
// earlier time of its own keeps it.
TEST(StampOrder, AValueSetLaterIsNeverStampedBelowTheOneBefore) {
  ServerClock clock;
  ASSERT_EQ(clock.OnAnswer(1000, 50000, 1400), ClockAnswer::kTaken);  // offset 48800, rt 400
  StampOrder order;
  const auto stamp = [&](int64_t local) { return order.Stamp(local, clock.ToServer(local)); };
  EXPECT_EQ(stamp(2000), 50800);
  ASSERT_EQ(clock.OnAnswer(2000, 50700, 2100), ClockAnswer::kTaken);  // offset 48650, rt 100
  EXPECT_EQ(clock.ToServer(2010), 50660);
  EXPECT_EQ(stamp(2010), 50800) << "set later, stamped below the value before";
  EXPECT_EQ(stamp(2100), 50800);
  EXPECT_EQ(stamp(2200), 50850) << "once the clock has passed it, plain again";
  EXPECT_EQ(stamp(1000), 49650) << "a time from before keeps its conversion";
  EXPECT_EQ(stamp(2200), 50850);

  // A new link estimates its clock anew, and the old stamps mean nothing on it.
  clock.Reset();
  order.Reset();
  ASSERT_EQ(clock.OnAnswer(3000, 100, 3000), ClockAnswer::kTaken);  // offset -2900
  EXPECT_EQ(stamp(3000), 100);
}

}  // namespace
}  // namespace pyx::nt::wire
