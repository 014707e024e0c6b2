// Peers that break the rules: each gets its message ignored or its connection closed, and
// the well-behaved clients of the same server carry on.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NetFixture.h"
#include "RawPeer.h"
#include "pyx/nt/Core.h"
#include "pyx/nt/wire/BinaryMessages.h"
#include "pyx/nt/wire/Protocol.h"

namespace {

using ntnet_test::NetFixture;
using ntnet_test::RawPeer;
using ntnet_test::WaitUntil;
using pyx::net::ws::FrameEvent;
using pyx::net::ws::Opcode;
namespace wire = pyx::nt::wire;

// Also serves as the protocol list in the wrong-path case below, so that only the path is at fault
// there.
constexpr std::string_view kV40 = wire::kSubprotocolV40;

class HostilePeerTest : public NetFixture {
 protected:
  // Both clients use the same topic, and the subscriber's default of -1 can never match a value
  // that ExpectOthersUnaffected sends, because those start at 1.
  void SetUp() override {
    NetFixture::SetUp();
    pub = clientA.GetIntegerTopic("/net/health").Publish();
    sub = clientB.GetIntegerTopic("/net/health").Subscribe(-1);
  }

  // The well-behaved clients still exchange a fresh value through the server.
  void ExpectOthersUnaffected() {
    // Pre-incremented, so each call waits for a value never sent before (1, 2, 3, ...), and a
    // value left over from an earlier call cannot satisfy the wait.
    const int64_t value = ++m_next;
    pub.Set(value);
    clientA.Flush();
    EXPECT_TRUE(WaitUntil([&] { return sub.Get() == value; })) << "value " << value;
    EXPECT_TRUE(clientA.IsConnected());
    EXPECT_TRUE(clientB.IsConnected());
  }

  // A peer upgraded to version 4.0 (no pings to answer).
  std::unique_ptr<RawPeer> Upgraded(std::string_view name) {
    auto peer = std::make_unique<RawPeer>(port);
    // EXPECT rather than ASSERT: the peer is returned even when the upgrade fails, and the test
    // goes on to its later checks.
    EXPECT_EQ(peer->Upgrade("/nt/" + std::string(name), kV40), 101);
    return peer;
  }

  // Publishes from a raw peer and returns the topic id of the announce that answers it.
  static std::string PublishAndAnswer(RawPeer& peer, std::string_view name, std::string_view type,
                                      int pubuid) {
    // The name and type are pasted into the JSON unescaped, so callers pass only strings that need
    // no escaping.
    peer.SendText(R"([{"method":"publish","params":{"name":")" + std::string(name) +
                  R"(","pubuid":)" + std::to_string(pubuid) + R"(,"type":")" + std::string(type) +
                  R"(","properties":{}}}])");
    std::string answer;
    // The first text message after the publish is taken as its answer; callers check it for the
    // announce themselves.
    EXPECT_TRUE(peer.WaitForMessage(FrameEvent::Kind::kText, &answer));
    return answer;
  }

  wpi::nt::IntegerPublisher pub;
  wpi::nt::IntegerSubscriber sub;

 private:
  int64_t m_next = 0;
};

// Encodes one binary message into a small buffer and copies the bytes into a vector that outlives
// that buffer.
std::vector<uint8_t> ValueMessage(int64_t id, uint64_t timestamp, const wire::WireValue& value) {
  pyx::util::SmallByteBuffer<64> out;
  wire::AppendBinaryMessage(out, id, timestamp, value);
  return {out.data(), out.data() + out.size()};
}

TEST_F(HostilePeerTest, BadUpgradeRequestsAreRefusedAndClosed) {
  struct Case {
    const char* what;
    std::string path;
    std::string protocols;
    int status;
  };
  // A subprotocol the server does not speak, or none at all, gets 400; a path outside /nt/ gets
  // 404.
  const Case cases[] = {
      {"no shared subprotocol", "/nt/x", "chat", 400},
      {"no subprotocol at all", "/nt/x", "", 400},
      {"a path outside /nt/", "/other/x", std::string(kV40), 404},
  };
  for (const Case& c : cases) {
    RawPeer peer(port);
    EXPECT_EQ(peer.Upgrade(c.path, c.protocols), c.status) << c.what;
    // A refusal is not enough: the server must also close the connection.
    EXPECT_TRUE(peer.WaitForClose()) << c.what;
  }
  RawPeer garbage(port);
  // Not HTTP at all, so no status is expected, only the close.
  garbage.SendBytes("HELLO THERE\r\n\r\n");
  EXPECT_TRUE(garbage.WaitForClose());
  RawPeer huge(port);
  // The head never ends with a blank line, so the server has to close on the head's size rather
  // than wait for it to end.
  huge.SendBytes("GET /nt/x HTTP/1.1\r\nX: " + std::string(100'000, 'a'));
  EXPECT_TRUE(huge.WaitForClose()) << "a head beyond its limit";
  ExpectOthersUnaffected();
}

TEST_F(HostilePeerTest, FrameViolationsCloseOnlyThatConnection) {
  {
    auto peer = Upgraded("unmasked");
    const uint8_t text[] = {'[', ']'};
    peer->SendFrame(Opcode::kText, text, /*masked=*/false);
    EXPECT_TRUE(peer->WaitForClose()) << "client frames must be masked";
  }
  {
    auto peer = Upgraded("oversized");
    // A header that announces a 1 GiB payload.
    const uint8_t header[] = {0x82, 0xFF, 0, 0, 0, 0, 0x40, 0, 0, 0, 1, 2, 3, 4};
    // Only the header and four payload bytes are sent, so the server must close on the announced
    // length alone.
    peer->SendBytes({reinterpret_cast<const char*>(header), sizeof(header)});
    EXPECT_TRUE(peer->WaitForClose());
  }
  {
    auto peer = Upgraded("badutf8");
    const uint8_t text[] = {'[', 0xC3, 0x28, ']'};
    peer->SendFrame(Opcode::kText, text);
    EXPECT_TRUE(peer->WaitForClose());
  }
  ExpectOthersUnaffected();
}

TEST_F(HostilePeerTest, BadMessagesAreIgnoredAndTheConnectionServesOn) {
  auto peer = Upgraded("sloppy");
  // Subscribed on the server's own instance, so it shows what the server accepted from the raw
  // peer.
  auto serverSub = server.GetIntegerTopic("/hostile/n").Subscribe(-1);
  peer->SendText("[{");                                        // not JSON
  peer->SendText(R"({"method":"publish"})");                   // not an array
  peer->SendText(R"([{"method":"explode","params":{}},42])");  // unknown method, not an object
  // The pubuid is a string and the type is missing.
  peer->SendText(R"([{"method":"publish","params":{"name":"/hostile/n","pubuid":"x"}}])");
  const uint8_t garbage[] = {0xC1, 0xFF, 0x00, 0x93};
  peer->SendFrame(Opcode::kBinary, garbage);  // not MessagePack
  // Id 77 was never announced to this peer.
  peer->SendFrame(Opcode::kBinary, ValueMessage(77, 5, wire::WireValue::Int(1)));  // unknown id

  // After all the junk, a proper publish is still answered, which shows that the connection is
  // still serving. Its pubuid 3 is the id that the value messages below use.
  std::string announce = PublishAndAnswer(*peer, "/hostile/n", "int", 3);
  EXPECT_NE(announce.find("\"announce\""), std::string::npos) << announce;
  // A value of the wrong type is dropped; the right one is taken.
  peer->SendFrame(Opcode::kBinary, ValueMessage(3, 10, wire::WireValue::String("nine")));
  peer->SendFrame(Opcode::kBinary, ValueMessage(3, 10, wire::WireValue::Double(9.0)));
  peer->SendFrame(Opcode::kBinary, ValueMessage(3, 11, wire::WireValue::Int(9)));
  EXPECT_TRUE(WaitUntil([&] { return serverSub.Get() == 9; }));
  // The stored value carries stamp 11, so neither of the two messages stamped 10 was taken.
  EXPECT_EQ(serverSub.GetAtomic().serverTime, 11);

  // A second publish of the topic with another type is refused.
  auto other = Upgraded("sloppy");
  other->SendText(
      R"([{"method":"publish","params":{"name":"/hostile/n","pubuid":1,"type":"string","properties":{}}}])");
  other->SendFrame(Opcode::kBinary, ValueMessage(1, 12, wire::WireValue::String("x")));
  std::string pong;
  // The pong follows the frames sent before it, so once it arrives the server has read the refused
  // publish and its value.
  other->SendFrame(Opcode::kPing, {});
  EXPECT_TRUE(other->WaitForMessage(FrameEvent::Kind::kPong, &pong));
  EXPECT_EQ(serverSub.Get(), 9);
  EXPECT_EQ(server.GetTopic("/hostile/n").GetTypeString(), "int");
  ExpectOthersUnaffected();
}

TEST_F(HostilePeerTest, FloodOfMessagesIsServedWithoutHarmToOthers) {
  auto peer = Upgraded("flood");
  // Thousands of topics in one frame, then a stream of values for one of them.
  std::string frame = "[";
  // All 5000 publishes go in one text frame, with pubuids 0 to 4999.
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) frame += ",";
    frame += R"({"method":"publish","params":{"name":"/flood/)" + std::to_string(i) +
             R"(","pubuid":)" + std::to_string(i) + R"(,"type":"int","properties":{}}})";
  }
  frame += "]";
  peer->SendText(frame);
  for (int i = 0; i < 5000; ++i) {
    // The ids cycle through 0 to 49, and the stamps rise as 100 + i. The last value for id 49
    // comes at i = 4999, because 4999 % 50 = 49, which is why the wait below is for 4999.
    peer->SendFrame(Opcode::kBinary, ValueMessage(i % 50, 100 + i, wire::WireValue::Int(i)));
  }
  ExpectOthersUnaffected();
  auto last = server.GetIntegerTopic("/flood/49").Subscribe(-1);
  EXPECT_TRUE(WaitUntil([&] { return last.Get() == 4999; }));
  // Destroying the peer ends its connection.
  peer.reset();
  // Its topics go with it.
  EXPECT_TRUE(WaitUntil([&] { return !server.GetTopic("/flood/0").Exists(); }));
  ExpectOthersUnaffected();
}

TEST_F(HostilePeerTest, SilentPeersAreDropped) {
  // Never finishes its upgrade.
  RawPeer stalled(port);
  // The request line is sent but no blank line follows it, so the head never completes.
  stalled.SendBytes("GET /nt/slow HTTP/1.1\r\n");
  // Upgrades to 4.1 and then never answers a ping.
  RawPeer mute(port);
  EXPECT_EQ(mute.Upgrade("/nt/mute", wire::kSubprotocolV41), 101);
  EXPECT_TRUE(mute.WaitForClose()) << "no pong within the timeout";
  EXPECT_TRUE(stalled.WaitForClose()) << "no upgrade within the timeout";
  ExpectOthersUnaffected();
}

TEST_F(HostilePeerTest, RttConnectionAnswersTimeSyncOnly) {
  RawPeer rtt(port);
  ASSERT_EQ(rtt.Upgrade("/nt/rtt", wire::kSubprotocolRtt), 101);
  // The reply keeps id -1, echoes the sent integer and carries a nonzero timestamp.
  rtt.SendFrame(Opcode::kBinary, ValueMessage(-1, 0, wire::WireValue::Int(12345)));
  std::string answer;
  ASSERT_TRUE(rtt.WaitForMessage(FrameEvent::Kind::kBinary, &answer));
  wire::BinaryDecoder decoder({reinterpret_cast<const uint8_t*>(answer.data()), answer.size()});
  wire::BinaryMessage message;
  ASSERT_EQ(decoder.Next(message), wire::BinaryStatus::kMessage);
  EXPECT_EQ(message.id, -1);
  EXPECT_EQ(message.value.integer, 12345);
  EXPECT_GT(message.timestamp, 0u);
  // Only clientA and clientB count as connections, so the rtt peer is not listed as a client.
  EXPECT_EQ(wpi::nt::GetConnections(server.GetHandle()).size(), 2u) << "not a client";
}

}  // namespace
