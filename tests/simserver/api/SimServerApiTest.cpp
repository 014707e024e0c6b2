// A robot program that uses only the C interface of the shared library, with the simulated
// server started in its own process, and the test driver station on ports 1740 and 1741.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "pyxcomm/pyxcomm.h"
#include "support/TestDriverStation.h"

using namespace std::chrono_literals;
using test::Be16;
using test::BeFloat;
using test::TcpFrame;

namespace {

// Tags of the TCP frames the driver station and console clients receive, matched against
// TcpFrame::id; the test matches no other tags by name.
constexpr uint8_t kTagErrorInfo = 11;
constexpr uint8_t kTagConsoleLine = 12;
constexpr uint8_t kTagOpModeList = 19;
constexpr uint8_t kTagCrashInfo = 20;
constexpr uint8_t kTagUptime = 21;
constexpr uint8_t kTagDisplayText = 26;

// The result points into s and adds no terminator, so the characters behind s must outlive every
// call that is given this PYX_String.
PYX_String Text(std::string_view s) { return PYX_String{s.data(), s.size()}; }

// memcpy copies name.size() and group.size() bytes into fixed arrays, and each length is cast to
// uint8_t, so callers must keep both texts within those arrays.
PYX_OpModeOption Mode(int64_t hash, std::string_view name, std::string_view group) {
  PYX_OpModeOption m{};
  m.hash = hash;
  m.nameLength = static_cast<uint8_t>(name.size());
  std::memcpy(m.name, name.data(), name.size());
  m.groupLength = static_cast<uint8_t>(group.size());
  std::memcpy(m.group, group.data(), group.size());
  return m;
}

TEST(SimServerApiTest, RobotProgramAndDriverStationThroughTheSimulatedServer) {
  // An empty string means the driver station ports are free; any other text is printed as the
  // reason for failing.
  const std::string held = test::WaitForFreeDsPorts();
  ASSERT_TRUE(held.empty()) << held;
  ASSERT_TRUE(test::Eventually([] { return test::TcpPortIsFree(6810); }, std::chrono::seconds{30}))
      << "TCP port 6810 is held by another process; this test needs it free";

  // The server is started before the main robot role is claimed, and the test waits for it before
  // setting the team or battery voltage.
  ASSERT_EQ(PYX_SimSystemServer_Initialize(), PYX_OK);
  ASSERT_EQ(PYX_InitializeMainRobotApp(), PYX_OK);
  ASSERT_TRUE(PYX_DsComms_WaitForSystemServer(5000));
  const PYX_String team = Text("4321");
  EXPECT_EQ(PYX_SimSystemServer_SetTeam(&team), PYX_OK);
  EXPECT_EQ(PYX_SimSystemServer_SetBatteryVoltage(12.5), PYX_OK);

  test::TestDriverStation ds;
  ASSERT_TRUE(ds.Connected());
  // Waits for a frame whose id is zero on the driver station's TCP link before the console client
  // connects.
  ASSERT_TRUE(ds.Tcp().WaitFor([](const TcpFrame& f) { return !f.id; }));
  test::TcpFrameClient console{test::kConsolePort};
  ASSERT_TRUE(console.ok());
  // The console client may not be served at once, so probe lines are written until one reaches it;
  // the loop below then reads frames until 300 ms pass with none, so later waits start from alpha.
  ASSERT_TRUE(test::Eventually([&] {
    const PYX_String probe = Text("probe");
    PYX_Console_WriteLine(&probe);
    return console.ReadFrame(50ms).has_value();
  }));
  while (console.ReadFrame(300ms)) {
  }

  // Console lines, an error report and a crash report.
  for (std::string_view line : {"alpha", "beta"}) {
    const PYX_String s = Text(line);
    EXPECT_EQ(PYX_Console_WriteLine(&s), PYX_OK);
  }
  const PYX_String details = Text("arm stalled");
  const PYX_String location = Text("Arm.c:40");
  const PYX_String stack = Text("main");
  EXPECT_EQ(PYX_Console_WriteError(1, -12, &details, &location, &stack), PYX_OK);
  const PYX_String crash = Text("fatal");
  EXPECT_EQ(PYX_Console_WriteProgramCrash(&crash, &location, &stack), PYX_OK);
  // Both clients must see the console lines and the error report; only the driver station is
  // checked for the crash report.
  for (test::TcpFrameClient* client : {&console, &ds.Tcp()}) {
    auto alpha = client->WaitFor(
        [](const TcpFrame& f) { return f.id == kTagConsoleLine && f.data.substr(6) == "alpha"; });
    ASSERT_TRUE(alpha);
    auto beta = client->WaitForTag(kTagConsoleLine);
    ASSERT_TRUE(beta);
    EXPECT_EQ(beta->data.substr(6), "beta");
    // beta's counter must follow alpha's by one; the uint16_t cast lets a counter of 65535 be
    // followed by 0.
    EXPECT_EQ(Be16(beta->data, 4), static_cast<uint16_t>(Be16(alpha->data, 4) + 1));
    EXPECT_GT(BeFloat(beta->data, 0), 0.0F);
    auto error = client->WaitForTag(kTagErrorInfo);
    ASSERT_TRUE(error);
    EXPECT_NE(error->data.find("arm stalled"), std::string::npos);
  }
  auto crashFrame = ds.Tcp().WaitForTag(kTagCrashInfo);
  ASSERT_TRUE(crashFrame);
  EXPECT_NE(crashFrame->data.find("fatal"), std::string::npos);

  // The display before the driver station is ready, then the whole screen on its ready tag.
  EXPECT_EQ(PYX_DsCommsControl_SetHasUserCode(1), PYX_OK);
  const PYX_String ansi = Text("\033[1;1HSimulated");
  EXPECT_EQ(PYX_DsCommsControl_WriteAnsi(&ansi), PYX_OK);
  std::optional<TcpFrame> screen;
  // The ready tag is sent again on each try, and the display frame must contain "Simulated" within
  // 10 s.
  ASSERT_TRUE(test::Eventually(
      [&] {
        EXPECT_TRUE(ds.SendReady());
        screen = ds.Tcp().WaitForTag(kTagDisplayText);
        return screen && screen->data.find("Simulated") != std::string::npos;
      },
      10s));

  // The op-mode list once user code is ready.
  const PYX_OpModeOption modes[] = {Mode(11, "Auto", "Autonomous"), Mode(12, "Drive", "Teleop")};
  EXPECT_EQ(PYX_DsCommsControl_SetOpModeOptions(modes, 2), PYX_OK);
  EXPECT_EQ(PYX_DsCommsControl_SetHasUserCodeReady(1), PYX_OK);
  auto list = ds.Tcp().WaitFor([](const TcpFrame& f) {
    // The first data byte is the number of modes, so a list frame that does not hold both modes is
    // skipped.
    return f.id == kTagOpModeList && !f.data.empty() && f.data[0] == 2;
  });
  ASSERT_TRUE(list);
  EXPECT_NE(list->data.find("Drive"), std::string::npos);

  // Match information and joystick descriptors from the driver station.
  ASSERT_TRUE(ds.SendMatchInfo("Qualifier", 2, 17, 0));
  ASSERT_TRUE(ds.SendJoystickDescriptors({{true, 1, 3, "Pad"}}));
  PYX_MatchInfo info{};
  // The getter is polled until it returns PYX_OK, which happens once the match information has
  // reached the program.
  ASSERT_TRUE(test::Eventually([&] { return PYX_DsComms_GetMatchInfo(&info) == PYX_OK; }));
  EXPECT_EQ(std::string(info.eventName, info.eventNameLength), "Qualifier");
  EXPECT_EQ(info.matchType, 2);
  EXPECT_EQ(info.matchNumber, 17);
  PYX_JoystickDescriptors descriptors{};
  ASSERT_TRUE(
      test::Eventually([&] { return PYX_DsComms_GetJoystickDescriptors(&descriptors) == PYX_OK; }));
  ASSERT_EQ(descriptors.count, 1);
  EXPECT_EQ(descriptors.descriptors[0].isGamepad, 1);
  EXPECT_EQ(descriptors.descriptors[0].supportedOutputs, 3);
  EXPECT_EQ(std::string(descriptors.descriptors[0].name, descriptors.descriptors[0].nameLength),
            "Pad");

  // The uptime counts the robot program as connected.
  ASSERT_TRUE(ds.SendReady());
  auto uptime = ds.Tcp().WaitForTag(kTagUptime);
  ASSERT_TRUE(uptime);
  // The float at byte 4 of the uptime frame must be above zero.
  EXPECT_GT(BeFloat(uptime->data, 4), 0.0F);

  // Console lines written far faster than the server takes them: the program keeps its link,
  // the lines that arrive are whole and in order, and those that could not go are counted on
  // the driver station's console.
  console.Close();
  constexpr long kFloodLines = 200;
  std::string line;
  for (long i = 0; i < kFloodLines; ++i) {
    line = "flood " + std::to_string(i) + " ";
    // Each line, such as "flood 7 ", is padded with 'x' to 1 MiB, so 200 lines make about 200 MiB.
    line.resize(size_t{1} << 20, 'x');
    const PYX_String s = Text(line);
    EXPECT_EQ(PYX_Console_WriteLine(&s), PYX_OK);
  }
  constexpr std::string_view kNoticeEnd = " console lines dropped";
  std::vector<long> arrived;
  long counted = 0;
  // Each of the 200 lines must be accounted for, either by arriving or by being counted in a drop
  // notice; a timed-out wait ends the loop early.
  while (static_cast<long>(arrived.size()) + counted < kFloodLines) {
    auto frame = ds.Tcp().WaitForTag(kTagConsoleLine);
    if (!frame) break;
    const std::string_view text = std::string_view(frame->data).substr(6);
    if (text.starts_with("flood ")) {
      // atol stops at the space after the number, so "flood 42 xxx" yields 42.
      arrived.push_back(std::atol(std::string(text.substr(6, 8)).c_str()));
    } else if (text.ends_with(kNoticeEnd)) {
      // A notice begins with its count, so "37 console lines dropped" adds 37.
      counted += std::atol(std::string(text).c_str());
    }
  }
  EXPECT_EQ(static_cast<long>(arrived.size()) + counted, kFloodLines);
  EXPECT_GT(counted, 0) << "every line went: the flood tests nothing";
  EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
  // With a zero wait this only checks that the program still has its link to the server after the
  // flood.
  EXPECT_TRUE(PYX_DsComms_WaitForSystemServer(0));
}

}  // namespace
