// Listener events on one instance: kinds, masks, immediate events, prefix matching, order,
// and removal while events flow.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "EventLog.h"
#include "ScopedListener.h"
#include "pyx/nt/NetworkInterface.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace {

using nt_test::EventLog;
using nt_test::ScopedListener;
using wpi::nt::Event;
using wpi::nt::EventFlags;
using wpi::nt::NetworkTableInstance;
using wpi::nt::PubSubOptions;

// Each test gets a fresh instance, destroyed in TearDown, so no topic or listener leaks between
// tests.
class ListenerTest : public ::testing::Test {
 protected:
  void TearDown() override { NetworkTableInstance::Destroy(inst); }

  // Waits until every event queued so far has been delivered.
  void Drain() { nt_test::DrainListeners(inst.GetHandle()); }

  NetworkTableInstance inst = NetworkTableInstance::Create();
};

TEST_F(ListenerTest, KeepDuplicatesAndSendAllDeliverBothOfTwoIdenticalValues) {
  struct Case {
    const char* name;
    bool keepDuplicates;
    size_t expected;
  };
  // Two identical sets: with keepDuplicates both give events (2), without it the second is dropped
  // (1).
  for (Case c : {Case{"kept", true, 2}, Case{"dropped", false, 1}}) {
    SCOPED_TRACE(c.name);
    PubSubOptions options;
    options.periodic = 0.005;
    options.sendAll = true;
    options.keepDuplicates = c.keepDuplicates;
    // Each case uses its own topic, so the second case does not see the first's value or
    // publisher.
    auto topic = inst.GetStringTopic(std::string("/Netcomm/Console/") + c.name);
    auto sub = topic.Subscribe("", options);
    auto pub = topic.Publish(options);
    EventLog log;
    auto listener = inst.AddListener(sub, EventFlags::kValueLocal, log.Callback());
    pub.Set("same line");
    pub.Set("same line");
    Drain();
    auto events = log.Events();
    ASSERT_EQ(events.size(), c.expected);
    for (const Event& event : events) {
      EXPECT_EQ(event.flags, EventFlags::kValueLocal);
      ASSERT_NE(event.GetValueEventData(), nullptr);
      EXPECT_EQ(event.GetValueEventData()->value.GetString(), "same line");
      // The event names the subscriber the listener was added on, not only the topic.
      EXPECT_EQ(event.GetValueEventData()->subentry, sub.GetHandle());
    }
    NetworkTableInstance::RemoveListener(listener);
  }
}

// Values fed in through the net functions stand for a remote peer: they must come as kValueRemote,
// each repeat included, and never reach the kValueLocal listener.
TEST_F(ListenerTest, NetworkValuesComeAsRemoteEventsEvenWhenRepeated) {
  auto topic = inst.GetRawTopic("/Netcomm/Control/ControlData");
  auto sub = topic.Subscribe({});
  EventLog remote;
  EventLog local;
  inst.AddListener(sub, EventFlags::kUnpublish | EventFlags::kValueRemote, remote.Callback());
  inst.AddListener(sub, EventFlags::kValueLocal, local.Callback());
  wpi::nt::net::RemoteAnnounce(inst.GetHandle(), "/Netcomm/Control/ControlData",
                               "proto:pyx.proto.ProtobufControlData", nlohmann::json::object());
  // The value is made with time 1000 and given server time 5000; both are expected unchanged in
  // the first event.
  const uint8_t bytes[] = {8, 1};
  auto value = wpi::nt::Value::MakeRaw(bytes, 1000);
  value.SetServerTime(5000);
  wpi::nt::net::RemoteSetValue(topic.GetHandle(), value);
  wpi::nt::net::RemoteSetValue(topic.GetHandle(), value);
  wpi::nt::net::RemoteUnannounce(inst.GetHandle(), "/Netcomm/Control/ControlData");
  // Three events are expected: two remote values and the unpublish from RemoteUnannounce, in that
  // order.
  ASSERT_TRUE(remote.WaitFor(3));
  Drain();
  auto events = remote.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].flags, EventFlags::kValueRemote);
  EXPECT_EQ(events[0].GetValueEventData()->value.time(), 1000);
  EXPECT_EQ(events[0].GetValueEventData()->value.server_time(), 5000);
  EXPECT_EQ(events[1].flags, EventFlags::kValueRemote);
  EXPECT_EQ(events[2].flags, EventFlags::kUnpublish);
  ASSERT_NE(events[2].GetTopicInfo(), nullptr);
  EXPECT_EQ(events[2].GetTopicInfo()->name, "/Netcomm/Control/ControlData");
  EXPECT_EQ(local.Size(), 0u);
}

// Only the first publisher gives a publish event and only the departure of the last gives an
// unpublish.
TEST_F(ListenerTest, UnpublishEventComesWhenTheLastPublisherGoesAndNotBefore) {
  auto topic = inst.GetBooleanTopic("/Netcomm/Status/HasUserCode");
  topic.SetCached(false);
  EventLog log;
  inst.AddListener(topic, EventFlags::kPublish | EventFlags::kUnpublish, log.Callback());
  auto first = topic.Publish();
  // The second publisher must add no publish event, which the size check after the first is gone
  // confirms.
  ASSERT_TRUE(log.WaitFor(1));
  auto second = topic.Publish();
  first.Set(true);
  { auto gone = std::move(first); }
  Drain();
  EXPECT_EQ(log.Size(), 1u) << "one publisher remains: no unpublish yet";
  { auto gone = std::move(second); }
  ASSERT_TRUE(log.WaitFor(2));
  Drain();
  auto events = log.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].flags, EventFlags::kPublish);
  EXPECT_EQ(events[0].GetTopicInfo()->type_str, "boolean");
  EXPECT_EQ(events[0].GetTopicInfo()->type, wpi::nt::NT_BOOLEAN);
  EXPECT_EQ(events[1].flags, EventFlags::kUnpublish);
  EXPECT_EQ(events[1].GetTopicInfo()->topic, topic.GetHandle());
}

// Existing state under the prefix: text is published with a value, active without one, and
// /Netcomm/Other lies outside the prefix.
TEST_F(ListenerTest, ImmediateEventsDescribeWhatAlreadyExists) {
  auto text = inst.GetStringTopic("/Netcomm/Alerts/Drive/text").Publish();
  text.Set("low battery");
  auto active = inst.GetIntegerTopic("/Netcomm/Alerts/Drive/active").Publish();
  auto unrelated = inst.GetIntegerTopic("/Netcomm/Other").Publish();
  unrelated.Set(1);

  EventLog withImmediate;
  EventLog without;
  const std::string_view prefixes[] = {"/Netcomm/Alerts/"};
  // With kImmediate the add reports what already exists: two publish events and the one value,
  // three events.
  inst.AddListener(prefixes, EventFlags::kImmediate | EventFlags::kPublish | EventFlags::kValueAll,
                   withImmediate.Callback());
  inst.AddListener(prefixes, EventFlags::kPublish | EventFlags::kValueAll, without.Callback());
  Drain();

  auto events = withImmediate.Events();
  ASSERT_EQ(events.size(), 3u) << "two publish events and the one value there is";
  size_t publishes = 0;
  for (const Event& event : events) {
    EXPECT_TRUE(event.Is(EventFlags::kImmediate));
    if (event.Is(EventFlags::kPublish)) {
      ++publishes;
      EXPECT_TRUE(event.GetTopicInfo()->name.starts_with("/Netcomm/Alerts/Drive/"));
    } else {
      // The value from this instance's own publisher comes as kValueLocal with kImmediate added.
      EXPECT_EQ(event.flags, EventFlags::kImmediate | EventFlags::kValueLocal);
      EXPECT_EQ(event.GetValueEventData()->value.GetString(), "low battery");
    }
  }
  EXPECT_EQ(publishes, 2u);
  // Without kImmediate nothing is reported until something happens after the add, here the set of
  // active.
  EXPECT_EQ(without.Size(), 0u);

  active.Set(123);
  ASSERT_TRUE(without.WaitFor(1));
  EXPECT_EQ(without.Events()[0].GetValueEventData()->value.GetInteger(), 123);
}

// The listener asks only for remote values; the test expects the immediate event of the SetDefault
// value under that mask, flagged kImmediate|kValueRemote, with time 0.
TEST_F(ListenerTest, ImmediateValueOfASubscriberRespectsItsMask) {
  auto topic = inst.GetIntegerTopic("/Netcomm/Control/RobotPidRequested");
  auto pub = topic.Publish();
  pub.SetDefault(4242);
  auto sub = topic.Subscribe(0);
  EventLog remoteOnly;
  inst.AddListener(sub, EventFlags::kImmediate | EventFlags::kValueRemote, remoteOnly.Callback());
  ASSERT_TRUE(remoteOnly.WaitFor(1));
  Drain();
  auto events = remoteOnly.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].flags, EventFlags::kImmediate | EventFlags::kValueRemote);
  EXPECT_EQ(events[0].GetValueEventData()->value.GetInteger(), 4242);
  EXPECT_EQ(events[0].GetValueEventData()->value.time(), 0);
}

// Prefixes are compared case-sensitively at the start of the name with no regard for '/': of the
// seven names, /Netcomm/StatusX, /netcomm/Status/a and /x/Netcomm/Status/a are left out, while
// /Netcomm/OpModeOptionsMore matches.
TEST_F(ListenerTest, PrefixesMatchTheBeginningOfTheName) {
  wpi::nt::MultiSubscriber multi(inst, {"/Netcomm/Status/", "/Netcomm/OpModeOptions"});
  EventLog log;
  inst.AddListener(multi, EventFlags::kValueAll, log.Callback());
  // Publishers are kept in the vector so none is unpublished before the events are read.
  std::vector<wpi::nt::IntegerPublisher> pubs;
  for (const char* name : {"/Netcomm/Status/HasUserCodeReady", "/Netcomm/StatusX",
                           "/Netcomm/Status/deep/er", "/Netcomm/OpModeOptions", "/netcomm/Status/a",
                           "/x/Netcomm/Status/a", "/Netcomm/OpModeOptionsMore"}) {
    pubs.push_back(inst.GetIntegerTopic(name).Publish());
    pubs.back().Set(1);
  }
  Drain();
  std::vector<std::string> names;
  for (const Event& event : log.Events()) {
    names.push_back(wpi::nt::GetTopicName(event.GetValueEventData()->topic));
    EXPECT_EQ(event.GetValueEventData()->subentry, multi.GetHandle());
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"/Netcomm/Status/HasUserCodeReady", "/Netcomm/Status/deep/er",
                                      "/Netcomm/OpModeOptions", "/Netcomm/OpModeOptionsMore"}));
}

// With excludeSelf, the own pub.Set(1) must reach neither the subscriber's nor the
// multi-subscriber's listener; only the remote value 2 comes through, one event each.
TEST_F(ListenerTest, ExcludeSelfKeepsThisInstancesOwnValuesFromItsListeners) {
  PubSubOptions streaming;
  streaming.periodic = 0.005;
  streaming.sendAll = true;
  streaming.keepDuplicates = true;
  streaming.excludeSelf = true;
  auto topic = inst.GetIntegerTopic("/Netcomm/Control/RobotPidRequested");
  auto sub = topic.Subscribe(0, streaming);
  wpi::nt::MultiSubscriber multi(inst, {"/Netcomm/Control/"}, streaming);
  EventLog subLog;
  EventLog multiLog;
  inst.AddListener(sub, 0xD1, subLog.Callback());
  inst.AddListener(multi, EventFlags::kValueAll, multiLog.Callback());
  auto pub = topic.Publish(streaming);
  pub.Set(1);
  wpi::nt::net::RemoteSetValue(topic.GetHandle(), wpi::nt::Value::MakeInteger(2, 1));
  ASSERT_TRUE(subLog.WaitFor(1));
  ASSERT_TRUE(multiLog.WaitFor(1));
  Drain();
  ASSERT_EQ(subLog.Size(), 1u);
  EXPECT_EQ(subLog.Events()[0].flags, EventFlags::kValueRemote);
  EXPECT_EQ(subLog.Events()[0].GetValueEventData()->value.GetInteger(), 2);
  ASSERT_EQ(multiLog.Size(), 1u);
  EXPECT_EQ(multiLog.Events()[0].GetValueEventData()->value.GetInteger(), 2);
}

// Changing the cached property after the listener is added gives a properties event whose JSON
// holds the new value.
TEST_F(ListenerTest, PropertiesEventsCarryTheNewProperties) {
  auto topic = inst.GetIntegerTopic("/props");
  auto pub = topic.Publish();
  EventLog log;
  inst.AddListener(topic, EventFlags::kProperties, log.Callback());
  topic.SetCached(false);
  ASSERT_TRUE(log.WaitFor(1));
  auto properties = nlohmann::json::parse(log.Events()[0].GetTopicInfo()->properties);
  EXPECT_EQ(properties["cached"], false);
}

// Even values go to a, odd ones to b, and one callback records both; seen[i] == i shows events of
// different listeners keep the order of the sets.
TEST_F(ListenerTest, EventsArriveInTheOrderTheyHappenedAcrossListeners) {
  auto a = inst.GetIntegerTopic("/order/a");
  auto b = inst.GetIntegerTopic("/order/b");
  auto subA = a.Subscribe(0);
  auto subB = b.Subscribe(0);
  PubSubOptions keep;
  keep.keepDuplicates = true;
  auto pubA = a.Publish(keep);
  auto pubB = b.Publish(keep);
  std::mutex mutex;
  std::vector<int64_t> seen;
  // The mutex guards seen between the listener thread and the final read on the test thread.
  auto record = [&](const Event& event) {
    std::scoped_lock lock(mutex);
    seen.push_back(event.GetValueEventData()->value.GetInteger());
  };
  const ScopedListener listenerA{inst.AddListener(subA, EventFlags::kValueLocal, record)};
  const ScopedListener listenerB{inst.AddListener(subB, EventFlags::kValueLocal, record)};
  constexpr int64_t kValues = 2000;
  for (int64_t i = 0; i < kValues; ++i) (i % 2 == 0 ? pubA : pubB).Set(i);
  Drain();
  std::scoped_lock lock(mutex);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kValues));
  for (int64_t i = 0; i < kValues; ++i) ASSERT_EQ(seen[i], i);
}

// RemoveListener must not return while the callback runs, and no call may begin after it returns.
TEST_F(ListenerTest, RemovalWaitsForARunningCallbackAndNoneRunsAfterwards) {
  auto topic = inst.GetIntegerTopic("/flow");
  auto sub = topic.Subscribe(0);
  PubSubOptions keep;
  keep.keepDuplicates = true;
  auto pub = topic.Publish(keep);
  std::atomic<bool> removed{false};
  std::atomic<bool> calledAfterRemoval{false};
  std::atomic<int> calls{0};
  std::atomic<bool> inCallback{false};
  auto listener = inst.AddListener(sub, EventFlags::kValueLocal, [&](const Event&) {
    inCallback = true;
    if (removed) calledAfterRemoval = true;
    ++calls;
    // The sleep keeps each call long, so removal is likely to come while a callback runs.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    inCallback = false;
  });

  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int64_t i = 0; !stop; ++i) pub.Set(i);
  });
  while (calls < 20) std::this_thread::yield();
  NetworkTableInstance::RemoveListener(listener);
  EXPECT_FALSE(inCallback) << "removal returned while the callback ran";
  // Set only after removal returned: a call seeing it true proves a callback ran after removal.
  removed = true;
  int callsAtRemoval = calls;
  // The setter keeps producing values for 50 ms, during which the call count must not move.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  setter.join();
  Drain();
  EXPECT_FALSE(calledAfterRemoval);
  EXPECT_EQ(calls, callsAtRemoval);
}

// Three values are set, but the first callback removes its own listener, so exactly one call is
// expected and the removal must not wait on the call making it.
TEST_F(ListenerTest, RemovingAListenerFromItsOwnCallbackEndsItsCallsWithoutDeadlock) {
  auto topic = inst.GetIntegerTopic("/self");
  auto sub = topic.Subscribe(0);
  auto pub = topic.Publish();
  std::atomic<int> calls{0};
  // Atomic because the test thread stores the handle and the listener thread reads it; the sets
  // come after the store, so the callback sees the handle.
  std::atomic<wpi::nt::NT_Listener> self{0};
  EventLog done;
  auto doneCallback = done.Callback();
  self = inst.AddListener(sub, EventFlags::kValueLocal, [&](const Event& event) {
    ++calls;
    NetworkTableInstance::RemoveListener(self);
    doneCallback(event);
  });
  pub.Set(1);
  pub.Set(2);
  pub.Set(3);
  ASSERT_TRUE(done.WaitFor(1));
  Drain();
  EXPECT_EQ(calls, 1);
}

// A callback may read, set and add listeners on the same instance; added makes it add the inner
// listener only once.
TEST_F(ListenerTest, CallbacksMayUseTheKitAndAddListeners) {
  auto topic = inst.GetIntegerTopic("/reentrant");
  auto sub = topic.Subscribe(0);
  auto pub = topic.Publish();
  auto echo = inst.GetIntegerTopic("/echo").Publish();
  EventLog inner;
  std::atomic<wpi::nt::NT_Listener> added{0};
  auto echoTenfold = [&](const Event& event) {
    // sub.Get() returns 4 here, so /echo is set to 40.
    echo.Set(sub.Get() * 10);
    if (added == 0) {
      // kImmediate lets the inner listener get the 40 already set just before it was added.
      added = inst.AddListener(inst.GetTopic("/echo"),
                               EventFlags::kImmediate | EventFlags::kValueAll, inner.Callback());
    }
    (void)event;
  };
  const ScopedListener outer{inst.AddListener(sub, EventFlags::kValueLocal, echoTenfold)};
  pub.Set(4);
  ASSERT_TRUE(inner.WaitFor(1));
  EXPECT_EQ(inner.Events()[0].GetValueEventData()->value.GetInteger(), 40);
}

// Destroy is called while a thread keeps setting values; afterwards the call count must stay where
// it was.
TEST(ListenerLifetime, DestroyingAnInstanceWhileEventsFlowStopsItsListenerThread) {
  auto inst = NetworkTableInstance::Create();
  auto topic = inst.GetIntegerTopic("/busy");
  auto sub = topic.Subscribe(0);
  PubSubOptions keep;
  keep.keepDuplicates = true;
  auto pub = topic.Publish(keep);
  std::atomic<int> calls{0};
  inst.AddListener(sub, EventFlags::kValueLocal, [&](const Event&) { ++calls; });
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int64_t i = 0; !stop; ++i) pub.Set(i);
  });
  while (calls < 10) std::this_thread::yield();
  NetworkTableInstance::Destroy(inst);
  int after = calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  stop = true;
  setter.join();
  EXPECT_EQ(calls, after) << "no callback after the instance is destroyed";
}

// The callback destroys the instance on that instance's own listener thread; the test polls a flag
// with a deadline instead of an EventLog.
TEST(ListenerLifetime, ListenerThreadMayDestroyItsOwnInstance) {
  auto inst = NetworkTableInstance::Create();
  auto topic = inst.GetIntegerTopic("/self-destroy");
  auto sub = topic.Subscribe(0);
  auto pub = topic.Publish();
  std::atomic<bool> done{false};
  inst.AddListener(sub, EventFlags::kValueLocal, [&](const Event&) {
    NetworkTableInstance::Destroy(inst);
    done = true;
  });
  pub.Set(1);
  auto deadline = std::chrono::steady_clock::now() + nt_test::kEventTimeout;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(done);
  // The test expects that a handle of the destroyed instance maps to instance 0.
  EXPECT_EQ(wpi::nt::GetInstanceFromHandle(sub.GetHandle()), 0u);
}

}  // namespace
