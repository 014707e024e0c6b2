// The client answers its server's pings while it sends a burst (the messages about thousands of
// topics when the link opens, a value of megabytes, thousands of values once the clock is
// synchronised): it builds a burst a slice at a time, a large value in fragments, and reads the
// server between two. A ping that comes in the read that starts the burst is thus answered
// before the burst has gone, not behind all of it; built whole, a burst holds the loop of a
// loaded machine for longer than a server waits for its pong. A server that answers nothing is
// still given up.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "FakeServer.h"
#include "NetFixture.h"
#include "WsConnection.h"
#include "pyx/net/websocket/Frame.h"
#include "pyx/nt/Core.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/wire/BinaryMessages.h"
#include "pyx/nt/wire/Protocol.h"
#include "pyx/nt/wire/TextMessages.h"
#include "pyx/platform/ByteBuffer.h"

namespace {

namespace ws = pyx::net::ws;
namespace wire = pyx::nt::wire;
using ntnet_test::AcceptVersion41;
using ntnet_test::FakeServer;
using std::chrono::steady_clock;

// Long enough for a burst under a sanitizer on a loaded machine.
constexpr auto kBurstTimeout = std::chrono::seconds(60);

// What starts the burst, and brings the server's ping in the same read.
enum class Trigger : uint8_t {
  kLinkOpens,      // every topic published, and default values, as the link opens
  kClockAnswered,  // the values set while offline, once the clock is synchronised
};

struct Burst {
  const char* name;
  Trigger trigger;
  size_t topics;      // each published (one message about it)
  size_t values;      // the first ones get a value each
  size_t valueBytes;  // of each value
};

void PrintTo(const Burst& burst, std::ostream* os) { *os << burst.name; }

// The names make a message about a topic about 150 bytes.
std::string TopicName(size_t i) {
  return "/burst/" + std::to_string(i) + "/" + std::string(100, 'n');
}

// An unmasked server frame.
std::string ServerFrame(ws::Opcode opcode, std::string_view payload) {
  std::vector<uint8_t> frame(ws::kMaxFrameHeaderBytes + payload.size());
  const size_t size = ws::WriteFrame(
      frame, opcode, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  return {reinterpret_cast<const char*>(frame.data()), size};
}

// What the server has read of the client's burst, in order.
struct Reading {
  size_t publishes = 0;
  size_t values = 0;
  size_t valueBytes = 0;  // of the last value
  std::optional<int64_t> timeRequest;
  // The messages of the burst that came before the pong, and the time the pong took.
  std::optional<size_t> beforePong;
  steady_clock::duration answeredAfter{};
};

class ClientBurstTest : public ::testing::TestWithParam<Burst> {};

TEST_P(ClientBurstTest, APingThatComesAsTheBurstBeginsIsAnsweredBeforeTheBurstHasGone) {
  const Burst& burst = GetParam();
  const bool atOpen = burst.trigger == Trigger::kLinkOpens;
  FakeServer server;
  server.AnswerPings();
  server.ReportPongs();
  ntnet_test::ScopedInstance scoped;
  auto inst = scoped.inst;
  std::vector<wpi::nt::RawPublisher> publishers;
  for (size_t i = 0; i < burst.topics; ++i) {
    publishers.push_back(inst.GetRawTopic(TopicName(i)).Publish());
  }
  // A default goes out as soon as the link opens; a value set while offline waits for the
  // clock.
  const std::vector<uint8_t> value(burst.valueBytes, 0x5A);
  for (size_t i = 0; i < burst.values; ++i) {
    if (atOpen) {
      publishers[i].SetDefault(value);
    } else {
      publishers[i].Set(value);
    }
  }
  inst.SetServer("127.0.0.1", server.port);
  inst.StartClient4("burst");

  constexpr std::string_view kPingPayload = "as the burst begins";
  const std::string ping = ServerFrame(ws::Opcode::kPing, kPingPayload);
  Reading reading;
  const size_t expected = atOpen ? burst.topics + burst.values : burst.values;
  auto burstSoFar = [&] { return (atOpen ? reading.publishes : 0) + reading.values; };
  steady_clock::time_point pinged;
  ws::FrameEvent::Kind kind;
  std::string payload;
  std::vector<wire::ClientMessage> messages;
  const auto deadline = steady_clock::now() + kBurstTimeout;
  auto readUntil = [&](const std::function<bool()>& done) {
    while (!done() && !server.closed() && steady_clock::now() < deadline) {
      if (!server.Next(kind, payload, std::chrono::milliseconds(100))) continue;
      if (kind == ws::FrameEvent::Kind::kPong) {
        if (payload == kPingPayload && !reading.beforePong) {
          reading.beforePong = burstSoFar();
          reading.answeredAfter = steady_clock::now() - pinged;
        }
      } else if (kind == ws::FrameEvent::Kind::kText) {
        messages.clear();
        wire::ParseClientMessages(payload, messages);
        for (const auto& m : messages) {
          reading.publishes += std::holds_alternative<wire::PublishMessage>(m);
        }
      } else {
        wire::BinaryDecoder decoder(
            {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
        wire::BinaryMessage message;
        while (decoder.Next(message) == wire::BinaryStatus::kMessage) {
          if (message.id == wire::kTimeSyncId) {
            reading.timeRequest = message.value.integer;
            continue;
          }
          ++reading.values;
          reading.valueBytes = message.value.raw.size();
        }
      }
    }
  };

  if (atOpen) {
    // The ping comes in the read that opens the link.
    ASSERT_TRUE(AcceptVersion41(server, ping));
    pinged = steady_clock::now();
  } else {
    ASSERT_TRUE(AcceptVersion41(server));
    readUntil([&] { return reading.publishes == burst.topics && reading.timeRequest; });
    ASSERT_TRUE(reading.timeRequest.has_value());
    ASSERT_EQ(reading.values, 0u) << "values went before the clock";
    // The ping comes in the read that synchronises the clock.
    pyx::util::SmallByteBuffer<64> answer;
    wire::AppendBinaryMessage(answer, wire::kTimeSyncId, static_cast<uint64_t>(wpi::nt::Now()),
                              wire::WireValue::Int(*reading.timeRequest));
    server.Send(ServerFrame(ws::Opcode::kBinary,
                            {reinterpret_cast<const char*>(answer.data()), answer.size()}) +
                ping);
    pinged = steady_clock::now();
  }
  readUntil([&] { return burstSoFar() == expected && reading.beforePong; });

  ASSERT_TRUE(reading.beforePong.has_value()) << "the ping was never answered";
  EXPECT_LT(*reading.beforePong, expected)
      << "the pong waited behind the whole burst of " << expected << " messages";
  EXPECT_LT(reading.answeredAfter, wpi::nt::net::kPongTimeout);
  EXPECT_EQ(burstSoFar(), expected) << "the whole burst arrives, after the pong";
  if (burst.values != 0) {
    EXPECT_EQ(reading.valueBytes, value.size());
  }
  EXPECT_FALSE(server.closed());
  EXPECT_TRUE(inst.IsConnected()) << "the link stays";
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, ClientBurstTest,
    ::testing::Values(Burst{"TwentyThousandTopics", Trigger::kLinkOpens, 20'000, 0, 0},
                      // Several fragments, and more than a loaded machine masks in a second.
                      Burst{"ValueOfSixMegabytes", Trigger::kLinkOpens, 1, 1, size_t{6} << 20},
                      Burst{"TwentyThousandValues", Trigger::kClockAnswered, 20'000, 20'000, 16}),
    [](const ::testing::TestParamInfo<Burst>& param) { return param.param.name; });

// A version 4.1 server that answers none of the client's pings is given up once the pong
// timeout has passed since one, and not before.
TEST(ClientAliveness, AServerThatAnswersNothingIsDropped) {
  FakeServer server;
  ntnet_test::ScopedInstance scoped;
  auto inst = scoped.inst;
  inst.SetServer("127.0.0.1", server.port);
  inst.StartClient4("silent");
  ASSERT_TRUE(AcceptVersion41(server));
  const auto opened = steady_clock::now();
  ws::FrameEvent::Kind kind;
  std::string payload;
  while (!server.closed() && steady_clock::now() - opened < ntnet_test::kWaitTimeout) {
    server.Next(kind, payload, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(server.closed()) << "the client kept a server that answers nothing";
  EXPECT_GE(steady_clock::now() - opened, wpi::nt::net::kPongTimeout);
}

}  // namespace
