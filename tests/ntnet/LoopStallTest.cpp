// A server whose loop is held up for longer than the pong timeout keeps the version 4.1
// clients that answered its pings in time: their answers wait unread in the sockets while the
// loop is busy, and a peer is dead only when nothing has come from it.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DefaultBackend.h"
#include "EventLog.h"
#include "NetFixture.h"
#include "RawPeer.h"
#include "ValueCodec.h"
#include "WsConnection.h"
#include "pyx/nt/NetworkInterface.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/wire/Protocol.h"
#include "pyx/platform/ByteBuffer.h"

namespace {

using ntnet_test::FreePort;
using ntnet_test::RawPeer;
using ntnet_test::WaitUntil;
using pyx::net::ws::FrameEvent;
using pyx::net::ws::Opcode;
using std::chrono::steady_clock;
namespace net = wpi::nt::net;
namespace wire = pyx::nt::wire;

// Longer than the pong timeout.
constexpr auto kHold = std::chrono::milliseconds(1600);

// The kit's own server, except that one armed value set holds the instance's storage mutex
// (every change reaches the network side with it held) for kHold. The server's loop waits for
// that mutex as soon as it needs the instance, for instance to announce a new topic to it.
struct Hold {
  std::atomic<bool> armed{false};
  std::atomic<bool> holding{false};
  // Run once each, with the storage mutex held, around the next subscription's way to the
  // server's loop.
  std::function<void()> beforeSubscribe;
  std::function<void()> afterSubscribe;
};

class HoldingServer final : public net::NetworkMode {
 public:
  HoldingServer(std::unique_ptr<net::NetworkMode> inner, Hold& hold)
      : m_inner(std::move(inner)), m_hold(hold) {}

  bool Start() override { return m_inner->Start(); }
  void SetServers(std::span<const std::pair<std::string, unsigned>> servers) override {
    m_inner->SetServers(servers);
  }
  void Publish(wpi::nt::NT_Publisher publisher, wpi::nt::NT_Topic topic, std::string_view name,
               std::string_view typeStr, const nlohmann::json& properties,
               const wpi::nt::PubSubOptions& options) override {
    m_inner->Publish(publisher, topic, name, typeStr, properties, options);
  }
  void Unpublish(wpi::nt::NT_Publisher publisher, wpi::nt::NT_Topic topic) override {
    m_inner->Unpublish(publisher, topic);
  }
  void SetProperties(wpi::nt::NT_Topic topic, std::string_view name,
                     const nlohmann::json& update) override {
    m_inner->SetProperties(topic, name, update);
  }
  void Subscribe(wpi::nt::NT_Handle subscriber, std::span<const std::string> names,
                 const wpi::nt::PubSubOptions& options) override {
    if (auto before = std::exchange(m_hold.beforeSubscribe, nullptr)) before();
    m_inner->Subscribe(subscriber, names, options);
    if (auto after = std::exchange(m_hold.afterSubscribe, nullptr)) after();
  }
  void Unsubscribe(wpi::nt::NT_Handle subscriber) override { m_inner->Unsubscribe(subscriber); }
  void SetValue(wpi::nt::NT_Publisher publisher, const wpi::nt::Value& value) override {
    if (m_hold.armed.exchange(false)) {
      m_hold.holding = true;
      std::this_thread::sleep_for(kHold);
    }
    m_inner->SetValue(publisher, value);
  }
  void Flush() override { m_inner->Flush(); }

 private:
  std::unique_ptr<net::NetworkMode> m_inner;
  Hold& m_hold;
};

class HoldingBackend final : public net::NetworkBackend {
 public:
  std::unique_ptr<net::NetworkMode> MakeClient(wpi::nt::NT_Inst inst,
                                               const net::ClientSettings& settings) override {
    return net::gDefaultNetworkBackend.MakeClient(inst, settings);
  }
  std::unique_ptr<net::NetworkMode> MakeServer(wpi::nt::NT_Inst inst,
                                               const net::ServerSettings& settings) override {
    return std::make_unique<HoldingServer>(net::gDefaultNetworkBackend.MakeServer(inst, settings),
                                           hold);
  }
  Hold hold;
};

// A version 4.1 client on a thread of its own that answers every ping at once.
class AnsweringPeer {
 public:
  explicit AnsweringPeer(unsigned port) : m_peer(port) {
    upgraded = m_peer.Upgrade("/nt/answering", wire::kSubprotocolV41) == 101;
    if (upgraded) m_thread = std::thread([this] { Run(); });
  }
  ~AnsweringPeer() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  AnsweringPeer(const AnsweringPeer&) = delete;
  AnsweringPeer& operator=(const AnsweringPeer&) = delete;

  size_t PingsSince(steady_clock::time_point since) {
    std::scoped_lock lock(m_mutex);
    return static_cast<size_t>(std::count_if(
        m_pings.begin(), m_pings.end(), [&](steady_clock::time_point t) { return t > since; }));
  }
  steady_clock::duration LongestSilence() {
    std::scoped_lock lock(m_mutex);
    steady_clock::duration longest{};
    for (size_t i = 1; i < m_pings.size(); ++i)
      longest = std::max(longest, m_pings[i] - m_pings[i - 1]);
    return longest;
  }

  bool upgraded = false;
  std::atomic<bool> dropped{false};

 private:
  void Run() {
    while (!m_stop) {
      std::string payload;
      if (m_peer.WaitForMessage(FrameEvent::Kind::kPing, &payload, std::chrono::milliseconds(50))) {
        {
          std::scoped_lock lock(m_mutex);
          m_pings.push_back(steady_clock::now());
        }
        m_peer.SendFrame(Opcode::kPong,
                         {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
      } else if (m_peer.closed()) {
        dropped = true;
        return;
      }
    }
  }

  RawPeer m_peer;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<steady_clock::time_point> m_pings;
};

class LoopStallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net::SetNetworkBackend(&backend);
    port = FreePort();
    ASSERT_NE(port, 0u);
    server.StartServer("", "127.0.0.1", "", port);
  }
  void TearDown() override {
    wpi::nt::NetworkTableInstance::Destroy(server);
    net::SetNetworkBackend(&net::gDefaultNetworkBackend);
  }

  HoldingBackend backend;
  unsigned port = 0;
  wpi::nt::NetworkTableInstance server = wpi::nt::NetworkTableInstance::Create();
};

TEST_F(LoopStallTest, ClientsThatAnswerPingsSurviveALoopHeldUpPastThePongTimeout) {
  constexpr int kPeers = 4;
  // The server listens once its loop has started.
  ASSERT_TRUE(WaitUntil([&] { return RawPeer(port).connected(); }));
  std::vector<std::unique_ptr<AnsweringPeer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<AnsweringPeer>(port));
    ASSERT_TRUE(peers.back()->upgraded);
  }
  const auto start = steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] {
    return std::all_of(peers.begin(), peers.end(),
                       [&](const auto& peer) { return peer->PingsSince(start) >= 3; });
  })) << "the peers are pinged";

  // A 4.0 peer (no pings to answer) publishes a new topic while the storage mutex is held:
  // the server's loop waits for it to announce the topic to its own instance.
  RawPeer publisher(port);
  ASSERT_EQ(publisher.Upgrade("/nt/publisher", wire::kSubprotocolV40), 101);
  auto trigger = server.GetIntegerTopic("/stall/trigger").Publish();
  backend.hold.armed = true;
  std::thread sender([&] {
    WaitUntil([&] { return backend.hold.holding.load(); });
    publisher.SendText(
        R"([{"method":"publish","params":{"name":"/stall/new","pubuid":1,"type":"int","properties":{}}}])");
  });
  trigger.Set(1);
  sender.join();
  const auto held = steady_clock::now();

  // Several ping periods after the loop is free again.
  EXPECT_TRUE(WaitUntil([&] {
    return std::all_of(peers.begin(), peers.end(), [&](const auto& peer) {
      return peer->dropped || peer->PingsSince(held) >= 5;
    });
  }));
  for (int i = 0; i < kPeers; ++i) {
    SCOPED_TRACE("peer " + std::to_string(i));
    EXPECT_FALSE(peers[i]->dropped) << "closed although it answered every ping";
    EXPECT_GE(peers[i]->PingsSince(held), 5u);
    // The loop was really held up: no ping for longer than the pong timeout.
    EXPECT_GT(peers[i]->LongestSilence(), net::kPongTimeout);
  }
  EXPECT_TRUE(server.GetTopic("/stall/new").Exists()) << "the held-up work was done";
}

// A value that a client sends after the server's instance subscribed reaches the instance,
// also when the loop is busy as it comes: the loop's poll then reports the client's socket,
// which had data before the subscription's wake-up (the client's publish), ahead of that
// wake-up. Here the loop is busy announcing another client's new topic to the instance, which
// it cannot do until the subscription is posted and the value sent.
TEST_F(LoopStallTest, InstanceSubscriptionSeesAValueSentAfterIt) {
  ASSERT_TRUE(WaitUntil([&] { return RawPeer(port).connected(); }));
  RawPeer other(port);
  ASSERT_EQ(other.Upgrade("/nt/other", wire::kSubprotocolV40), 101);
  RawPeer publisher(port);
  ASSERT_EQ(publisher.Upgrade("/nt/publisher", wire::kSubprotocolV40), 101);
  backend.hold.beforeSubscribe = [&] {
    other.SendText(
        R"([{"method":"publish","params":{"name":"/busy","pubuid":1,"type":"int","properties":{}}}])");
    publisher.SendText(
        R"([{"method":"publish","params":{"name":"/order/line","pubuid":7,"type":"int",)"
        R"("properties":{"cached":false}}}])");
  };
  backend.hold.afterSubscribe = [&] {
    pyx::util::SmallByteBuffer<64> frame;
    std::vector<std::string_view> scratch;
    ASSERT_TRUE(net::AppendValueMessage(frame, 7, 100, wpi::nt::Value::MakeInteger(5), scratch));
    publisher.SendFrame(Opcode::kBinary, frame.bytes());
  };
  nt_test::EventLog log;
  server.AddListener({"/order/"}, wpi::nt::EventFlags::kValueRemote, log.Callback());
  ASSERT_TRUE(log.WaitFor(1)) << "the value sent after the subscription was lost";
  EXPECT_EQ(log.Events()[0].GetValueEventData()->value.GetInteger(), 5);
}

}  // namespace
