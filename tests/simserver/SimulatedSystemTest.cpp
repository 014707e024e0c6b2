// The whole system on loopback, as a robot programmer runs it: the robot program (this test,
// through the C interface only) starts the simulated system server in its own process and
// claims the main robot role; a scripted driver station sends control datagrams to port 1110
// and reads the replies and the TCP frames. The server lives until the process ends, so the
// cases share it and run in the order written.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pyx/simserver/ControlDatagram.h"
#include "pyx/simserver/UdpPacket.h"
#include "pyx/simserver/UdpReply.h"
#include "pyxcomm/pyxcomm.h"
#include "support/DsDatagram.h"
#include "support/TestDriverStation.h"

using namespace std::chrono_literals;
using pyx::test::DsDatagram;
using Bytes = std::vector<uint8_t>;

namespace {

// Counts calls of the new-data callback; RobotSees reads it before and after a round trip to tell
// that control data arrived after its own send, not from an earlier datagram.
std::atomic<uint64_t> gCallbacks{0};
void OnNewData() { gCallbacks.fetch_add(1); }

PYX_String Text(const char* text) {
  PYX_String s;
  PYX_InitString(&s, text);
  return s;
}

// One reply datagram: the raw bytes, which the cases index directly for the status, trace and
// battery bytes, and the parsed tags when the bytes parse as robot-to-driver-station. Tag gives
// the data of the first tag with that id, or nullopt when parsing failed or no such tag came.
struct Reply {
  Bytes bytes;
  std::optional<pyx::ParsedUdpPacket> packet;
  std::optional<Bytes> Tag(uint8_t id) const {
    if (!packet) return std::nullopt;
    for (const auto& tag : packet->tags) {
      if (tag.id == id) return Bytes(tag.data.begin(), tag.data.end());
    }
    return std::nullopt;
  }
};

class SimulatedSystemTest : public testing::Test {
 protected:
  // Runs once for the whole suite, in a fixed order: the ports must be free before the server
  // starts, the role must be claimed before waiting up to 10 000 ms for the server, and the
  // callback is registered before any case sends a datagram.
  static void SetUpTestSuite() {
    const std::string held = test::WaitForFreeDsPorts();
    ASSERT_TRUE(held.empty()) << held;
    ASSERT_TRUE(test::Eventually([] { return test::TcpPortIsFree(6810); }, 30s))
        << "TCP port 6810 is held by another process; this test needs it free";
    ASSERT_EQ(PYX_SimSystemServer_Initialize(), PYX_OK);
    // The interface's client starts with the main robot role; only then can it see the server.
    ASSERT_EQ(PYX_InitializeMainRobotApp(), PYX_OK);
    ASSERT_TRUE(PYX_DsComms_WaitForSystemServer(10'000));
    ASSERT_EQ(PYX_DsComms_SetNewDataCallback(&OnNewData), PYX_OK);
    ds = new test::UdpDsSocket();
    ASSERT_TRUE(ds->ok());
  }

  // Sends one datagram and waits for one reply; nullopt only when sending or receiving fails. A
  // reply that does not parse is still returned, with an empty packet, so byte checks keep
  // working.
  static std::optional<Reply> RoundTrip(const DsDatagram& datagram) {
    if (!ds->Send(datagram.Bytes())) return std::nullopt;
    auto bytes = ds->Receive();
    if (!bytes) return std::nullopt;
    Reply reply{std::move(*bytes), std::nullopt};
    if (auto parsed = pyx::ParseUdpPacket(pyx::UdpDirection::RobotToDs, reply.bytes)) {
      reply.packet = std::move(*parsed);
    }
    return reply;
  }

  // Sends datagrams until the robot program's callback has run since and `match` holds for
  // the control data it reads.
  static bool RobotSees(
      const DsDatagram& datagram,
      const std::function<bool(const PYX_ControlData&, const PYX_Joysticks&)>& match) {
    // The outer Eventually repeats the whole send; each attempt records the count first, then
    // gives the callback up to 2 s to run before reading the data.
    return test::Eventually([&] {
      const uint64_t before = gCallbacks.load();
      if (!RoundTrip(datagram)) return false;
      if (!test::Eventually([&] { return gCallbacks.load() > before; }, 2s)) return false;
      PYX_ControlData control{};
      PYX_Joysticks joysticks{};
      return PYX_DsComms_GetControlDataWithJoysticks(&control, &joysticks) == PYX_OK &&
             match(control, joysticks);
    });
  }

  static inline test::UdpDsSocket* ds = nullptr;
};

// Until SetHasUserCode(1) the reply must lack the enabled status bit and carry the enable-refused
// flag; after it the case retries until both the enabled bit and the program-connected trace bit
// show, as the server takes up the change over time.
TEST_F(SimulatedSystemTest, EnableIsRefusedUntilTheRobotProgramAnnouncesItsCode) {
  auto reply = RoundTrip(DsDatagram{.control = 0x04});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes[3] & pyx::kStatusEnabled, 0);
  EXPECT_EQ(reply->bytes[7] & pyx::kFlagsEnableRefused, pyx::kFlagsEnableRefused);

  ASSERT_EQ(PYX_DsCommsControl_SetHasUserCode(1), PYX_OK);
  EXPECT_TRUE(test::Eventually([] {
    const auto r = RoundTrip(DsDatagram{.control = 0x04});
    return r && (r->bytes[3] & pyx::kStatusEnabled) && (r->bytes[4] & pyx::kTraceProgramConnected);
  })) << "the reply never showed the robot program and its enable";
}

// Tags 12, 43, 44 and the empty 45 make four joysticks, which is what the match waits for; tag 67
// carries the game data "RBR".
TEST_F(SimulatedSystemTest, JoysticksOfAllThreeFormsAndTheHeaderWordsReachTheRobotProgram) {
  const uint8_t form12[] = {2, 0x7F, 0x80, 10, 0x02, 0x01, 1, 0x00, 0x5A};
  const uint8_t form43[] = {2, 0x00, 0x64, 0xFF, 0x9C, 16, 0x00, 0x01, 3, 0x21, 0x04};
  const uint8_t form44[] = {0x03, 0x01, 0x00, 0xFF, 0x00, 0x05, 0x12, 0x34, 0x56, 0x78, 0x31};
  DsDatagram datagram{
      .control = 0x05, .station = 5, .matchTime = 97, .opMode = 0xF123'4567'89AB'CDEF};
  datagram.Tag(12, form12).Tag(43, form43).Tag(44, form44).Tag(45).Tag(67, "RBR");

  PYX_ControlData control{};
  PYX_Joysticks joysticks{};
  ASSERT_TRUE(RobotSees(datagram, [&](const PYX_ControlData& c, const PYX_Joysticks& j) {
    control = c;
    joysticks = j;
    return j.joystickCount == 4;
  })) << "the joysticks never reached the robot program";

  EXPECT_EQ(control.controlWord, pyx::kWordEnabled | 1 << 1 | pyx::kWordDsConnected |
                                     pyx::kWordWatchdogActive | pyx::kWordVersion2 | 0x0500);
  EXPECT_EQ(control.matchTime, 97);
  // The datagram sends 0xF123'4567'89AB'CDEF but the program reads 0x0123'4567'89AB'CDEF: the top
  // four bits are cleared on the way.
  EXPECT_EQ(control.currentOpMode, 0x0123'4567'89AB'CDEFu);
  EXPECT_EQ(std::string(control.gameData, control.gameDataLength), "RBR");

  // Form 12 uses one byte per axis: 0x7F becomes 32767 and 0x80 becomes -32768. A count of 10
  // buttons gives the mask 0x3FF, and the bytes 0x02 0x01 give 0x0201.
  const PYX_JoystickData& j12 = joysticks.joysticks[0];
  EXPECT_EQ(j12.availableAxes, 0x3);
  EXPECT_EQ(j12.axes[0], 32767);
  EXPECT_EQ(j12.axes[1], -32768);
  EXPECT_EQ(j12.availableButtons, 0x3FFu);
  EXPECT_EQ(j12.buttons, 0x0201u);
  EXPECT_EQ(j12.availablePovs, 0x1);
  EXPECT_EQ(j12.povs[0], 2);

  // Form 43 uses two bytes per axis: 0x0064 is 100 and 0xFF9C is -100. Its 16 buttons give 0xFFFF
  // and three POVs give the mask 0x7.
  const PYX_JoystickData& j43 = joysticks.joysticks[1];
  EXPECT_EQ(j43.axes[0], 100);
  EXPECT_EQ(j43.axes[1], -100);
  EXPECT_EQ(j43.availableButtons, 0xFFFFu);
  EXPECT_EQ(j43.buttons, 1u);
  EXPECT_EQ(j43.availablePovs, 0x7);
  EXPECT_EQ(j43.povs[0], 1);
  EXPECT_EQ(j43.povs[1], 2);
  EXPECT_EQ(j43.povs[2], 4);

  // Form 44 also reads axes as signed 16-bit words (0x0100 is 256, 0xFF00 is -256) and carries one
  // touchpad finger at 0x1234, 0x5678.
  const PYX_JoystickData& j44 = joysticks.joysticks[2];
  EXPECT_EQ(j44.availableAxes, 0x3);
  EXPECT_EQ(j44.axes[0], 0x0100);
  EXPECT_EQ(j44.axes[1], -256);
  ASSERT_EQ(j44.touchpadCount, 1);
  EXPECT_EQ(j44.touchpads[0].fingerCount, 1);
  EXPECT_EQ(j44.touchpads[0].fingers[0].down, 1);
  EXPECT_EQ(j44.touchpads[0].fingers[0].x, 0x1234);
  EXPECT_EQ(j44.touchpads[0].fingers[0].y, 0x5678);
  EXPECT_EQ(j44.availableButtons, 0x3u);
  EXPECT_EQ(j44.buttons, 1u);

  // Tag 45 has no data, so the fourth joystick exists but offers nothing.
  const PYX_JoystickData& empty = joysticks.joysticks[3];
  EXPECT_EQ(empty.availableAxes, 0);
  EXPECT_EQ(empty.availableButtons, 0u);
}

// All three values may first show in different replies, so each seen flag sticks across attempts.
// The 33-byte output tag puts ledBlue at byte 24 and 0xBEEF big-endian in bytes 31 and 32. A
// battery of 12.5 V shows as 12 and 128, since the fraction 0.5 is 128/256.
TEST_F(SimulatedSystemTest, WhatTheRobotProgramSetsShowsInTheReplies) {
  PYX_JoystickOutput output{};
  output.ledBlue = 200;
  output.triggerRumbleRight = 0xBEEF;
  ASSERT_EQ(PYX_DsCommsControl_SetJoystickOutputs(2, &output), PYX_OK);
  ASSERT_EQ(PYX_SimSystemServer_SetBatteryVoltage(12.5), PYX_OK);
  ASSERT_EQ(PYX_DsCommsControl_SetOpModeTrace(0x77), PYX_OK);

  bool sawOutputs = false, sawBattery = false, sawTrace = false;
  ASSERT_TRUE(test::Eventually([&] {
    const auto reply = RoundTrip(DsDatagram{.control = 0x04});
    if (!reply) return false;
    if (const auto tag = reply->Tag(pyx::kReplyTagJoystickOutputs)) {
      Bytes expected(33, 0);
      expected[24] = 200;
      expected[31] = 0xBE;
      expected[32] = 0xEF;
      EXPECT_EQ(*tag, expected);
      sawOutputs = true;
    }
    if (reply->bytes[5] == 12 && reply->bytes[6] == 128) sawBattery = true;
    if (reply->bytes[4] & pyx::kTraceOpModeV2) {
      EXPECT_EQ(reply->bytes[8], 0x77);
      sawTrace = true;
    }
    return sawOutputs && sawBattery && sawTrace;
  })) << "outputs "
      << sawOutputs << ", battery " << sawBattery << ", trace " << sawTrace;
}

TEST_F(SimulatedSystemTest, ConsoleLinesReachTheDriverStation) {
  test::TestDriverStation tcp;
  ASSERT_TRUE(tcp.Connected());
  const PYX_String line = Text("hello from the robot");
  // The driver station keeps its datagrams coming: without them the link, TCP included, is
  // dropped after 500 ms.
  bool frame = false;
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Each pass keeps the link alive, writes the line again and drains frames for 20 ms at a time,
  // so the line may arrive more than once. Frame 12 carries the text after a six-byte header.
  while (!frame && std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(RoundTrip(DsDatagram{}));
    PYX_Console_WriteLine(&line);
    while (const auto f = tcp.Tcp().ReadFrame(20ms)) {
      if (f->id == 12 && f->data.size() > 6 && f->data.substr(6) == "hello from the robot") {
        frame = true;
      }
    }
  }
  EXPECT_TRUE(frame) << "the console line never reached the driver station";
}

// A control byte of 0x84 latches the stop and clears the watchdog bit. Each of the next 49 unlatch
// requests must leave it latched. The 50th, sent by RobotSees with 0x04, releases it and the
// watchdog returns.
TEST_F(SimulatedSystemTest, EmergencyStopLatchesUntilFiftyVersion2Commands) {
  ASSERT_TRUE(RobotSees(DsDatagram{.control = 0x84}, [](const PYX_ControlData& c, auto&) {
    return (c.controlWord & pyx::kWordEstop) && !(c.controlWord & pyx::kWordWatchdogActive);
  }));
  for (int i = 0; i < 49; ++i) {
    const auto reply = RoundTrip(DsDatagram{.request = pyx::kRequestEstopUnlatch});
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->bytes[3] & pyx::kStatusEstop) << "released after " << i + 1;
  }
  EXPECT_TRUE(RobotSees(DsDatagram{.control = 0x04, .request = pyx::kRequestEstopUnlatch},
                        [](const PYX_ControlData& c, auto&) {
                          return !(c.controlWord & pyx::kWordEstop) &&
                                 (c.controlWord & pyx::kWordWatchdogActive);
                        }));
}

// The case enables first, then sends nothing more and waits for the enabled, connected and
// watchdog bits to clear together.
TEST_F(SimulatedSystemTest, TimeoutsDisableTheRobotProgram) {
  ASSERT_TRUE(RobotSees(DsDatagram{.control = 0x04}, [](const PYX_ControlData& c, auto&) {
    return c.controlWord & pyx::kWordEnabled;
  }));
  // The driver station falls silent.
  EXPECT_TRUE(test::Eventually([] {
    PYX_ControlData c{};
    return PYX_DsComms_GetControlData(&c) == PYX_OK &&
           (c.controlWord &
            (pyx::kWordEnabled | pyx::kWordDsConnected | pyx::kWordWatchdogActive)) == 0;
  })) << "the robot program stayed enabled without datagrams";
}

}  // namespace
