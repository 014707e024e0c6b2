// The bridge's event handling with a robot program publishing over a real hub: console lines,
// reports and display text reaching the callbacks, presence and status, alerts, the
// process-id handshake, and the gatherers (joystick outputs, power distribution, op-mode list,
// versions).

#include <gtest/gtest.h>

#include <algorithm>

#include "BridgeTestSupport.h"
#include "pyx/schema/ProtobufTypes.h"

namespace bridge_test {
namespace {

using wpi::nt::Value;

// ---- Console, reports, display ----

TEST_F(BridgeFixture, ConsoleLinesReachTheCallbackWithTheirTimeSinceStart) {
  StartBridge();
  auto line = robot.GetStringTopic("/Netcomm/Console/ConsoleLine").Publish(kControllerOptions);
  const int64_t writtenAfter = wpi::nt::Now();
  // Dropped, so the three calls awaited below are the three non-empty lines, in order.
  line.Set("");  // dropped
  line.Set("x");
  line.Set("x");  // repeated lines are separate lines
  line.Set("third line");
  const int64_t writtenBefore = wpi::nt::Now();

  const std::vector<Call> calls = log.WaitFor("console", 3);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].text, "x");
  EXPECT_EQ(calls[1].text, "x");
  EXPECT_EQ(calls[2].text, "third line");
  // The value's time stamp minus the start time; the stamp crosses the hub, so allow for the
  // clock offset the client estimates.
  constexpr int64_t kSlack = 100'000;
  for (const Call& call : calls) {
    // The lower bound pairs the earliest write with the latest start, and the upper bound the
    // latest write with the earliest start; kSlack adds 100 ms at either end, in the microseconds
    // wpi::nt::Now counts.
    EXPECT_GE(call.time.count(), writtenAfter - startedBefore - kSlack);
    EXPECT_LE(call.time.count(), writtenBefore - startedAfter + kSlack);
  }
  // Console lines reach only the console callback.
  EXPECT_EQ(log.Count("error") + log.Count("crash") + log.Count("display"), 0u);
}

TEST_F(BridgeFixture, ReportsDecodeAndBadPayloadsAreDroppedWithOneLine) {
  // Captures what the bridge prints, so its drop messages can be waited for and counted.
  StdoutCapture output;
  StartBridge();
  const std::string errorType = TypeStringOf<pyx::ErrorInfo>();
  const std::string crashType = TypeStringOf<pyx::ProgramCrashInfo>();
  // Each type string is "proto:" followed by the message's full name; the raw publishers below
  // reuse them so their bytes arrive under the same type.
  EXPECT_EQ(errorType, "proto:pyx.proto.ProtobufErrorInfo");
  EXPECT_EQ(crashType, "proto:pyx.proto.ProtobufProgramCrashInfo");
  auto error = robot.GetProtobufTopic<pyx::ErrorInfo>("/Netcomm/Console/ErrorInfo")
                   .Publish(kControllerOptions);
  auto crash = robot.GetProtobufTopic<pyx::ProgramCrashInfo>("/Netcomm/Console/ProgramCrashInfo")
                   .Publish(kControllerOptions);
  // Raw publishers under the same type strings, for bytes that do not decode.
  auto badError = robot.GetRawTopic("/Netcomm/Console/ErrorInfo")
                      .PublishEx(errorType, nlohmann::json::object(), kControllerOptions);
  auto badCrash = robot.GetRawTopic("/Netcomm/Console/ProgramCrashInfo")
                      .PublishEx(crashType, nlohmann::json::object(), kControllerOptions);
  // Four 0xFF bytes do not parse as either message; the drop lines report their size as 4 bytes.
  const std::vector<uint8_t> garbage{0xFF, 0xFF, 0xFF, 0xFF};

  const int64_t writtenAfter = wpi::nt::Now();
  badError.Set(garbage);
  pyx::ErrorInfo errorReport;
  errorReport.isError = true;
  errorReport.errorCode = -44;
  errorReport.details = "Motor stalled";
  errorReport.location = "Drive.cpp:12";
  errorReport.callStack = "main";
  error.Set(errorReport);
  badCrash.Set(garbage);
  pyx::ProgramCrashInfo crashReport;
  crashReport.details = "segfault";
  crashReport.location = "Robot.cpp:7";
  crashReport.callStack = "a\nb";
  crash.Set(crashReport);
  const int64_t writtenBefore = wpi::nt::Now();

  // The good report on each topic is handed on once, even though a bad payload came just before it
  // on the same topic.
  const std::vector<Call> errors = log.WaitFor("error", 1);
  const std::vector<Call> crashes = log.WaitFor("crash", 1);
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_EQ(crashes.size(), 1u);
  EXPECT_TRUE(errors[0].error.isError);
  EXPECT_EQ(errors[0].error.errorCode, -44);
  EXPECT_EQ(errors[0].error.details, "Motor stalled");
  EXPECT_EQ(errors[0].error.location, "Drive.cpp:12");
  EXPECT_EQ(errors[0].error.callStack, "main");
  EXPECT_EQ(crashes[0].crash.details, "segfault");
  EXPECT_EQ(crashes[0].crash.location, "Robot.cpp:7");
  EXPECT_EQ(crashes[0].crash.callStack, "a\nb");
  constexpr int64_t kSlack = 100'000;
  for (const Call& call : {errors[0], crashes[0]}) {
    EXPECT_GE(call.time.count(), writtenAfter - startedBefore - kSlack);
    EXPECT_LE(call.time.count(), writtenBefore - startedAfter + kSlack);
  }

  EXPECT_TRUE(output.WaitForText("Dropped an error report that does not decode (4 bytes)\n"));
  EXPECT_TRUE(output.WaitForText("Dropped a crash report that does not decode (4 bytes)\n"));
  const std::string text = output.Text();
  // Exactly two lines printed: one per bad payload, and nothing for the good reports.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

TEST_F(BridgeFixture, DisplayTextIsPassedOnEvenWhenEmpty) {
  StartBridge();
  auto ansi = robot.GetStringTopic("/Netcomm/Display/AnsiText").Publish(kControllerOptions);
  // The ANSI escape passes through unchanged, and an empty string is handed on, unlike an empty
  // console line.
  ansi.Set("\033[2JHello");
  ansi.Set("");
  const std::vector<Call> calls = log.WaitFor("display", 2);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].text, "\033[2JHello");
  EXPECT_EQ(calls[1].text, "");
  EXPECT_EQ(log.Count("console"), 0u);
}

TEST_F(BridgeFixture, StreamedTopicsAreMarkedUncachedAtStart) {
  StartBridge();
  // Marked on the bridge's instance before any robot program publishes them. (The hub drops a
  // property update for a topic nobody publishes yet, and the announcement of the robot
  // program's publish then brings the publisher's properties.)
  for (std::string_view name :
       {"/Netcomm/Console/ConsoleLine", "/Netcomm/Display/AnsiText", "/Netcomm/Console/ErrorInfo",
        "/Netcomm/Console/ProgramCrashInfo", "/Netcomm/Status/HasUserCode",
        "/Netcomm/Status/HasUserCodeReady", "/Netcomm/Status/CurrentOpModeTrace"}) {
    // Not cached on the bridge's own instance.
    EXPECT_FALSE(wpi::nt::GetTopicCached(wpi::nt::GetTopic(daemon.GetHandle(), name))) << name;
  }
  // Topics that are not streamed, an alert topic among them, stay cached.
  for (std::string_view name : {"/Netcomm/OpModeOptions", "/sys/team", "/Netcomm/Alerts/a/text"}) {
    EXPECT_TRUE(wpi::nt::GetTopicCached(wpi::nt::GetTopic(daemon.GetHandle(), name))) << name;
  }
}

// ---- Presence and status ----

TEST_F(BridgeFixture, PresenceReadinessAndTraceFollowTheStatusTopics) {
  StdoutCapture output;
  StartBridge();
  // Held through a unique_ptr so it can be destroyed mid-test, which unpublishes the topic.
  auto hasUserCode = std::make_unique<wpi::nt::BooleanPublisher>(
      robot.GetBooleanTopic("/Netcomm/Status/HasUserCode").Publish());
  hasUserCode->Set(true);
  // The connection callback gets 1 when the program appears.
  ASSERT_EQ(log.WaitFor("connection", 1).at(0).value, 1u);
  EXPECT_TRUE(output.WaitForText("Connected to robot program\n"));
  EXPECT_TRUE(server->IsRobotProgramConnected());
  uint8_t status = 0;
  // TakeStatus returns the pending trace, if any, and writes the status byte: no trace yet, and
  // 0x40 for a connected program.
  EXPECT_EQ(server->TakeStatus(status), std::nullopt);
  EXPECT_EQ(status, 0x40);

  auto ready =
      robot.GetBooleanTopic("/Netcomm/Status/HasUserCodeReady").Publish(kControllerOptions);
  auto trace =
      robot.GetIntegerTopic("/Netcomm/Status/CurrentOpModeTrace").Publish(kControllerOptions);
  // A trace with every bit set keeps only its low 59 bits; of two traces before one take only
  // the second is left. The readiness value follows them on the same connection, so once it
  // has been handled both traces have been too.
  trace.Set(-1);
  trace.Set(static_cast<int64_t>(0xFFFF'FFFF'FFFF'FFFFull));
  robot.Flush();
  ready.Set(false);  // false marks readiness as well
  log.WaitFor("userCodeReady", 1);
  // Every bit set is cut to its low 59 bits, 0x07FF'FFFF'FFFF'FFFF, and readiness adds 0x20 to
  // give 0x60.
  EXPECT_EQ(server->TakeStatus(status), std::optional<int64_t>(0x07FF'FFFF'FFFF'FFFF));
  EXPECT_EQ(status, 0x60);
  // A trace is handed out once; a second take finds none.
  EXPECT_EQ(server->TakeStatus(status), std::nullopt);

  // Two traces before one take: only 0x22 is left.
  trace.Set(0x11);
  trace.Set(0x22);
  robot.Flush();
  ready.Set(false);
  log.WaitFor("userCodeReady", 2);
  EXPECT_EQ(server->TakeStatus(status), std::optional<int64_t>(0x22));
  EXPECT_EQ(server->TakeStatus(status), std::nullopt);

  // The last publisher going away is the program leaving: both bits clear together.
  hasUserCode.reset();
  const std::vector<Call> connections = log.WaitFor("connection", 2);
  EXPECT_EQ(connections.at(1).value, 0u);
  EXPECT_TRUE(output.WaitForText("Disconnected from robot program\n"));
  EXPECT_FALSE(server->IsRobotProgramConnected());
  EXPECT_EQ(server->TakeStatus(status), std::nullopt);
  // With the program gone the status byte is 0 again.
  EXPECT_EQ(status, 0);
}

TEST_F(BridgeFixture, ARobotProgramThatExitsIsSeenAsDisconnected) {
  StartBridge();
  // A separate instance under the identity "MainRobotApp"; destroying it ends its connection,
  // which the bridge must read as the program leaving.
  NetworkTableInstance program = NetworkTableInstance::Create();
  Connect(program, "MainRobotApp");
  auto hasUserCode = program.GetBooleanTopic("/Netcomm/Status/HasUserCode").Publish();
  hasUserCode.Set(true);
  log.WaitFor("connection", 1);
  NetworkTableInstance::Destroy(program);
  const std::vector<Call> connections = log.WaitFor("connection", 2);
  EXPECT_EQ(connections.at(1).value, 0u);
  EXPECT_FALSE(server->IsRobotProgramConnected());
}

// ---- Alerts ----

TEST_F(BridgeFixture, AlertsAreAddedChangedAndRemovedUnderOneIdPerKey) {
  StartBridge();
  // Held through a unique_ptr so the topic can be unpublished later.
  auto text = std::make_unique<wpi::nt::StringPublisher>(
      robot.GetStringTopic("/Netcomm/Alerts/Drive/text").Publish());
  // The publish alone, before any value, announces the alert: id 1, with the key taken from
  // between the prefix and "/text".
  const std::vector<Call> added = log.WaitFor("alertAdded", 1);
  EXPECT_EQ(added.at(0).id, 1u);
  EXPECT_EQ(added.at(0).text, "Drive");

  auto active = std::make_unique<wpi::nt::IntegerPublisher>(
      robot.GetIntegerTopic("/Netcomm/Alerts/Drive/active").Publish());
  active->Set(1);
  EXPECT_EQ(log.WaitFor("alertActive", 1).at(0).value, 1u);
  // The value and the id come from the same call.
  EXPECT_EQ(log.WaitFor("alertActive", 1).at(0).id, 1u);
  text->Set("Low battery");
  EXPECT_EQ(log.WaitFor("alertText", 1).at(0).text, "Low battery");
  EXPECT_EQ(log.WaitFor("alertText", 1).at(0).id, 1u);
  // All 64 bits pass unchanged.
  active->Set(-2);
  EXPECT_EQ(log.WaitFor("alertActive", 2).at(1).value, 0xFFFF'FFFF'FFFF'FFFEull);

  // The ids are kept in the topics' own values: text plain, active with bit 63.
  EXPECT_EQ(wpi::nt::GetTopicUserValue(
                wpi::nt::GetTopic(daemon.GetHandle(), "/Netcomm/Alerts/Drive/text")),
            1u);
  EXPECT_EQ(wpi::nt::GetTopicUserValue(
                wpi::nt::GetTopic(daemon.GetHandle(), "/Netcomm/Alerts/Drive/active")),
            (1ull << 63) | 1u);

  // Topics under the prefix that are no alert topics are ignored and never marked.
  auto noKey = robot.GetStringTopic("/Netcomm/Alerts//text").Publish();
  auto noSuffix = robot.GetStringTopic("/Netcomm/Alerts/x").Publish();
  auto otherLeaf = robot.GetStringTopic("/Netcomm/Alerts/Drive/other").Publish();
  noKey.Set("a");
  noSuffix.Set("b");
  otherLeaf.Set("c");
  // A key may contain a slash: "a/b" gets id 2, the next after Drive's 1, since the three topics
  // above got none.
  auto nested = robot.GetStringTopic("/Netcomm/Alerts/a/b/text").Publish();
  const std::vector<Call> addedNested = log.WaitFor("alertAdded", 2);
  EXPECT_EQ(addedNested.at(1).id, 2u);
  EXPECT_EQ(addedNested.at(1).text, "a/b");
  for (std::string_view name :
       {"/Netcomm/Alerts//text", "/Netcomm/Alerts/x", "/Netcomm/Alerts/Drive/other"}) {
    // Waiting until each value reaches the bridge's instance means the bridge has seen these
    // topics before their user values are checked.
    ASSERT_TRUE(WaitUntil([&] {
      return wpi::nt::GetEntryValue(wpi::nt::GetTopic(daemon.GetHandle(), name)).IsValid();
    }));
    EXPECT_EQ(wpi::nt::GetTopicUserValue(wpi::nt::GetTopic(daemon.GetHandle(), name)), 0u) << name;
  }

  // Each unpublished topic is reported as removed under the alert's id.
  active.reset();
  EXPECT_EQ(log.WaitFor("alertActiveRemoved", 1).at(0).id, 1u);
  text.reset();
  EXPECT_EQ(log.WaitFor("alertTextRemoved", 1).at(0).id, 1u);

  // A key that is gone is forgotten: it comes back under a new id, and the topics that stay
  // here (looked up above) no longer carry the old one.
  EXPECT_EQ(wpi::nt::GetTopicUserValue(
                wpi::nt::GetTopic(daemon.GetHandle(), "/Netcomm/Alerts/Drive/text")),
            0u);
  // The returning key gets id 3; ids are not reused.
  auto textAgain = robot.GetStringTopic("/Netcomm/Alerts/Drive/text").Publish();
  const std::vector<Call> readded = log.WaitFor("alertAdded", 3);
  EXPECT_EQ(readded.at(2).id, 3u);
  EXPECT_EQ(readded.at(2).text, "Drive");

  // Only one text value was set; the active topic carried 1 and then -2.
  EXPECT_EQ(log.Count("alertAdded"), 3u);
  EXPECT_EQ(log.Count("alertText"), 1u);
  EXPECT_EQ(log.Count("alertActive"), 2u);
}

// Alerts come and go for as long as the program runs: the bridge keeps only the keys that have
// a published topic.
TEST_F(BridgeFixture, AlertsThatAreGoneAreForgotten) {
  StartBridge();
  constexpr size_t kAlerts = 40;
  for (size_t i = 0; i < kAlerts; ++i) {
    const std::string base = "/Netcomm/Alerts/Gone" + std::to_string(i);
    // Both publishers go out of scope at the end of each pass, so every alert is published and
    // then removed again.
    auto text = robot.GetStringTopic(base + "/text").Publish();
    auto active = robot.GetIntegerTopic(base + "/active").Publish();
    text.Set("text " + std::to_string(i));
    active.Set(1);
    // Flush sends both values before waiting, so alert i's active value arrives with id i + 1.
    robot.Flush();
    ASSERT_EQ(log.WaitFor("alertActive", i + 1).at(i).id, i + 1);
  }
  // Kept: one published alert, and the text topic of another whose active topic goes.
  auto kept = robot.GetStringTopic("/Netcomm/Alerts/Kept/text").Publish();
  auto half = robot.GetStringTopic("/Netcomm/Alerts/Half/text").Publish();
  auto halfActive = robot.GetIntegerTopic("/Netcomm/Alerts/Half/active").Publish();
  // 40 alerts plus Kept and Half.
  log.WaitFor("alertAdded", kAlerts + 2);
  // Assigning an empty publisher releases Half's active topic while its text topic stays
  // published.
  halfActive = wpi::nt::IntegerPublisher{};
  // Every removed alert's text topic is gone, but not Kept's or Half's; the active topics removed
  // are the 40 plus Half's.
  ASSERT_EQ(log.WaitFor("alertTextRemoved", kAlerts).size(), kAlerts);
  ASSERT_EQ(log.WaitFor("alertActiveRemoved", kAlerts + 1).size(), kAlerts + 1);
  // Only Kept and Half still have a published topic.
  EXPECT_EQ(server->AlertKeyCount(), 2u);

  // The half-removed alert keeps its id; a new key gets the next one.
  halfActive = robot.GetIntegerTopic("/Netcomm/Alerts/Half/active").Publish();
  halfActive.Set(7);
  // Half was the 42nd key, so its republished active topic is reported with id kAlerts + 2 = 42.
  EXPECT_EQ(log.WaitFor("alertActive", kAlerts + 1).at(kAlerts).id, kAlerts + 2);
}

TEST_F(BridgeFixture, AlertsThatExistBeforeTheStartAreAnnounced) {
  auto text = robot.GetStringTopic("/Netcomm/Alerts/Early/text").Publish();
  text.Set("from before");
  robot.Flush();
  // Waiting until the hub knows the topic means it already exists when the bridge starts.
  ASSERT_TRUE(WaitUntil([&] {
    return wpi::nt::GetTopicExists(
        wpi::nt::GetTopic(hub.GetHandle(), "/Netcomm/Alerts/Early/text"));
  }));
  StartBridge();
  const std::vector<Call> added = log.WaitFor("alertAdded", 1);
  EXPECT_EQ(added.at(0).id, 1u);
  EXPECT_EQ(added.at(0).text, "Early");
  const std::vector<Call> texts = log.WaitFor("alertText", 1);
  EXPECT_EQ(texts.at(0).text, "from before");
}

// ---- Process id ----

TEST_F(BridgeFixture, TheProcessIdIsGrantedToTheFirstProgramUntilItLeaves) {
  StdoutCapture output;
  StartBridge();
  // Two programs under the same identity, competing for the process id.
  NetworkTableInstance first = NetworkTableInstance::Create();
  NetworkTableInstance second = NetworkTableInstance::Create();
  Connect(first, "MainRobotApp");
  Connect(second, "MainRobotApp");

  // As the robot program does it: the id as the default value of its request.
  auto allowedFirst = first.GetIntegerTopic("/Netcomm/Control/RobotPidAllowed").Subscribe(0);
  auto requestFirst =
      first.GetIntegerTopic("/Netcomm/Control/RobotPidRequested").Publish(kControllerOptions);
  // The request goes out as the topic's default value; the grant then appears on RobotPidAllowed
  // as an int topic.
  requestFirst.SetDefault(4242);
  ASSERT_TRUE(WaitUntil([&] { return allowedFirst.Get() == 4242; }));
  EXPECT_EQ(allowedFirst.GetTopic().GetTypeString(), "int");

  {
    auto requestSecond =
        second.GetIntegerTopic("/Netcomm/Control/RobotPidRequested").Publish(kControllerOptions);
    requestSecond.Set(5151);
    // The second request is refused while the first holds the grant, and the line names the
    // granted id.
    EXPECT_TRUE(output.WaitForText("CurrentPid is already set, rejecting: 4242\n"));
    // Its publisher goes while the first still publishes: the topic stays, so does the grant.
  }
  auto allowedSecond = second.GetIntegerTopic("/Netcomm/Control/RobotPidAllowed").Subscribe(0);
  ASSERT_TRUE(WaitUntil([&] { return allowedSecond.Get() == 4242; }));

  // The first program's process ends: its request is unpublished and the grant withdrawn.
  NetworkTableInstance::Destroy(first);
  ASSERT_TRUE(WaitUntil([&] { return allowedSecond.Get() == 0; }));
  auto requestAgain =
      second.GetIntegerTopic("/Netcomm/Control/RobotPidRequested").Publish(kControllerOptions);
  // Once the first grant is withdrawn, the remaining program's request is granted.
  requestAgain.SetDefault(5151);
  EXPECT_TRUE(WaitUntil([&] { return allowedSecond.Get() == 5151; }));
  NetworkTableInstance::Destroy(second);
}

// ---- Joystick outputs ----

class JoystickOutputsTest : public BridgeFixture {
 protected:
  // Starts the bridge, then makes a raw publisher of the JoystickOutput type for each of joysticks
  // 0 to 5.
  void SetUp() override {
    BridgeFixture::SetUp();
    StartBridge();
    for (size_t i = 0; i < publishers.size(); ++i) {
      publishers[i] = robot.GetRawTopic("/Netcomm/Outputs/JoystickOutput/" + std::to_string(i))
                          .PublishEx(TypeStringOf<pyx::JoystickOutput>(), nlohmann::json::object(),
                                     kControllerOptions);
    }
  }

  // Publishes the bytes on joystick i and waits until the bridge's instance holds them.
  void SetBytes(size_t i, const std::vector<uint8_t>& bytes) {
    // Waiting until the bridge's instance holds the bytes means the next call to the server reads
    // them.
    publishers[i].Set(bytes);
    ASSERT_TRUE(
        DaemonSees("/Netcomm/Outputs/JoystickOutput/" + std::to_string(i), Value::MakeRaw(bytes)));
  }
  void SetOutput(size_t i, const pyx::JoystickOutput& output) { SetBytes(i, Encode(output)); }

  std::array<wpi::nt::RawPublisher, 6> publishers;
  // The reply buffer; the writers below use 1480 as its end.
  std::array<uint8_t, 1480> reply{};
};

TEST_F(JoystickOutputsTest, TheTagCoversJoysticksUpToTheHighestNonZero) {
  // Writing starts at offset 24. With nothing published the call succeeds and writes nothing.
  tbc::UdpReplyWriter writer{reply.data(), 24, 1480};
  EXPECT_TRUE(server->AppendJoystickOutputsTag(writer));  // nothing published
  EXPECT_EQ(writer.length, 24);

  const pyx::JoystickOutput two{.ledRed = 1,
                                .ledGreen = 2,
                                .ledBlue = 3,
                                .rumbleLeft = 0x0405,
                                .rumbleRight = 0x0607,
                                .triggerRumbleLeft = 0x0809,
                                .triggerRumbleRight = 0xFFFE};
  SetOutput(2, two);
  ASSERT_TRUE(server->AppendJoystickOutputsTag(writer));
  // Joysticks 0 to 2 go out, 11 bytes each: 33 bytes plus the length byte (34) and tag 46.
  ASSERT_EQ(writer.length, 24 + 2 + 33);
  // Joysticks 0 and 1 are 22 zero bytes. Joystick 2 is red, green and blue, then the four 16-bit
  // rumble values high byte first: 4 5, 6 7, 8 9, 0xFF 0xFE.
  const std::vector<uint8_t> expected{34, 46, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0,   0,
                                      0,  0,  0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xFF, 0xFE};
  ASSERT_EQ(expected.size(), 35u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), reply.begin() + 24));

  // Joysticks 0 and 5: all six go out.
  SetOutput(2, {});
  SetOutput(0, {.rumbleLeft = 1});
  SetOutput(5, {.ledBlue = 9});
  // The offset moves to 8 to check the tag is written where the writer stands.
  writer.length = 8;
  ASSERT_TRUE(server->AppendJoystickOutputsTag(writer));
  // The highest non-zero is joystick 5, so 6 × 11 = 66 bytes go out with the length byte 67.
  EXPECT_EQ(writer.length, 8 + 2 + 66);
  EXPECT_EQ(reply[8], 67);
  EXPECT_EQ(reply[9], 46);
  EXPECT_EQ(reply[10 + 3], 0);  // joystick 0 rumble left, high byte
  EXPECT_EQ(reply[10 + 4], 1);
  // 55 = 5 × 11 puts joystick 5 at this point, and blue is its third byte.
  EXPECT_EQ(reply[10 + 55 + 2], 9);  // joystick 5 blue
}

TEST_F(JoystickOutputsTest, NoRoomMeansFalseAndNothingWritten) {
  SetOutput(0, {.ledRed = 255});
  // 68 bytes are needed whatever the count: 67 free is too few even for one joystick.
  tbc::UdpReplyWriter full{reply.data(), 1480 - 67, 1480};
  reply.fill(0xAA);
  EXPECT_FALSE(server->AppendJoystickOutputsTag(full));
  // With too little room the length is left as it was and the buffer stays untouched (all 0xAA).
  EXPECT_EQ(full.length, 1480 - 67);
  EXPECT_TRUE(std::all_of(reply.begin(), reply.end(), [](uint8_t b) { return b == 0xAA; }));

  tbc::UdpReplyWriter enough{reply.data(), 1480 - 68, 1480};
  EXPECT_TRUE(server->AppendJoystickOutputsTag(enough));
  // With 68 free bytes only joystick 0 goes out: 2 + 11 bytes.
  EXPECT_EQ(enough.length, 1480 - 68 + 13);
}

TEST_F(JoystickOutputsTest, AnOutputThatDoesNotDecodeCountsAsZero) {
  SetOutput(1, {.ledGreen = 7});
  SetBytes(3, {0xFF, 0xFF, 0xFF});
  const auto outputs = server->GetJoystickOutputs();
  EXPECT_EQ(outputs[1], (pyx::JoystickOutput{.ledGreen = 7}));
  // Three 0xFF bytes do not decode, so joystick 3 counts as all zero; the highest non-zero is
  // joystick 1, so two joysticks give 22 bytes plus the length byte 23.
  EXPECT_EQ(outputs[3], pyx::JoystickOutput{});
  tbc::UdpReplyWriter writer{reply.data(), 8, 1480};
  ASSERT_TRUE(server->AppendJoystickOutputsTag(writer));
  EXPECT_EQ(writer.length, 8 + 2 + 22);
  EXPECT_EQ(reply[8], 23);
}

// ---- Power distribution ----

TEST_F(BridgeFixture, PowerDistributionFramesAreGivenWhenCompleteAndFresh) {
  StartBridge();
  // One device id and four raw "pd" frame topics under /pd/0.
  auto device = robot.GetIntegerTopic("/pd/0/deviceid").Publish(kControllerOptions);
  std::array<wpi::nt::RawPublisher, 4> frames;
  for (size_t j = 0; j < frames.size(); ++j) {
    frames[j] = robot.GetRawTopic("/pd/0/frame" + std::to_string(j))
                    .PublishEx("pd", nlohmann::json::object(), kControllerOptions);
  }
  const std::array<std::vector<uint8_t>, 4> values{
      std::vector<uint8_t>{1, 2, 3},                         // padded
      std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8},          // exact
      std::vector<uint8_t>{9, 9, 9, 9, 9, 9, 9, 9, 10, 11},  // cut
      std::vector<uint8_t>{}};                               // empty value, present

  // Frames without a device: nothing.
  for (size_t j = 0; j < 3; ++j) {
    frames[j].Set(values[j]);
    ASSERT_TRUE(DaemonSees("/pd/0/frame" + std::to_string(j), Value::MakeRaw(values[j])));
  }
  EXPECT_EQ(server->GetPowerDistributionFrames(), std::nullopt);
  // A device but a frame missing: nothing.
  device.Set(0x1'0001'0005LL);
  // Only the low 32 bits of the id are kept: 0x1'0001'0005 becomes 0x0001'0005.
  ASSERT_TRUE(DaemonSees("/pd/0/deviceid", Value::MakeInteger(0x1'0001'0005LL)));
  EXPECT_EQ(server->GetPowerDistributionFrames(), std::nullopt);

  frames[3].Set(values[3]);
  ASSERT_TRUE(DaemonSees("/pd/0/frame3", Value::MakeRaw(values[3])));
  const std::optional<tbc::PowerDistributionFrames> result = server->GetPowerDistributionFrames();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->deviceId, 0x0001'0005u);
  using Frame = std::array<uint8_t, 8>;
  // Each frame is 8 bytes: a short value is padded with zeros, a long one cut, and an empty one is
  // all zero.
  EXPECT_EQ(result->frames[0], (Frame{1, 2, 3, 0, 0, 0, 0, 0}));
  EXPECT_EQ(result->frames[1], (Frame{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(result->frames[2], (Frame{9, 9, 9, 9, 9, 9, 9, 9}));
  EXPECT_EQ(result->frames[3], (Frame{}));

  // Nothing new: nothing. One new frame: all four again.
  EXPECT_EQ(server->GetPowerDistributionFrames(), std::nullopt);
  const std::vector<uint8_t> newer{4, 4};
  frames[1].Set(newer);
  ASSERT_TRUE(DaemonSees("/pd/0/frame1", Value::MakeRaw(newer)));
  const std::optional<tbc::PowerDistributionFrames> again = server->GetPowerDistributionFrames();
  ASSERT_TRUE(again.has_value());
  // Only frame 1 changed, yet all four come back, frame 0 with the same value as before.
  EXPECT_EQ(again->frames[1], (Frame{4, 4, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(again->frames[0], result->frames[0]);
  EXPECT_EQ(server->GetPowerDistributionFrames(), std::nullopt);

  // The "no device" marker is 2^32 - 1 as a 64-bit value, not -1.
  device.Set(-1);
  ASSERT_TRUE(DaemonSees("/pd/0/deviceid", Value::MakeInteger(-1)));
  frames[0].Set(newer);
  ASSERT_TRUE(DaemonSees("/pd/0/frame0", Value::MakeRaw(newer)));
  const std::optional<tbc::PowerDistributionFrames> minusOne = server->GetPowerDistributionFrames();
  ASSERT_TRUE(minusOne.has_value());
  // -1 is taken as a device whose id reads 0xFFFF'FFFF once cut to 32 bits.
  EXPECT_EQ(minusOne->deviceId, 0xFFFF'FFFFu);
  device.Set(4294967295LL);
  frames[0].Set(values[0]);
  ASSERT_TRUE(DaemonSees("/pd/0/deviceid", Value::MakeInteger(4294967295LL)));
  ASSERT_TRUE(DaemonSees("/pd/0/frame0", Value::MakeRaw(values[0])));
  // 4294967295 is the marker, so nothing is given even though frame 0 changed.
  EXPECT_EQ(server->GetPowerDistributionFrames(), std::nullopt);
}

// ---- Op-mode list ----

struct ListedMode {
  std::string name, group, description;
  uint64_t hash;
  int32_t textColor, backgroundColor;
};

// Parses one op-mode frame: two-byte length, tag 19, a count byte, then per mode three texts, an
// 8-byte hash and two 4-byte colours. The checks require the length to cover the whole buffer and
// every byte to be used.
std::vector<ListedMode> ReadOpModeFrame(const std::vector<uint8_t>& bytes) {
  FrameReader reader(bytes);
  const uint64_t length = reader.Number(2);
  EXPECT_EQ(length + 2, bytes.size());
  EXPECT_EQ(reader.Number(1), 19u);
  const uint64_t count = reader.Number(1);
  std::vector<ListedMode> modes;
  for (uint64_t i = 0; i < count; ++i) {
    ListedMode mode;
    mode.name = reader.ShortText();
    mode.group = reader.ShortText();
    mode.description = reader.ShortText();
    mode.hash = reader.Number(8);
    mode.textColor = static_cast<int32_t>(reader.Number(4));
    mode.backgroundColor = static_cast<int32_t>(reader.Number(4));
    modes.push_back(mode);
  }
  EXPECT_EQ(reader.Left(), 0u);
  return modes;
}

TEST_F(BridgeFixture, TheOpModeListFrameIsCutToItsLimits) {
  StartBridge();
  {
    FrameSink empty;
    // Nothing published: the frame is L = 2, tag 19 and a count of 0, and the call returns false.
    EXPECT_FALSE(server->WriteOpModeOptions(empty.Stream()));
    EXPECT_EQ(empty.Bytes(), (std::vector<uint8_t>{0, 2, 19, 0}));
  }

  auto options =
      robot.GetProtobufTopic<std::vector<pyx::OpMode>>("/Netcomm/OpModeOptions").Publish();
  std::vector<pyx::OpMode> modes;
  pyx::OpMode first;
  first.hash = 0xFFFF'FFFF'FFFF'FFFFull;
  // The two-byte é would take bytes 64 and 65, so the whole character is dropped and 63 bytes
  // remain.
  first.name = std::string(63, 'n') + "\xC3\xA9";  // the last character would straddle byte 64
  first.group = "Auto";
  first.description = "";
  first.textColor = -1;
  first.backgroundColor = 0x00112233;
  modes.push_back(first);
  // Hash 7, name, empty group, description and zero colours, in that order as the reads below
  // show.
  modes.emplace_back(7, "Teleop", "", "Drive", 0, 0);
  options.Set(modes);
  ASSERT_TRUE(DaemonSees("/Netcomm/OpModeOptions", Value::MakeRaw(Encode(modes))));

  FrameSink sink;
  EXPECT_FALSE(server->WriteOpModeOptions(sink.Stream()));
  const std::vector<ListedMode> listed = ReadOpModeFrame(sink.Bytes());
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, std::string(63, 'n'));
  EXPECT_EQ(listed[0].group, "Auto");
  // The all-ones hash keeps only its low 59 bits.
  EXPECT_EQ(listed[0].hash, 0x07FF'FFFF'FFFF'FFFFull);
  EXPECT_EQ(listed[0].textColor, -1);
  EXPECT_EQ(listed[0].backgroundColor, 0x00112233);
  EXPECT_EQ(listed[1].name, "Teleop");
  EXPECT_EQ(listed[1].description, "Drive");
  EXPECT_EQ(listed[1].hash, 7u);

  std::vector<pyx::OpMode> many;
  // 300 modes exceed the count byte's cap; the list keeps the first 255 in order, ending at m254.
  for (int i = 0; i < 300; ++i) many.emplace_back(i, "m" + std::to_string(i), "g", "d", 0, 0);
  options.Set(many);
  ASSERT_TRUE(DaemonSees("/Netcomm/OpModeOptions", Value::MakeRaw(Encode(many))));
  auto ready =
      robot.GetBooleanTopic("/Netcomm/Status/HasUserCodeReady").Publish(kControllerOptions);
  ready.Set(true);
  log.WaitFor("userCodeReady", 1);
  FrameSink manySink;
  // After HasUserCodeReady is set the call returns true; both calls before it returned false.
  EXPECT_TRUE(server->WriteOpModeOptions(manySink.Stream()));
  const std::vector<ListedMode> cut = ReadOpModeFrame(manySink.Bytes());
  ASSERT_EQ(cut.size(), 255u);
  EXPECT_EQ(cut.back().name, "m254");
}

// ---- Versions ----

struct VersionFrame {
  uint64_t type, id;
  std::string name, version;
  bool operator==(const VersionFrame&) const = default;
};

TEST_F(BridgeFixture, VersionFramesListNumericTypesAndIdsOnly) {
  StartBridge();
  {
    FrameSink unknown;
    server->WriteVersions(unknown.Stream(), false);
    FrameReader reader(unknown.Bytes());
    // L = 31: tag 10, four zero bytes, then "Robot_Lib_Version" (17) and "Unknown" (7), each with
    // a one-byte length.
    EXPECT_EQ(reader.Number(2), 7u + 17 + 7);
    EXPECT_EQ(reader.Number(1), 10u);
    EXPECT_EQ(reader.Number(4), 0u);
    EXPECT_EQ(reader.ShortText(), "Robot_Lib_Version");
    EXPECT_EQ(reader.ShortText(), "Unknown");
    EXPECT_EQ(reader.Left(), 0u);
  }

  std::vector<wpi::nt::StringPublisher> reports;
  auto report = [&](std::string_view path, std::string_view version) {
    const std::string name = "/Netcomm/Reporting/Versions/" + std::string(path);
    reports.push_back(robot.GetStringTopic(name).Publish());
    reports.back().Set(version);
    ASSERT_TRUE(DaemonSees(name, Value::MakeString(version))) << name;
  };
  // Accepted: type 31 with id 0, "007" read as 7, the largest 32-bit id with a 300-byte version,
  // and type 7. Rejected: a type above 255, an id of 2^32, a negative id, and text that is not all
  // digits.
  report("31/0/WPILib", "2027.1.1");
  report("31/007/Vision", "3.0");
  report("31/4294967295/Last", std::string(300, 'v'));
  report("7/3/Motor", "1.2");
  report("256/0/TooBig", "x");
  report("31/4294967296/TooBig", "x");
  report("31/-1/Negative", "x");
  report("31/1a/NotNumber", "x");
  report("x/0/NotNumber", "x");
  // An integer under the prefix is not a version string and is left out.
  auto notString = robot.GetIntegerTopic("/Netcomm/Reporting/Versions/7/3/Count").Publish();
  notString.Set(5);
  ASSERT_TRUE(DaemonSees("/Netcomm/Reporting/Versions/7/3/Count", Value::MakeInteger(5)));

  FrameSink shortForm;
  server->WriteVersions(shortForm.Stream(), false);
  FrameReader shortReader(shortForm.Bytes());
  // Skips the length, the tag and the four zero bytes; the short form gives the version reported
  // under 31/0/WPILib.
  shortReader.Number(7);
  EXPECT_EQ(shortReader.ShortText(), "Robot_Lib_Version");
  EXPECT_EQ(shortReader.ShortText(), "2027.1.1");

  FrameSink full;
  // The full form writes one tag-28 frame per accepted report.
  server->WriteVersions(full.Stream(), true);
  const std::vector<uint8_t> bytes = full.Bytes();
  FrameReader reader(bytes);
  std::vector<VersionFrame> frames;
  while (reader.Left() > 0) {
    const size_t left = reader.Left();
    const uint64_t length = reader.Number(2);
    EXPECT_EQ(reader.Number(1), 28u);
    VersionFrame frame;
    frame.type = reader.Number(1);
    frame.id = reader.Number(4);
    frame.name = reader.ShortText();
    frame.version = reader.ShortText();
    // 8 = tag, type byte, four id bytes and the two one-byte text lengths.
    EXPECT_EQ(length, 8 + frame.name.size() + frame.version.size());
    EXPECT_EQ(left - reader.Left(), length + 2);
    frames.push_back(frame);
  }
  // Tables in ascending byte order of their names.
  const std::vector<VersionFrame> expected{
      {31, 0, "WPILib", "2027.1.1"},
      {31, 7, "Vision", "3.0"},
      {31, 4294967295u, "Last", std::string(255, 'v')},
      {7, 3, "Motor", "1.2"},
  };
  // The order follows the byte order of the topic paths: "31/0/" sorts before "31/007/" because
  // '/' is below '0', and "7/..." comes after every "31/...".
  EXPECT_EQ(frames, expected);
}

}  // namespace
}  // namespace bridge_test
