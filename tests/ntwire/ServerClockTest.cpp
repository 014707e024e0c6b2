#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pyx::nt::wire
