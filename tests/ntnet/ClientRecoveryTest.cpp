// The kit's client when its link recovers, against a hand-driven server: what it sends on a new
// link must win over what the server may still hold of the old one, whatever links came between
// and however far off their estimates of the server's clock were, the newest value of a
// publisher that sends every value reaches the server however many values the bounds dropped
// before it, and a server's time answer out of range is refused, not used for the stamps.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CapturedOutput.h"
#include "FakeServer.h"
#include "NetFixture.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/wire/BinaryMessages.h"
#include "pyx/nt/wire/TextMessages.h"

namespace {

namespace wire = pyx::nt::wire;
using ntnet_test::AcceptVersion40;
using ntnet_test::AnswerTimeRequest;
using ntnet_test::FakeServer;
using ntnet_test::ReadUntil;
using ntnet_test::ScopedInstance;
using ntnet_test::WaitUntil;

// The number that a raw value of the flood carries in its first eight bytes.
uint64_t Numbered(std::span<const uint8_t> raw) {
  uint64_t number = 0;
  if (raw.size() >= sizeof(number)) std::memcpy(&number, raw.data(), sizeof(number));
  return number;
}

// One link of the client to the hand-driven server, as the server reads it: the publisher of
// `name` on this link and the values it sent, with their stamps.
struct Link {
  explicit Link(std::string topic) : name(std::move(topic)) {}

  // Reads until `done` holds.
  bool ReadUntil(FakeServer& server, const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = ntnet_test::kWaitTimeout) {
    return ntnet_test::ReadUntil(
        server, done,
        [&](const wire::ClientMessage& m) {
          if (const auto* p = std::get_if<wire::PublishMessage>(&m); p && p->name == name) {
            pubuid = p->pubuid;
          }
        },
        [&](const wire::BinaryMessage& m) {
          if (m.id == wire::kTimeSyncId) {
            timeRequest = m.value.integer;
          } else if (pubuid && m.id == *pubuid) {
            values.push_back(Sent{m.timestamp, std::string(m.value.string), Numbered(m.value.raw)});
          }
        },
        timeout);
  }

  // Accepts the client's connection, reads its publish and time request, and answers that as
  // a server whose clock runs `serverAhead` microseconds ahead of the client's.
  bool Open(FakeServer& server, wpi::nt::NetworkTableInstance inst, int64_t serverAhead) {
    if (!AcceptVersion40(server) ||
        !ReadUntil(server, [&] { return pubuid.has_value() && timeRequest.has_value(); })) {
      return false;
    }
    AnswerTimeRequest(server, *timeRequest, wpi::nt::Now() + serverAhead);
    return WaitUntil([&] { return inst.GetServerTimeOffset().has_value(); });
  }

  struct Sent {
    uint64_t stamp = 0;
    std::string text;
    uint64_t number = 0;  // of a raw value: its first eight bytes
  };
  std::string name;
  std::optional<int64_t> pubuid;
  std::optional<int64_t> timeRequest;
  std::vector<Sent> values;
};

// Starts the client of `inst` towards the hand-driven server.
void StartClient(wpi::nt::NetworkTableInstance inst, const FakeServer& server,
                 const char* identity) {
  inst.SetServer("127.0.0.1", server.port);
  inst.StartClient4(identity);
}

// The server cuts the link as a lost one is cut; true once the client knows.
bool LoseLink(FakeServer& server, wpi::nt::NetworkTableInstance inst) {
  server.Drop();
  return WaitUntil([&] { return !inst.IsConnected(); });
}

// A program with a text publisher, whose client connects to the hand-driven server.
struct TextProgram {
  explicit TextProgram(const char* identity) { StartClient(inst, server, identity); }
  // Opens `link` on the server's own clock and sends "one" on it.
  bool SendOne(Link& link) {
    if (!link.Open(server, inst, 0)) return false;
    pub.Set("one");
    inst.Flush();
    return link.ReadUntil(server, [&] { return !link.values.empty(); });
  }
  FakeServer server;
  ScopedInstance scoped;
  wpi::nt::NetworkTableInstance inst = scoped.inst;
  wpi::nt::StringPublisher pub = inst.GetStringTopic("/t/text").Publish();
};

// A program's value reaches the server, the link is lost, and the value (or one set after it,
// with the link up or down) goes again on the next link. The server may still hold the old
// link and the values it sent; the resent value must win over them, unless the next link's
// server keeps another clock (a different server, which holds nothing of the old link), where
// a value set while offline yields to any real one as before.
TEST(ClientRecovery, AValueResentOnANewLinkWinsOverWhatTheOldLinkSent) {
  // The same server, whose clock the new link estimates a little lower (a round trip's error),
  // and one whose clock is seconds behind.
  constexpr int64_t kSameClockLower = -200'000;
  constexpr int64_t kOtherClock = -5'000'000;
  struct Case {
    const char* what;
    int64_t serverAhead;  // on the new link; the old one's server clock is the client's
    bool offline;         // the value is set once the client knows the link is lost
    bool carriesStamps;   // the resent value must be stamped above the old link's
  };
  const Case cases[] = {
      {"set while the link was up, same server", kSameClockLower, false, true},
      {"set while offline, same server", kSameClockLower, true, true},
      {"set while the link was up, a server with another clock", kOtherClock, false, false},
      {"set while offline, a server with another clock", kOtherClock, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TextProgram program("recovering");
    auto& [server, scoped, inst, pub] = program;
    Link old("/t/text");
    ASSERT_TRUE(program.SendOne(old));
    const uint64_t oldStamp = old.values.back().stamp;

    int64_t setAt = 0;
    if (!c.offline) {
      // Set while the link is up, and lost with it before the server read it.
      setAt = wpi::nt::Now();
      pub.Set("two");
      inst.Flush();
    }
    ASSERT_TRUE(LoseLink(server, inst));
    if (c.offline) {
      setAt = wpi::nt::Now();
      pub.Set("two");
      // Taken by the client's thread now, while it waits to connect again.
      inst.Flush();
    }

    Link next("/t/text");
    ASSERT_TRUE(next.Open(server, inst, c.serverAhead));
    ASSERT_TRUE(next.ReadUntil(server, [&] { return !next.values.empty(); }));
    const Link::Sent& resent = next.values.front();
    EXPECT_EQ(resent.text, "two");
    if (c.carriesStamps) {
      EXPECT_GT(resent.stamp, oldStamp) << "the old link's value would stay the topic's";
    } else if (c.offline) {
      EXPECT_EQ(resent.stamp, 1u) << "a value set while offline yields to any real one";
    } else {
      // Its own time on the new server's clock.
      const auto expected = static_cast<double>(setAt + *inst.GetServerTimeOffset());
      EXPECT_NEAR(static_cast<double>(resent.stamp), expected, 100'000);
    }
  }
}

// A value went on a first link; a second link to the same server estimates its clock off (a
// server busy with a reconnection answers the time request late) and sends the value again;
// a third link estimates the clock right. What the third sends for the topic must go just above
// what the second sent: the value's time converted again with the second link's clock would pass
// a value that another client set 100 ms after it, and a floor cut at the second link's idea of
// the server's time would leave a value set while offline only equal to the second link's,
// which the server may still read after it.
TEST(ClientRecovery, AValueThatWentGoesAgainWithItsStampWhateverLinksCameBetween) {
  struct Case {
    const char* what;
    int64_t middleAhead;  // the second link's estimate of the same server's clock is off by this
    bool setOffline;      // a new value is set once the second link is lost
  };
  const Case cases[] = {
      {"the second link's estimate 200 ms high, the value sent again", 200'000, false},
      {"the second link's estimate 800 ms low, a value set while offline", -800'000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TextProgram program("recovering");
    auto& [server, scoped, inst, pub] = program;
    Link first("/t/text");
    ASSERT_TRUE(program.SendOne(first));
    ASSERT_TRUE(LoseLink(server, inst));

    Link second("/t/text");
    ASSERT_TRUE(second.Open(server, inst, c.middleAhead));
    ASSERT_TRUE(second.ReadUntil(server, [&] { return !second.values.empty(); }));
    ASSERT_TRUE(LoseLink(server, inst));
    if (c.setOffline) {
      pub.Set("two");
      inst.Flush();
    }

    Link third("/t/text");
    ASSERT_TRUE(third.Open(server, inst, 0));
    ASSERT_TRUE(third.ReadUntil(server, [&] { return !third.values.empty(); }));
    EXPECT_EQ(second.values.front().stamp, first.values.front().stamp + 1);
    EXPECT_EQ(third.values.front().text, c.setOffline ? "two" : "one");
    EXPECT_EQ(third.values.front().stamp, second.values.front().stamp + 1);
  }
}

// A publisher that sends every value keeps setting while its server reads nothing: its bounds
// fill and later values are dropped. The newest value set still reaches the server once it
// reads again, and again on a new link after the old one was lost.
TEST(ClientRecovery, TheNewestValueOfAPublisherThatSendsEveryValueIsNeverDropped) {
  // Far more than the connection's output, the sockets and the publisher's bound hold.
  constexpr size_t kValueBytes = size_t{64} << 10;
  constexpr uint64_t kValues = 640;
  for (const bool reconnect : {false, true}) {
    SCOPED_TRACE(reconnect ? "after a reconnection" : "after the stall");
    FakeServer server;
    ScopedInstance scoped;
    auto inst = scoped.inst;
    wpi::nt::PubSubOptions every;
    every.sendAll = true;
    every.periodic = 0.005;
    auto pub = inst.GetRawTopic("/t/leds").Publish(every);
    StartClient(inst, server, "flooding");

    Link link("/t/leds");
    ASSERT_TRUE(link.Open(server, inst, 0));
    std::vector<uint8_t> value(kValueBytes, 0x5a);
    for (uint64_t i = 1; i <= kValues; ++i) {
      std::memcpy(value.data(), &i, sizeof(i));
      pub.Set(value);
    }
    inst.Flush();

    Link& reading = link;
    Link next("/t/leds");
    if (reconnect) {
      ASSERT_TRUE(LoseLink(server, inst));
      ASSERT_TRUE(next.Open(server, inst, 0));
    }
    Link& from = reconnect ? next : reading;
    const auto newestArrived = [&] {
      return !from.values.empty() && from.values.back().number == kValues;
    };
    EXPECT_TRUE(from.ReadUntil(server, newestArrived))
        << "the last value the server read is number "
        << (from.values.empty() ? 0 : from.values.back().number) << " of " << kValues;
    if (!reconnect) {
      EXPECT_LT(from.values.size(), kValues) << "nothing was dropped: the case tests nothing";
      for (size_t i = 1; i < from.values.size(); ++i) {
        ASSERT_LT(from.values[i - 1].number, from.values[i].number) << "out of order at " << i;
      }
    }
  }
}

// The server answers the client's first time request with a time that is negative as a signed
// number. The client says so in a line and keeps waiting for a sane answer before it sends
// values; those then carry sane stamps, on this link and, set while offline, on the next.
TEST(ClientRecovery, ATimeAnswerOutOfRangeIsRefused) {
  constexpr uint64_t kTopBit = uint64_t{1} << 63;
  for (const uint64_t bad : {kTopBit, ~uint64_t{0}}) {
    SCOPED_TRACE(bad);
    TextProgram program("trusting");
    auto& [server, scoped, inst, pub] = program;

    Link link("/t/text");
    ASSERT_TRUE(AcceptVersion40(server));
    ASSERT_TRUE(link.ReadUntil(server, [&] { return link.pubuid && link.timeRequest; }));
    // Kept over the wait below: the client's loop prints its line when it reads the answer,
    // and its next request comes from a timer of its own, which may go first.
    std::optional<test::StderrCapture> capture{std::in_place};
    ntnet_test::SendTimeAnswer(server, *link.timeRequest, bad);
    const int64_t setAt = wpi::nt::Now();
    pub.Set("one");
    inst.Flush();
    // The next request comes a second later; nothing of the value before it.
    link.timeRequest.reset();
    const bool asked = link.ReadUntil(server, [&] { return link.timeRequest.has_value(); });
    const std::string refused = "time answer from 127.0.0.1:" + std::to_string(server.port) +
                                " refused: server time " + std::to_string(bad) + " is out of range";
    static_cast<void>(capture->WaitForText(refused));
    const std::string err = capture->Text();
    capture.reset();
    ASSERT_TRUE(asked);
    EXPECT_NE(err.find(refused), std::string::npos) << err;
    EXPECT_FALSE(inst.GetServerTimeOffset().has_value());
    EXPECT_TRUE(link.values.empty()) << "a value went before the clock was known";

    AnswerTimeRequest(server, *link.timeRequest, wpi::nt::Now());
    ASSERT_TRUE(link.ReadUntil(server, [&] { return !link.values.empty(); }));
    EXPECT_NEAR(static_cast<double>(link.values.back().stamp), static_cast<double>(setAt), 100'000)
        << "the server's clock is ours";

    ASSERT_TRUE(LoseLink(server, inst));
    pub.Set("two");
    inst.Flush();
    Link next("/t/text");
    ASSERT_TRUE(next.Open(server, inst, 0));
    ASSERT_TRUE(next.ReadUntil(server, [&] { return !next.values.empty(); }));
    EXPECT_EQ(next.values.front().text, "two");
    EXPECT_EQ(next.values.front().stamp, link.values.back().stamp + 1)
        << "set while offline: just above what the old link sent for the topic";
  }
}

}  // namespace
