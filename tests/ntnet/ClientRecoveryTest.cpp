// The kit's client when its link recovers, against a hand-driven server: what it sends on a new
// link must win over what the server may still hold of the old one, the newest value of a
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
    FakeServer server;
    ScopedInstance scoped;
    auto inst = scoped.inst;
    auto pub = inst.GetStringTopic("/t/text").Publish();
    inst.SetServer("127.0.0.1", server.port);
    inst.StartClient4("recovering");

    Link old("/t/text");
    ASSERT_TRUE(old.Open(server, inst, 0));
    pub.Set("one");
    inst.Flush();
    ASSERT_TRUE(old.ReadUntil(server, [&] { return old.values.size() == 1; }));
    const uint64_t oldStamp = old.values.back().stamp;

    int64_t setAt = 0;
    if (!c.offline) {
      // Set while the link is up, and lost with it before the server read it.
      setAt = wpi::nt::Now();
      pub.Set("two");
      inst.Flush();
    }
    server.Drop();
    ASSERT_TRUE(WaitUntil([&] { return !inst.IsConnected(); }));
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
    inst.SetServer("127.0.0.1", server.port);
    inst.StartClient4("flooding");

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
      server.Drop();
      ASSERT_TRUE(WaitUntil([&] { return !inst.IsConnected(); }));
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
    FakeServer server;
    ScopedInstance scoped;
    auto inst = scoped.inst;
    auto pub = inst.GetStringTopic("/t/text").Publish();
    inst.SetServer("127.0.0.1", server.port);
    inst.StartClient4("trusting");

    Link link("/t/text");
    ASSERT_TRUE(AcceptVersion40(server));
    ASSERT_TRUE(link.ReadUntil(server, [&] { return link.pubuid && link.timeRequest; }));
    test::CaptureStderr();
    ntnet_test::SendTimeAnswer(server, *link.timeRequest, bad);
    const int64_t setAt = wpi::nt::Now();
    pub.Set("one");
    inst.Flush();
    // The next request comes a second later; nothing of the value before it.
    link.timeRequest.reset();
    const bool asked = link.ReadUntil(server, [&] { return link.timeRequest.has_value(); });
    const std::string err = test::GetCapturedStderr();
    ASSERT_TRUE(asked);
    EXPECT_NE(err.find("time answer from 127.0.0.1:" + std::to_string(server.port) +
                       " refused: server time " + std::to_string(bad) + " is out of range"),
              std::string::npos)
        << err;
    EXPECT_FALSE(inst.GetServerTimeOffset().has_value());
    EXPECT_TRUE(link.values.empty()) << "a value went before the clock was known";

    AnswerTimeRequest(server, *link.timeRequest, wpi::nt::Now());
    ASSERT_TRUE(link.ReadUntil(server, [&] { return !link.values.empty(); }));
    EXPECT_NEAR(static_cast<double>(link.values.back().stamp), static_cast<double>(setAt), 100'000)
        << "the server's clock is ours";

    server.Drop();
    ASSERT_TRUE(WaitUntil([&] { return !inst.IsConnected(); }));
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
