// The daemon as the simulated server builds it, end to end over loopback: a hub, the daemon's
// client with the bridge, a client that plays the robot program and publishes the robot
// program's topics, and the test driver station on ports 1740 and 1741.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "NetFixture.h"
#include "ScopedListener.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/ProtobufTopic.h"
#include "pyx/schema/ProtobufTypes.h"
#include "pyx/simserver/RobotDaemon.h"
#include "pyx/simserver/TcpLink.h"
#include "support/TestDriverStation.h"

using namespace std::chrono_literals;
using test::Be16;
using test::Be64;
using test::BeFloat;
using test::TcpFrame;
using test::TcpFrameClient;
using test::TestDriverStation;
using wpi::nt::NetworkTableInstance;

namespace {

// How the robot program publishes its streams.
const wpi::nt::PubSubOptions kStreaming{.periodic = 0.005, .sendAll = true, .keepDuplicates = true};

// Fixture that joins three NetworkTables instances to one loopback hub: the hub server, the
// daemon's client and a client that acts as the robot program. The daemon runs on the daemon
// client's handle.
class RobotDaemonNtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-empty result names whatever still holds the driver-station ports, and the assertion
    // prints it.
    const std::string held = test::WaitForFreeDsPorts();
    ASSERT_TRUE(held.empty()) << held;
    // The hub gets a free port of its own, so it never contends with the driver-station ports the
    // daemon binds.
    const unsigned port = ntnet_test::FreePort();
    hub = NetworkTableInstance::Create();
    hub.StartServer({}, "127.0.0.1", {}, port);
    daemonInstance = NetworkTableInstance::Create();
    daemonInstance.SetServer("127.0.0.1", port);
    daemonInstance.StartClient4("SimPyxCommDaemon");
    program = NetworkTableInstance::Create();
    program.SetServer("127.0.0.1", port);
    program.StartClient4("robot program");
    // Both clients must be connected before the daemon starts, so the daemon's client sees the
    // program's topics from the first round.
    ASSERT_TRUE(
        test::Eventually([&] { return daemonInstance.IsConnected() && program.IsConnected(); }));

    // The callbacks do nothing; these tests read what reaches the robot program through its
    // subscriptions instead.
    pyx::RobotDaemon::Callbacks cbs;
    cbs.OnMatchInfo = [](const pyx::MatchInfo&) {};
    cbs.OnControlData = [](const pyx::ControlData&) {};
    // The start counts only when InitAndStartComms returns Ok; the false argument is bindAll, so
    // this daemon does not follow team changes.
    ASSERT_TRUE(test::StartWhenDsPortsFree([&] {
      return daemon.InitAndStartComms(static_cast<int>(daemonInstance.GetHandle()), cbs, false) ==
             ncl::CommStatus::Ok;
    }));
  }

  void TearDown() override {
    // The daemon stops before the instance it was given is destroyed, and the hub goes last, after
    // both of its clients.
    daemon.StopComms();
    NetworkTableInstance::Destroy(program);
    NetworkTableInstance::Destroy(daemonInstance);
    NetworkTableInstance::Destroy(hub);
  }

  // The driver station, connected and (optionally) ready.
  std::unique_ptr<TestDriverStation> ConnectDs(bool ready) {
    auto ds = std::make_unique<TestDriverStation>();
    EXPECT_TRUE(ds->Connected());
    // A frame without an id is the keep-alive; its arrival shows the daemon has taken this
    // connection.
    EXPECT_TRUE(ds->Tcp().WaitFor([](const TcpFrame& f) { return !f.id; }));
    if (ready) {
      EXPECT_TRUE(ds->SendReady());
      // An uptime frame is the first gated answer to the ready tag, so its arrival shows the gate
      // is open.
      EXPECT_TRUE(ds->Tcp().WaitForTag(pyx::kTcpTagUptime));
    }
    return ds;
  }

  NetworkTableInstance hub;
  NetworkTableInstance daemonInstance;
  NetworkTableInstance program;
  pyx::RobotDaemon daemon;
};

TEST_F(RobotDaemonNtTest, ServerReadyIsSetLastByTheStart) {
  auto ready = program.GetBooleanTopic("/Netcomm/Control/ServerReady").Subscribe(false);
  // The subscriber's default is false, so this polls until the daemon's true has crossed the hub
  // to the program's client.
  EXPECT_TRUE(test::Eventually([&] { return ready.Get(); }));
}

TEST_F(RobotDaemonNtTest, ConsoleLinesAndReportsFromTheRobotProgram) {
  auto ds = ConnectDs(false);
  TcpFrameClient console{test::kConsolePort};
  ASSERT_TRUE(console.ok());
  auto line = program.GetStringTopic("/Netcomm/Console/ConsoleLine").Publish(kStreaming);
  // The console viewer is taken by the transport some time after its connect: probe.
  ASSERT_TRUE(test::Eventually([&] {
    // kStreaming keeps duplicates, so each repeated "probe" goes out even though the value has not
    // changed.
    line.Set("probe");
    return console.ReadFrame(50ms).has_value();
  }));
  // Drains leftover probes, so the next console line read is "one".
  while (console.ReadFrame(300ms)) {
  }

  const int64_t before = wpi::nt::Now();
  for (const char* text : {"one", "two", "three"}) {
    line.Set(text);
  }
  auto report =
      program.GetProtobufTopic<pyx::ErrorInfo>("/Netcomm/Console/ErrorInfo").Publish(kStreaming);
  report.Set(pyx::ErrorInfo{true, 44, "it broke", "Robot.cpp:1", "stack"});
  auto crash = program.GetProtobufTopic<pyx::ProgramCrashInfo>("/Netcomm/Console/ProgramCrashInfo")
                   .Publish(kStreaming);
  crash.Set(pyx::ProgramCrashInfo{"crashed", "main.cpp:9", "frames"});

  for (TcpFrameClient* client : {&console, &ds->Tcp()}) {
    auto one = client->WaitFor([](const TcpFrame& f) {
      // Console-line payload: a float of seconds at byte 0, a 16-bit sequence at byte 4, and the
      // text from byte 6.
      return f.id == pyx::kTcpTagConsoleLine && f.data.substr(6) == "one";
    });
    ASSERT_TRUE(one);
    // Each line adds one to the sequence, e.g. 17 for "one" gives 18 and 19; the uint16_t
    // comparison also holds across a wrap from 65535 to 0.
    uint16_t seq = Be16(one->data, 4);
    for (const char* text : {"two", "three"}) {
      auto next = client->WaitForTag(pyx::kTcpTagConsoleLine);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->data.substr(6), text);
      EXPECT_EQ(Be16(next->data, 4), ++seq);
    }
    // Times count from the bridge's start, which came before these values.
    const float seconds = BeFloat(one->data, 0);
    EXPECT_GT(seconds, 0.0F);
    // Adds one second of slack on top of the converted time.
    EXPECT_LT(seconds, static_cast<float>(before) / 1e6F + 1.0F);

    auto error = client->WaitForTag(pyx::kTcpTagErrorInfo);
    ASSERT_TRUE(error);
    // Byte 12 carries the isError flag, and this report was set with true.
    EXPECT_EQ(error->data[12], 1);
    EXPECT_NE(error->data.find("it broke"), std::string::npos);
  }
  // The crash report is checked only on the driver-station connection, not on the console.
  auto crashFrame = ds->Tcp().WaitForTag(pyx::kTcpTagProgramCrashInfo);
  ASSERT_TRUE(crashFrame);
  EXPECT_NE(crashFrame->data.find("crashed"), std::string::npos);
  EXPECT_NE(crashFrame->data.find("main.cpp:9"), std::string::npos);
}

// Console lines are events: the hub keeps none of them, so the daemon's client, connecting
// again, is not handed the last one a second time.
TEST_F(RobotDaemonNtTest, AConsoleLineReachesTheDriverStationOnceAcrossAReconnectOfTheDaemon) {
  auto ds = ConnectDs(false);
  auto line = program.GetStringTopic("/Netcomm/Console/ConsoleLine").Publish(kStreaming);
  // Counts publish announcements the daemon's client receives; reconnecting brings a new one,
  // which is how the test knows the new subscription is live.
  std::atomic<int> announced{0};
  const nt_test::ScopedListener listener{
      daemonInstance.AddListener({"/Netcomm/Console/ConsoleLine"}, wpi::nt::EventFlags::kPublish,
                                 [&](const wpi::nt::Event&) { ++announced; })};
  int before = 0;
  // Each matcher also counts every "before" frame it passes over, during the wait for "before" and
  // the wait for "after", so a copy handed out again after the reconnect would raise the count to
  // 2.
  auto isLine = [&](std::string_view text) {
    return [&before, text](const TcpFrame& f) {
      if (f.id != pyx::kTcpTagConsoleLine) return false;
      if (f.data.substr(6) == "before") ++before;
      return f.data.substr(6) == text;
    };
  };
  line.Set("before");
  ASSERT_TRUE(ds->Tcp().WaitFor(isLine("before")));
  // Waiting for the first announcement keeps it from being counted as the reconnect's
  // announcement.
  ASSERT_TRUE(test::Eventually([&] { return announced.load() > 0; }));

  const int announcedBefore = announced.load();
  daemonInstance.StopClient();
  // The client must be seen as disconnected before it starts again; otherwise no new connection
  // happens.
  ASSERT_TRUE(test::Eventually([&] { return !daemonInstance.IsConnected(); }));
  daemonInstance.StartClient4("SimPyxCommDaemon");
  // The hub answers the new connection's subscription with the announcement and, for a topic
  // it keeps a value of, that value: once the topic is announced again, a line set now comes
  // after anything handed out again.
  ASSERT_TRUE(test::Eventually([&] { return announced.load() > announcedBefore; }));
  line.Set("after");
  ASSERT_TRUE(ds->Tcp().WaitFor(isLine("after")));
  EXPECT_EQ(before, 1);
}

TEST_F(RobotDaemonNtTest, DisplayPresenceAlertsAndOpModes) {
  auto ds = ConnectDs(false);
  // A published HasUserCode marks the robot program as connected, so the uptime's program part is
  // non-zero; unpublishing it at 269 reverses this.
  auto hasUserCode = program.GetBooleanTopic("/Netcomm/Status/HasUserCode").Publish(kStreaming);
  hasUserCode.Set(true);
  auto display = program.GetStringTopic("/Netcomm/Display/AnsiText").Publish(kStreaming);
  display.Set("\033[1;1HReady to go");
  auto alertText = program.GetStringTopic("/Netcomm/Alerts/Drive/text").Publish(kStreaming);
  alertText.Set("Low battery");
  auto alertActive = program.GetIntegerTopic("/Netcomm/Alerts/Drive/active").Publish(kStreaming);
  alertActive.Set(1);
  // Let the events reach the daemon before the driver station becomes ready.
  auto probe = program.GetStringTopic("/Netcomm/Console/ConsoleLine").Publish(kStreaming);
  probe.Set("settled");
  ASSERT_TRUE(ds->Tcp().WaitFor([](const TcpFrame& f) {
    return f.id == pyx::kTcpTagConsoleLine && f.data.substr(6) == "settled";
  }));
  // With the gate closed, only keep-alives and console lines may come before the marker.
  for (const TcpFrame& f : ds->Tcp().Skipped()) {
    EXPECT_TRUE(!f.id || f.id == pyx::kTcpTagConsoleLine)
        << "tag " << int(*f.id) << " before the ready tag";
  }
  // The daemon loop may still be storing what the listener posted: wait until the ready
  // answer holds the alert.
  std::optional<TcpFrame> screen;
  // Each try clears the collected frames and sends ready again; it succeeds only when an
  // AlertActive frame came before the screen, meaning the stored alert was part of that answer.
  ASSERT_TRUE(test::Eventually(
      [&] {
        ds->Tcp().ClearSkipped();
        EXPECT_TRUE(ds->SendReady());
        screen = ds->Tcp().WaitForTag(pyx::kTcpTagDisplayText);
        for (const TcpFrame& f : ds->Tcp().Skipped()) {
          if (f.id == pyx::kTcpTagAlertActive) {
            return true;
          }
        }
        return false;
      },
      10s));
  ASSERT_TRUE(screen);
  EXPECT_NE(screen->data.find("Ready"), std::string::npos);
  bool sawKey = false;
  bool sawText = false;
  uint64_t alertId = 0;
  // Alert frames carry a 64-bit id at byte 0 and the key or text from byte 8.
  for (const TcpFrame& f : ds->Tcp().Skipped()) {
    if (f.id == pyx::kTcpTagAlertAdded) {
      sawKey = f.data.substr(8) == "Drive";
      alertId = Be64(f.data, 0);
    }
    if (f.id == pyx::kTcpTagAlertText) {
      sawText = f.data.substr(8) == "Low battery";
    }
    if (f.id == pyx::kTcpTagUptime) {
      // The uptime payload has the daemon's seconds at byte 0 and the program's seconds at byte 4.
      EXPECT_GT(BeFloat(f.data, 4), 0.0F) << "the robot program counts as connected";
    }
  }
  EXPECT_TRUE(sawKey);
  EXPECT_TRUE(sawText);

  // Changes while ready go out as they happen.
  display.Set("!");
  // Once ready, the display text goes out as written ("!"), not as a rendered screen.
  auto shown = ds->Tcp().WaitFor(
      [](const TcpFrame& f) { return f.id == pyx::kTcpTagDisplayText && f.data == "!"; });
  EXPECT_TRUE(shown);
  alertActive.Set(0);
  // AlertActive carries its value at byte 8, and its id must match the one from AlertAdded.
  auto changed = ds->Tcp().WaitFor(
      [&](const TcpFrame& f) { return f.id == pyx::kTcpTagAlertActive && Be64(f.data, 8) == 0; });
  ASSERT_TRUE(changed);
  EXPECT_EQ(Be64(changed->data, 0), alertId);

  // The op-mode list once user code is ready.
  std::vector<pyx::OpMode> modes{pyx::OpMode(5, "Auto", "Autonomous", "drives", 1, 2),
                                 pyx::OpMode(6, "Teleop", "Teleoperated", "", 3, 4)};
  auto options = program.GetProtobufTopic<std::vector<pyx::OpMode>>("/Netcomm/OpModeOptions")
                     .Publish(kStreaming);
  options.Set(modes);
  // The op-mode list goes out only once user code reports ready.
  auto userReady = program.GetBooleanTopic("/Netcomm/Status/HasUserCodeReady").Publish(kStreaming);
  userReady.Set(true);
  // Byte 0 of the list is its count, 2 for the two modes.
  auto list = ds->Tcp().WaitFor([](const TcpFrame& f) {
    return f.id == pyx::kTcpTagOpModeList && !f.data.empty() && f.data[0] == 2;
  });
  ASSERT_TRUE(list);
  EXPECT_NE(list->data.find("Teleop"), std::string::npos);

  // Alert gone: text first (nothing yet), then active (removal).
  alertText = wpi::nt::StringPublisher{};
  alertActive = wpi::nt::IntegerPublisher{};
  auto removed = ds->Tcp().WaitForTag(pyx::kTcpTagAlertRemoved);
  ASSERT_TRUE(removed);
  EXPECT_EQ(Be64(removed->data, 0), alertId);

  // The robot program goes away: the screen is cleared, the uptime shows no program.
  ds->Tcp().ClearSkipped();
  hasUserCode = wpi::nt::BooleanPublisher{};
  // ESC[2J clears the screen and ESC[H homes the cursor.
  auto cleared = ds->Tcp().WaitFor([](const TcpFrame& f) {
    return f.id == pyx::kTcpTagDisplayText && f.data == "\033[2J\033[H";
  });
  ASSERT_TRUE(cleared);
  auto uptime = ds->Tcp().WaitForTag(pyx::kTcpTagUptime);
  ASSERT_TRUE(uptime);
  EXPECT_EQ(BeFloat(uptime->data, 4), 0.0F);
}

TEST_F(RobotDaemonNtTest, MatchInfoAndDescriptorsReachTheRobotProgram) {
  auto ds = ConnectDs(false);
  auto matchSub =
      program.GetProtobufTopic<pyx::MatchInfo>("/Netcomm/Control/MatchInfo").Subscribe({});
  auto descSub =
      program.GetProtobufTopic<pyx::JoystickDescriptors>("/Netcomm/Control/JoystickDescriptors")
          .Subscribe({});
  // Match type 2, number 31 and replay 1 must come back unchanged in the decoded MatchInfo below.
  ASSERT_TRUE(ds->SendMatchInfo("District Event", 2, 31, 1));
  ASSERT_TRUE(ds->SendJoystickDescriptors({{true, 21, 3, "Pad Two"}, {false, 0, 0, "Joystick"}}));
  // The default value has time 0, so a non-zero time means a real value has arrived.
  ASSERT_TRUE(test::Eventually([&] { return matchSub.GetAtomic().time != 0; }));
  const pyx::MatchInfo info = matchSub.Get();
  EXPECT_EQ(info.eventName, "District Event");
  EXPECT_EQ(info.matchType, 2);
  EXPECT_EQ(info.matchNumber, 31);
  EXPECT_EQ(info.replayNumber, 1);
  ASSERT_TRUE(test::Eventually([&] { return descSub.GetAtomic().time != 0; }));
  const pyx::JoystickDescriptors d = descSub.Get();
  ASSERT_EQ(d.count, 2);
  EXPECT_TRUE(d.descriptors[0].isGamepad);
  EXPECT_EQ(d.descriptors[0].gamepadType, 21);
  EXPECT_EQ(d.descriptors[0].supportedOutputs, 3);
  EXPECT_EQ(d.descriptors[0].name, "Pad Two");
  EXPECT_EQ(d.descriptors[1].name, "Joystick");
}

TEST_F(RobotDaemonNtTest, VersionListsIncludeWhatTheRobotProgramReported) {
  auto ds = ConnectDs(false);
  auto lib = program.GetStringTopic("/Netcomm/Reporting/Versions/31/0/RobotLib").Publish();
  lib.Set("2027.1.0");
  auto other = program.GetStringTopic("/Netcomm/Reporting/Versions/7/12/Firmware").Publish();
  other.Set("v3");
  // The request is retried because the daemon may not yet hold the reported versions when it is
  // first asked.
  ASSERT_TRUE(test::Eventually(
      [&] {
        ds->Tcp().ClearSkipped();
        // Request 2 asks for the full version list, which ends with an entry of seven zero bytes.
        EXPECT_TRUE(ds->SendRobotRequest(2));
        // Read to the closing entry of the full list.
        auto closing = ds->Tcp().WaitFor([](const TcpFrame& f) {
          return f.id == pyx::kTcpTagDeviceVersion && f.data == std::string(7, '\0');
        });
        if (!closing) {
          return false;
        }
        bool sawLib = false;
        bool fw = false;
        for (const TcpFrame& f : ds->Tcp().Skipped()) {
          // Each name is followed by a length byte and then the version: 8 for "2027.1.0", 2 for
          // "v3".
          sawLib = sawLib || (f.id == pyx::kTcpTagDeviceVersion &&
                              f.data.find("RobotLib\x08"
                                          "2027.1.0") != std::string::npos);
          fw = fw || (f.id == pyx::kTcpTagDeviceVersion && f.data[0] == 7 &&
                      f.data.find("Firmware\x02v3") != std::string::npos);
        }
        return sawLib && fw;
      },
      10s));
}

}  // namespace
