// The server's limits on connections and on the time a message may take, with small limits
// chosen for the test: peers beyond them are closed, and the well-behaved clients carry on.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "CapturedOutput.h"
#include "DefaultBackend.h"
#include "NetFixture.h"
#include "NetworkServer.h"
#include "RawPeer.h"
#include "ScopedListener.h"
#include "WsConnection.h"
#include "pyx/nt/Core.h"
#include "pyx/nt/wire/BinaryMessages.h"
#include "pyx/nt/wire/Protocol.h"

namespace {

using nt_test::ScopedListener;
using ntnet_test::DisconnectCount;
using ntnet_test::NetFixture;
using ntnet_test::RawPeer;
using ntnet_test::WaitUntil;
using pyx::net::ws::FrameEvent;
using pyx::net::ws::Opcode;
namespace net = wpi::nt::net;
namespace wire = pyx::nt::wire;

constexpr net::ServerLimits kLimits{.maxConnections = 6,
                                    .reservedConnections = 2,
                                    .messageTimeout = std::chrono::milliseconds(300)};

class LimitedBackend final : public net::NetworkBackend {
 public:
  net::ServerLimits limits = kLimits;

  std::unique_ptr<net::NetworkMode> MakeClient(wpi::nt::NT_Inst inst,
                                               const net::ClientSettings& settings) override {
    return net::gDefaultNetworkBackend.MakeClient(inst, settings);
  }
  std::unique_ptr<net::NetworkMode> MakeServer(wpi::nt::NT_Inst inst,
                                               const net::ServerSettings& settings) override {
    return net::MakeNetworkServer(inst, settings, limits);
  }
};

class ServerLimitsTest : public NetFixture {
 protected:
  void SetUp() override {
    net::SetNetworkBackend(&backend);
    NetFixture::SetUp();
    pub = clientA.GetIntegerTopic("/net/health").Publish();
    sub = clientB.GetIntegerTopic("/net/health").Subscribe(-1);
  }
  void TearDown() override {
    NetFixture::TearDown();
    net::SetNetworkBackend(&net::gDefaultNetworkBackend);
  }

  void ExpectOthersUnaffected() {
    const int64_t value = ++m_next;
    pub.Set(value);
    clientA.Flush();
    EXPECT_TRUE(WaitUntil([&] { return sub.Get() == value; })) << "value " << value;
  }

  // A peer upgraded to version 4.0 (no pings to answer); null when the server refused it.
  std::unique_ptr<RawPeer> Upgraded(std::string_view name) {
    auto peer = std::make_unique<RawPeer>(port);
    if (peer->Upgrade("/nt/" + std::string(name), wire::kSubprotocolV40) != 101) return nullptr;
    return peer;
  }

  LimitedBackend backend;
  wpi::nt::IntegerPublisher pub;
  wpi::nt::IntegerSubscriber sub;

 private:
  int64_t m_next = 0;
};

// Time-synchronisation requests `[-1, 0, int, 12345]`, each answered with a longer message.
std::vector<uint8_t> TimeSyncRequests(size_t count) {
  const uint8_t request[] = {0x94, 0xff, 0x00, 0x02, 0xcd, 0x30, 0x39};
  std::vector<uint8_t> out;
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), std::begin(request), std::end(request));
  return out;
}

std::string Frames(Opcode opcode, std::span<const uint8_t> payload, size_t count) {
  std::string out;
  std::vector<uint8_t> frame(pyx::net::ws::kMaxFrameHeaderBytes + payload.size());
  for (size_t i = 0; i < count; ++i) {
    pyx::net::ws::MaskKey key = pyx::net::ws::MakeMaskKey();
    const size_t size = pyx::net::ws::WriteFrame(frame, opcode, payload, &key);
    out.append(reinterpret_cast<const char*>(frame.data()), size);
  }
  return out;
}

TEST_F(ServerLimitsTest, ConnectionsBeyondTheLimitAreClosedUntilOneGoes) {
  // The two clients of the fixture are this process's own: they take slots kept for them.
  std::vector<std::unique_ptr<RawPeer>> peers;
  while (peers.size() < kLimits.maxConnections) {
    auto peer = Upgraded("peer" + std::to_string(peers.size()));
    if (!peer) break;
    peers.push_back(std::move(peer));
  }
  ASSERT_GE(peers.size(), 1u);
  ASSERT_LT(peers.size(), kLimits.maxConnections);
  EXPECT_FALSE(Upgraded("one too many"));
  ExpectOthersUnaffected();

  peers.pop_back();
  EXPECT_TRUE(WaitUntil([&] { return Upgraded("next") != nullptr; }));
}

TEST_F(ServerLimitsTest, TheProcesssOwnClientComesBackWhileStrangersHoldEveryOtherSlot) {
  auto serverConnections = [&] { return wpi::nt::GetConnections(server.GetHandle()).size(); };
  std::vector<std::unique_ptr<RawPeer>> peers;
  while (peers.size() < kLimits.maxConnections) {
    auto peer = Upgraded("holder" + std::to_string(peers.size()));
    if (!peer) break;
    peers.push_back(std::move(peer));
  }
  ASSERT_EQ(peers.size(), kLimits.maxConnections - kLimits.reservedConnections);

  clientA.StopClient();
  ASSERT_TRUE(WaitUntil([&] { return serverConnections() == peers.size() + 1; }));
  // The slot it left is not a stranger's to take.
  auto taker = Upgraded("taker");
  EXPECT_FALSE(taker);
  StartClient(clientA, "clientA");
  // The server answers the upgrade before it lists the connection, in the same turn of its
  // loop: the client can see itself connected a moment before the server's list shows it.
  EXPECT_TRUE(WaitUntil([&] { return serverConnections() == peers.size() + 2; }))
      << serverConnections() << " connections, " << peers.size() + 2 << " due";
  ExpectOthersUnaffected();

  // No other socket can have the address the client connects from, reuse options or not, so
  // no peer can come from it.
  unsigned clientPort = 0;
  for (const auto& info : wpi::nt::GetConnections(server.GetHandle())) {
    if (info.remote_id == "clientA") clientPort = info.remote_port;
  }
  ASSERT_NE(clientPort, 0u);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(clientPort));
  EXPECT_NE(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
}

TEST_F(ServerLimitsTest, AMessageLeftUnfinishedClosesTheConnectionInTime) {
  const std::string part = R"([{"method":"subscribe",)";
  const std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(part.data()), part.size()};
  struct Case {
    const char* what;
    void (*send)(RawPeer&, std::span<const uint8_t>);
  };
  const Case cases[] = {
      {"first fragment only",
       [](RawPeer& peer, std::span<const uint8_t> payload) {
         peer.SendFrame(Opcode::kText, payload, true, false);
       }},
      {"fragments without an end",
       [](RawPeer& peer, std::span<const uint8_t> payload) {
         peer.SendFrame(Opcode::kText, payload, true, false);
         peer.SendFrame(Opcode::kContinuation, payload, true, false);
       }},
      {"one frame cut short",
       [](RawPeer& peer, std::span<const uint8_t> payload) {
         // The header announces 200 bytes of payload (masked with a zero key); 23 come.
         const uint8_t header[] = {0x81, 0x80 | 126, 0, 200, 0, 0, 0, 0};
         peer.SendBytes({reinterpret_cast<const char*>(header), sizeof(header)});
         peer.SendBytes({reinterpret_cast<const char*>(payload.data()), payload.size()});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = Upgraded("slow");
    ASSERT_TRUE(peer);
    c.send(*peer, bytes);
    EXPECT_TRUE(peer->WaitForClose());
  }
  ExpectOthersUnaffected();
}

TEST_F(ServerLimitsTest, AMessageInPartsThatEndsInTimeIsTaken) {
  auto peer = Upgraded("fragments");
  ASSERT_TRUE(peer);
  const std::string first = R"([{"method":"publish","params":{"name":"/frag",)";
  const std::string second = R"("pubuid":1,"type":"int","properties":{}}}])";
  peer->SendFrame(Opcode::kText, {reinterpret_cast<const uint8_t*>(first.data()), first.size()},
                  true, false);
  peer->SendFrame(Opcode::kContinuation,
                  {reinterpret_cast<const uint8_t*>(second.data()), second.size()});
  std::string answer;
  ASSERT_TRUE(peer->WaitForMessage(FrameEvent::Kind::kText, &answer));
  EXPECT_NE(answer.find("\"/frag\""), std::string::npos) << answer;
  // The time limit ended with the message.
  EXPECT_FALSE(peer->WaitForClose(kLimits.messageTimeout * 3));
}

TEST_F(ServerLimitsTest, MessagesThatFollowEachOtherWithoutAPauseEachHaveTheirOwnTime) {
  auto peer = Upgraded("streaming");
  ASSERT_TRUE(peer);
  // Each send ends a message and begins the next, so that the server never sees the end of a
  // read at a message boundary; each message is complete within a fraction of the limit.
  const std::vector<uint8_t> request = TimeSyncRequests(1);
  const std::string frame = Frames(Opcode::kBinary, request, 1);
  const size_t half = frame.size() / 2;
  peer->SendBytes(frame.substr(0, half));
  const auto until = std::chrono::steady_clock::now() + kLimits.messageTimeout * 3;
  while (std::chrono::steady_clock::now() < until) {
    peer->SendBytes(frame.substr(half) + frame.substr(0, half));
    ASSERT_TRUE(peer->WaitForMessage(FrameEvent::Kind::kBinary, nullptr)) << "no answer";
    // Paced by the answers' waits: a while without a word, pings read but not answered.
    peer->WaitForMessage(FrameEvent::Kind::kPong, nullptr, kLimits.messageTimeout / 6);
    ASSERT_FALSE(peer->closed());
  }
}

// Unfinished messages together may hold only so much; the time limit is long here, so only
// the budget closes a connection.
class AssemblyBudgetTest : public ServerLimitsTest {
 protected:
  void SetUp() override {
    backend.limits = {.messageTimeout = std::chrono::seconds(60), .maxAssemblyBytes = 100'000};
    ServerLimitsTest::SetUp();
  }
};

TEST_F(AssemblyBudgetTest, AMessageBeyondTheServersRoomForUnfinishedOnesClosesItsConnection) {
  const std::vector<uint8_t> part(40'000, '[');
  auto first = Upgraded("first");
  auto second = Upgraded("second");
  ASSERT_TRUE(first && second);
  first->SendFrame(Opcode::kText, part, true, false);
  first->SendFrame(Opcode::kContinuation, part, true, false);
  // Ping and pong: the server has read what came before.
  first->SendFrame(Opcode::kPing, {});
  ASSERT_TRUE(first->WaitForMessage(FrameEvent::Kind::kPong, nullptr));

  second->SendFrame(Opcode::kText, part, true, false);
  EXPECT_TRUE(second->WaitForClose());
  EXPECT_FALSE(first->WaitForClose(std::chrono::milliseconds(200)));

  // The room comes back as messages end.
  const std::string end = "]";
  first->SendFrame(Opcode::kContinuation,
                   {reinterpret_cast<const uint8_t*>(end.data()), end.size()});
  first->SendFrame(Opcode::kPing, {});
  ASSERT_TRUE(first->WaitForMessage(FrameEvent::Kind::kPong, nullptr));
  auto third = Upgraded("third");
  ASSERT_TRUE(third);
  third->SendFrame(Opcode::kText, part, true, false);
  third->SendFrame(Opcode::kPing, {});
  EXPECT_TRUE(third->WaitForMessage(FrameEvent::Kind::kPong, nullptr));
  ExpectOthersUnaffected();
}

// A connection whose answers to one of its own frames pass its write limit is dropped from
// inside the server's handling of that frame; the server goes on serving everyone else.
class WriteLimitTest : public ServerLimitsTest {
 protected:
  static constexpr size_t kWriteLimit = 16 * 1024;
  void SetUp() override {
    // A frame is handled in one slice, however slow the build: its answers must pile up
    // before any of them is written.
    backend.limits = {.maxPendingWriteBytes = kWriteLimit,
                      .core = {.sliceTime = std::chrono::seconds(60)}};
    ServerLimitsTest::SetUp();
  }
};

TEST_F(WriteLimitTest, AnswersToAFramePastTheWriteLimitDropOnlyThatConnection) {
  struct Case {
    const char* what;
    std::string_view subprotocol;
    std::string bytes;  // sent at once, so that the answers pile up before any is written
  };
  std::string publishes = "[";
  for (int i = 0; i < 600; ++i) {
    if (i != 0) publishes += ',';
    publishes += R"({"method":"publish","params":{"name":"/flood/)" + std::to_string(i) +
                 R"(","pubuid":)" + std::to_string(i) + R"(,"type":"int","properties":{}}})";
  }
  publishes += "]";
  const std::vector<uint8_t> text(publishes.begin(), publishes.end());
  const std::vector<uint8_t> manyRequests = TimeSyncRequests(4000);
  const std::vector<uint8_t> oneRequest = TimeSyncRequests(1);
  const Case cases[] = {
      {"announcements for one text frame", wire::kSubprotocolV40, Frames(Opcode::kText, text, 1)},
      {"time-sync answers for one binary frame", wire::kSubprotocolV41,
       Frames(Opcode::kBinary, manyRequests, 1)},
      {"rtt answers for frames read together", wire::kSubprotocolRtt,
       Frames(Opcode::kBinary, oneRequest, 2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = std::make_unique<RawPeer>(port);
    ASSERT_EQ(peer->Upgrade("/nt/greedy", c.subprotocol), 101);
    peer->SendBytes(c.bytes);
    EXPECT_TRUE(peer->WaitForClose());
    ExpectOthersUnaffected();
  }
}

// A frame of many time-sync requests gets more bytes back than it holds: the answers come in
// messages that each fit what a peer accepts, and none is lost.
class AnswerSizeTest : public ServerLimitsTest {
 protected:
  static constexpr size_t kMessageLimit = 1024;
  void SetUp() override {
    backend.limits = {.core = {.maxMessageBytes = kMessageLimit}};
    ServerLimitsTest::SetUp();
  }
};

TEST_F(AnswerSizeTest, TimeSyncAnswersToOneFrameAreSplitAtTheMessageLimit) {
  constexpr size_t kRequests = 500;  // about 7,500 bytes of answers
  const std::string frame = Frames(Opcode::kBinary, TimeSyncRequests(kRequests), 1);
  for (std::string_view subprotocol : {wire::kSubprotocolV41, wire::kSubprotocolRtt}) {
    SCOPED_TRACE(subprotocol);
    RawPeer peer(port);
    ASSERT_EQ(peer.Upgrade("/nt/sync", subprotocol), 101);
    peer.SendBytes(frame);
    size_t answers = 0;
    size_t messages = 0;
    std::string payload;
    while (answers < kRequests && peer.WaitForMessage(FrameEvent::Kind::kBinary, &payload)) {
      ++messages;
      EXPECT_LE(payload.size(), kMessageLimit);
      wire::BinaryDecoder decoder(
          {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
      wire::BinaryMessage message;
      while (decoder.Next(message) == wire::BinaryStatus::kMessage) {
        EXPECT_EQ(message.id, wire::kTimeSyncId);
        ++answers;
      }
    }
    EXPECT_EQ(answers, kRequests);
    EXPECT_GT(messages, 1u);
    EXPECT_FALSE(peer.closed());
  }
  ExpectOthersUnaffected();
}

// The output of all connections together has a budget; past it the connection that holds
// the most is dropped, not the one that happens to send, and not the others.
class OutputBudgetTest : public ServerLimitsTest {
 protected:
  static constexpr size_t kBudget = size_t{2} << 20;
  void SetUp() override {
    backend.limits = {.maxQueuedOutputBytes = kBudget};
    ServerLimitsTest::SetUp();
  }
};

TEST_F(OutputBudgetTest, APeerThatDoesNotReadIsDroppedWhenTheServersOutputIsFull) {
  constexpr int kSmallReceiveBuffer = 4096;
  RawPeer flooded(port, kSmallReceiveBuffer);
  RawPeer idle(port, kSmallReceiveBuffer);
  ASSERT_EQ(flooded.Upgrade("/nt/flooded", wire::kSubprotocolV40), 101);
  ASSERT_EQ(idle.Upgrade("/nt/idle", wire::kSubprotocolV40), 101);
  flooded.SendText(
      R"([{"method":"subscribe","params":{"topics":["/big"],"subuid":1,"options":{"all":true}}}])");
  // Ping and pong: the subscription is in place.
  flooded.SendFrame(Opcode::kPing, {});
  ASSERT_TRUE(flooded.WaitForMessage(FrameEvent::Kind::kPong, nullptr));

  // Six times the budget, sent to a peer that no longer reads.
  auto big = clientA.GetRawTopic("/big").Publish({.sendAll = true});
  std::vector<uint8_t> value(size_t{256} << 10);
  for (int i = 0; i < 48; ++i) {
    value[0] = static_cast<uint8_t>(i);
    big.Set(value);
    clientA.Flush();
  }
  // The values came before this one from the same client: the server has passed them on.
  ExpectOthersUnaffected();
  EXPECT_TRUE(flooded.WaitForClose());
  EXPECT_FALSE(idle.WaitForClose(std::chrono::milliseconds(200)));
  ExpectOthersUnaffected();
}

// Connections whose protocol has no pings of its own are checked for aliveness too: a silent
// one gives back its slot, one that talks stays.
class QuietTimeoutTest : public ServerLimitsTest {
 protected:
  static constexpr std::chrono::milliseconds kQuiet{400};
  void SetUp() override {
    backend.limits = {.quietTimeout = kQuiet};
    ServerLimitsTest::SetUp();
  }
};

TEST_F(QuietTimeoutTest, ASilentConnectionWithoutPingsOfItsOwnIsDropped) {
  for (std::string_view subprotocol : {wire::kSubprotocolV40, wire::kSubprotocolRtt}) {
    SCOPED_TRACE(subprotocol);
    RawPeer silent(port);
    ASSERT_EQ(silent.Upgrade("/nt/silent", subprotocol), 101);
    // Reads (and so sees the pings) but never answers.
    EXPECT_TRUE(silent.WaitForClose());
  }
  ExpectOthersUnaffected();
}

TEST_F(QuietTimeoutTest, AConnectionThatSendsTimeSyncRequestsStays) {
  for (std::string_view subprotocol : {wire::kSubprotocolV40, wire::kSubprotocolRtt}) {
    SCOPED_TRACE(subprotocol);
    RawPeer talking(port);
    ASSERT_EQ(talking.Upgrade("/nt/talking", subprotocol), 101);
    const std::vector<uint8_t> request = TimeSyncRequests(1);
    const auto until = std::chrono::steady_clock::now() + kQuiet * 3;
    while (std::chrono::steady_clock::now() < until) {
      talking.SendFrame(Opcode::kBinary, request);
      ASSERT_TRUE(talking.WaitForMessage(FrameEvent::Kind::kBinary, nullptr)) << "no answer";
      // A while without a word, reading what comes (the server's pings) but not answering.
      talking.WaitForMessage(FrameEvent::Kind::kPong, nullptr, kQuiet / 4);
      ASSERT_FALSE(talking.closed());
    }
  }
}

// A subscriber that reads all it can, more slowly than the server writes to it: each ping waits
// behind megabytes of values, and the subscriber answers it as soon as it reads it. It stays:
// a ping counts from when the subscriber could have seen it.
TEST_F(QuietTimeoutTest, APeerReadingALongBacklogAnswersEachPingOnReachingItAndStays) {
  RawPeer reader(port, 16 << 10);
  ASSERT_EQ(reader.Upgrade("/nt/reader", wire::kSubprotocolV40), 101);
  reader.AnswerPings();
  reader.SubscribeEveryValue("/backlog/");
  const DisconnectCount dropped{server};
  auto backlog =
      clientA.GetRawTopic("/backlog/v").Publish({.sendAll = true, .keepDuplicates = true});
  ASSERT_TRUE(reader.WaitForMessage(FrameEvent::Kind::kText, nullptr)) << "no announcement";

  constexpr size_t kValueBytes = size_t{64} << 10;
  constexpr size_t kValues = 48;
  for (size_t i = 0; i < kValues; ++i) {
    backlog.Set(std::vector<uint8_t>(kValueBytes, static_cast<uint8_t>(i)));
  }
  clientA.Flush();
  // 3 MiB at some 1.6 MB/s: seconds, many times the quiet timeout.
  reader.ReadSlowly(16 << 10, std::chrono::milliseconds(10));
  const auto start = std::chrono::steady_clock::now();
  size_t bytes = 0;
  std::string payload;
  while (bytes < kValues * kValueBytes &&
         reader.WaitForMessage(FrameEvent::Kind::kBinary, &payload)) {
    bytes += payload.size();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(bytes, kValues * kValueBytes);
  EXPECT_GT(took, kQuiet * 2) << "no backlog: this tests nothing";
  EXPECT_FALSE(reader.closed()) << "the reader was dropped";
  EXPECT_EQ(dropped.load(), 0);
}

}  // namespace

// A server that handles a client's frames more slowly than they come: the server stops reading
// that client while its waiting frames are many, and TCP holds it back, instead of dropping it
// when they reach their limit.
class InputPauseTest : public ServerLimitsTest {
 protected:
  // Room above the pause for what still comes: the rest of a read, and one of the kit's client's
  // value frames (up to 1 MiB).
  static constexpr size_t kPauseBytes = size_t{256} << 10;
  static constexpr size_t kDropBytes = kPauseBytes + (size_t{3} << 20) / 2;
  void SetUp() override {
    // A few messages a loop turn: far slower than a peer writes.
    backend.limits = {.core = {.sliceTime = std::chrono::microseconds(0),
                               .minMessagesPerSlice = 8,
                               .maxQueuedInputBytesPerClient = kDropBytes,
                               .pauseInputBytesPerClient = kPauseBytes,
                               .resumeInputBytesPerClient = kPauseBytes / 4}};
    ServerLimitsTest::SetUp();
  }
};

TEST_F(InputPauseTest, APeerThatWritesFasterThanTheServerHandlesIsHeldBackAndServedInOrder) {
  constexpr int64_t kFrames = 400;
  constexpr int64_t kValuesPerFrame = 1000;
  std::mutex mutex;
  std::vector<int64_t> seen;
  auto record = [&](const wpi::nt::Event& event) {
    const auto* data = event.GetValueEventData();
    if (data == nullptr || !data->value.IsInteger()) return;
    std::scoped_lock lock(mutex);
    seen.push_back(data->value.GetInteger());
  };
  const ScopedListener values{
      server.AddListener({"/flood/"}, wpi::nt::EventFlags::kValueRemote, record)};
  auto peer = Upgraded("flooder");
  ASSERT_TRUE(peer);
  peer->SendText(R"([{"method":"publish","params":{"name":"/flood/n","pubuid":1,"type":"int",)"
                 R"("properties":{}}}])");
  // About 13 kB a frame, 5 MB in all: three times the drop limit.
  pyx::util::SmallByteBuffer<64> frame;
  for (int64_t f = 0; f < kFrames; ++f) {
    frame.clear();
    for (int64_t i = f * kValuesPerFrame; i < (f + 1) * kValuesPerFrame; ++i) {
      wire::AppendBinaryMessage(frame, 1, static_cast<uint64_t>(100 + i), wire::WireValue::Int(i));
    }
    peer->SendFrame(Opcode::kBinary, {frame.data(), frame.size()});
  }
  constexpr int64_t kValues = kFrames * kValuesPerFrame;
  const bool all = WaitUntil(
      [&] {
        std::scoped_lock lock(mutex);
        return static_cast<int64_t>(seen.size()) >= kValues;
      },
      std::chrono::seconds(60));
  EXPECT_FALSE(peer->WaitForClose(std::chrono::milliseconds(100))) << "the peer was dropped";
  std::scoped_lock lock(mutex);
  ASSERT_TRUE(all) << seen.size() << " of " << kValues << " values handled";
  for (int64_t i = 0; i < kValues; ++i) ASSERT_EQ(seen[static_cast<size_t>(i)], i);
  ExpectOthersUnaffected();
}

TEST_F(InputPauseTest, TheKitsClientFloodingTheServerStaysConnectedAndGetsItsControlData) {
  const DisconnectCount disconnects{clientA};
  auto control = server.GetIntegerTopic("/control/word").Publish();
  auto controlSub = clientA.GetIntegerTopic("/control/word").Subscribe(-1);
  auto flood = clientA.GetIntegerTopic("/flood/k")
                   .Publish({.periodic = 0.005, .sendAll = true, .keepDuplicates = true});
  constexpr int64_t kValues = 400'000;
  for (int64_t i = 0; i < kValues; ++i) {
    flood.Set(i);
    if (i % 50'000 == 0) {
      control.Set(i);
      server.Flush();
    }
  }
  clientA.Flush();
  control.Set(kValues);
  server.Flush();
  EXPECT_TRUE(WaitUntil([&] { return controlSub.Get() == kValues; }));
  // A value set after the flood comes after it, once the slow server has run it (slow under
  // sanitizers).
  pub.Set(-1);
  clientA.Flush();
  EXPECT_TRUE(WaitUntil([&] { return sub.Get() == -1; }, std::chrono::seconds(60)));
  EXPECT_TRUE(clientA.IsConnected());
  EXPECT_EQ(disconnects.load(), 0);
}

// A client of this process that takes every value of a topic and reads more slowly than a
// publisher writes: the server holds the publisher back instead of dropping the subscriber for
// the output it owes, and every value arrives, in order.
class SlowOwnSubscriberTest : public ServerLimitsTest {
 protected:
  // A slow subscriber is still alive: it says so with an unsolicited pong now and then, as a
  // WebSocket peer may, however long the test takes on a loaded machine. A version 4.0 peer
  // that sends nothing for the server's quiet timeout is dropped as dead (a tenth of it between
  // pongs: only a thread starved for nine tenths of it would miss).
  class Heartbeat {
   public:
    explicit Heartbeat(RawPeer& peer)
        : m_thread([this, &peer](std::stop_token stop) {
            std::unique_lock lock(m_mutex);
            for (;;) {
              m_wake.wait_for(lock, stop, wpi::nt::net::kQuietTimeout / 10, [] { return false; });
              if (stop.stop_requested()) return;
              peer.SendFrame(Opcode::kPong, {});
            }
          }) {}

   private:
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::jthread m_thread;  // last: stopped and joined before the rest goes
  };

  static constexpr size_t kWriteLimit = size_t{1} << 20;
  void SetUp() override {
    backend.limits.messageTimeout = std::chrono::milliseconds(1000);
    backend.limits.maxPendingWriteBytes = kWriteLimit;
    backend.limits.core.holdSubscriberOutputBytes = size_t{128} << 10;
    backend.limits.core.releaseSubscriberOutputBytes = size_t{32} << 10;
    backend.limits.core.skipSubscriberOutputBytes = kWriteLimit / 2;
    // The publisher's frames that the server has taken when it holds the publisher back (up to
    // the pause mark of its waiting frames) still go out: scaled like the marks above, so that
    // they fit between the hold and skip marks, as they do with the defaults.
    backend.limits.core.pauseInputBytesPerClient = size_t{128} << 10;
    backend.limits.core.resumeInputBytesPerClient = size_t{32} << 10;
    ServerLimitsTest::SetUp();
  }
};

TEST_F(SlowOwnSubscriberTest, APublisherFasterThanTheSubscriberReadsIsHeldBackAndNothingIsLost) {
  RawPeer subscriber(port, 16 << 10, /*ownClient=*/true);
  ASSERT_EQ(subscriber.Upgrade("/nt/slow", wire::kSubprotocolV40), 101);
  subscriber.SubscribeEveryValue("/flood/");
  Heartbeat heartbeat{subscriber};
  auto publisher = Upgraded("flooder");
  ASSERT_TRUE(publisher);
  publisher->SendText(R"([{"method":"publish","params":{"name":"/flood/n","pubuid":1,)"
                      R"("type":"int","properties":{}}}])");
  ASSERT_TRUE(subscriber.WaitForMessage(FrameEvent::Kind::kText, nullptr)) << "no announcement";

  // About 13 kB a frame, 8 MB in all: eight times the subscriber's write limit.
  constexpr int64_t kFrames = 600;
  constexpr int64_t kValuesPerFrame = 1000;
  constexpr int64_t kValues = kFrames * kValuesPerFrame;
  std::thread writer([&] {
    pyx::util::SmallByteBuffer<64> frame;
    for (int64_t f = 0; f < kFrames; ++f) {
      frame.clear();
      for (int64_t i = f * kValuesPerFrame; i < (f + 1) * kValuesPerFrame; ++i) {
        wire::AppendBinaryMessage(frame, 1, static_cast<uint64_t>(100 + i),
                                  wire::WireValue::Int(i));
      }
      publisher->SendFrame(Opcode::kBinary, {frame.data(), frame.size()});
    }
  });
  // The subscriber does not read for a while: the server's output to it piles up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int64_t next = 0;
  bool inOrder = true;
  std::string payload;
  while (next < kValues &&
         subscriber.WaitForMessage(FrameEvent::Kind::kBinary, &payload, std::chrono::seconds(20))) {
    wire::BinaryDecoder decoder({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
    wire::BinaryMessage message;
    while (decoder.Next(message) == wire::BinaryStatus::kMessage) {
      if (message.value.integer != next) inOrder = false;
      next = message.value.integer + 1;
    }
  }
  writer.join();
  EXPECT_FALSE(subscriber.closed()) << "the subscriber was dropped";
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(next, kValues);
  EXPECT_FALSE(publisher->WaitForClose(std::chrono::milliseconds(100)))
      << "the publisher was dropped";
  ExpectOthersUnaffected();
}

// Topics that the program makes and drops while many of its values wait in the client (held
// back for a slow subscriber): each drop leaves the values of its publisher out without a walk
// of every waiting value. A walk each would keep the client's loop from finishing what it
// writes for seconds, and the server would drop it for a message left unfinished.
TEST_F(SlowOwnSubscriberTest, PublishersDroppedWhileManyValuesWaitDoNotHoldTheClientsLoop) {
  RawPeer subscriber(port, 16 << 10, /*ownClient=*/true);
  ASSERT_EQ(subscriber.Upgrade("/nt/slow", wire::kSubprotocolV40), 101);
  subscriber.SubscribeEveryValue("/flood/");
  Heartbeat heartbeat{subscriber};
  const DisconnectCount dropped{server};
  // The marker below must differ from what the other client reads before it comes.
  pub.Set(0);
  clientA.Flush();
  ASSERT_TRUE(WaitUntil([&] { return sub.Get() == 0; }));

  auto flood = clientA.GetIntegerTopic("/flood/k")
                   .Publish({.periodic = 0.005, .sendAll = true, .keepDuplicates = true});
  for (int64_t i = 0; i < 1'000'000; ++i) flood.Set(i);
  test::CaptureStderr();
  const auto churnStart = std::chrono::steady_clock::now();
  for (int i = 0; i < 30'000; ++i) {
    auto churned = clientA.GetIntegerTopic("/churn/" + std::to_string(i % 64)).Publish();
    churned.Set(i);
  }
  clientA.Flush();
  const auto churnTime = std::chrono::steady_clock::now() - churnStart;
  pub.Set(-1);
  clientA.Flush();
  {
    // The server holds the client back until the subscriber has read what it is owed: once it
    // reads all, the marker comes after everything the client sent before it, the churn among
    // it, has been handled by the server.
    std::jthread drain{[&subscriber](std::stop_token stop) {
      while (!stop.stop_requested() && !subscriber.closed()) {
        subscriber.WaitForMessage(FrameEvent::Kind::kBinary, nullptr,
                                  std::chrono::milliseconds(100));
      }
    }};
    EXPECT_TRUE(WaitUntil([&] { return sub.Get() == -1; }, std::chrono::seconds(60)));
  }
  const std::string err = test::GetCapturedStderr();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A walk of the waiting values for each drop takes seconds here (some 130,000 values wait);
  // without it the whole churn is carried in a fraction of one.
  EXPECT_LT(churnTime, std::chrono::seconds(2))
      << std::chrono::duration_cast<std::chrono::milliseconds>(churnTime).count() << " ms";
#else
  (void)churnTime;
#endif
  EXPECT_EQ(err.find("unknown publisher"), std::string::npos) << err;
  EXPECT_EQ(err.find("closed"), std::string::npos) << err;
  EXPECT_EQ(dropped.load(), 0);
  EXPECT_TRUE(clientA.IsConnected());
}
