// A client whose own program sends more than its server takes at once: a flood of values that
// must each be sent, and bursts of topic messages. The link stays up, nothing is cut or
// reordered, and what the client could not carry is counted where the server sees it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "NetFixture.h"
#include "RawPeer.h"
#include "ScopedListener.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/wire/Protocol.h"
#include "pyx/nt/wire/TextMessages.h"

namespace {

using nt_test::ScopedListener;
using ntnet_test::NetFixture;
using ntnet_test::RawPeer;
using ntnet_test::WaitUntil;
using wpi::nt::EventFlags;
using wpi::nt::PubSubOptions;
using wpi::nt::Value;

using ClientVolumeTest = NetFixture;

constexpr std::string_view kNoticePrefix = "dropped ";

// A burst of thousands of topic messages each way, as after a reconnection: several seconds
// under the thread sanitizer alone, more on a loaded machine.
constexpr std::chrono::seconds kBurstWait{60};

Value Notice(uint64_t dropped) {
  return Value::MakeString(std::string(kNoticePrefix) + std::to_string(dropped));
}

// What the server received of a flood of numbered lines: the numbers in order, the lines whose
// size was wrong, and the counts that the notices gave.
struct FloodLog {
  std::mutex mutex;
  std::vector<long> numbers;
  long cut = 0;
  long noticed = 0;
  long notices = 0;

  long Accounted() {
    std::scoped_lock lock(mutex);
    return static_cast<long>(numbers.size()) + noticed;
  }
};

struct Flood {
  const char* what;
  long lines;
  size_t lineBytes;
  long linesPerStatus;  // a status value after so many lines
};

class ClientFloodTest : public NetFixture, public ::testing::WithParamInterface<Flood> {};

// Each flood is well past the client's bounds for such values; the large one also past the
// connection's write limit.
TEST_P(ClientFloodTest, FloodOfValuesThatMustAllGoKeepsTheLinkAndCountsWhatWasDropped) {
  const long kLines = GetParam().lines;
  const size_t kLineBytes = GetParam().lineBytes;
  FloodLog log;
  const ScopedListener floodListener{
      server.AddListener({"/flood/"}, EventFlags::kValueRemote, [&](const wpi::nt::Event& event) {
        const auto* data = event.GetValueEventData();
        if (data == nullptr || !data->value.IsString()) return;
        const std::string_view text = data->value.GetString();
        std::scoped_lock lock(log.mutex);
        if (text.starts_with(kNoticePrefix)) {
          ++log.notices;
          log.noticed += std::atol(std::string(text.substr(kNoticePrefix.size())).c_str());
        } else {
          log.numbers.push_back(std::atol(std::string(text.substr(0, 16)).c_str()));
          if (text.size() != kLineBytes) ++log.cut;
        }
      })};
  const ntnet_test::DisconnectCount disconnects{clientA};
  auto control = server.GetIntegerTopic("/control/word").Publish();
  auto controlSub = clientA.GetIntegerTopic("/control/word").Subscribe(-1);

  // A subscriber of this process that takes every line and reads nothing until the flood is
  // written: the server holds the client back meanwhile, so that the client must drop some of
  // the flood however fast the machine carries it. Then it reads all.
  RawPeer reader(port, 16 << 10, /*ownClient=*/true);
  ASSERT_EQ(reader.Upgrade("/nt/reader", pyx::nt::wire::kSubprotocolV40), 101);
  reader.SubscribeEveryValue("/flood/");
  std::atomic<bool> stopReading{false};
  std::thread drain;
  // Joined however the test ends: an assertion that returns early must not leave it running.
  struct JoinAtExit {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~JoinAtExit() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joinDrain{stopReading, drain};

  PubSubOptions all;
  all.sendAll = true;
  all.keepDuplicates = true;
  all.periodic = 0.005;
  all.dropNotice = Notice;
  auto lines = clientA.GetStringTopic("/flood/line").Publish(all);
  ASSERT_TRUE(reader.WaitForMessage(pyx::net::ws::FrameEvent::Kind::kText, nullptr))
      << "the reader's subscription was not answered";
  // Another publisher that sends every value, small ones among the lines: none of its values is
  // dropped for the flood of the other.
  std::atomic<long> statusArrived{0};
  const ScopedListener statusListener{server.AddListener(
      {"/status/"}, EventFlags::kValueRemote, [&](const wpi::nt::Event&) { ++statusArrived; })};
  auto status = clientA.GetIntegerTopic("/status/step").Publish(all);
  // A flood that the client happened to carry whole (the reader dropped for its silence on a
  // very slow machine) is written again, up to a few times, until some of it had to be dropped.
  constexpr int kMaxRounds = 4;
  // The server's listener takes every line in turn, which is slow under sanitizers.
  constexpr std::chrono::seconds kFloodWait{60};
  long written = 0;
  long statusSet = 0;
  std::string line;
  for (int round = 0; round < kMaxRounds; ++round) {
    for (long i = 0; i < kLines; ++i, ++written) {
      line = std::to_string(written) + " ";
      line.resize(kLineBytes, 'x');
      lines.Set(line);
      if ((i + 1) % GetParam().linesPerStatus == 0) {
        status.Set(written);
        ++statusSet;
      }
    }
    clientA.Flush();
    if (!drain.joinable()) {
      drain = std::thread([&] {
        while (!stopReading) {
          reader.WaitForMessage(pyx::net::ws::FrameEvent::Kind::kBinary, nullptr,
                                std::chrono::milliseconds(100));
        }
      });
    }
    EXPECT_TRUE(WaitUntil([&] { return statusArrived.load() == statusSet; }, kFloodWait))
        << statusArrived.load() << " of " << statusSet << " status values";
    ASSERT_TRUE(WaitUntil([&] { return log.Accounted() >= written; }, kFloodWait))
        << "accounted for " << log.Accounted() << " of " << written;
    std::scoped_lock lock(log.mutex);
    if (log.notices > 0) break;
  }
  stopReading = true;
  if (drain.joinable()) drain.join();
  control.Set(7);
  server.Flush();
  EXPECT_TRUE(WaitUntil([&] { return controlSub.Get() == 7; })) << "control value not received";
  EXPECT_EQ(disconnects.load(), 0);
  EXPECT_TRUE(clientA.IsConnected());
  std::scoped_lock lock(log.mutex);
  EXPECT_EQ(static_cast<long>(log.numbers.size()) + log.noticed, written);
  EXPECT_GT(log.notices, 0) << "the flood was carried whole: it tests nothing";
  EXPECT_EQ(log.cut, 0);
  // Values in between may be dropped, the newest never.
  ASSERT_FALSE(log.numbers.empty());
  EXPECT_EQ(log.numbers.back(), written - 1) << "the last line written never arrived";
  for (size_t i = 1; i < log.numbers.size(); ++i) {
    ASSERT_LT(log.numbers[i - 1], log.numbers[i]) << "out of order at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Floods, ClientFloodTest,
                         ::testing::Values(Flood{"LargeValues", 240, size_t{512} << 10, 1},
                                           Flood{"SmallValues", 600'000, 100, 1000}),
                         [](const ::testing::TestParamInfo<Flood>& param) {
                           return param.param.what;
                         });

// Every topic of a burst, as the server knows them.
size_t ServerTopics(wpi::nt::NetworkTableInstance server, std::string_view prefix) {
  return server.GetTopicInfo(prefix).size();
}

// Publishers whose messages together are longer than a server takes in one frame.
TEST_F(ClientVolumeTest, TopicsOfMoreTextThanAFrameReachTheServerAlsoAfterAReconnection) {
  constexpr size_t kNameBytes = 3000;
  constexpr size_t kPublishers = pyx::nt::wire::kMaxTextFrameBytes / kNameBytes + 200;
  std::vector<wpi::nt::IntegerPublisher> publishers;
  for (size_t i = 0; i < kPublishers; ++i) {
    std::string name = "/burst/" + std::to_string(i) + "/";
    name.resize(kNameBytes, 'n');
    publishers.push_back(clientA.GetIntegerTopic(name).Publish());
  }
  EXPECT_TRUE(
      WaitUntil([&] { return ServerTopics(server, "/burst/") == kPublishers; }, kBurstWait))
      << ServerTopics(server, "/burst/") << " of " << kPublishers << " topics";

  // Published again, all at once, to a new server.
  StopServer();
  ASSERT_TRUE(WaitUntil([&] { return !clientA.IsConnected(); }, kBurstWait));
  StartServer();
  ASSERT_TRUE(WaitUntil([&] { return clientA.IsConnected(); }, kBurstWait));
  EXPECT_TRUE(
      WaitUntil([&] { return ServerTopics(server, "/burst/") == kPublishers; }, kBurstWait))
      << ServerTopics(server, "/burst/") << " of " << kPublishers
      << " topics after the reconnection";
}

// More publishers and subscriptions than a server takes messages in one frame, all sent
// again at once after a reconnection: the subscriptions come last.
TEST_F(ClientVolumeTest, SubscriptionsBehindMoreMessagesThanAFrameHoldsAreAllMadeAgain) {
  // Within a server's publishers and subscriptions of one client; many publishers share each
  // topic, which keeps the server's work small.
  constexpr size_t kTopics = 100;
  constexpr size_t kPublishers = 13000;
  constexpr size_t kSubscriptions = 4000;
  static_assert(kPublishers + kSubscriptions > pyx::nt::wire::kMaxMessagesPerFrame);
  std::vector<wpi::nt::IntegerPublisher> publishers;
  for (size_t i = 0; i < kPublishers; ++i) {
    publishers.push_back(
        clientA.GetIntegerTopic("/burst/" + std::to_string(i % kTopics)).Publish());
  }
  std::vector<wpi::nt::IntegerSubscriber> subscribers;
  for (size_t i = 0; i < kSubscriptions; ++i) {
    subscribers.push_back(clientA.GetIntegerTopic("/srv/" + std::to_string(i)).Subscribe(0));
  }
  std::atomic<size_t> announced{0};
  const ScopedListener announcedListener{clientA.AddListener(
      {"/srv/"}, EventFlags::kPublish, [&](const wpi::nt::Event&) { ++announced; })};
  std::vector<wpi::nt::IntegerPublisher> served;
  auto serve = [&] {
    served.clear();
    for (size_t i = 0; i < kSubscriptions; ++i) {
      served.push_back(server.GetIntegerTopic("/srv/" + std::to_string(i)).Publish());
    }
  };
  serve();
  EXPECT_TRUE(WaitUntil([&] { return announced.load() == kSubscriptions; }, kBurstWait))
      << announced.load() << " of " << kSubscriptions << " subscribed topics announced";
  EXPECT_TRUE(WaitUntil([&] { return ServerTopics(server, "/burst/") == kTopics; }, kBurstWait));

  served.clear();
  StopServer();
  ASSERT_TRUE(WaitUntil([&] { return !clientA.IsConnected(); }, kBurstWait));
  announced = 0;
  StartServer();
  serve();
  ASSERT_TRUE(WaitUntil([&] { return clientA.IsConnected(); }, kBurstWait));
  EXPECT_TRUE(WaitUntil([&] { return announced.load() == kSubscriptions; }, kBurstWait))
      << announced.load() << " of " << kSubscriptions
      << " subscribed topics announced after the reconnection";
  EXPECT_TRUE(WaitUntil([&] { return ServerTopics(server, "/burst/") == kTopics; }, kBurstWait));
  served.clear();
}

}  // namespace
