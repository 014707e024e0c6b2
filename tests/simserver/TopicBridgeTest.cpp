// The bridge's topic table as the robot program sees it: what it publishes (types, values,
// flush), what it reads from the system topics, and its state before any robot program.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "BridgeTestSupport.h"
#include "ScopedListener.h"

namespace bridge_test {
namespace {

using wpi::nt::Value;

// Each case shows the rule: the key is the text after "/Netcomm/Alerts/" up to the last slash, and
// it must not be empty. So "/Netcomm/Alerts///" gives "/", "/Netcomm/Alerts//text" gives nothing,
// and a name with no slash after the prefix, or with a different or unanchored prefix, gives
// nothing.
TEST(AlertKeyTest, KeyIsBetweenThePrefixAndTheLastSlash) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> key;
  };
  for (const Case& c : {
           Case{"/Netcomm/Alerts/Drive/text", "Drive"},
           Case{"/Netcomm/Alerts/Drive/active", "Drive"},
           Case{"/Netcomm/Alerts/a/b/text", "a/b"},
           Case{"/Netcomm/Alerts/x/", "x"},
           Case{"/Netcomm/Alerts///", "/"},
           Case{"/Netcomm/Alerts//lvl/text", "/lvl"},  // empty group
           Case{"/Netcomm/Alerts//text", std::nullopt},
           Case{"/Netcomm/Alerts/x", std::nullopt},
           Case{"/Netcomm/Alerts/", std::nullopt},
           Case{"/Netcomm/Alerts", std::nullopt},
           Case{"", std::nullopt},
           Case{"/Netcomm/Alarms/Drive/text", std::nullopt},
           Case{"Netcomm/Alerts/Drive/text", std::nullopt},
       }) {
    // Streaming the name makes a failure report which case broke.
    EXPECT_EQ(tbc::ParseAlertKey(c.name), c.key) << c.name;
  }
}

TEST_F(BridgeFixture, BeforeAnyRobotProgramEverythingReadsEmpty) {
  StartBridge();
  EXPECT_FALSE(server->IsRobotProgramConnected());
  // Starting at 0xFF shows that TakeStatus writes 0 into the out-parameter even when it returns
  // nullopt.
  uint8_t status = 0xFF;
  EXPECT_EQ(server->TakeStatus(status), std::nullopt);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(server->GetBatteryVoltage(), 0.0);
  EXPECT_FALSE(server->GetBrownout());
  EXPECT_EQ(server->GetCpuUtilization(), 0.0);
  EXPECT_EQ(server->GetFreeRam(), 0);
  EXPECT_EQ(server->GetFreeStorage(), 0);
  EXPECT_EQ(server->GetTeam(), std::nullopt);
  // The vector is filled with a value first, so an empty result proves the getter clears its
  // output instead of appending to it.
  wpi::util::SmallVector<double, 10> can;
  can.push_back(1.0);
  server->GetCanBusUtilization(can);
  EXPECT_TRUE(can.empty());
  EXPECT_EQ(server->GetPowerDistributionFrames(), std::nullopt);

  // These defaults differ from the expected values, and waiting for a nonzero time separates a
  // value the bridge sent from the subscriber's default.
  auto dsIp = robot.GetIntegerTopic("/sys/dsip").Subscribe(-1);
  auto watchdog = robot.GetBooleanTopic("/Netcomm/Control/WatchdogActive").Subscribe(true);
  ASSERT_TRUE(WaitUntil([&] { return dsIp.GetAtomic().time != 0; }));
  ASSERT_TRUE(WaitUntil([&] { return watchdog.GetAtomic().time != 0; }));
  EXPECT_EQ(dsIp.Get(), 0);
  EXPECT_FALSE(watchdog.Get());
  // Announced, never set.
  auto wallClock = robot.GetBooleanTopic("/Netcomm/Control/HasSetWallClock").Subscribe(false);
  ASSERT_TRUE(WaitUntil([&] { return wallClock.Exists(); }));
  EXPECT_EQ(wallClock.GetAtomic().time, 0);
  // The type is announced as boolean even though no value was ever set.
  EXPECT_EQ(wallClock.GetTopic().GetTypeString(), "boolean");
}

TEST_F(BridgeFixture, ControlDataCarriesTheWatchdogFlagAndLeavesAtOnce) {
  StartBridge();
  auto control =
      robot.GetProtobufTopic<pyx::ControlData>("/Netcomm/Control/ControlData").Subscribe({});
  auto watchdog = robot.GetBooleanTopic("/Netcomm/Control/WatchdogActive").Subscribe(false);
  // No schema exists before the first publish; the second check shows publishing registers it.
  EXPECT_FALSE(wpi::nt::HasSchema(daemon.GetHandle(), "proto:PyxComm.proto"));

  pyx::ControlData record;
  record.controlWord = 0x0041;  // enabled, watchdog active
  record.matchTime = 97;
  // A value wider than 32 bits checks that the op-mode field survives the round trip whole.
  record.currentOpMode = 0x123456789;
  record.gameData = "LRL";
  record.joystickCount = 1;
  record.joysticks[0].axes[0] = -200;
  record.joysticks[0].availableAxes = 1;
  record.joysticks[0].axisCount = 1;
  server->PublishControlData(record);
  ASSERT_TRUE(WaitUntil([&] { return control.Get() == record; }));
  // WatchdogActive follows bit 0x0040 of the control word: 0x0041 gives true, 0x0001 gives false.
  // It is read without a wait, so it must be published no later than the record.
  EXPECT_TRUE(watchdog.Get());
  EXPECT_EQ(control.GetTopic().GetTypeString(), "proto:pyx.proto.ProtobufControlData");
  EXPECT_TRUE(wpi::nt::HasSchema(daemon.GetHandle(), "proto:PyxComm.proto"));

  record.controlWord = 0x0001;
  server->PublishControlData(record);
  ASSERT_TRUE(WaitUntil([&] { return control.Get() == record; }));
  EXPECT_FALSE(watchdog.Get());
}

TEST_F(BridgeFixture, MatchInfoAndDescriptorsArePublishedWithTheirTypeStrings) {
  StartBridge();
  auto match = robot.GetProtobufTopic<pyx::MatchInfo>("/Netcomm/Control/MatchInfo").Subscribe({});
  auto descriptors =
      robot.GetProtobufTopic<pyx::JoystickDescriptors>("/Netcomm/Control/JoystickDescriptors")
          .Subscribe({});

  pyx::MatchInfo info;
  info.matchNumber = 42;
  info.replayNumber = 2;
  info.matchType = 3;
  info.eventName = "Regional";
  server->PublishMatchInfo(info);
  pyx::JoystickDescriptors sticks;
  sticks.count = 2;
  // Only descriptor 1 is filled while the count is 2, so the equality also covers the default
  // descriptor 0.
  sticks.descriptors[1].isGamepad = true;
  sticks.descriptors[1].gamepadType = 21;
  sticks.descriptors[1].supportedOutputs = 0x5;
  sticks.descriptors[1].name = "Pad";
  server->PublishJoystickDescriptors(sticks);

  ASSERT_TRUE(WaitUntil([&] { return match.Get() == info; }));
  ASSERT_TRUE(WaitUntil([&] { return descriptors.Get() == sticks; }));
  EXPECT_EQ(match.GetTopic().GetTypeString(), "proto:pyx.proto.ProtobufMatchInfo");
  EXPECT_EQ(descriptors.GetTopic().GetTypeString(), "proto:pyx.proto.ProtobufJoystickDescriptors");
}

TEST_F(BridgeFixture, AddressOffsetAndReadyFlagAreIntegerAndBooleanTopics) {
  StartBridge();
  auto dsIp = robot.GetIntegerTopic("/sys/dsip").Subscribe(-1);
  auto offset = robot.GetIntegerTopic("/Netcomm/Debug/PacketTimeOffset").Subscribe(0);
  auto ready = robot.GetBooleanTopic("/Netcomm/Control/ServerReady").Subscribe(false);

  // 255.1.2.3 in host order: zero-extended, never negative.
  server->SetDsIp(0xFF010203u);
  server->SetPacketTimeOffset(-1234);
  // 0xFF010203 read as unsigned is 4278256131, a positive 64-bit value. Sign extension would make
  // it negative.
  ASSERT_TRUE(WaitUntil([&] { return dsIp.Get() == 0xFF010203LL; }));
  ASSERT_TRUE(WaitUntil([&] { return offset.Get() == -1234; }));
  // ServerReady is checked without a wait, so it must be true by the time the values set before it
  // have arrived.
  EXPECT_TRUE(ready.Get());
  EXPECT_EQ(dsIp.GetTopic().GetTypeString(), "int");
  EXPECT_EQ(offset.GetTopic().GetTypeString(), "int");
  EXPECT_EQ(ready.GetTopic().GetTypeString(), "boolean");

  // Zero must also be published, not treated as "unset".
  server->SetDsIp(0);
  ASSERT_TRUE(WaitUntil([&] { return dsIp.Get() == 0; }));
}

TEST_F(BridgeFixture, SystemValuesAreReadWithTheirRules) {
  StartBridge();
  auto battery = robot.GetDoubleTopic("/sys/battery").Publish();
  auto brownout = robot.GetIntegerTopic("/sys/brownout").Publish();
  auto cpu = robot.GetDoubleTopic("/sys/cpu").Publish();
  auto ram = robot.GetIntegerTopic("/sys/ram").Publish();
  auto ramTotal = robot.GetIntegerTopic("/sys/ramtotal").Publish();
  auto storage = robot.GetIntegerTopic("/sys/storage").Publish();
  auto storageTotal = robot.GetIntegerTopic("/sys/storagetotal").Publish();
  auto team = robot.GetStringTopic("/sys/team").Publish();
  auto can = robot.GetDoubleArrayTopic("/diagnostics/canbusutil").Publish();

  battery.Set(12.5);
  brownout.Set(2);
  // DaemonSees waits until the daemon's instance holds the value, so each getter below reads after
  // the value has arrived.
  ASSERT_TRUE(DaemonSees("/sys/battery", Value::MakeDouble(12.5)));
  ASSERT_TRUE(DaemonSees("/sys/brownout", Value::MakeInteger(2)));
  EXPECT_EQ(server->GetBatteryVoltage(), 12.5);
  // Brownout is an integer topic: 2 reads as true and 0 as false.
  EXPECT_TRUE(server->GetBrownout());
  brownout.Set(0);
  ASSERT_TRUE(DaemonSees("/sys/brownout", Value::MakeInteger(0)));
  EXPECT_FALSE(server->GetBrownout());

  struct CpuCase {
    double published;
    double expected;
  };
  // CPU is clamped to 0..100: -5 gives 0 and 150 gives 100, while values inside the range pass
  // unchanged.
  for (const CpuCase& c :
       {CpuCase{-5, 0}, CpuCase{150, 100}, CpuCase{42.5, 42.5}, CpuCase{100, 100}, CpuCase{0, 0}}) {
    cpu.Set(c.published);
    ASSERT_TRUE(DaemonSees("/sys/cpu", Value::MakeDouble(c.published)));
    EXPECT_EQ(server->GetCpuUtilization(), c.expected) << "published " << c.published;
  }
  // NaN is not clamped. The getter reports it as NaN, so the wait polls the getter rather than
  // comparing values.
  cpu.Set(std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(WaitUntil([&] { return std::isnan(server->GetCpuUtilization()); }));

  struct FreeCase {
    int64_t total;
    int64_t used;
    int64_t expected;
  };
  // Free is total minus used, but only when both are positive and used is below total. For
  // example, 8000 and 3000 give 5000, while used 0, used at or over total, and any negative input
  // give 0. The case 2^40 and 1 shows the result is not cut to 32 bits.
  for (const FreeCase& c :
       {FreeCase{8000, 3000, 5000}, FreeCase{8000, 9000, 0}, FreeCase{8000, 8000, 0},
        FreeCase{0, 3000, 0}, FreeCase{8000, 0, 0}, FreeCase{-8000, -9000, 0},
        FreeCase{8000, -1, 0}, FreeCase{1LL << 40, 1, (1LL << 40) - 1}}) {
    // RAM and storage get the same pair, so one case table checks both getters.
    ramTotal.Set(c.total);
    ram.Set(c.used);
    storageTotal.Set(c.total);
    storage.Set(c.used);
    ASSERT_TRUE(DaemonSees("/sys/ramtotal", Value::MakeInteger(c.total)));
    ASSERT_TRUE(DaemonSees("/sys/ram", Value::MakeInteger(c.used)));
    ASSERT_TRUE(DaemonSees("/sys/storagetotal", Value::MakeInteger(c.total)));
    ASSERT_TRUE(DaemonSees("/sys/storage", Value::MakeInteger(c.used)));
    EXPECT_EQ(server->GetFreeRam(), c.expected) << c.total << " total, " << c.used << " used";
    EXPECT_EQ(server->GetFreeStorage(), c.expected) << c.total << " total, " << c.used << " used";
  }

  team.Set("");
  ASSERT_TRUE(DaemonSees("/sys/team", Value::MakeString("")));
  // An empty team string is still a present value, not nullopt.
  EXPECT_EQ(server->GetTeam(), std::optional<std::string>(""));
  team.Set("1234");
  ASSERT_TRUE(DaemonSees("/sys/team", Value::MakeString("1234")));
  EXPECT_EQ(server->GetTeam(), std::optional<std::string>("1234"));

  // Ten values are used, matching the vector's inline size. The output is filled with -1 first to
  // show it is replaced, not appended to.
  const std::vector<double> utilisation{10, 0.5, 20, 0.5, 30, 0.5, 40, 0.5, 50, 0.5};
  can.Set(utilisation);
  ASSERT_TRUE(DaemonSees("/diagnostics/canbusutil", Value::MakeDoubleArray(utilisation)));
  wpi::util::SmallVector<double, 10> read;
  read.push_back(-1.0);
  server->GetCanBusUtilization(read);
  EXPECT_EQ(std::vector<double>(read.begin(), read.end()), utilisation);
}

TEST_F(BridgeFixture, StopRemovesTheListenersAndLeavesPublishingWorking) {
  StartBridge();
  auto line = robot.GetStringTopic("/Netcomm/Console/ConsoleLine").Publish(kControllerOptions);
  line.Set("before");
  // The bridge's console listener has logged "before" once, so the count checked at the end starts
  // from 1.
  log.WaitFor("console", 1);

  server->Stop();
  server->Stop();  // a second stop finds nothing left to remove

  // A listener of the test's own sees both lines; the bridge's removed listener would have
  // run for "after" before the test's listener sees "marker".
  std::mutex seenMutex;
  std::vector<std::string> seen;
  {
    const nt_test::ScopedListener own{
        wpi::nt::AddListener(wpi::nt::GetTopic(daemon.GetHandle(), "/Netcomm/Console/ConsoleLine"),
                             wpi::nt::EventFlags::kValueRemote, [&](const wpi::nt::Event& event) {
                               // NetworkTables runs listener callbacks on its own thread, so the
                               // test and the callback share seen under the mutex.
                               std::scoped_lock lock(seenMutex);
                               seen.emplace_back(event.GetValueEventData()->value.GetString());
                             })};
    line.Set("after");
    line.Set("marker");
    // Waiting for "marker", which was set after "after", means "after" has also been delivered.
    ASSERT_TRUE(WaitUntil([&] {
      std::scoped_lock lock(seenMutex);
      return !seen.empty() && seen.back() == "marker";
    }));
  }
  // The count is still 1, so "after" was not logged once Stop had run.
  EXPECT_EQ(log.Count("console"), 1u);

  // After Stop, values the bridge sets still reach the robot instance.
  auto dsIp = robot.GetIntegerTopic("/sys/dsip").Subscribe(-1);
  server->SetDsIp(7);
  EXPECT_TRUE(WaitUntil([&] { return dsIp.Get() == 7; }));
}

}  // namespace
}  // namespace bridge_test
