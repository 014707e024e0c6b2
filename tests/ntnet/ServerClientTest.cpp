// A server instance and two client instances over loopback: values with their time stamps
// and events, options, properties, and what a lost client or server leaves behind.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "EventLog.h"
#include "NetFixture.h"
#include "RawPeer.h"
#include "pyx/nt/Core.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/SendCounts.h"

namespace {

using nt_test::EventLog;
using ntnet_test::NetFixture;
using ntnet_test::WaitUntil;
using wpi::nt::EventFlags;
using wpi::nt::PubSubOptions;

using ServerClientTest = NetFixture;

TEST_F(ServerClientTest, ValueSetOnOneClientReachesTheOtherAsNetworkEventWithLocalTime) {
  auto subTopic = clientB.GetIntegerTopic("/net/value");
  auto sub = subTopic.Subscribe(-1);
  EventLog log;
  clientB.AddListener(sub, EventFlags::kValueAll, log.Callback());
  auto pub = clientA.GetIntegerTopic("/net/value").Publish();

  const int64_t before = wpi::nt::Now();
  pub.Set(42);
  clientA.Flush();
  ASSERT_TRUE(log.WaitFor(1));
  const int64_t after = wpi::nt::Now();
  auto event = log.Events().front();
  EXPECT_TRUE(event.Is(EventFlags::kValueRemote));
  EXPECT_FALSE(event.Is(EventFlags::kValueLocal));
  const auto* data = event.GetValueEventData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->value.GetInteger(), 42);
  // Both ends share this process's clock, so the converted time lies within the set's window
  // give or take the clock estimate's error (half a round trip).
  EXPECT_GE(data->value.time(), before - 20'000);
  EXPECT_LE(data->value.time(), after + 20'000);
  EXPECT_NE(data->value.server_time(), 0);
  EXPECT_EQ(sub.Get(), 42);
}

// Integer values of the value events in a log, in order.
std::vector<int64_t> IntegerValues(EventLog& log) {
  std::vector<int64_t> values;
  for (const auto& event : log.Events()) {
    if (const auto* data = event.GetValueEventData()) values.push_back(data->value.GetInteger());
  }
  return values;
}

TEST_F(ServerClientTest, BurstWithSendAllAndKeepDuplicatesArrivesWholeAndInOrder) {
  PubSubOptions all;
  all.sendAll = true;
  all.keepDuplicates = true;
  auto sub = clientB.GetIntegerTopic("/net/burst").Subscribe(-1, all);
  EventLog log;
  clientB.AddListener(sub, EventFlags::kValueRemote, log.Callback());
  auto pub = clientA.GetIntegerTopic("/net/burst").Publish(all);
  ASSERT_TRUE(WaitUntil([&] { return clientB.GetTopic("/net/burst").Exists(); }));

  // Each value three times; every tenth set flushed, the rest wait for the period.
  std::vector<int64_t> sent;
  for (int64_t i = 0; i < 600; ++i) {
    sent.push_back(i / 3);
    pub.Set(i / 3);
    if (i % 10 == 0) clientA.Flush();
  }
  clientA.Flush();
  ASSERT_TRUE(log.WaitFor(sent.size())) << log.Size() << " of " << sent.size();
  EXPECT_EQ(IntegerValues(log), sent);
}

// A value whose message could not fit in a frame that the server takes is never sent: it
// would close the link, and go again after every reconnection. The link stays up, and values
// before and after it arrive; the largest that fits arrives whole.
TEST_F(ServerClientTest, ValueTooLargeForTheServerIsNotSentAndTheLinkStays) {
  PubSubOptions all;
  all.sendAll = true;
  all.keepDuplicates = true;
  auto sub = clientB.GetRawTopic("/net/large").Subscribe({}, all);
  EventLog log;
  clientB.AddListener(sub, EventFlags::kValueRemote, log.Callback());
  auto pub = clientA.GetRawTopic("/net/large").Publish(all);
  ASSERT_TRUE(WaitUntil([&] { return clientB.GetTopic("/net/large").Exists(); }));
  const auto before = wpi::nt::GetConnections(server.GetHandle());
  ASSERT_EQ(before.size(), 2u);

  const std::vector<uint8_t> first{1};
  const std::vector<uint8_t> tooLarge(size_t{8} << 20, 2);
  // Room for the message around it beside a full batch of others.
  const std::vector<uint8_t> fits((size_t{7} << 20) - 64, 3);
  const std::vector<uint8_t> last{4};
  for (const auto* value : {&first, &tooLarge, &fits, &last}) {
    pub.Set(*value);
    clientA.Flush();
  }
  ASSERT_TRUE(log.WaitFor(3)) << log.Size();
  std::vector<size_t> sizes;
  for (const auto& event : log.Events()) {
    if (const auto* data = event.GetValueEventData()) sizes.push_back(data->value.GetRaw().size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{first.size(), fits.size(), last.size()}));
  const auto after = wpi::nt::GetConnections(server.GetHandle());
  EXPECT_EQ(after.size(), 2u);
}

TEST_F(ServerClientTest, PeriodicSubscriberGetsTheLatestValue) {
  PubSubOptions periodic;
  periodic.periodic = 0.05;
  auto sub = clientB.GetIntegerTopic("/net/latest").Subscribe(-1, periodic);
  EventLog log;
  clientB.AddListener(sub, EventFlags::kValueRemote, log.Callback());
  auto pub = clientA.GetIntegerTopic("/net/latest").Publish();
  for (int64_t i = 1; i <= 200; ++i) {
    pub.Set(i);
    clientA.Flush();
  }
  ASSERT_TRUE(WaitUntil([&] { return sub.Get() == 200; }));
  nt_test::DrainListeners(clientB.GetHandle());
  std::vector<int64_t> values = IntegerValues(log);
  ASSERT_FALSE(values.empty());
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  EXPECT_EQ(values.back(), 200);
}

// A flushed value bound for a subscription that wants every value leaves the publishing
// client and the server at once, although both the publisher and the subscription ask for a
// period of a second: a value held back would arrive about a second after it was set, and the
// side would count it as sent on a period. Before each flushed value another publisher's value
// is set without a flush, which arms the client's deferral (as the daemon's link state does
// before each control value). A value set without a flush does wait for the period.
TEST_F(ServerClientTest, FlushedValueToAnEveryValueSubscriptionNeverWaitsForAPeriod) {
  using std::chrono::steady_clock;
  // Half the period: only a value that waited for it, or a stalled machine, takes this long.
  constexpr auto kAtOnce = std::chrono::milliseconds(500);
  PubSubOptions slow;
  slow.periodic = 1.0;
  PubSubOptions slowAll = slow;
  slowAll.sendAll = true;
  auto sub = clientB.GetIntegerTopic("/net/control").Subscribe(-1, slowAll);
  EventLog log;
  clientB.AddListener(sub, EventFlags::kValueRemote, log.Callback());
  auto pub = clientA.GetIntegerTopic("/net/control").Publish(slowAll);
  auto side = clientA.GetIntegerTopic("/net/side").Publish(slow);
  ASSERT_TRUE(WaitUntil([&] { return clientB.GetTopic("/net/control").Exists(); }));

  const wpi::nt::ValueSendCounts before = wpi::nt::GetValueSendCounts();
  constexpr int64_t kValues = 5;
  for (int64_t i = 1; i <= kValues; ++i) {
    const auto start = steady_clock::now();
    side.Set(i);
    pub.Set(i);
    clientA.Flush();
    ASSERT_TRUE(log.WaitFor(static_cast<size_t>(i)));
    EXPECT_LT(steady_clock::now() - start, kAtOnce) << "value " << i;
  }
  const wpi::nt::ValueSendCounts after = wpi::nt::GetValueSendCounts();
  EXPECT_EQ(after.onPeriod, before.onPeriod);
  // Each round: two values from the client, one from the server.
  EXPECT_GE(after.atOnce - before.atOnce, static_cast<uint64_t>(3 * kValues));
  std::vector<int64_t> expected(kValues);
  for (int64_t i = 0; i < kValues; ++i) expected[static_cast<size_t>(i)] = i + 1;
  EXPECT_EQ(IntegerValues(log), expected);

  side.Set(kValues + 1);
  EXPECT_TRUE(WaitUntil([&] { return wpi::nt::GetValueSendCounts().onPeriod > after.onPeriod; }));
}

TEST_F(ServerClientTest, UncachedTopicGivesANewSubscriberOnlyLaterValues) {
  auto pub = clientA.GetIntegerTopic("/net/line").PublishEx("int", {{"cached", false}});
  EventLog serverLog;
  server.AddListener({"/net/line"}, EventFlags::kValueRemote, serverLog.Callback());
  pub.Set(1);
  clientA.Flush();
  ASSERT_TRUE(serverLog.WaitFor(1));

  auto sub = clientB.GetIntegerTopic("/net/line").Subscribe(-1);
  EventLog log;
  clientB.AddListener(sub, EventFlags::kValueRemote, log.Callback());
  ASSERT_TRUE(WaitUntil([&] { return clientB.GetTopic("/net/line").Exists(); }));
  pub.Set(2);
  clientA.Flush();
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_EQ(IntegerValues(log), std::vector<int64_t>{2}) << "the value before the subscribe";
}

TEST_F(ServerClientTest, LostClientsPublishersAreUnpublishedUnlessRetained) {
  auto subTopic = clientB.GetDoubleTopic("/net/owned");
  auto sub = subTopic.Subscribe(0.0);
  auto keptSub = clientB.GetDoubleTopic("/net/kept").Subscribe(0.0);
  EventLog log;
  clientB.AddListener({"/net/"}, EventFlags::kTopic, log.Callback());
  auto pub = clientA.GetDoubleTopic("/net/owned").Publish();
  auto kept = clientA.GetDoubleTopic("/net/kept").PublishEx("double", {{"retained", true}});
  pub.Set(1.5);
  kept.Set(2.5);
  clientA.Flush();
  ASSERT_TRUE(WaitUntil([&] { return sub.Get() == 1.5 && keptSub.Get() == 2.5; }));

  clientA.StopClient();
  ASSERT_TRUE(WaitUntil([&] { return !subTopic.Exists(); }));
  nt_test::DrainListeners(clientB.GetHandle());
  bool unpublished = false;
  for (const auto& event : log.Events()) {
    const auto* info = event.GetTopicInfo();
    if (info != nullptr && event.Is(EventFlags::kUnpublish)) {
      EXPECT_EQ(info->name, "/net/owned") << "a retained topic outlives its publisher";
      unpublished = true;
    }
  }
  EXPECT_TRUE(unpublished);
  EXPECT_TRUE(clientB.GetTopic("/net/kept").Exists());
  EXPECT_FALSE(server.GetTopic("/net/owned").Exists());
}

TEST_F(ServerClientTest, PropertiesTravelWithTheTopicAndTheirUpdates) {
  auto sub = clientB.GetDoubleTopic("/net/volts").Subscribe(0.0);
  EventLog log;
  clientB.AddListener({"/net/volts"}, EventFlags::kTopic, log.Callback());
  auto topicA = clientA.GetDoubleTopic("/net/volts");
  auto pub = topicA.PublishEx("double", {{"unit", "V"}});
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_TRUE(log.Events()[0].Is(EventFlags::kPublish));
  EXPECT_EQ(clientB.GetTopic("/net/volts").GetProperties().value("unit", ""), "V");

  topicA.SetProperty("limit", 12);
  ASSERT_TRUE(
      WaitUntil([&] { return clientB.GetTopic("/net/volts").GetProperties().contains("limit"); }));
  EXPECT_EQ(clientB.GetTopic("/net/volts").GetProperties()["limit"], 12);
  EXPECT_EQ(server.GetTopic("/net/volts").GetProperties()["limit"], 12);
  ASSERT_TRUE(log.WaitFor(2));
  EXPECT_TRUE(log.Events()[1].Is(EventFlags::kProperties));
}

TEST_F(ServerClientTest, ServerInstanceTakesPartAsALocalClient) {
  auto serverPub = server.GetStringTopic("/sys/team").Publish();
  auto teamSub = clientB.GetStringTopic("/sys/team").Subscribe("");
  serverPub.Set("1234");
  server.Flush();
  ASSERT_TRUE(WaitUntil([&] { return teamSub.Get() == "1234"; }));

  auto serverSub = server.GetBooleanTopic("/net/flag").Subscribe(false);
  EventLog log;
  server.AddListener(serverSub, EventFlags::kValueAll, log.Callback());
  auto pub = clientA.GetBooleanTopic("/net/flag").Publish();
  pub.Set(true);
  clientA.Flush();
  ASSERT_TRUE(log.WaitFor(1));
  EXPECT_TRUE(log.Events()[0].Is(EventFlags::kValueRemote));
  EXPECT_TRUE(serverSub.Get());
  auto offset = server.GetServerTimeOffset();
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(*offset, 0) << "the server's clock is the time base";
}

TEST_F(ServerClientTest, ServerSidePropertyUpdateReachesClientsAndIsReportedOnce) {
  auto topic = server.GetDoubleTopic("/srv/current");
  auto serverPub = topic.Publish();
  auto sub = clientB.GetDoubleTopic("/srv/current").Subscribe(0.0);
  ASSERT_TRUE(WaitUntil([&] { return clientB.GetTopic("/srv/current").Exists(); }));
  EventLog serverLog;
  server.AddListener({"/srv/current"}, EventFlags::kProperties, serverLog.Callback());
  topic.SetProperty("unit", "A");
  ASSERT_TRUE(WaitUntil(
      [&] { return clientB.GetTopic("/srv/current").GetProperties().value("unit", "") == "A"; }));
  nt_test::DrainListeners(server.GetHandle());
  EXPECT_EQ(serverLog.Size(), 1u) << "the server's own update is not echoed back to it";
}

TEST_F(ServerClientTest, DefaultsAndOfflineSetsNeverOverrideARealValue) {
  auto serverSub = server.GetIntegerTopic("/net/pid").Subscribe(-1);
  auto pubB = clientB.GetIntegerTopic("/net/pid").Publish();
  pubB.Set(10);
  clientB.Flush();
  ASSERT_TRUE(WaitUntil([&] { return serverSub.Get() == 10; }));

  auto pubA = clientA.GetIntegerTopic("/net/pid").Publish();
  pubA.SetDefault(3);
  clientA.Flush();

  // A client that sets values before it has ever connected.
  auto late = wpi::nt::NetworkTableInstance::Create();
  auto latePid = late.GetIntegerTopic("/net/pid").Publish();
  auto lateOwn = late.GetIntegerTopic("/net/only-late").Publish();
  auto marker = late.GetIntegerTopic("/net/marker").Publish();
  latePid.Set(99);
  lateOwn.Set(5);
  auto ownSub = server.GetIntegerTopic("/net/only-late").Subscribe(-1);
  auto markerSub = server.GetIntegerTopic("/net/marker").Subscribe(-1);
  StartClient(late, "late");
  ASSERT_TRUE(WaitUntil([&] { return late.GetServerTimeOffset().has_value(); }));
  marker.Set(1);
  late.Flush();
  ASSERT_TRUE(WaitUntil([&] { return markerSub.Get() == 1; }));
  EXPECT_EQ(serverSub.Get(), 10) << "neither the default nor the offline set won";
  EXPECT_EQ(ownSub.Get(), 5) << "an offline set is taken where there is no value";
  wpi::nt::NetworkTableInstance::Destroy(late);
}

TEST_F(ServerClientTest, ClientsSynchroniseTheirClocksAndReportConnections) {
  EventLog log;
  clientA.AddTimeSyncListener(true, log.Callback());
  ASSERT_TRUE(log.WaitFor(1));
  const auto events = log.Events();
  const auto* sync = events[0].GetTimeSyncEventData();
  ASSERT_NE(sync, nullptr);
  EXPECT_TRUE(sync->valid);
  EXPECT_LT(std::abs(sync->serverTimeOffset), 50'000) << "one process, one clock";

  auto connections = wpi::nt::GetConnections(server.GetHandle());
  ASSERT_EQ(connections.size(), 2u);
  std::vector<std::string> names{connections[0].remote_id, connections[1].remote_id};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"clientA", "clientB"}));
  EXPECT_EQ(connections[0].protocol_version, 0x0401u);

  // A second client with a name in use gets a unique one.
  auto twin = wpi::nt::NetworkTableInstance::Create();
  StartClient(twin, "clientA");
  ASSERT_TRUE(WaitUntil([&] { return wpi::nt::GetConnections(server.GetHandle()).size() == 3; }));
  bool renamed = false;
  for (const auto& c : wpi::nt::GetConnections(server.GetHandle()))
    renamed |= c.remote_id == "clientA@1";
  EXPECT_TRUE(renamed);
  wpi::nt::NetworkTableInstance::Destroy(twin);
  ASSERT_TRUE(WaitUntil([&] { return wpi::nt::GetConnections(server.GetHandle()).size() == 2; }));
}

TEST_F(ServerClientTest, ClientsReconnectToANewServerAndPublishAgain) {
  auto pub = clientA.GetIntegerTopic("/net/again").Publish();
  auto sub = clientB.GetIntegerTopic("/net/again").Subscribe(-1);
  EventLog values;
  clientB.AddListener(sub, EventFlags::kValueRemote, values.Callback());
  EventLog connections;
  clientB.AddConnectionListener(false, connections.Callback());
  pub.Set(7);
  clientA.Flush();
  ASSERT_TRUE(values.WaitFor(1));

  StopServer();
  ASSERT_TRUE(WaitUntil([&] { return !clientA.IsConnected() && !clientB.IsConnected(); }));
  ASSERT_TRUE(connections.WaitFor(1));
  EXPECT_TRUE(connections.Events()[0].Is(EventFlags::kDisconnected));
  EXPECT_FALSE(clientB.GetTopic("/net/again").Exists());

  StartServer();
  ASSERT_TRUE(WaitUntil([&] { return clientA.IsConnected() && clientB.IsConnected(); }));
  ASSERT_TRUE(values.WaitFor(2)) << "the value is published again after the reconnection";
  EXPECT_EQ(IntegerValues(values), (std::vector<int64_t>{7, 7}));
  // The publisher replays it stamped as set while offline, older than the copy that clientB
  // kept from before the restart: it reads as current all the same.
  const wpi::nt::Value current = sub.GetCurrentValue();
  ASSERT_TRUE(current.IsValid()) << "the republished value reads as withdrawn";
  EXPECT_EQ(current.GetInteger(), 7);
  auto serverSub = server.GetIntegerTopic("/net/again").Subscribe(-1);
  ASSERT_TRUE(WaitUntil([&] { return serverSub.Get() == 7; }));
  ASSERT_TRUE(connections.WaitFor(2));
  EXPECT_TRUE(connections.Events()[1].Is(EventFlags::kConnected));
}

}  // namespace

namespace {

// Whether this host can bind the IPv6 loopback address.
bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// The server binds exactly the address it is given (IPv6 included; a host name binds its first
// address), and a client reaches it by that address (a literal IPv6 address goes into the Host
// header in brackets).
TEST(ServerAddress, ClientReachesAServerOnEitherLoopbackAddress) {
  if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  for (const char* listen : {"::1", "127.0.0.1", "localhost"}) {
    const unsigned port = ntnet_test::FreePort();
    auto server = wpi::nt::NetworkTableInstance::Create();
    server.StartServer("", listen, "", port);
    auto client = wpi::nt::NetworkTableInstance::Create();
    client.SetServer(listen, port);
    client.StartClient4("resolver");
    EXPECT_TRUE(WaitUntil([&] { return client.IsConnected(); })) << "server on " << listen;
    if (std::string_view(listen) == "::1") {
      ntnet_test::RawPeer ipv4(port);
      EXPECT_FALSE(ipv4.connected()) << "nothing listens on the IPv4 loopback address";
    }
    wpi::nt::NetworkTableInstance::Destroy(client);
    wpi::nt::NetworkTableInstance::Destroy(server);
  }
}

}  // namespace
