// Peers that hand the server a lot of work at once: many subscription prefixes, then one frame
// of thousands of new topics. The server works through it a slice at a time, and the
// well-behaved clients' values keep coming through meanwhile.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "NetFixture.h"
#include "RawPeer.h"
#include "pyx/nt/wire/Protocol.h"

namespace {

using ntnet_test::NetFixture;
using ntnet_test::RawPeer;
using ntnet_test::WaitUntil;
using pyx::net::ws::FrameEvent;
using std::chrono::steady_clock;
namespace wire = pyx::nt::wire;

class HubBusyPeerTest : public NetFixture {
 protected:
  void SetUp() override {
    NetFixture::SetUp();
    // Every value at once: the time a value takes is the server's, not a period's.
    wpi::nt::PubSubOptions all;
    all.sendAll = true;
    pub = clientA.GetIntegerTopic("/net/health").Publish(all);
    sub = clientB.GetIntegerTopic("/net/health").Subscribe(-1, all);
  }

  // Sets a new value and waits for the other client to see it; the time it took.
  steady_clock::duration RoundTrip() {
    const int64_t value = ++m_next;
    const auto start = steady_clock::now();
    pub.Set(value);
    clientA.Flush();
    EXPECT_TRUE(WaitUntil([&] { return sub.Get() == value; })) << "value " << value;
    return steady_clock::now() - start;
  }

  std::unique_ptr<RawPeer> Upgraded(std::string_view name) {
    auto peer = std::make_unique<RawPeer>(port);
    if (peer->Upgrade("/nt/" + std::string(name), wire::kSubprotocolV40) != 101) return nullptr;
    return peer;
  }

  wpi::nt::IntegerPublisher pub;
  wpi::nt::IntegerSubscriber sub;

 private:
  int64_t m_next = 0;
};

TEST_F(HubBusyPeerTest, AFrameOfThousandsOfTopicsAmongManyPrefixesDoesNotHoldTheOthersUp) {
  constexpr int kPeers = 32;
  constexpr int kSubscriptions = 4;
  constexpr int kPrefixes = 4096;
  constexpr int kTopics = 2000;
  RoundTrip();
  // Prefixes that the new topics do not match, so that each new topic is checked against all
  // of them by a server that looks at every subscription.
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.push_back(Upgraded("prefixes" + std::to_string(p)));
    ASSERT_TRUE(peers.back());
    std::string frame = "[";
    for (int s = 0; s < kSubscriptions; ++s) {
      frame += std::string(s == 0 ? "" : ",") + R"({"method":"subscribe","params":{"subuid":)" +
               std::to_string(s) + R"(,"topics":[)";
      for (int i = 0; i < kPrefixes; ++i) {
        frame += (i == 0 ? "\"" : ",\"") + std::string("/p/") + std::to_string(p) + "/" +
                 std::to_string(s) + "/" + std::to_string(i) + "/\"";
      }
      frame += R"(],"options":{"prefix":true,"topicsonly":true}}})";
    }
    peers.back()->SendText(frame + "]");
  }
  RoundTrip();

  auto flooder = Upgraded("flooder");
  ASSERT_TRUE(flooder);
  std::string frame = "[";
  for (int i = 0; i < kTopics; ++i) {
    frame += std::string(i == 0 ? "" : ",") + R"({"method":"publish","params":{"name":"/flood/)" +
             std::to_string(i) + R"(","pubuid":)" + std::to_string(i) +
             R"(,"type":"int","properties":{}}})";
  }
  flooder->SendText(frame + "]");
  const auto start = steady_clock::now();
  steady_clock::duration longest{};
  int trips = 0;
  // Until the server has made every topic (its own instance sees each one).
  while (server.GetTopicInfo("/flood/").size() < static_cast<size_t>(kTopics) &&
         steady_clock::now() - start < std::chrono::seconds(60)) {
    longest = std::max(longest, RoundTrip());
    ++trips;
  }
  const auto total = steady_clock::now() - start;
  ASSERT_EQ(server.GetTopicInfo("/flood/").size(), static_cast<size_t>(kTopics));
  std::printf(
      "%d round trips while the server made %d topics in %lld ms; longest %lld ms\n", trips,
      kTopics,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(total).count()),
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
  // A server that runs the frame in one go holds a value up for the whole of it. Here values
  // pass well within the pong timeout, or (on a machine slowed down by sanitizers and other
  // jobs, where the values' own way takes long) in a small part of the time the frame took.
  EXPECT_TRUE(longest < std::chrono::milliseconds(500) || longest * 3 < total)
      << "longest " << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
      << " ms of " << std::chrono::duration_cast<std::chrono::milliseconds>(total).count() << " ms";
  RoundTrip();
}

}  // namespace
