// The backlog of an instance's own changes that its network side has not taken yet: a writer
// that outruns that side waits for it rather than piling changes up without bound, and the
// kit's client gives back every change's share once its loop has taken the change.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DefaultBackend.h"
#include "NetFixture.h"
#include "StalledNetworkSide.h"
#include "pyx/nt/NetworkInterface.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace {

using ntnet_test::WaitUntil;
using namespace std::chrono_literals;
namespace net = wpi::nt::net;

constexpr size_t kLimit = 64 << 10;
constexpr size_t kValueBytes = 1024;
constexpr int kValues = 1000;  // about twenty times the limit

using test_support::StalledClient;

class StalledBackend final : public net::NetworkBackend {
 public:
  std::unique_ptr<net::NetworkMode> MakeClient(wpi::nt::NT_Inst,
                                               const net::ClientSettings&) override {
    return std::make_unique<StalledClient>(backlog);
  }
  std::unique_ptr<net::NetworkMode> MakeServer(wpi::nt::NT_Inst inst,
                                               const net::ServerSettings& settings) override {
    return net::gDefaultNetworkBackend.MakeServer(inst, settings);
  }
  std::shared_ptr<net::ChangeBacklog> backlog = std::make_shared<net::ChangeBacklog>(kLimit);
};

// The kit's own client, kept at hand so that the test can read its backlog.
class RecordingBackend final : public net::NetworkBackend {
 public:
  std::unique_ptr<net::NetworkMode> MakeClient(wpi::nt::NT_Inst inst,
                                               const net::ClientSettings& settings) override {
    auto mode = net::gDefaultNetworkBackend.MakeClient(inst, settings);
    backlog = mode->Backlog();
    return mode;
  }
  std::unique_ptr<net::NetworkMode> MakeServer(wpi::nt::NT_Inst inst,
                                               const net::ServerSettings& settings) override {
    return net::gDefaultNetworkBackend.MakeServer(inst, settings);
  }
  std::shared_ptr<net::ChangeBacklog> backlog;
};

class ChangeBacklogTest : public ::testing::Test {
 protected:
  void TearDown() override { net::SetNetworkBackend(&net::gDefaultNetworkBackend); }
};

TEST_F(ChangeBacklogTest, AWriterThatOutrunsTheNetworkSideWaitsUntilItTakesHalfTheBacklog) {
  StalledBackend backend;
  net::SetNetworkBackend(&backend);
  auto client = wpi::nt::NetworkTableInstance::Create();
  client.StartClient4("stalled");
  auto publisher = client.GetRawTopic("/backlog/values").Publish();

  std::atomic<int> written{0};
  std::thread writer([&] {
    std::vector<uint8_t> value(kValueBytes);
    for (int i = 0; i < kValues; ++i) {
      value[0] = static_cast<uint8_t>(i);
      publisher.Set(value);
      written.fetch_add(1);
    }
  });
  // The writer stops once its changes are over the limit, well before its last.
  EXPECT_TRUE(WaitUntil([&] { return backend.backlog->Over(); }));
  std::this_thread::sleep_for(200ms);
  const int whileStalled = written.load();
  EXPECT_LT(whileStalled, kValues / 4) << "the writer went on past the limit";
  EXPECT_LE(backend.backlog->bytes(), kLimit + kValueBytes) << "one change beyond it at most";

  // The network side takes what was queued: the writer goes on, and finishes.
  backend.backlog->Taken(backend.backlog->bytes());
  EXPECT_TRUE(WaitUntil([&] { return written.load() > whileStalled; }));
  while (written.load() < kValues) backend.backlog->Taken(backend.backlog->bytes());
  writer.join();
  publisher = {};
  wpi::nt::NetworkTableInstance::Destroy(client);
}

TEST_F(ChangeBacklogTest, AStoppedNetworkSideReleasesAWaitingWriterAtOnce) {
  StalledBackend backend;
  net::SetNetworkBackend(&backend);
  auto client = wpi::nt::NetworkTableInstance::Create();
  client.StartClient4("stopped");
  auto publisher = client.GetRawTopic("/backlog/values").Publish();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::vector<uint8_t> value(kValueBytes);
    for (int i = 0; i < kValues; ++i) {
      value[0] = static_cast<uint8_t>(i);  // equal values in a row are not sent again
      publisher.Set(value);
    }
    done.store(true);
  });
  EXPECT_TRUE(WaitUntil([&] { return backend.backlog->Over(); }));
  const auto stop = std::chrono::steady_clock::now();
  client.StopClient();
  // With no network side the writes are local only: the writer finishes without waiting.
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - stop, net::ChangeBacklog::kMaxWait);
  writer.join();
  publisher = {};
  wpi::nt::NetworkTableInstance::Destroy(client);
}

// Churn of the same topic (published, set, unpublished) at full speed: the client's loop takes
// it all, and nothing stays charged.
TEST_F(ChangeBacklogTest, TheClientGivesBackEveryChangesShareOnceItsLoopHasTakenIt) {
  RecordingBackend backend;
  net::SetNetworkBackend(&backend);
  auto client = wpi::nt::NetworkTableInstance::Create();
  client.SetServer("127.0.0.1", 1);  // nothing listens there: the client keeps retrying
  client.StartClient4("churn");
  ASSERT_NE(backend.backlog, nullptr) << "the client bounds its backlog";
  auto topic = client.GetIntegerTopic("/backlog/churn");
  size_t highest = 0;
  for (int i = 0; i < 50000; ++i) {
    auto publisher = topic.Publish();
    publisher.Set(i);
    highest = std::max(highest, backend.backlog->bytes());
  }
  EXPECT_LE(highest, backend.backlog->limit() + 4096);
  EXPECT_TRUE(WaitUntil([&] { return backend.backlog->bytes() == 0; }))
      << backend.backlog->bytes() << " bytes still charged";
  wpi::nt::NetworkTableInstance::Destroy(client);
}

}  // namespace
