// The seam between the storage and a network side: what a started client or server is told,
// and what the network side feeds back. A recording backend stands in for the network layer.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EventLog.h"
#include "pyx/nt/NetworkInterface.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace {

using nt_test::EventLog;
using wpi::nt::EventFlags;
using wpi::nt::NetworkTableInstance;
using wpi::nt::NT_Handle;
using wpi::nt::NT_Inst;
using wpi::nt::NT_Publisher;
using wpi::nt::NT_Topic;
namespace net = wpi::nt::net;

// What a network side was told, one line per call.
struct Record {
  // The lock in Add and Take guards only calls; started and destroyed are written and read without
  // it.
  std::mutex mutex;
  // Each entry is one whole text line, compared as a unit against the tests' expected vectors.
  std::vector<std::string> calls;
  bool started = false;
  // Set by the RecordingMode destructor, so a test can see when the storage drops its mode, for
  // example on StopClient.
  bool destroyed = false;

  void Add(std::string call) {
    std::scoped_lock lock(mutex);
    calls.push_back(std::move(call));
  }
  // Hands back everything recorded so far and leaves the list empty, so each expectation covers
  // only calls made since the previous Take. Some tests call it just to throw away earlier calls.
  std::vector<std::string> Take() {
    std::scoped_lock lock(mutex);
    return std::exchange(calls, {});
  }
};

// A network mode that does no networking: every override turns its arguments into one text line in
// the Record it shares with the backend that made it. Handles are never recorded, only names,
// types, properties and values.
class RecordingMode final : public net::NetworkMode {
 public:
  explicit RecordingMode(std::shared_ptr<Record> record) : m_record(std::move(record)) {}
  // The Record is held through a shared_ptr, so it outlives this mode and the flag stays readable
  // after destruction.
  ~RecordingMode() override { m_record->destroyed = true; }

  // Returning true makes the storage treat the mode as started.
  bool Start() override {
    m_record->started = true;
    return true;
  }
  // Only the first server of the list is recorded, as "servers host:port".
  void SetServers(std::span<const std::pair<std::string, unsigned>> servers) override {
    m_record->Add("servers " + servers[0].first + ":" + std::to_string(servers[0].second));
  }
  // The line holds the name, the type string, the properties dumped as JSON ("{}" when empty), and
  // " all" only when sendAll is set, e.g. "publish /Netcomm/Control/RobotPidRequested int {} all".
  // Other options leave no trace.
  void Publish(NT_Publisher, NT_Topic, std::string_view name, std::string_view typeStr,
               const nlohmann::json& properties, const wpi::nt::PubSubOptions& options) override {
    m_record->Add("publish " + std::string(name) + " " + std::string(typeStr) + " " +
                  properties.dump() + (options.sendAll ? " all" : ""));
  }
  void Unpublish(NT_Publisher, NT_Topic) override { m_record->Add("unpublish"); }
  // The update is recorded as given, e.g. {"cached":false} after SetCached(false).
  void SetProperties(NT_Topic, std::string_view name, const nlohmann::json& update) override {
    m_record->Add("properties " + std::string(name) + " " + update.dump());
  }
  void Subscribe(NT_Handle, std::span<const std::string> names,
                 const wpi::nt::PubSubOptions& options) override {
    // "prefix" marks a prefix-match subscription, such as a MultiSubscriber's. Every name follows
    // after one space.
    std::string call = options.prefixMatch ? "subscribe prefix" : "subscribe";
    for (const std::string& name : names) call += " " + name;
    m_record->Add(call);
  }
  void Unsubscribe(NT_Handle) override { m_record->Add("unsubscribe"); }
  // The value is read as an integer, the only type the tests send through a started mode. " at 0"
  // flags a time-0 value, which is how a value set by SetDefault shows up.
  void SetValue(NT_Publisher, const wpi::nt::Value& value) override {
    m_record->Add("value " + std::to_string(value.GetInteger()) +
                  (value.time() == 0 ? " at 0" : ""));
  }
  void Flush() override { m_record->Add("flush"); }

 private:
  std::shared_ptr<Record> m_record;
};

// The storage asks this backend for a mode when a client or server starts. Each call records one
// line and returns a new RecordingMode on the same Record.
class RecordingBackend final : public net::NetworkBackend {
 public:
  std::unique_ptr<net::NetworkMode> MakeClient(NT_Inst,
                                               const net::ClientSettings& settings) override {
    // Records the identity and the first server, e.g. "client MainRobotApp localhost:6810" after
    // SetServer("localhost", 6810).
    record->Add("client " + settings.identity + " " + settings.servers.at(0).first + ":" +
                std::to_string(settings.servers.at(0).second));
    return std::make_unique<RecordingMode>(record);
  }
  std::unique_ptr<net::NetworkMode> MakeServer(NT_Inst,
                                               const net::ServerSettings& settings) override {
    record->Add("server " + settings.listenAddress + ":" + std::to_string(settings.port));
    return std::make_unique<RecordingMode>(record);
  }
  // One Record for the backend and every mode it makes, so calls from successive modes land in one
  // list.
  std::shared_ptr<Record> record = std::make_shared<Record>();
};

// With no backend installed, starting and stopping change only the reported mode flags.
TEST(NetworkSeam, WithoutABackendStartsOnlyRecordTheMode) {
  // Clears any backend a previous test left installed.
  net::SetNetworkBackend(nullptr);
  auto inst = NetworkTableInstance::Create();
  EXPECT_EQ(inst.GetNetworkMode(), 0u);
  inst.SetServer("localhost", 6810);
  inst.StartClient4("MainRobotApp");
  // Without a backend, a started client reports kClient together with kLocal.
  EXPECT_EQ(inst.GetNetworkMode(), net::NetworkModeFlags::kClient | net::NetworkModeFlags::kLocal);
  // A server start while a client runs leaves the mode unchanged.
  inst.StartServer("", "", "", 6810);
  EXPECT_EQ(inst.GetNetworkMode(), net::NetworkModeFlags::kClient | net::NetworkModeFlags::kLocal)
      << "a running client is not turned into a server";
  // Flush and StopClient are called with no mode ever made. After the stop the mode reads 0 again.
  inst.Flush();
  inst.StopClient();
  EXPECT_EQ(inst.GetNetworkMode(), 0u);
  NetworkTableInstance::Destroy(inst);
}

// inst is created while the fixture is constructed, before SetUp installs the backend. The backend
// only has to be in place once a test starts a client or server. TearDown destroys the instance
// before clearing the backend.
class NetworkSeamTest : public ::testing::Test {
 protected:
  // backend is a member, so the pointer handed over stays valid until TearDown clears it.
  void SetUp() override { net::SetNetworkBackend(&backend); }
  void TearDown() override {
    NetworkTableInstance::Destroy(inst);
    net::SetNetworkBackend(nullptr);
  }
  RecordingBackend backend;
  NetworkTableInstance inst = NetworkTableInstance::Create();
};

// State made before the start is replayed into the new mode in order: client creation, publish,
// default value, subscribe. Each later change is forwarded as one call.
TEST_F(NetworkSeamTest, StartingAClientReplaysTheStateThenForwardsEveryLocalChange) {
  auto control = inst.GetIntegerTopic("/Netcomm/Control/RobotPidRequested");
  wpi::nt::PubSubOptions streaming;
  // sendAll shows in the publish line as " all". keepDuplicates leaves no trace in the record.
  streaming.sendAll = true;
  streaming.keepDuplicates = true;
  auto pub = control.Publish(streaming);
  // A default carries time 0, so it is replayed as "value 4242 at 0".
  pub.SetDefault(4242);
  auto sub = inst.GetIntegerTopic("/Netcomm/Control/RobotPidAllowed").Subscribe(0);
  inst.SetServer("localhost", 6810);
  inst.StartClient4("MainRobotApp");
  EXPECT_TRUE(backend.record->started);
  // Unlike the case without a backend, this client reports kClient alone.
  EXPECT_EQ(inst.GetNetworkMode(), net::NetworkModeFlags::kClient);
  EXPECT_EQ(backend.record->Take(), (std::vector<std::string>{
                                        "client MainRobotApp localhost:6810",
                                        "publish /Netcomm/Control/RobotPidRequested int {} all",
                                        "value 4242 at 0",
                                        "subscribe /Netcomm/Control/RobotPidAllowed",
                                    }));

  // Each step from here to SetServer yields exactly one recorded line, in the order of the
  // expectation below.
  pub.Set(5);
  inst.Flush();
  // Forwarded as a properties call carrying {"cached":false}.
  control.SetCached(false);
  // A MultiSubscriber takes prefixes, so its subscribe line carries "prefix".
  auto multi = wpi::nt::MultiSubscriber(inst, std::vector<std::string_view>{"/Netcomm/Alerts/"});
  { auto gone = std::move(pub); }
  // On a running client this reaches the existing mode's SetServers; no new client line is
  // recorded.
  inst.SetServer("127.0.0.1", 6811);
  EXPECT_EQ(backend.record->Take(),
            (std::vector<std::string>{
                "value 5",
                "flush",
                "properties /Netcomm/Control/RobotPidRequested {\"cached\":false}",
                "subscribe prefix /Netcomm/Alerts/",
                "unpublish",
                "servers 127.0.0.1:6811",
            }));

  // Stopping destroys the mode, which sets destroyed.
  inst.StopClient();
  EXPECT_TRUE(backend.record->destroyed);
  EXPECT_EQ(inst.GetNetworkMode(), 0u);
}

// Feeds the instance through the net:: entry points as a network side would, then checks the
// listener events this causes.
TEST_F(NetworkSeamTest, RemoteAnnouncementsValuesAndLossReachListeners) {
  inst.StartServer("", "127.0.0.1", "", 6810);
  EXPECT_EQ(backend.record->Take(), (std::vector<std::string>{"server 127.0.0.1:6810"}));

  auto topic = inst.GetIntegerTopic("/Netcomm/Control/RobotPidRequested");
  auto sub = topic.Subscribe(0);
  EventLog log;
  inst.AddListener(sub, EventFlags::kPublish | EventFlags::kUnpublish | EventFlags::kValueAll,
                   log.Callback());
  EventLog connections;
  inst.AddConnectionListener(false, connections.Callback());

  // Announcing a name the instance already has returns that topic's handle and gives the topic the
  // remote type string.
  NT_Topic announced = net::RemoteAnnounce(inst.GetHandle(), "/Netcomm/Control/RobotPidRequested",
                                           "int", {{"cached", true}});
  EXPECT_EQ(announced, topic.GetHandle());
  EXPECT_TRUE(topic.Exists());
  EXPECT_EQ(topic.GetTypeString(), "int");
  // The first field is what connection listeners later read back as remote_id.
  net::RemoteConnected(inst.GetHandle(), {"MainRobotApp", "127.0.0.1", 50000, 0, 0x0401});
  EXPECT_TRUE(inst.IsConnected());
  // Both stamps are kept as given: the subscriber reads server time 456, and the value event
  // carries time 123.
  auto value = wpi::nt::Value::MakeInteger(4242, 123);
  value.SetServerTime(456);
  net::RemoteSetValue(announced, value);
  EXPECT_EQ(sub.Get(), 4242);
  EXPECT_EQ(sub.GetAtomic().serverTime, 456);
  net::RemoteDisconnected(inst.GetHandle(), {"MainRobotApp", "127.0.0.1", 50000, 0, 0x0401});
  // Clearing all remote state withdraws the announced topic. Nothing local publishes it, so it
  // stops existing.
  net::RemoteClearAll(inst.GetHandle());
  EXPECT_FALSE(topic.Exists());

  // The events are waited for rather than read at once: three topic events (publish, remote value,
  // unpublish) and two connection events.
  ASSERT_TRUE(log.WaitFor(3));
  ASSERT_TRUE(connections.WaitFor(2));
  auto events = log.Events();
  EXPECT_EQ(events[0].flags, EventFlags::kPublish);
  // A value from the network arrives flagged kValueRemote alone, though the listener asked for
  // kValueAll.
  EXPECT_EQ(events[1].flags, EventFlags::kValueRemote);
  EXPECT_EQ(events[1].GetValueEventData()->value.time(), 123);
  EXPECT_EQ(events[2].flags, EventFlags::kUnpublish);
  auto connectionEvents = connections.Events();
  EXPECT_EQ(connectionEvents[0].flags, EventFlags::kConnected);
  EXPECT_EQ(connectionEvents[0].GetConnectionInfo()->remote_id, "MainRobotApp");
  EXPECT_EQ(connectionEvents[1].flags, EventFlags::kDisconnected);
  EXPECT_FALSE(inst.IsConnected());
}

// Both the local publisher and the remote announcement hold the topic, and it exists until both
// are released.
TEST_F(NetworkSeamTest, AnnouncementOfAnOwnTopicKeepsItPublishedUntilBothSidesLetGo) {
  inst.SetServer("localhost", 6810);
  inst.StartClient4("client");
  auto topic = inst.GetBooleanTopic("/Netcomm/Status/HasUserCode");
  EventLog log;
  inst.AddListener(topic, EventFlags::kPublish | EventFlags::kUnpublish | EventFlags::kProperties,
                   log.Callback());
  auto pub = topic.Publish();
  // The announcement's properties replace the topic's local cached setting and raise one
  // kProperties event.
  net::RemoteAnnounce(inst.GetHandle(), "/Netcomm/Status/HasUserCode", "boolean",
                      {{"cached", false}});
  EXPECT_FALSE(topic.IsCached()) << "the server's properties win";
  { auto gone = std::move(pub); }
  // The local publisher is gone, but the server's announcement still holds the topic.
  EXPECT_TRUE(topic.Exists()) << "still announced";
  net::RemoteUnannounce(inst.GetHandle(), "/Netcomm/Status/HasUserCode");
  EXPECT_FALSE(topic.Exists());
  ASSERT_TRUE(log.WaitFor(3));
  // Draining after WaitFor(3) lets any later stray event arrive before the exact size check.
  nt_test::DrainListeners(inst.GetHandle());
  auto events = log.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].flags, EventFlags::kPublish);
  EXPECT_EQ(events[1].flags, EventFlags::kProperties);
  EXPECT_EQ(events[2].flags, EventFlags::kUnpublish);
}

// The server announces a topic back to its publisher and unannounces it only after it has
// handled the unpublish. In between, nothing here holds the topic: the value it had is forgotten,
// so a new publisher's default is sent (a retried request reaches a server that has already
// deleted the topic) and a new subscriber starts from its default, not from a stale value.
TEST_F(NetworkSeamTest, TopicNobodyHereHoldsForgetsItsValueWhileStillAnnounced) {
  inst.SetServer("localhost", 6810);
  inst.StartClient4("MainRobotApp");
  // Announces a name with type int and no properties, and returns the topic handle.
  const auto announce = [&](std::string_view name) {
    return net::RemoteAnnounce(inst.GetHandle(), name, "int", {});
  };
  auto request = inst.GetIntegerTopic("/Netcomm/Control/RobotPidRequested");
  auto grant = inst.GetIntegerTopic("/Netcomm/Control/RobotPidAllowed");
  {
    auto pub = request.Publish();
    pub.SetDefault(4242);
    auto sub = grant.Subscribe(0);
    // The server announces the request back to its own publisher.
    announce("/Netcomm/Control/RobotPidRequested");
    net::RemoteSetValue(announce("/Netcomm/Control/RobotPidAllowed"),
                        wpi::nt::Value::MakeInteger(4243, 10));
    EXPECT_EQ(sub.Get(), 4243);
  }
  // The announcement alone keeps the topic in existence, though no local handle holds it.
  EXPECT_TRUE(request.Exists()) << "not yet unannounced";
  // Discards the calls from the first round.
  backend.record->Take();

  // A default applies only to a topic without a value. Because the stored value was forgotten, the
  // publish and the default "at 0" both go out again.
  auto again = request.Publish();
  again.SetDefault(4242);
  EXPECT_EQ(backend.record->Take(),
            (std::vector<std::string>{"publish /Netcomm/Control/RobotPidRequested int {}",
                                      "value 4242 at 0"}));
  // A fresh subscriber reads its default 0, not the 4243 received before.
  EXPECT_EQ(grant.Subscribe(0).Get(), 0);
}

// After a time sync, a local value's server time is its time plus the offset: 10 + 1'000'000 =
// 1'000'010.
TEST_F(NetworkSeamTest, TimeSyncGivesServerTimeToLocalValues) {
  auto pub = inst.GetDoubleTopic("/sys/battery").Publish();
  auto sub = inst.GetDoubleTopic("/sys/battery").Subscribe(0.0);
  EventLog sync;
  inst.AddTimeSyncListener(false, sync.Callback());
  net::RemoteTimeSync(inst.GetHandle(), 1'000'000, 50, true);
  EXPECT_EQ(inst.GetServerTimeOffset(), 1'000'000);
  pub.Set(12.0, 10);
  auto got = sub.GetAtomic();
  EXPECT_EQ(got.time, 10);
  EXPECT_EQ(got.serverTime, 1'000'010);
  // The time sync listener gets one event carrying the same offset.
  ASSERT_TRUE(sync.WaitFor(1));
  EXPECT_EQ(sync.Events()[0].GetTimeSyncEventData()->serverTimeOffset, 1'000'000);
}

// Each call gets an unknown handle or name, or an empty value, and none of them may create a
// topic.
TEST_F(NetworkSeamTest, RemoteEntryPointsIgnoreUnknownHandlesAndNames) {
  net::RemoteSetValue(0, wpi::nt::Value::MakeInteger(1));
  // The instance handle is passed where a topic handle is expected.
  net::RemoteSetValue(inst.GetHandle(), wpi::nt::Value::MakeInteger(1));
  net::RemoteUnannounce(inst.GetHandle(), "/never/announced");
  net::RemotePropertiesUpdate(inst.GetHandle(), "/never/announced", {{"cached", false}});
  net::RemoteAnnounce(0, "/x", "int", {});
  auto topic = inst.GetTopic("/t");
  // GetTopic gives a handle without making the topic exist, and an empty Value on it must not
  // change that.
  net::RemoteSetValue(topic.GetHandle(), wpi::nt::Value());
  EXPECT_FALSE(topic.Exists());
  // GetTopics lists only existing topics, so the handle from GetTopic("/t") does not appear.
  EXPECT_TRUE(inst.GetTopics().empty());
}

// The current value is gone from the moment the topic stops being published (by the network or
// here) until a new value is stored; the latest value stays as it was.
TEST_F(NetworkSeamTest, CurrentValueIsGoneOnceTheTopicIsWithdrawnUntilANewValue) {
  inst.StartServer("", "127.0.0.1", "", 6810);
  auto sub = inst.GetDoubleTopic("/sys/battery").Subscribe(0.0);
  // Each call re-announces /sys/battery as double, and its returned handle is used directly as the
  // RemoteSetValue target.
  auto announce = [&] {
    return net::RemoteAnnounce(inst.GetHandle(), "/sys/battery", "double", {});
  };
  net::RemoteSetValue(announce(), wpi::nt::Value::MakeDouble(12.5, 10));
  EXPECT_EQ(sub.GetCurrentValue().GetDouble(), 12.5);

  net::RemoteUnannounce(inst.GetHandle(), "/sys/battery");
  // Unannouncing invalidates only the current value. GetValue still returns the latest 12.5.
  EXPECT_FALSE(sub.GetCurrentValue().IsValid());
  EXPECT_EQ(sub.GetValue().GetDouble(), 12.5);
  announce();  // published again, no value yet
  EXPECT_FALSE(sub.GetCurrentValue().IsValid());
  net::RemoteSetValue(announce(), wpi::nt::Value::MakeDouble(11.0, 20));
  EXPECT_EQ(sub.GetCurrentValue().GetDouble(), 11.0);

  net::RemoteClearAll(inst.GetHandle());  // the connection lost
  EXPECT_FALSE(sub.GetCurrentValue().IsValid());

  // A local publisher also counts as publishing: its value is current while it lives.
  auto own = inst.GetDoubleTopic("/sys/battery").Publish();
  own.Set(9.0);
  EXPECT_EQ(sub.GetCurrentValue().GetDouble(), 9.0);
  // Assigning an empty publisher releases the old one, which withdraws the topic again.
  own = wpi::nt::DoublePublisher();
  EXPECT_FALSE(sub.GetCurrentValue().IsValid());
}

// Once withdrawn, a topic's next value is current whatever its time stamp (it may come from
// another connection's clock), and a repeat of the kept value is no duplicate: it must reach the
// network and read as current again.
TEST_F(NetworkSeamTest, FirstValueAfterAWithdrawalIsCurrentWhateverItsTimeOrContents) {
  inst.StartServer("", "127.0.0.1", "", 6810);
  auto sub = inst.GetDoubleTopic("/sys/battery").Subscribe(0.0);
  // An immediately invoked lambda builds options with excludeSelf set, shared by both network-only
  // subscribers.
  auto excludeSelf = [] {
    wpi::nt::PubSubOptions options;
    options.excludeSelf = true;
    return options;
  }();
  // This subscriber sees only network values, so it shows whether a value came through the network
  // path.
  auto networkOnly = inst.GetDoubleTopic("/sys/battery").Subscribe(0.0, excludeSelf);
  const auto announce = [&] {
    return net::RemoteAnnounce(inst.GetHandle(), "/sys/battery", "double", {});
  };
  // Every case starts from a withdrawn topic. A failing ASSERT here returns only from the lambda,
  // not from the test.
  const auto withdraw = [&] {
    net::RemoteUnannounce(inst.GetHandle(), "/sys/battery");
    ASSERT_FALSE(sub.GetCurrentValue().IsValid());
  };

  // The kept copy is 12.5 at time 1000, and both cases below are older than it.
  net::RemoteSetValue(announce(), wpi::nt::Value::MakeDouble(12.5, 1000));
  ASSERT_EQ(sub.GetCurrentValue().GetDouble(), 12.5);

  // From the network: older than the kept copy, then the same contents again.
  struct Case {
    const char* what;
    double value;
    int64_t time;
  };
  // The second case repeats the contents 11.0 with an even older stamp (5). Each value must still
  // become current with its own time.
  for (const Case& c : {Case{"older", 11.0, 10}, Case{"repeated and older", 11.0, 5}}) {
    SCOPED_TRACE(c.what);
    withdraw();
    net::RemoteSetValue(announce(), wpi::nt::Value::MakeDouble(c.value, c.time));
    EXPECT_EQ(sub.GetCurrentValue().GetDouble(), c.value);
    EXPECT_EQ(sub.GetCurrentValue().time(), c.time);
    EXPECT_EQ(networkOnly.GetCurrentValue().GetDouble(), c.value);
  }
  // Still ordered by time while the topic stays published.
  net::RemoteSetValue(announce(), wpi::nt::Value::MakeDouble(10.0, 4));
  EXPECT_EQ(sub.GetCurrentValue().GetDouble(), 11.0);

  // Here: the value that was withdrawn, set again by a new publisher, goes out and is current.
  auto pidTopic = inst.GetIntegerTopic("/Netcomm/Control/RobotPidAllowed");
  auto pidSub = pidTopic.Subscribe(0);
  auto pidNetworkOnly = pidTopic.Subscribe(0, excludeSelf);
  // 4242 at time 10 comes from the network and is then withdrawn.
  net::RemoteSetValue(
      net::RemoteAnnounce(inst.GetHandle(), "/Netcomm/Control/RobotPidAllowed", "int", {}),
      wpi::nt::Value::MakeInteger(4242, 10));
  net::RemoteUnannounce(inst.GetHandle(), "/Netcomm/Control/RobotPidAllowed");
  ASSERT_FALSE(pidSub.GetCurrentValue().IsValid());
  auto pub = pidTopic.Publish();
  // Discards the lines from creating the publisher, so only the Set is compared.
  backend.record->Take();
  // The contents equal the withdrawn value, yet it is sent out as "value 4242" rather than dropped
  // as a duplicate. It is stamped now, so there is no " at 0".
  pub.Set(4242);
  EXPECT_EQ(backend.record->Take(), (std::vector<std::string>{"value 4242"}));
  EXPECT_EQ(pidSub.GetCurrentValue().GetInteger(), 4242);
  EXPECT_FALSE(pidNetworkOnly.GetCurrentValue().IsValid())
      << "the network's copy from before the withdrawal is not current";
}

}  // namespace
