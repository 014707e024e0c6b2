// The client against a hand-driven server that speaks only version 4.0: the subprotocols the
// client offers, its fallback, and the order of what it sends before and after its clock is
// synchronised (the time stamp 0 and 1 rules).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "FakeServer.h"
#include "NetFixture.h"
#include "pyx/net/websocket/Frame.h"
#include "pyx/net/websocket/Handshake.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/wire/BinaryMessages.h"
#include "pyx/nt/wire/Protocol.h"
#include "pyx/nt/wire/TextMessages.h"

namespace {

namespace ws = pyx::net::ws;
namespace wire = pyx::nt::wire;
using ntnet_test::AcceptVersion40;
using ntnet_test::AnswerTimeRequest;
using ntnet_test::FakeServer;
using ntnet_test::HeaderValue;
using ntnet_test::kWaitTimeout;
using ntnet_test::ReadUntil;
using ntnet_test::SendValue;

TEST(ClientHandshake, FallsBackToVersion40AndHoldsValuesUntilItsClockIsSynchronised) {
  FakeServer server;
  auto inst = wpi::nt::NetworkTableInstance::Create();
  // Before any connection: a default (time stamp 0) and an ordinary set (time stamp 1).
  auto pidPub = inst.GetIntegerTopic("/t/pid").Publish();
  pidPub.SetDefault(77);
  auto modePub = inst.GetIntegerTopic("/t/mode").Publish();
  modePub.Set(5);
  inst.SetServer("127.0.0.1", server.port);
  inst.StartClient4("fallback me");

  ASSERT_TRUE(server.Accept());
  const std::string head = server.ReadHead();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /nt/fallback%20me HTTP/1.1");
  EXPECT_EQ(HeaderValue(head, "Sec-WebSocket-Protocol"),
            std::string(wire::kSubprotocolV41) + ", " + std::string(wire::kSubprotocolV40));
  const std::string key = HeaderValue(head, "Sec-WebSocket-Key");
  server.Send(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ws::ComputeAcceptKey(key) +
      "\r\nSec-WebSocket-Protocol: " + std::string(wire::kSubprotocolV40) + "\r\n\r\n");

  // Until the clock is synchronised: the publishes, the default and a time request only.
  std::map<std::string, int64_t> pubuids;
  std::map<int64_t, uint64_t> timestamps;  // pubuid -> time stamp of its last value
  int64_t syncRequest = -1;
  auto take = [&](ws::FrameEvent::Kind kind, const std::string& payload) {
    if (kind == ws::FrameEvent::Kind::kText) {
      std::vector<wire::ClientMessage> messages;
      wire::ParseClientMessages(payload, messages);
      for (const auto& m : messages) {
        if (const auto* p = std::get_if<wire::PublishMessage>(&m)) pubuids[p->name] = p->pubuid;
      }
      return;
    }
    wire::BinaryDecoder decoder({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    wire::BinaryMessage message;
    while (decoder.Next(message) == wire::BinaryStatus::kMessage) {
      if (message.id == wire::kTimeSyncId) {
        EXPECT_EQ(message.timestamp, 0u);
        syncRequest = message.value.integer;
      } else {
        timestamps[message.id] = message.timestamp;
      }
    }
  };
  ws::FrameEvent::Kind kind;
  std::string payload;
  const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
  auto opened = [&] {
    return pubuids.contains("/t/pid") && pubuids.contains("/t/mode") && syncRequest != -1 &&
           timestamps.contains(pubuids["/t/pid"]);
  };
  while (!opened() && std::chrono::steady_clock::now() < deadline) {
    if (server.Next(kind, payload, std::chrono::milliseconds(100))) take(kind, payload);
  }
  // A while longer, to catch a value that should not have gone yet.
  const auto quiet = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < quiet) {
    if (server.Next(kind, payload, std::chrono::milliseconds(50))) take(kind, payload);
  }
  ASSERT_TRUE(pubuids.contains("/t/pid") && pubuids.contains("/t/mode"));
  ASSERT_NE(syncRequest, -1) << "no time request";
  EXPECT_EQ(timestamps.count(pubuids["/t/pid"]), 1u) << "a default goes out at once";
  EXPECT_EQ(timestamps[pubuids["/t/pid"]], 0u);
  EXPECT_EQ(timestamps.count(pubuids["/t/mode"]), 0u) << "sent before the clock was synchronised";

  // The answer: the server's clock runs 1 s ahead.
  pyx::util::SmallByteBuffer<64> answer;
  const int64_t serverNow = wpi::nt::Now() + 1'000'000;
  wire::AppendBinaryMessage(answer, wire::kTimeSyncId, static_cast<uint64_t>(serverNow),
                            wire::WireValue::Int(syncRequest));
  server.SendBinary(answer.bytes());
  while (!timestamps.contains(pubuids["/t/mode"]) && std::chrono::steady_clock::now() < deadline) {
    if (server.Next(kind, payload, std::chrono::milliseconds(100))) take(kind, payload);
  }
  EXPECT_EQ(timestamps[pubuids["/t/mode"]], 1u) << "a value set while offline goes out with 1";
  ASSERT_TRUE(inst.GetServerTimeOffset().has_value());
  // Half the round trip (which includes this test's pause) is added to the server's time.
  const double halfRoundTrip = static_cast<double>(serverNow - 1'000'000 - syncRequest) / 2;
  EXPECT_NEAR(static_cast<double>(*inst.GetServerTimeOffset()), 1e6 + halfRoundTrip, 50'000);

  // A value set now goes out in the server's time base.
  timestamps.clear();
  const int64_t before = wpi::nt::Now();
  modePub.Set(6);
  inst.Flush();
  while (!timestamps.contains(pubuids["/t/mode"]) && std::chrono::steady_clock::now() < deadline) {
    if (server.Next(kind, payload, std::chrono::milliseconds(100))) take(kind, payload);
  }
  ASSERT_TRUE(timestamps.contains(pubuids["/t/mode"]));
  EXPECT_NEAR(static_cast<double>(timestamps[pubuids["/t/mode"]]),
              static_cast<double>(before + *inst.GetServerTimeOffset()), 50'000);
  wpi::nt::NetworkTableInstance::Destroy(inst);
}

// Reads what the client sends until it has subscribed to `name`; returns its time request (the
// local time it sent), or -1 when either is missing at the deadline.
int64_t WaitForSubscription(FakeServer& server, std::string_view name) {
  bool subscribed = false;
  int64_t syncRequest = -1;
  ReadUntil(
      server, [&] { return subscribed && syncRequest != -1; },
      [&](const wire::ClientMessage& m) {
        if (const auto* sub = std::get_if<wire::SubscribeMessage>(&m)) {
          subscribed |=
              std::find(sub->topics.begin(), sub->topics.end(), name) != sub->topics.end();
        }
      },
      [&](const wire::BinaryMessage& message) {
        if (message.id == wire::kTimeSyncId) syncRequest = message.value.integer;
      });
  return subscribed ? syncRequest : -1;
}

// After a lost link the client reads the topic as withdrawn until the server says otherwise.
// The server then resends what it holds: with the original time stamp, which the client
// converts before it knows the new link's clock, or (after a server restart) stamped 1 by a
// publisher that set it while offline. Either can be older than the copy kept from the first
// link, and it is the same value: it must still read as current.
TEST(ClientHandshake, ValueResentAfterALostLinkIsCurrentWhateverItsTimeStamp) {
  FakeServer server;
  auto inst = wpi::nt::NetworkTableInstance::Create();
  auto team = inst.GetStringTopic("/sys/team").Subscribe("");
  inst.SetServer("127.0.0.1", server.port);
  inst.StartClient4("reconnecting");
  const std::string announce =
      R"([{"method":"announce","params":{"name":"/sys/team","id":7,"type":"string",)"
      R"("properties":{}}}])";
  const auto current = [&] {
    const wpi::nt::Value value = team.GetCurrentValue();
    return value.IsValid() && value.IsString() && value.GetString() == "1740";
  };

  // First link: the server's clock runs 1 s behind; the value is stamped with the server's now.
  ASSERT_TRUE(AcceptVersion40(server));
  const int64_t syncRequest = WaitForSubscription(server, "/sys/team");
  ASSERT_NE(syncRequest, -1);
  const auto serverNow = static_cast<uint64_t>(wpi::nt::Now() - 1'000'000);
  pyx::util::SmallByteBuffer<64> answer;
  wire::AppendBinaryMessage(answer, wire::kTimeSyncId, serverNow,
                            wire::WireValue::Int(syncRequest));
  server.SendBinary(answer.bytes());
  ASSERT_TRUE(ntnet_test::WaitUntil([&] { return inst.GetServerTimeOffset().has_value(); }));
  server.SendText(announce);
  SendValue(server, 7, serverNow, wire::WireValue::String("1740"));
  ASSERT_TRUE(ntnet_test::WaitUntil(current));
  const int64_t keptTime = team.GetCurrentValue().time();

  struct Case {
    const char* what;
    uint64_t timestamp;
  };
  for (const Case& c : {Case{"the original time stamp, before the clock is known", serverNow},
                        Case{"set while the publisher was offline", 1}}) {
    SCOPED_TRACE(c.what);
    server.Drop();
    ASSERT_TRUE(ntnet_test::WaitUntil([&] { return !team.GetCurrentValue().IsValid(); }))
        << "the lost link withdraws the value";
    EXPECT_EQ(team.Get(), "1740") << "the latest value stays";

    // The next link: no time answer, so the client cannot convert the stamp.
    ASSERT_TRUE(AcceptVersion40(server));
    ASSERT_NE(WaitForSubscription(server, "/sys/team"), -1);
    server.SendText(announce);
    SendValue(server, 7, c.timestamp, wire::WireValue::String("1740"));
    EXPECT_TRUE(ntnet_test::WaitUntil(current)) << "the resent value still reads as withdrawn";
    EXPECT_LT(team.GetCurrentValue().time(), keptTime) << "the case must be older than the copy";
  }
  wpi::nt::NetworkTableInstance::Destroy(inst);
}

// A shorter round trip moves the client's estimate of the server's clock back. A value set after
// that must still reach the server with a stamp no lower than the value set before it: the server
// keeps the value with the largest stamp, so otherwise it would keep the older value for good.
TEST(ClientHandshake, AValueSetAfterTheClockMovedBackIsNotStampedBelowTheOneBefore) {
  FakeServer server;
  auto inst = wpi::nt::NetworkTableInstance::Create();
  auto pub = inst.GetIntegerTopic("/t/x").Publish();
  inst.SetServer("127.0.0.1", server.port);
  inst.StartClient4("clock steps back");
  ASSERT_TRUE(AcceptVersion40(server));

  int64_t pubuid = -1;
  std::vector<int64_t> syncRequests;
  std::vector<uint64_t> stamps;  // of /t/x's values, in order of arrival
  auto readUntil = [&](const std::function<bool()>& done) {
    return ReadUntil(
        server, done,
        [&](const wire::ClientMessage& m) {
          if (const auto* p = std::get_if<wire::PublishMessage>(&m)) pubuid = p->pubuid;
        },
        [&](const wire::BinaryMessage& message) {
          if (message.id == wire::kTimeSyncId) {
            syncRequests.push_back(message.value.integer);
          } else if (message.id == pubuid) {
            stamps.push_back(message.timestamp);
          }
        });
  };
  // The server's clock is the client's; the answer's round trip decides the estimate.
  auto answer = [&](int64_t request) { AnswerTimeRequest(server, request, wpi::nt::Now()); };

  // The first answer comes 400 ms late: the client puts the server's clock about 200 ms ahead.
  ASSERT_TRUE(readUntil([&] { return pubuid != -1 && !syncRequests.empty(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  answer(syncRequests[0]);
  ASSERT_TRUE(ntnet_test::WaitUntil([&] { return inst.GetServerTimeOffset().has_value(); }));
  const int64_t firstOffset = *inst.GetServerTimeOffset();

  // The next request is answered at once, just after a value went out on the first estimate.
  ASSERT_TRUE(readUntil([&] { return syncRequests.size() >= 2; }));
  const int64_t firstSet = wpi::nt::Now();
  pub.Set(1);
  inst.Flush();
  ASSERT_TRUE(readUntil([&] { return stamps.size() == 1; }));
  answer(syncRequests.back());
  ASSERT_TRUE(ntnet_test::WaitUntil([&] { return *inst.GetServerTimeOffset() < firstOffset; }));
  const int64_t stepBack = firstOffset - *inst.GetServerTimeOffset();
  pub.Set(2);
  const int64_t gap = wpi::nt::Now() - firstSet;
  inst.Flush();
  ASSERT_TRUE(readUntil([&] { return stamps.size() == 2; }));
  // The case only shows the fault when the clock moved back by more than the time between the
  // two values.
  EXPECT_GT(stepBack, gap) << "the machine was too slow for this case";
  EXPECT_GE(stamps[1], stamps[0]) << "the later value was stamped below the one before it";
  wpi::nt::NetworkTableInstance::Destroy(inst);
}

// The same on the receiving side: the server's values are stamped on its clock, and the client's
// estimate of that clock moves between two of them. The later value must still be current.
TEST(ClientHandshake, AValueReceivedAfterTheClockEstimateMovedIsCurrent) {
  FakeServer server;
  auto inst = wpi::nt::NetworkTableInstance::Create();
  auto sub = inst.GetIntegerTopic("/t/y").Subscribe(-1);
  inst.SetServer("127.0.0.1", server.port);
  inst.StartClient4("clock moves");
  ASSERT_TRUE(AcceptVersion40(server));
  const int64_t firstRequest = WaitForSubscription(server, "/t/y");
  ASSERT_NE(firstRequest, -1);
  server.SendText(
      R"([{"method":"announce","params":{"name":"/t/y","id":3,"type":"int","properties":{}}}])");

  // Answered 400 ms late with the server's clock 300 ms behind: the client puts it about 100 ms
  // behind.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  AnswerTimeRequest(server, firstRequest, wpi::nt::Now() - 300'000);
  ASSERT_TRUE(ntnet_test::WaitUntil([&] { return inst.GetServerTimeOffset().has_value(); }));
  const int64_t firstOffset = *inst.GetServerTimeOffset();
  const auto stamp = static_cast<uint64_t>(wpi::nt::Now() + firstOffset);
  SendValue(server, 3, stamp, wire::WireValue::Int(1));
  ASSERT_TRUE(ntnet_test::WaitUntil([&] { return sub.Get() == 1; }));

  // The next request, answered at once with the true time: the estimate moves about 100 ms on.
  int64_t nextRequest = -1;
  ASSERT_TRUE(ReadUntil(
      server, [&] { return nextRequest != -1; }, [](const wire::ClientMessage&) {},
      [&](const wire::BinaryMessage& message) {
        if (message.id == wire::kTimeSyncId) nextRequest = message.value.integer;
      }));
  AnswerTimeRequest(server, nextRequest, wpi::nt::Now());
  ASSERT_TRUE(ntnet_test::WaitUntil([&] { return *inst.GetServerTimeOffset() > firstOffset; }));
  const int64_t moved = *inst.GetServerTimeOffset() - firstOffset;

  // 1 ms later on the server's clock: in local time, before the first value.
  SendValue(server, 3, stamp + 1000, wire::WireValue::Int(2));
  EXPECT_TRUE(ntnet_test::WaitUntil([&] { return sub.Get() == 2; }, std::chrono::seconds(2)))
      << "the later value is not current; the estimate moved by " << moved << " us";
  EXPECT_GT(moved, 1000) << "the case only shows the fault when the estimate moves by more";
  wpi::nt::NetworkTableInstance::Destroy(inst);
}

// A server parses a text frame whole before it serves anything else: a burst of publishes (here
// all of them at once when the link opens) goes in short frames, not in frames as long as a
// server takes.
TEST(ClientHandshake, ABurstOfPublishesGoesInShortTextFrames) {
  constexpr size_t kPublishers = 20'000;
  FakeServer server;
  auto inst = wpi::nt::NetworkTableInstance::Create();
  std::vector<wpi::nt::IntegerPublisher> publishers;
  for (size_t i = 0; i < kPublishers; ++i) {
    publishers.push_back(
        inst.GetIntegerTopic("/burst/" + std::to_string(i) + "/" + std::string(100, 'n'))
            .Publish());
  }
  inst.SetServer("127.0.0.1", server.port);
  inst.StartClient4("burst");
  ASSERT_TRUE(AcceptVersion40(server));

  size_t published = 0;
  size_t longest = 0;
  ws::FrameEvent::Kind kind;
  std::string payload;
  const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
  while (published < kPublishers && std::chrono::steady_clock::now() < deadline) {
    if (!server.Next(kind, payload, std::chrono::milliseconds(100)) ||
        kind != ws::FrameEvent::Kind::kText) {
      continue;
    }
    longest = std::max(longest, payload.size());
    std::vector<wire::ClientMessage> messages;
    wire::ParseClientMessages(payload, messages);
    for (const auto& m : messages) published += std::holds_alternative<wire::PublishMessage>(m);
  }
  EXPECT_EQ(published, kPublishers);
  EXPECT_LE(longest, size_t{65} << 10) << "a text frame of " << longest << " bytes";
  wpi::nt::NetworkTableInstance::Destroy(inst);
}

}  // namespace
