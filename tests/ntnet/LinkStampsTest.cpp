// The stamps of the kit's client across links: each topic's floor, the clock a value set under
// an earlier link keeps, the stamps of values set while offline, and the time answers that are
// refused. Times are local microseconds; each link's server clock is local time plus an offset.

#include "LinkStamps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace wpi::nt::net {
namespace {

using pyx::nt::wire::ClockAnswer;

constexpr int64_t kServerAhead = 1'000'000;
// The same server's clock, estimated 200 ms lower by the next link (a slow first round trip).
constexpr int64_t kSameServerLower = kServerAhead - 200'000;
// A server that started anew: its clock is seconds away.
constexpr int64_t kOtherServer = kServerAhead + 5'000'000;

// Opens a link at `openedAt` whose server clock runs `offset` ahead of ours.
void Open(LinkStamps& stamps, int64_t openedAt, int64_t offset) {
  stamps.Opened(openedAt);
  ASSERT_EQ(stamps.OnTimeAnswer(openedAt, static_cast<uint64_t>(openedAt + offset), openedAt),
            ClockAnswer::kTaken);
}

// Two topics of the program sent on the first link: /a long before the link closed, /b just
// before. The server may still hold that link when the next one sends.
class LinkStampsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Open(stamps, 1000, kServerAhead);
    ASSERT_EQ(stamps.Stamp(&a, 2000), 1'002'000u);
    ASSERT_EQ(stamps.Stamp(&b, 599'000), 1'599'000u);
    stamps.Closed(600'000);
  }

  LinkStamps stamps;
  LinkStamps::Publisher a = stamps.AddPublisher("/a");
  LinkStamps::Publisher b = stamps.AddPublisher("/b");
};

// A dashboard set /a at server time 1'100'000, after the program's own last value of it
// (1'002'000) and before the program's last value of /b. The program's value of /a sent again
// must lose to it, and still win over everything the program sent for /a on the old link.
TEST_F(LinkStampsTest, EachTopicKeepsItsOwnFloor) {
  constexpr uint64_t kDashboardStamp = 1'100'000;
  Open(stamps, 700'000, kSameServerLower);
  const uint64_t resent = stamps.Stamp(&a, 2000);
  EXPECT_EQ(resent, 1'002'001u) << "above what the old link sent for /a, no more";
  EXPECT_LT(resent, kDashboardStamp);
  EXPECT_EQ(stamps.OfflineStamp(&a), 1'002'001u);
  EXPECT_EQ(stamps.OfflineStamp(&b), 1'599'001u);
  LinkStamps::Publisher c = stamps.AddPublisher("/c");
  EXPECT_EQ(stamps.OfflineStamp(&c), kOfflineTimestamp) << "the old link sent nothing for /c";

  // Set after the new link opened: the new clock, lifted to the topic's floor only.
  EXPECT_EQ(stamps.Stamp(&b, 710'000), 1'599'001u) << "below what the old link sent for /b";
  EXPECT_EQ(stamps.Stamp(&a, 710'000), 1'510'000u);
}

// A value set while the old link was up and sent again keeps the time that link's clock gave
// it: the new link's estimate may be off by more than the time between it and another client's
// newer value.
TEST_F(LinkStampsTest, AValueSetUnderTheOldLinkKeepsItsClock) {
  LinkStamps::Publisher c = stamps.AddPublisher("/c");
  Open(stamps, 700'000, kServerAhead + 300'000);  // estimated 300 ms higher
  EXPECT_EQ(stamps.Stamp(&c, 590'000), 1'590'000u) << "set before the new link opened";
  EXPECT_EQ(stamps.Stamp(&c, 710'000), 2'010'000u) << "set on the new link";
  stamps.Closed(799'000);
  // The next link's estimate is 600 ms lower than this one's. A value set under this link is
  // stamped with its clock, and the publisher's values stay in the order they were set in,
  // whichever clock stamps them.
  Open(stamps, 800'000, kServerAhead - 300'000);
  EXPECT_EQ(stamps.Stamp(&c, 790'000), 2'090'000u);
  EXPECT_EQ(stamps.Stamp(&c, 800'500), 2'090'000u) << "set later, not stamped below";
}

TEST_F(LinkStampsTest, AServerWithAnotherClockGetsPlainStamps) {
  Open(stamps, 700'000, kOtherServer);
  EXPECT_EQ(stamps.OfflineStamp(&a), kOfflineTimestamp);
  EXPECT_EQ(stamps.OfflineStamp(&b), kOfflineTimestamp);
  EXPECT_EQ(stamps.Stamp(&b, 599'500), static_cast<uint64_t>(599'500 + kOtherServer));
}

TEST_F(LinkStampsTest, ALinkThatNeverKnewItsClockLeavesTheFloors) {
  stamps.Opened(700'000);
  stamps.Closed(800'000);
  Open(stamps, 900'000, kSameServerLower);
  EXPECT_EQ(stamps.OfflineStamp(&b), 1'599'001u);
}

// A value stamped in the future by its caller does not lift the next link's floor beyond the
// server's time when the link closed.
TEST(LinkStamps, AFloorIsNoHigherThanTheServersTimeAtTheClose) {
  LinkStamps stamps;
  LinkStamps::Publisher a = stamps.AddPublisher("/a");
  Open(stamps, 1000, kServerAhead);
  ASSERT_EQ(stamps.Stamp(&a, 60'000'000), 61'000'000u);
  stamps.Closed(600'000);
  Open(stamps, 700'000, kServerAhead);
  EXPECT_EQ(stamps.OfflineStamp(&a), 1'600'001u);
}

// Time answers come from the peer. Refused ones leave the clock unknown (or as it was), and a
// sane answer after them is taken; no stamp goes below the offline stamp or wraps.
TEST(LinkStamps, RefusesTimeAnswersThatAreNotSane) {
  constexpr uint64_t kTopBit = uint64_t{1} << 63;
  struct Case {
    const char* what;
    int64_t echo;
    uint64_t serverTime;
    ClockAnswer answer;
  };
  const Case cases[] = {
      {"server time 2^63", 5000, kTopBit, ClockAnswer::kBadServerTime},
      {"server time 2^64 - 1", 5000, ~uint64_t{0}, ClockAnswer::kBadServerTime},
      {"echo from before the link opened", 999, 5000, ClockAnswer::kNotOurs},
      {"echo from the future", 9000, 5000, ClockAnswer::kNotOurs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkStamps stamps;
    LinkStamps::Publisher a = stamps.AddPublisher("/a");
    stamps.Opened(1000);
    EXPECT_EQ(stamps.OnTimeAnswer(c.echo, c.serverTime, 6000), c.answer);
    EXPECT_FALSE(stamps.clock().synchronized());
    ASSERT_EQ(stamps.OnTimeAnswer(5000, 3'000'000, 7000), ClockAnswer::kTaken);
    EXPECT_EQ(stamps.OnTimeAnswer(c.echo, c.serverTime, 6000), c.answer);
    EXPECT_EQ(stamps.clock().offset(), 3'000'000 + 1000 - 7000);
    EXPECT_EQ(stamps.Stamp(&a, 8000), 3'002'000u);
  }

  // A server whose clock reads 0: stamps of values set before it are held above the offline
  // stamp, and so is the floor it leaves.
  LinkStamps stamps;
  LinkStamps::Publisher a = stamps.AddPublisher("/a");
  stamps.Opened(1'000'000);
  ASSERT_EQ(stamps.OnTimeAnswer(1'000'000, 0, 1'000'000), ClockAnswer::kTaken);
  EXPECT_EQ(stamps.Stamp(&a, 10), 2u);
  EXPECT_EQ(stamps.Stamp(nullptr, std::numeric_limits<int64_t>::min()), 2u);
  stamps.Closed(1'000'000);
  stamps.Opened(1'000'001);
  ASSERT_EQ(stamps.OnTimeAnswer(1'000'001, 1, 1'000'001), ClockAnswer::kTaken);
  EXPECT_EQ(stamps.OfflineStamp(&a), 2u);
}

// A topic that the program no longer publishes keeps its stamps until the next link has closed
// (its old values may still be read, and the program may make it again), within the bound.
TEST(LinkStamps, TopicsWithoutAPublisherAreKeptWithinTheirBound) {
  LinkStamps stamps;
  LinkStamps::Publisher kept = stamps.AddPublisher("/kept");
  stamps.RemovePublisher(stamps.AddPublisher("/never-sent"));
  EXPECT_EQ(stamps.topics(), 1u) << "a topic that sent nothing keeps no entry";

  Open(stamps, 1000, kServerAhead);
  LinkStamps::Publisher gone = stamps.AddPublisher("/gone");
  ASSERT_EQ(stamps.Stamp(&gone, 2000), 1'002'000u);
  stamps.RemovePublisher(gone);
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 1u);
  stamps.Closed(3000);
  Open(stamps, 4000, kServerAhead);
  LinkStamps::Publisher again = stamps.AddPublisher("/gone");
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 0u);
  EXPECT_EQ(stamps.OfflineStamp(&again), 1'002'001u) << "made again after the reconnection";
  stamps.RemovePublisher(again);
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 1u);
  stamps.Closed(5000);
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 1u) << "the link sent its floor";
  Open(stamps, 6000, kServerAhead);
  stamps.Closed(7000);
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 0u) << "two links on, nothing can hold it";
  EXPECT_EQ(stamps.topics(), 1u);

  // A program that makes and drops topics by the thousand within one link.
  Open(stamps, 8000, kServerAhead);
  for (size_t i = 0; i < kMaxTopicsWithoutPublisher; ++i) {
    LinkStamps::Publisher p = stamps.AddPublisher("/churn/" + std::to_string(i));
    stamps.Stamp(&p, 9000);
    stamps.RemovePublisher(p);
  }
  EXPECT_EQ(stamps.topicsWithoutPublisher(), kMaxTopicsWithoutPublisher);
  LinkStamps::Publisher last = stamps.AddPublisher("/churn/last");
  stamps.Stamp(&last, 9000);
  stamps.RemovePublisher(last);
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 0u) << "beyond the bound they go at once";
  EXPECT_EQ(stamps.topics(), 1u);
  EXPECT_EQ(stamps.Stamp(&kept, 9000), 1'009'000u) << "the topics still published stay";
}

}  // namespace
}  // namespace wpi::nt::net
