// The kit's client whose program makes and drops topics and subscriptions faster than its
// server reads, from one thread or several: what the server has not read yet waits in the
// client, folded and bounded, and the link stays up. What the server reads comes in an order it
// can follow (a value after its publish, an unpublish after its publish), and the control data
// keeps reaching the program meanwhile.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "DefaultBackend.h"
#include "FakeServer.h"
#include "NetFixture.h"
#include "NetworkClient.h"
#include "WsConnection.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/wire/Protocol.h"

namespace {

namespace net = wpi::nt::net;
namespace wire = pyx::nt::wire;
using ntnet_test::FakeServer;
using ntnet_test::ScopedInstance;
using ntnet_test::WaitUntil;

// Long names, so that the program's messages pile up fast.
constexpr size_t kNameBytes = 4000;
// The messages about topics that each run makes, about: three times the connection's write
// limit. A client that sent them all as they came would end its own link.
constexpr size_t kChurnBytes = 3 * net::kMaxPendingWriteBytes;
// What may wait in the client at any time. Each churn keeps at most a few hundred publishers,
// subscriptions and topic names alive, and the client keeps what waits within a small multiple
// of them; a client that kept everything would hold tens of thousands of messages and values.
constexpr size_t kMaxWaitingAnnouncements = 4096;
constexpr size_t kMaxWaitingValues = 4096;
// Values that fill the client's output before a churn against a server that reads nothing:
// more than the output at which the client holds back, with what the sockets take.
constexpr size_t kLargeValueBytes = size_t{1} << 20;
constexpr size_t kLargeValues = 16;
// A slow server reads one message of the client's in this time while the churn runs.
constexpr std::chrono::milliseconds kSlowReadPause{20};
// The churn and the reading of what it left, slow under sanitizers on a loaded machine.
constexpr std::chrono::seconds kRunWait{120};

std::string LongName(std::string_view prefix, int thread, long index) {
  std::string name =
      std::string(prefix) + std::to_string(thread) + "/" + std::to_string(index) + "/";
  name.resize(kNameBytes, 'n');
  return name;
}

// What one thread of the program holds between its cycles.
struct ThreadState {
  std::vector<wpi::nt::StringPublisher> ring;
  wpi::nt::IntegerPublisher steady;
};

struct Churn {
  const char* what;
  int threads;
  // One cycle of a thread; returns the bytes of the messages about topics it made, about.
  std::function<size_t(wpi::nt::NetworkTableInstance, ThreadState&, int thread, long cycle)> step;
};

// The alert of a robot program made, activated and withdrawn as fast as the program can.
size_t OneTopic(wpi::nt::NetworkTableInstance inst, ThreadState&, int thread, long) {
  auto alert = inst.GetStringTopic(LongName("/alert/", thread, 0)).Publish();
  alert.Set("active");
  return 2 * kNameBytes;
}

// Many topics, sixteen of them alive at a time, each replaced by the next in turn.
size_t ManyTopics(wpi::nt::NetworkTableInstance inst, ThreadState& state, int thread, long cycle) {
  constexpr size_t kAlive = 16;
  constexpr long kNames = 256;
  if (state.ring.size() < kAlive) state.ring.resize(kAlive);
  auto& slot = state.ring[static_cast<size_t>(cycle) % kAlive];
  slot = inst.GetStringTopic(LongName("/many/", thread, cycle % kNames)).Publish();
  slot.Set("v" + std::to_string(cycle));
  return 2 * kNameBytes;
}

// Publishes, subscriptions and property updates among the values of a publisher that stays.
size_t Mixed(wpi::nt::NetworkTableInstance inst, ThreadState& state, int thread, long cycle) {
  constexpr long kNames = 64;
  if (!state.steady) {
    state.steady = inst.GetIntegerTopic("/steady/" + std::to_string(thread)).Publish();
  }
  state.steady.Set(cycle);
  auto topic = inst.GetStringTopic(LongName("/mixed/", thread, cycle % kNames));
  {
    auto publisher = topic.Publish();
    publisher.Set("x");
    topic.SetProperty("cycle", cycle);
  }
  auto subscriber =
      inst.GetStringTopic(LongName("/watched/", thread, cycle % kNames)).Subscribe("");
  return 4 * kNameBytes;
}

// Follows the client's messages as a server does, and notes what a server could not follow.
class StreamCheck {
 public:
  void Text(const wire::ClientMessage& message) {
    if (const auto* pub = std::get_if<wire::PublishMessage>(&message)) {
      if (!m_published.emplace(pub->pubuid, pub->name).second) {
        Fault("publish of a publisher published");
      }
      if (pub->name.starts_with("/gone/")) ++gonePublished;
      if (pub->name == "/done") doneId = pub->pubuid;
    } else if (const auto* unpub = std::get_if<wire::UnpublishMessage>(&message)) {
      if (m_published.erase(unpub->pubuid) == 0) Fault("unpublish of a publisher not published");
    } else if (const auto* sub = std::get_if<wire::SubscribeMessage>(&message)) {
      if (!m_subscribed.emplace(sub->subuid, sub->topics).second) {
        Fault("subscribe of a subscription made");
      }
      if (std::find(sub->topics.begin(), sub->topics.end(), "/control") != sub->topics.end()) {
        controlSubscribed = true;
      }
    } else if (const auto* unsub = std::get_if<wire::UnsubscribeMessage>(&message)) {
      if (m_subscribed.erase(unsub->subuid) == 0) Fault("unsubscribe of a subscription not made");
    }
  }
  void Binary(const wire::BinaryMessage& message) {
    if (message.id == wire::kTimeSyncId) {
      timeRequest = message.value.integer;
      return;
    }
    if (!m_published.contains(message.id)) Fault("value of a publisher not published");
    if (doneId && message.id == *doneId) done = true;
  }

  // Publishers and subscriptions that the server has now, by the first name.
  size_t Published(std::string_view prefix) const {
    return static_cast<size_t>(
        std::count_if(m_published.begin(), m_published.end(),
                      [&](const auto& p) { return p.second.starts_with(prefix); }));
  }
  size_t Subscribed(std::string_view prefix) const {
    return static_cast<size_t>(std::count_if(
        m_subscribed.begin(), m_subscribed.end(),
        [&](const auto& s) { return !s.second.empty() && s.second.front().starts_with(prefix); }));
  }

  std::vector<std::string> faults;
  size_t gonePublished = 0;            // publishes of topics named /gone/...
  std::optional<int64_t> timeRequest;  // the latest
  std::optional<int64_t> doneId;
  bool done = false;
  bool controlSubscribed = false;

 private:
  void Fault(const char* what) {
    if (faults.size() < 8) faults.emplace_back(what);
  }

  std::map<int64_t, std::string> m_published;
  std::map<int64_t, std::vector<std::string>> m_subscribed;
};

// The kit's own client, kept at hand so that the test can look at what waits in it.
class RecordingBackend final : public net::NetworkBackend {
 public:
  std::unique_ptr<net::NetworkMode> MakeClient(wpi::nt::NT_Inst inst,
                                               const net::ClientSettings& settings) override {
    auto mode = net::gDefaultNetworkBackend.MakeClient(inst, settings);
    client = mode.get();
    return mode;
  }
  std::unique_ptr<net::NetworkMode> MakeServer(wpi::nt::NT_Inst inst,
                                               const net::ServerSettings& settings) override {
    return net::gDefaultNetworkBackend.MakeServer(inst, settings);
  }
  net::NetworkMode* client = nullptr;
};

enum class Reader { kStalled, kSlow };

void PrintTo(const Churn& churn, std::ostream* out) { *out << churn.what; }
void PrintTo(Reader reader, std::ostream* out) {
  *out << (reader == Reader::kStalled ? "stalled" : "slow");
}

class ClientAnnouncementTest : public ::testing::Test {
 protected:
  void SetUp() override { net::SetNetworkBackend(&backend); }
  void TearDown() override { net::SetNetworkBackend(&net::gDefaultNetworkBackend); }

  // Sets large values, which a server that reads nothing leaves in the client's output: what
  // the program does next waits in the client.
  std::vector<wpi::nt::RawPublisher> FillOutput(wpi::nt::NetworkTableInstance inst) {
    std::vector<wpi::nt::RawPublisher> large;
    const std::vector<uint8_t> value(kLargeValueBytes, 0x55);
    for (size_t i = 0; i < kLargeValues; ++i) {
      large.push_back(inst.GetRawTopic("/large/" + std::to_string(i)).Publish());
      large.back().Set(value);
    }
    inst.Flush();
    return large;
  }
  // The client's output is full, and the socket has stopped taking from it: the socket takes
  // a large value a fragment at a time while its buffers grow, and each one it takes makes room
  // for what the program does next, so a client seen full only once may still send it.
  bool HeldAndSettled() {
    constexpr int kSameLooks = 4;
    constexpr auto kLookPause = std::chrono::milliseconds(50);
    size_t last = 0;
    int same = 0;
    return WaitUntil([&] {
      const net::ClientWaiting waiting = net::WaitingInClient(*backend.client);
      same = waiting.held && waiting.queuedBytes == last ? same + 1 : 0;
      last = waiting.queuedBytes;
      if (same < kSameLooks) std::this_thread::sleep_for(kLookPause);
      return same >= kSameLooks;
    });
  }

  // Starts the instance's client against `server`, counting its disconnections, and opens the
  // link: reads what the client sends until `ready` holds and it has asked the time, which is
  // answered. False when any of it failed.
  bool Open(FakeServer& server, wpi::nt::NetworkTableInstance inst, std::atomic<int>& disconnects,
            StreamCheck& check, const std::function<bool()>& ready) {
    inst.AddConnectionListener(false, [&disconnects](const wpi::nt::Event& event) {
      if (event.Is(wpi::nt::EventFlags::kDisconnected)) ++disconnects;
    });
    inst.SetServer("127.0.0.1", server.port);
    inst.StartClient4("churn");
    if (backend.client == nullptr || !ntnet_test::AcceptVersion40(server) ||
        !ntnet_test::ReadUntil(
            server, [&] { return ready() && check.timeRequest.has_value(); },
            [&](const wire::ClientMessage& m) { check.Text(m); },
            [&](const wire::BinaryMessage& m) { check.Binary(m); })) {
      return false;
    }
    ntnet_test::AnswerTimeRequest(server, *check.timeRequest, wpi::nt::Now());
    return WaitUntil([&] { return inst.GetServerTimeOffset().has_value(); });
  }

  RecordingBackend backend;
};

class ClientChurnTest : public ClientAnnouncementTest,
                        public ::testing::WithParamInterface<std::tuple<Churn, Reader>> {};

TEST_P(ClientChurnTest, ChurnAgainstAServerThatReadsLittleKeepsTheLinkAndItsOrder) {
  const Churn& churn = std::get<0>(GetParam());
  const Reader reader = std::get<1>(GetParam());
  FakeServer server;
  std::atomic<int> disconnects{0};
  ScopedInstance scoped;
  auto inst = scoped.inst;
  auto control = inst.GetIntegerTopic("/control").Subscribe(-1);
  // The link opens: the control topic is answered and the client's clock set.
  StreamCheck check;
  ASSERT_TRUE(Open(server, inst, disconnects, check, [&] { return check.controlSubscribed; }));
  server.SendText(
      R"([{"method":"announce","params":{"name":"/control","id":1,"type":"int","properties":{}}}])");

  net::ClientWaiting most;
  auto look = [&] {
    const net::ClientWaiting waiting = net::WaitingInClient(*backend.client);
    most.announcements = std::max(most.announcements, waiting.announcements);
    most.values = std::max(most.values, waiting.values);
    return waiting;
  };
  // A server that reads nothing has the program's large values on its hands first: the
  // connection's output is full before the churn begins, so everything of it must wait.
  std::vector<wpi::nt::RawPublisher> large;
  if (reader == Reader::kStalled) {
    large = FillOutput(inst);
    ASSERT_TRUE(HeldAndSettled()) << "the client's output did not fill";
  }

  // The server reads slowly or not at all while the program churns, then all it can.
  std::atomic<bool> churning{true};
  std::thread reading([&] {
    const auto deadline = std::chrono::steady_clock::now() + kRunWait;
    while (churning && reader == Reader::kStalled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ntnet_test::ReadUntil(
        server,
        [&] {
          if (churning) std::this_thread::sleep_for(kSlowReadPause);
          return check.done;
        },
        [&](const wire::ClientMessage& m) { check.Text(m); },
        [&](const wire::BinaryMessage& m) {
          check.Binary(m);
          if (m.id == wire::kTimeSyncId && !churning) {
            ntnet_test::AnswerTimeRequest(server, m.value.integer, wpi::nt::Now());
          }
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                              std::chrono::steady_clock::now()));
  });

  std::atomic<size_t> made{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < churn.threads; ++t) {
    threads.emplace_back([&, t] {
      ThreadState state;
      for (long cycle = 0; made.load() < kChurnBytes; ++cycle) {
        made += churn.step(inst, state, t, cycle);
      }
    });
  }
  // Meanwhile the server's control data keeps coming, and the client keeps taking it.
  int64_t controlWord = 0;
  for (long turn = 0; made.load() < kChurnBytes; ++turn) {
    if (turn % 10 == 0) ntnet_test::SendValue(server, 1, 0, wire::WireValue::Int(++controlWord));
    look();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (auto& thread : threads) thread.join();
  ntnet_test::SendValue(server, 1, 0, wire::WireValue::Int(++controlWord));
  EXPECT_TRUE(WaitUntil([&] { return control.Get() == controlWord; }))
      << "the control data stopped reaching the program";
  if (reader == Reader::kStalled) {
    EXPECT_TRUE(look().held) << "the server read nothing, yet the client's output drained";
  }

  // Whatever waited goes once the server reads, in order, and then a last value.
  churning = false;
  auto done = inst.GetIntegerTopic("/done").Publish();
  done.Set(1);
  inst.Flush();
  reading.join();
  EXPECT_TRUE(check.done) << "the last value did not arrive";
  EXPECT_FALSE(server.closed()) << "the client closed its link";
  EXPECT_EQ(disconnects.load(), 0);
  EXPECT_TRUE(inst.IsConnected());
  EXPECT_TRUE(check.faults.empty()) << check.faults.front();
  EXPECT_LE(most.announcements, kMaxWaitingAnnouncements) << "messages about topics waiting";
  EXPECT_LE(most.values, kMaxWaitingValues) << "values waiting";
}

// The link is lost while publishes and subscriptions wait for it: the next link has every
// topic and subscription of the program once, and none that the program dropped meanwhile.
TEST_F(ClientAnnouncementTest, ALinkLostWhileMessagesWaitIsFollowedByEveryLiveTopicOnce) {
  constexpr size_t kTopics = 300;
  FakeServer server;
  std::atomic<int> disconnects{0};
  ScopedInstance scoped;
  auto inst = scoped.inst;
  StreamCheck first;
  ASSERT_TRUE(Open(server, inst, disconnects, first, [] { return true; }));
  auto large = FillOutput(inst);
  ASSERT_TRUE(HeldAndSettled()) << "the client's output did not fill";

  std::vector<wpi::nt::StringPublisher> kept;
  std::vector<wpi::nt::StringSubscriber> watched;
  for (size_t i = 0; i < kTopics; ++i) {
    {
      auto gone = inst.GetStringTopic("/gone/" + std::to_string(i)).Publish();
      gone.Set("x");
    }
    kept.push_back(inst.GetStringTopic("/kept/" + std::to_string(i)).Publish());
    kept.back().Set("y");
    watched.push_back(inst.GetStringTopic("/watched/" + std::to_string(i)).Subscribe(""));
  }
  ASSERT_TRUE(WaitUntil([&] {
    return net::WaitingInClient(*backend.client).announcements >= 2 * kTopics;
  })) << "the program's messages did not wait: "
     << net::WaitingInClient(*backend.client).announcements << " of " << 2 * kTopics;

  server.Drop();
  ASSERT_TRUE(WaitUntil([&] { return disconnects.load() == 1; }));
  ASSERT_TRUE(ntnet_test::AcceptVersion40(server));
  StreamCheck check;
  EXPECT_TRUE(ntnet_test::ReadUntil(
      server,
      [&] {
        return check.Published("/kept/") == kTopics && check.Subscribed("/watched/") == kTopics &&
               check.Published("/large/") == kLargeValues;
      },
      [&](const wire::ClientMessage& m) { check.Text(m); },
      [&](const wire::BinaryMessage& m) { check.Binary(m); }))
      << check.Published("/kept/") << " topics and " << check.Subscribed("/watched/")
      << " subscriptions of " << kTopics;
  EXPECT_EQ(check.gonePublished, 0u);
  EXPECT_TRUE(check.faults.empty()) << check.faults.front();
  EXPECT_EQ(disconnects.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Churns, ClientChurnTest,
    ::testing::Combine(::testing::Values(Churn{"OneTopic", 1, OneTopic},
                                         Churn{"ManyTopics", 1, ManyTopics},
                                         Churn{"MixedFromFourThreads", 4, Mixed}),
                       ::testing::Values(Reader::kStalled, Reader::kSlow)),
    [](const auto& param) {
      return std::string(std::get<0>(param.param).what) +
             (std::get<1>(param.param) == Reader::kStalled ? "Stalled" : "Slow");
    });

}  // namespace
