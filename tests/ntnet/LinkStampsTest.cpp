// The stamps of the kit's client across links: each topic's floor, the stamp a value that went
// keeps and the clock of one that did not, the stamps of values set while offline, and the time
// answers that are refused. Times are local microseconds; each link's server clock is local time
// plus an offset.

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
    ASSERT_EQ(stamps.Stamp(&a, 2000, 2000), 1'002'000u);
    ASSERT_EQ(stamps.Stamp(&b, 599'000, 599'000), 1'599'000u);
    stamps.Closed();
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
  const uint64_t resent = stamps.Stamp(&a, 2000, 700'000);
  EXPECT_EQ(resent, 1'002'001u) << "above what the old link sent for /a, no more";
  EXPECT_LT(resent, kDashboardStamp);
  EXPECT_EQ(stamps.OfflineStamp(&a), 1'002'001u);
  EXPECT_EQ(stamps.OfflineStamp(&b), 1'599'001u);
  LinkStamps::Publisher c = stamps.AddPublisher("/c");
  EXPECT_EQ(stamps.OfflineStamp(&c), kOfflineTimestamp) << "the old link sent nothing for /c";

  // Set after the new link opened: the new clock, lifted to the topic's floor only.
  EXPECT_EQ(stamps.Stamp(&b, 710'000, 710'000), 1'599'001u)
      << "below what the old link sent for /b";
  EXPECT_EQ(stamps.Stamp(&a, 710'000, 710'000), 1'510'000u);
}

// A value set under the old link that never went out on it is stamped with that link's clock:
// the new link's estimate may be off by more than the time between it and another client's
// newer value.
TEST_F(LinkStampsTest, AValueSetUnderTheOldLinkKeepsItsClock) {
  LinkStamps::Publisher c = stamps.AddPublisher("/c");
  Open(stamps, 700'000, kServerAhead + 300'000);  // estimated 300 ms higher
  EXPECT_EQ(stamps.Stamp(&c, 590'000, 700'000), 1'590'000u) << "set before the new link opened";
  EXPECT_EQ(stamps.Stamp(&c, 710'000, 710'000), 2'010'000u) << "set on the new link";
  stamps.Closed();
  // The next link's estimate is 600 ms lower than this one's. A value set under this link is
  // stamped with its clock, and the publisher's values stay in the order they were set in,
  // whichever clock stamps them.
  Open(stamps, 800'000, kServerAhead - 300'000);
  EXPECT_EQ(stamps.Stamp(&c, 790'000, 800'000), 2'090'000u);
  EXPECT_EQ(stamps.Stamp(&c, 800'500, 800'500), 2'090'000u) << "set later, not stamped below";
}

TEST_F(LinkStampsTest, AServerWithAnotherClockGetsPlainStamps) {
  Open(stamps, 700'000, kOtherServer);
  EXPECT_EQ(stamps.OfflineStamp(&a), kOfflineTimestamp);
  EXPECT_EQ(stamps.OfflineStamp(&b), kOfflineTimestamp);
  EXPECT_EQ(stamps.Stamp(&b, 599'500, 700'000), static_cast<uint64_t>(599'500 + kOtherServer));
  EXPECT_EQ(stamps.Stamp(&a, 2000, 700'000), static_cast<uint64_t>(2000 + kOtherServer))
      << "the stamp it went with was of the old server's clock";
}

TEST_F(LinkStampsTest, ALinkThatNeverKnewItsClockLeavesTheFloors) {
  stamps.Opened(700'000);
  stamps.Closed();
  Open(stamps, 900'000, kSameServerLower);
  EXPECT_EQ(stamps.OfflineStamp(&b), 1'599'001u);
}

// A value stamped in the future by its caller counts for the next link's floor as the server's
// time when it went.
TEST(LinkStamps, AValueSetInTheFutureLiftsNoFloorIntoTheFuture) {
  LinkStamps stamps;
  LinkStamps::Publisher a = stamps.AddPublisher("/a");
  Open(stamps, 1000, kServerAhead);
  ASSERT_EQ(stamps.Stamp(&a, 60'000'000, 2000), 61'000'000u);
  stamps.Closed();
  Open(stamps, 700'000, kServerAhead);
  EXPECT_EQ(stamps.OfflineStamp(&a), 1'002'001u);
}

// /a went on the first link; a second link to the same server estimates its clock off, sends /a
// again and closes; a third estimates it right. However far off the second link was (within the
// same server's tolerance), the third sends /a just above what the second sent for it: converted
// again with the second link's clock, it could pass another client's newer value, and a floor
// cut at the second link's idea of the server's time would let the third link's value only tie
// with what the server may still read of the second.
TEST(LinkStamps, AValueThatWentKeepsItsStampWhateverLinksCameBetween) {
  for (const int64_t middleOff : {int64_t{200'000}, int64_t{-800'000}}) {
    SCOPED_TRACE(middleOff);
    LinkStamps stamps;
    LinkStamps::Publisher a = stamps.AddPublisher("/a");
    Open(stamps, 1000, kServerAhead);
    ASSERT_EQ(stamps.Stamp(&a, 2000, 2000), 1'002'000u);
    stamps.Closed();
    Open(stamps, 100'000, kServerAhead + middleOff);
    EXPECT_EQ(stamps.Stamp(&a, 2000, 100'000), 1'002'001u);
    stamps.Closed();
    Open(stamps, 200'000, kServerAhead);
    EXPECT_EQ(stamps.Stamp(&a, 2000, 200'000), 1'002'002u) << "sent again";
    EXPECT_EQ(stamps.OfflineStamp(&a), 1'002'002u) << "set while offline";
  }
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
    EXPECT_EQ(stamps.Stamp(&a, 8000, 8000), 3'002'000u);
  }

  // A server whose clock reads 0: stamps of values set before it are held above the offline
  // stamp, and the floor it leaves is above them.
  LinkStamps stamps;
  LinkStamps::Publisher a = stamps.AddPublisher("/a");
  stamps.Opened(1'000'000);
  ASSERT_EQ(stamps.OnTimeAnswer(1'000'000, 0, 1'000'000), ClockAnswer::kTaken);
  EXPECT_EQ(stamps.Stamp(&a, 10, 1'000'000), 2u);
  EXPECT_EQ(stamps.Stamp(nullptr, std::numeric_limits<int64_t>::min(), 1'000'000), 2u);
  stamps.Closed();
  stamps.Opened(1'000'001);
  ASSERT_EQ(stamps.OnTimeAnswer(1'000'001, 1, 1'000'001), ClockAnswer::kTaken);
  EXPECT_EQ(stamps.OfflineStamp(&a), 3u);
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
  ASSERT_EQ(stamps.Stamp(&gone, 2000, 2000), 1'002'000u);
  stamps.RemovePublisher(gone);
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 1u);
  stamps.Closed();
  Open(stamps, 4000, kServerAhead);
  LinkStamps::Publisher again = stamps.AddPublisher("/gone");
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 0u);
  EXPECT_EQ(stamps.OfflineStamp(&again), 1'002'001u) << "made again after the reconnection";
  stamps.RemovePublisher(again);
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 1u);
  stamps.Closed();
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 1u) << "the link sent its floor";
  Open(stamps, 6000, kServerAhead);
  stamps.Closed();
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 0u) << "two links on, nothing can hold it";
  EXPECT_EQ(stamps.topics(), 1u);

  // A program that makes and drops topics by the thousand within one link.
  Open(stamps, 8000, kServerAhead);
  for (size_t i = 0; i < kMaxTopicsWithoutPublisher; ++i) {
    LinkStamps::Publisher p = stamps.AddPublisher("/churn/" + std::to_string(i));
    stamps.Stamp(&p, 9000, 9000);
    stamps.RemovePublisher(p);
  }
  EXPECT_EQ(stamps.topicsWithoutPublisher(), kMaxTopicsWithoutPublisher);
  LinkStamps::Publisher last = stamps.AddPublisher("/churn/last");
  stamps.Stamp(&last, 9000, 9000);
  stamps.RemovePublisher(last);
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 0u) << "beyond the bound they go at once";
  EXPECT_EQ(stamps.topics(), 1u);
  EXPECT_EQ(stamps.Stamp(&kept, 9000, 9000), 1'009'000u) << "the topics still published stay";
}

// A server whose clock is a little below 2^63: the stamps sit at the largest one, and a topic
// without a publisher is still counted as such exactly while it has an entry.
TEST(LinkStamps, ATopicAtTheLargestStampIsCountedRightly) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  LinkStamps stamps;
  LinkStamps::Publisher p = stamps.AddPublisher("/edge");
  Open(stamps, 1000, kMax - 1000);
  ASSERT_EQ(stamps.Stamp(&p, 2000, 2000), static_cast<uint64_t>(kMax));
  stamps.RemovePublisher(p);
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 1u);
  stamps.Closed();
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 1u);

  Open(stamps, 3000, kMax - 3000);
  p = stamps.AddPublisher("/edge");
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 0u);
  EXPECT_EQ(stamps.OfflineStamp(&p), static_cast<uint64_t>(kMax)) << "its floor: the largest";
  stamps.RemovePublisher(p);
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 1u);
  stamps.Closed();
  Open(stamps, 4000, kMax - 4000);
  stamps.Closed();
  EXPECT_EQ(stamps.topicsWithoutPublisher(), 0u);
  EXPECT_EQ(stamps.topics(), 0u);
}

}  // namespace
}  // namespace wpi::nt::net
