// System status through the C interface against a real NT4 system server on loopback: the
// values the controller's services publish under "/sys/" and "/diagnostics/", and the two
// settings the library publishes for them.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "SystemServer.h"
#include "pyx/nt/ProtobufTopic.h"
#include "pyx/schema/ProtobufTypes.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using devtest::SystemServer;
using devtest::WaitUntil;

// Every test takes the server from SystemServer::Get, and the first test relies on nothing having
// been published to it yet, so values set by one test can still be there for the tests after it.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { server = &SystemServer::Get(); }
  SystemServer* server = nullptr;
};

// Runs first in this program: the server has published nothing yet.
TEST_F(ControllerTest, GettersReportNoDataWithZeroedOutputsBeforeAnyValue) {
  // The output starts non-zero, so the check shows that a getter returning PYX_NO_DATA also writes
  // zero instead of leaving the output as it was.
  float volts = 9.9f;
  EXPECT_EQ(PYX_Controller_GetBatteryVoltage(&volts), PYX_NO_DATA);
  EXPECT_EQ(volts, 0.0f);
  PYX_Bool flag = 1;
  EXPECT_EQ(PYX_Controller_GetBrownedOut(&flag), PYX_NO_DATA);
  EXPECT_EQ(flag, 0);
  float values[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  // The count goes in as the buffer's capacity and comes back as the number of buses: with no data
  // it reports 5, zeroes only the first five slots and leaves slots 5 to 7 as 1.
  size_t count = 8;
  EXPECT_EQ(PYX_Controller_GetCanBusUtilizations(values, &count), PYX_NO_DATA);
  EXPECT_EQ(count, 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(values[i], 0.0f) << i;
  for (size_t i = 5; i < 8; ++i) EXPECT_EQ(values[i], 1.0f) << i;  // beyond the five buses
  count = 0;
  // A null buffer is accepted when the capacity is zero; the status is still PYX_NO_DATA and the
  // count stays 0.
  EXPECT_EQ(PYX_Controller_GetCanBusUtilizations(nullptr, &count), PYX_NO_DATA);
  EXPECT_EQ(count, 0u);
  // The string starts with a non-null pointer and a length of 1, so the check shows the getter
  // clears both.
  PYX_String team{"x", 1};
  EXPECT_EQ(PYX_Controller_GetTeamNumber(&team), PYX_NO_DATA);
  EXPECT_EQ(team.data, nullptr);
  EXPECT_EQ(team.length, 0u);
  flag = 1;
  EXPECT_EQ(PYX_Controller_GetWatchdogActive(&flag), PYX_NO_DATA);
  EXPECT_EQ(flag, 0);
}

TEST_F(ControllerTest, NullOutputsAreRefused) {
  size_t count = 1;
  EXPECT_EQ(PYX_Controller_GetBatteryVoltage(nullptr), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Controller_GetBrownedOut(nullptr), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Controller_GetCanBusUtilizations(nullptr, nullptr), PYX_ERR_NULL);
  // With a null buffer but a capacity of 1, the call is refused and the count is left as it was.
  EXPECT_EQ(PYX_Controller_GetCanBusUtilizations(nullptr, &count), PYX_ERR_NULL);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(PYX_Controller_GetTeamNumber(nullptr), PYX_ERR_NULL);
  EXPECT_EQ(PYX_Controller_GetWatchdogActive(nullptr), PYX_ERR_NULL);
}

TEST_F(ControllerTest, BatteryVoltageIsPassedOnAsAFloat) {
  float volts = 0;
  server->SetDouble("/sys/battery", 12.5);
  // Each value reaches the library over NT4 on loopback, so every check polls with WaitUntil until
  // the getter returns it.
  ASSERT_TRUE(WaitUntil(
      [&] { return PYX_Controller_GetBatteryVoltage(&volts) == PYX_OK && volts == 12.5f; }));
  server->SetDouble("/sys/battery", std::numeric_limits<double>::infinity());
  ASSERT_TRUE(WaitUntil(
      [&] { return PYX_Controller_GetBatteryVoltage(&volts) == PYX_OK && std::isinf(volts); }));
  server->SetDouble("/sys/battery", std::nan(""));
  ASSERT_TRUE(WaitUntil(
      [&] { return PYX_Controller_GetBatteryVoltage(&volts) == PYX_OK && std::isnan(volts); }));
  // The double is narrowed to float, so 1e300 comes back as infinity.
  server->SetDouble("/sys/battery", 1e300);  // beyond a float: infinity, not a crash
  ASSERT_TRUE(WaitUntil(
      [&] { return PYX_Controller_GetBatteryVoltage(&volts) == PYX_OK && std::isinf(volts); }));
}

TEST_F(ControllerTest, BrownoutIsAnyNonZeroValue) {
  PYX_Bool flag = 0;
  server->SetInteger("/sys/brownout", 2);
  ASSERT_TRUE(
      WaitUntil([&] { return PYX_Controller_GetBrownedOut(&flag) == PYX_OK && flag == 1; }));
  server->SetInteger("/sys/brownout", 0);
  ASSERT_TRUE(
      WaitUntil([&] { return PYX_Controller_GetBrownedOut(&flag) == PYX_OK && flag == 0; }));
  // Only zero reads as not browned out: 2 and -1 both give 1.
  server->SetInteger("/sys/brownout", -1);
  ASSERT_TRUE(
      WaitUntil([&] { return PYX_Controller_GetBrownedOut(&flag) == PYX_OK && flag == 1; }));
}

TEST_F(ControllerTest, TeamNumberIsAnOwnedCopyOfTheText) {
  PYX_String team{};
  server->SetString("/sys/team", "1234");
  ASSERT_TRUE(WaitUntil([&] {
    if (PYX_Controller_GetTeamNumber(&team) != PYX_OK) return false;
    bool done = team.length == 4 && std::string(team.data, team.length) == "1234";
    // The getter hands back a copy that the caller owns, so each successful read is freed,
    // including reads while polling.
    PYX_FreeString(&team);
    return done;
  }));
  server->SetString("/sys/team", "");
  ASSERT_TRUE(WaitUntil([&] {
    // The string is reset on each poll, so an empty team reads as data == nullptr with length 0
    // and not as a leftover value.
    team = PYX_String{"x", 1};
    if (PYX_Controller_GetTeamNumber(&team) != PYX_OK) return false;
    if (team.data != nullptr) {  // still the earlier text
      PYX_FreeString(&team);
      return false;
    }
    return team.length == 0;
  }));
}

TEST_F(ControllerTest, CanUtilisationIsTheFirstOfEachBusPair) {
  // Each bus has two values and only the first counts, so slot i gets ten[2*i]: bus 4 gets ten[8]
  // = 0.5, which is why the wait checks values[4].
  const std::vector<double> ten = {0.1, 9, 0.2, 9, 0.3, 9, 0.4, 9, 0.5, 9};
  server->SetDoubleArray("/diagnostics/canbusutil", ten);
  float values[6] = {};
  size_t count = 6;
  ASSERT_TRUE(WaitUntil([&] {
    count = 6;
    return PYX_Controller_GetCanBusUtilizations(values, &count) == PYX_OK && values[4] == 0.5f;
  }));
  EXPECT_EQ(count, 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(values[i], static_cast<float>(ten[2 * i])) << i;
  // A smaller capacity is filled and nothing past it is written.
  float three[4] = {-1, -1, -1, -1};
  // With a capacity of 3, slots 0 to 2 get 0.1, 0.2 and 0.3, and three[3] keeps -1.
  count = 3;
  EXPECT_EQ(PYX_Controller_GetCanBusUtilizations(three, &count), PYX_OK);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(three[2], 0.3f);
  EXPECT_EQ(three[3], -1.0f);
  count = 0;
  EXPECT_EQ(PYX_Controller_GetCanBusUtilizations(nullptr, &count), PYX_OK);
  EXPECT_EQ(count, 0u);
  // An array of another size is read as zeros, without error.
  server->SetDoubleArray("/diagnostics/canbusutil", std::vector<double>(9, 0.7));
  ASSERT_TRUE(WaitUntil([&] {
    count = 6;
    return PYX_Controller_GetCanBusUtilizations(values, &count) == PYX_OK && values[0] == 0.0f;
  }));
  EXPECT_EQ(count, 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(values[i], 0.0f) << i;
}

TEST_F(ControllerTest, BrownoutThresholdsAreCheckedThenPublishedInOrder) {
  // The refused pairs mark the bounds: brownout must be 5000 to 8000, and recovery at least
  // brownout + 500 and at most 8500 (6499 < 6000 + 500, 8501 > 8500).
  const std::pair<uint16_t, uint16_t> refused[] = {{4999, 6000}, {8001, 8500}, {6000, 6499},
                                                   {6000, 8501}, {0, 0},       {65535, 65535}};
  for (auto [brownout, recovery] : refused) {
    EXPECT_EQ(PYX_Controller_SetBrownoutVoltages(brownout, recovery), PYX_ERR_VALUE)
        << brownout << " " << recovery;
  }
  // A refused pair publishes nothing, not even the brownout half.
  EXPECT_FALSE(server->Exists("/sys/vbrownout"));
  EXPECT_EQ(PYX_Controller_SetBrownoutVoltages(5000, 5500), PYX_OK);
  EXPECT_TRUE(server->WaitForInteger("/sys/vbrownout", 5000));
  EXPECT_TRUE(server->WaitForInteger("/sys/vrecovery", 5500));
  EXPECT_EQ(server->TypeString("/sys/vbrownout"), "int");
  EXPECT_EQ(server->TypeString("/sys/vrecovery"), "int");
  EXPECT_EQ(PYX_Controller_SetBrownoutVoltages(8000, 8500), PYX_OK);
  EXPECT_TRUE(server->WaitForInteger("/sys/vbrownout", 8000));
  EXPECT_TRUE(server->WaitForInteger("/sys/vrecovery", 8500));
  EXPECT_EQ(PYX_Controller_SetBrownoutVoltages(7000, 7000), PYX_ERR_VALUE);
  EXPECT_EQ(server->Latest("/sys/vbrownout").GetInteger(), 8000);
}

TEST_F(ControllerTest, CanCrossDetectionKeepsEveryBusInOneWord) {
  // Bus must be 0 to 4 and the value 1 to 31; a value of 0 or 32 and above is refused.
  EXPECT_EQ(PYX_Controller_SetCanBusCrossDetection(5, 0), PYX_ERR_VALUE);
  EXPECT_EQ(PYX_Controller_SetCanBusCrossDetection(255, 1), PYX_ERR_VALUE);
  EXPECT_EQ(PYX_Controller_SetCanBusCrossDetection(0, 32), PYX_ERR_VALUE);
  EXPECT_EQ(PYX_Controller_SetCanBusCrossDetection(0, 255), PYX_ERR_VALUE);
  EXPECT_FALSE(server->Exists("/sys/canbuscross"));
  // Bus b takes five bits starting at bit 5*b: bus 2 with 31 adds 31 << 10 = 31744, giving 31745.
  EXPECT_EQ(PYX_Controller_SetCanBusCrossDetection(0, 1), PYX_OK);
  EXPECT_TRUE(server->WaitForInteger("/sys/canbuscross", 1));
  EXPECT_EQ(server->TypeString("/sys/canbuscross"), "int");
  EXPECT_EQ(PYX_Controller_SetCanBusCrossDetection(2, 31), PYX_OK);
  EXPECT_TRUE(server->WaitForInteger("/sys/canbuscross", 1 + 31 * 1024));
  EXPECT_EQ(PYX_Controller_SetCanBusCrossDetection(4, 31), PYX_OK);
  EXPECT_TRUE(server->WaitForInteger("/sys/canbuscross", 1 + 31 * 1024 + (31 << 20)));
  // Rewriting a bus clears its old bits only.
  EXPECT_EQ(PYX_Controller_SetCanBusCrossDetection(2, 4), PYX_OK);
  // Bus 2 goes from 31 to 4, so its field becomes 4 * 1024 = 4096, while bus 0 (1) and bus 4 (31
  // << 20) stay as they were.
  EXPECT_TRUE(server->WaitForInteger("/sys/canbuscross", 1 + 4 * 1024 + (31 << 20)));
}

TEST_F(ControllerTest, WatchdogIsBitSixOfTheControlWord) {
  // The test publishes control data on the topic the library reads, as the driver-station side
  // would.
  auto publisher = server->Instance()
                       .GetProtobufTopic<pyx::ControlData>("/Netcomm/Control/ControlData")
                       .Publish();
  pyx::ControlData control;
  // Bit 6 is 0x40, so the word is 0x61 and the watchdog reads active.
  control.controlWord = 0x0021 | (1u << 6);
  publisher.Set(control);
  PYX_Bool active = 0;
  ASSERT_TRUE(WaitUntil(
      [&] { return PYX_Controller_GetWatchdogActive(&active) == PYX_OK && active == 1; }));
  // 0xFFBF is 0xFFFF with only bit 6 cleared, and `active` is set to 1 before each poll, so
  // reading 0 shows that only bit 6 decides the result.
  control.controlWord = 0xFFBF;  // every other bit set
  publisher.Set(control);
  ASSERT_TRUE(WaitUntil([&] {
    active = 1;
    return PYX_Controller_GetWatchdogActive(&active) == PYX_OK && active == 0;
  }));
}

}  // namespace
