// The client answers its server's pings while it sends a burst (the messages about thousands of
// topics when the link opens, a value of megabytes): it builds a burst a slice at a time, a large
// value in fragments, and reads the server between two. A ping that comes with the link's
// opening is thus answered before the burst has gone, not behind all of it; built whole, a burst
// holds the loop of a loaded machine for longer than a server waits for its pong. A server that
// answers nothing is still given up.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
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
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/wire/BinaryMessages.h"
#include "pyx/nt/wire/Protocol.h"
#include "pyx/nt/wire/TextMessages.h"

namespace {

namespace ws = pyx::net::ws;
namespace wire = pyx::nt::wire;
using ntnet_test::AcceptVersion41;
using ntnet_test::FakeServer;
using std::chrono::steady_clock;

// Long enough for a burst under a sanitizer on a loaded machine.
constexpr auto kBurstTimeout = std::chrono::seconds(60);

struct Burst {
  const char* name;
  size_t topics;      // each published (one message about it)
  size_t valueBytes;  // 0: none; else the first topic's default value of this size
};

void PrintTo(const Burst& burst, std::ostream* os) { *os << burst.name; }

// The first topic carries the value; the names make a message about a topic about 150 bytes.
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

class ClientBurstTest : public ::testing::TestWithParam<Burst> {};

TEST_P(ClientBurstTest, APingThatComesAsTheBurstBeginsIsAnsweredBeforeTheBurstHasGone) {
  const Burst& burst = GetParam();
  FakeServer server;
  server.AnswerPings();
  server.ReportPongs();
  auto inst = wpi::nt::NetworkTableInstance::Create();
  std::vector<wpi::nt::RawPublisher> publishers;
  for (size_t i = 0; i < burst.topics; ++i) {
    publishers.push_back(inst.GetRawTopic(TopicName(i)).Publish());
  }
  // A default goes out as soon as the link opens, without waiting for the clock.
  const std::vector<uint8_t> value(burst.valueBytes, 0x5A);
  if (!value.empty()) publishers.front().SetDefault(value);
  inst.SetServer("127.0.0.1", server.port);
  inst.StartClient4("burst");

  // The ping comes in the read that opens the link, which starts the burst.
  constexpr std::string_view kPingPayload = "as the burst begins";
  ASSERT_TRUE(AcceptVersion41(server, ServerFrame(ws::Opcode::kPing, kPingPayload)));
  const auto pinged = steady_clock::now();

  const size_t expected = burst.topics + (value.empty() ? 0 : 1);
  size_t arrived = 0;  // messages about topics and values
  std::optional<size_t> arrivedBeforePong;
  steady_clock::duration answeredAfter{};
  size_t valueBytesArrived = 0;
  ws::FrameEvent::Kind kind;
  std::string payload;
  std::vector<wire::ClientMessage> messages;
  const auto deadline = steady_clock::now() + kBurstTimeout;
  while ((arrived < expected || !arrivedBeforePong) && !server.closed() &&
         steady_clock::now() < deadline) {
    if (!server.Next(kind, payload, std::chrono::milliseconds(100))) continue;
    if (kind == ws::FrameEvent::Kind::kPong) {
      if (payload == kPingPayload && !arrivedBeforePong) {
        arrivedBeforePong = arrived;
        answeredAfter = steady_clock::now() - pinged;
      }
    } else if (kind == ws::FrameEvent::Kind::kText) {
      messages.clear();
      wire::ParseClientMessages(payload, messages);
      for (const auto& m : messages) arrived += std::holds_alternative<wire::PublishMessage>(m);
    } else {
      wire::BinaryDecoder decoder(
          {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
      wire::BinaryMessage message;
      while (decoder.Next(message) == wire::BinaryStatus::kMessage) {
        if (message.id == wire::kTimeSyncId) continue;
        ++arrived;
        valueBytesArrived = message.value.raw.size();
      }
    }
  }
  ASSERT_TRUE(arrivedBeforePong.has_value()) << "the ping was never answered";
  EXPECT_LT(*arrivedBeforePong, expected)
      << "the pong waited behind the whole burst of " << expected << " messages";
  EXPECT_LT(answeredAfter, wpi::nt::net::kPongTimeout);
  EXPECT_EQ(arrived, expected) << "the whole burst arrives, after the pong";
  EXPECT_EQ(valueBytesArrived, value.size());
  EXPECT_FALSE(server.closed());
  EXPECT_TRUE(inst.IsConnected()) << "the link stays";
  wpi::nt::NetworkTableInstance::Destroy(inst);
}

INSTANTIATE_TEST_SUITE_P(
    Bursts, ClientBurstTest,
    ::testing::Values(Burst{"TwentyThousandTopics", 20'000, 0},
                      // Several fragments, and more than a loaded machine masks in a second.
                      Burst{"ValueOfSixMegabytes", 1, size_t{6} << 20}),
    [](const ::testing::TestParamInfo<Burst>& param) { return param.param.name; });

// A version 4.1 server that answers none of the client's pings is given up once the pong
// timeout has passed since one, and not before.
TEST(ClientAliveness, AServerThatAnswersNothingIsDropped) {
  FakeServer server;
  auto inst = wpi::nt::NetworkTableInstance::Create();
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
  wpi::nt::NetworkTableInstance::Destroy(inst);
}

}  // namespace
