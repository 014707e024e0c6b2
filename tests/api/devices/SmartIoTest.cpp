// SmartIO through the C interface against a real NT4 system server on loopback: the topics an
// open channel publishes, the "struct:IOGet" readings it takes, partner pairs, and every
// status of the argument and state tests.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "SystemServer.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using devtest::SystemServer;
using devtest::WaitForStatus;

// The mode numbers that every channel, odd ones too, accepts. 7, the quadrature mode, is left out
// because it needs an even channel and takes its partner as well. 8, 9, 12 and 14 are among the
// numbers refused as state errors.
constexpr int32_t kModes[] = {0, 1, 2, 3, 4, 5, 6, 13};
// The six integer topics under /io/<channel>/ that an open channel publishes in every mode;
// "dataget" is not among them because the server side publishes it.
constexpr const char* kLeaves[] = {"type",          "valset",   "periodset",
                                   "ratewindowset", "ledcount", "ledoffset"};

// Topic(3, "type") gives "/io/3/type".
std::string Topic(int32_t channel, const char* leaf) {
  return "/io/" + std::to_string(channel) + "/" + leaf;
}

// Builds a "struct:IOGet" payload of three native-order int32 fields (value, rate, period), padded
// with 0xEE out to size bytes. With size 16 the fields are followed by four 0xEE bytes. With size
// 11 only the first eleven bytes of the fields are kept, so period loses a byte.
std::vector<uint8_t> IoGet(int32_t value, int32_t rate, int32_t period, size_t size = 12) {
  std::vector<uint8_t> bytes(size, 0xEE);
  int32_t fields[] = {value, rate, period};
  std::memcpy(bytes.data(), fields, std::min<size_t>(size, 12));
  return bytes;
}

// Each call publishes through the same cached publisher for the channel's "dataget" topic, so a
// later payload replaces the earlier one on the server.
void PublishIoGet(int32_t channel, const std::vector<uint8_t>& bytes) {
  SystemServer::Get().SetRaw(Topic(channel, "dataget"), "struct:IOGet", bytes);
}

// level starts at 2 so that a call returning PYX_OK without writing can match neither 0 nor 1.
bool WaitUntilLevel(int32_t channel, PYX_Bool expected) {
  return devtest::WaitUntil([&] {
    PYX_Bool level = 2;
    return PYX_SmartIO_GetDigitalInput(channel, &level) == PYX_OK && level == expected;
  });
}

// Polls until the reading succeeds and equals expected. A PYX_NO_DATA status or an older payload
// keeps it waiting.
bool WaitUntilAnalog(int32_t channel, int32_t expected) {
  return devtest::WaitUntil([&] {
    int32_t value = 0;
    return PYX_SmartIO_GetAnalogInput(channel, &value) == PYX_OK && value == expected;
  });
}

// One server and one library client serve the whole program. TearDown closes channels 0 to 5 so
// each test starts with every channel closed. Closing a closed channel returns PYX_OK, so this is
// harmless.
class SmartIoTest : public ::testing::Test {
 protected:
  void SetUp() override { server = &SystemServer::Get(); }
  void TearDown() override {
    for (int32_t channel = 0; channel < 6; ++channel) PYX_SmartIO_Close(channel);
  }
  SystemServer* server = nullptr;
};

// Runs first in this program: no channel has had a payload yet.
TEST_F(SmartIoTest, GettersReportNoDataWithZeroedOutputBeforeAnyPayload) {
  ASSERT_EQ(PYX_SmartIO_InitializeMode(0, PYX_SmartIoMode_AnalogInput), PYX_OK);
  ASSERT_EQ(PYX_SmartIO_InitializeMode(2, PYX_SmartIoMode_Quadrature), PYX_OK);
  ASSERT_EQ(PYX_SmartIO_InitializeMode(4, PYX_SmartIoMode_DigitalInput), PYX_OK);
  // The outputs are preset to values other than 0 to show that PYX_NO_DATA writes a zero rather
  // than leaving the output alone.
  int32_t value = 77;
  EXPECT_EQ(PYX_SmartIO_GetAnalogInput(0, &value), PYX_NO_DATA);
  EXPECT_EQ(value, 0);
  value = 77;
  EXPECT_EQ(PYX_SmartIO_GetQuadratureRate(2, &value), PYX_NO_DATA);
  EXPECT_EQ(value, 0);
  PYX_Bool level = 1;
  EXPECT_EQ(PYX_SmartIO_GetDigitalInput(4, &level), PYX_NO_DATA);
  EXPECT_EQ(level, 0);
}

TEST_F(SmartIoTest, InitializeAllSubscribersSubscribesEveryChannelAheadOfItsOpening) {
  // Channel 3 has never been opened here: its data reaches the library only through the
  // subscription that PYX_InitializeAllSubscribers makes.
  PublishIoGet(3, IoGet(4321, 0, 0));
  ASSERT_EQ(PYX_InitializeAllSubscribers(), PYX_OK);
  // Gives the new subscription time to reach the server and bring back the value already
  // published.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(PYX_SmartIO_InitializeMode(3, PYX_SmartIoMode_AnalogInput), PYX_OK);
  int32_t value = 0;
  // The reading is there at once because the value came in through the earlier subscription,
  // before the channel was opened.
  EXPECT_EQ(PYX_SmartIO_GetAnalogInput(3, &value), PYX_OK);  // at once, no wait
  EXPECT_EQ(value, 4321);
  // Removes channel 3's data topic so later tests on that channel start with no reading.
  server->Unpublish(Topic(3, "dataget"));
}

// Six channels, numbered 0 to 5, matching the range the other tests treat as valid.
TEST_F(SmartIoTest, DeviceCountIsSix) {
  int32_t count = 0;
  EXPECT_EQ(PYX_SmartIO_GetDeviceCount(&count), PYX_OK);
  EXPECT_EQ(count, 6);
  EXPECT_EQ(PYX_SmartIO_GetDeviceCount(nullptr), PYX_ERR_NULL);
}

// For every channel and mode, the open is checked in four steps. "type" must echo the mode number
// once the asynchronous publish lands, and all six leaves must exist as "int". A second open must
// be refused as busy. Close must remove every leaf.
TEST_F(SmartIoTest, EveryModeOnEveryChannelPublishesItsTopicsUntilClosed) {
  for (int32_t channel = 0; channel < 6; ++channel) {
    for (int32_t mode : kModes) {
      SCOPED_TRACE("channel " + std::to_string(channel) + " mode " + std::to_string(mode));
      ASSERT_EQ(PYX_SmartIO_InitializeMode(channel, mode), PYX_OK);
      ASSERT_TRUE(server->WaitForInteger(Topic(channel, "type"), mode));
      for (const char* leaf : kLeaves) {
        EXPECT_TRUE(server->Exists(Topic(channel, leaf))) << leaf;
        EXPECT_EQ(server->TypeString(Topic(channel, leaf)), "int") << leaf;
      }
      // Modes 1 and 4 start "valset" at 0, and mode 13 starts both LED settings at 0.
      if (mode == 1 || mode == 4) {
        EXPECT_TRUE(server->WaitForInteger(Topic(channel, "valset"), 0));
      }
      if (mode == 13) {
        EXPECT_TRUE(server->WaitForInteger(Topic(channel, "ledcount"), 0));
        EXPECT_TRUE(server->WaitForInteger(Topic(channel, "ledoffset"), 0));
      }
      EXPECT_EQ(PYX_SmartIO_InitializeMode(channel, mode), PYX_ERR_BUSY);
      ASSERT_EQ(PYX_SmartIO_Close(channel), PYX_OK);
      for (const char* leaf : kLeaves) {
        EXPECT_TRUE(server->WaitUntilGone(Topic(channel, leaf))) << leaf;
      }
    }
  }
}

// Fixes which test wins when several fail: channel range first, then the mode number, then the
// quadrature pairing.
TEST_F(SmartIoTest, ArgumentTestsComeInTheirOrder) {
  for (int32_t channel : {-1, 6, 7, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(channel);
    int32_t value = 0;
    PYX_Bool level = 0;
    // An out-of-range channel wins over everything else: a bad mode (99), a null output and values
    // that would be refused on a valid channel.
    EXPECT_EQ(PYX_SmartIO_InitializeMode(channel, 99), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_Close(channel), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_GetDigitalInput(channel, &level), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_GetAnalogInput(channel, nullptr), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_GetPwmInputMicroseconds(channel, &value), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_GetPwmInputPeriodMicroseconds(channel, &value), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_GetCounter(channel, &value), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_GetCounterRate(channel, &value), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_GetQuadrature(channel, &value), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_GetQuadratureRate(channel, &value), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_SetDigitalOutput(channel, 1), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_SetPwmOutputMicroseconds(channel, 1500), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_SetPwmOutputPeriod(channel, 99), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_SetRateWindow(channel, 0), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_SwitchCounterEdge(channel, 1), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_SwitchDirection(channel, 1), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_SetLedLength(channel, -1), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_SmartIO_SetLedStartIndex(channel, -1), PYX_ERR_RANGE);
  }
  // A number that is not a mode is a state error, ahead of the quadrature and busy tests.
  for (int32_t mode : {8, 9, 12, 14, -1, INT_MIN, INT_MAX}) {
    EXPECT_EQ(PYX_SmartIO_InitializeMode(0, mode), PYX_ERR_STATE) << mode;
  }
  // Odd channels cannot lead a quadrature pair: a value error, not a state error.
  for (int32_t channel : {1, 3, 5}) {
    EXPECT_EQ(PYX_SmartIO_InitializeMode(channel, PYX_SmartIoMode_Quadrature), PYX_ERR_VALUE);
  }
  // A failed open publishes nothing and leaves the channel closed.
  int32_t value = 0;
  EXPECT_EQ(PYX_SmartIO_GetQuadrature(1, &value), PYX_ERR_NOT_OPEN);
  EXPECT_FALSE(server->Exists(Topic(1, "type")));
}

TEST_F(SmartIoTest, ClosedChannelsRefuseEveryChannelExport) {
  int32_t value = 0;
  PYX_Bool level = 0;
  // Closing a channel that was never opened succeeds. Every export after that is PYX_ERR_NOT_OPEN,
  // even with values that would be value errors, such as an LED length of -1.
  EXPECT_EQ(PYX_SmartIO_Close(3), PYX_OK);
  EXPECT_EQ(PYX_SmartIO_GetDigitalInput(3, &level), PYX_ERR_NOT_OPEN);
  EXPECT_EQ(PYX_SmartIO_GetAnalogInput(3, &value), PYX_ERR_NOT_OPEN);
  EXPECT_EQ(PYX_SmartIO_GetPwmInputMicroseconds(3, &value), PYX_ERR_NOT_OPEN);
  EXPECT_EQ(PYX_SmartIO_GetPwmInputPeriodMicroseconds(3, &value), PYX_ERR_NOT_OPEN);
  EXPECT_EQ(PYX_SmartIO_GetCounter(3, &value), PYX_ERR_NOT_OPEN);
  EXPECT_EQ(PYX_SmartIO_GetCounterRate(3, &value), PYX_ERR_NOT_OPEN);
  EXPECT_EQ(PYX_SmartIO_GetQuadrature(3, &value), PYX_ERR_NOT_OPEN);
  EXPECT_EQ(PYX_SmartIO_GetQuadratureRate(3, &value), PYX_ERR_NOT_OPEN);
  EXPECT_EQ(PYX_SmartIO_SetDigitalOutput(3, 1), PYX_ERR_NOT_OPEN);
  EXPECT_EQ(PYX_SmartIO_SetPwmOutputMicroseconds(3, 1), PYX_ERR_NOT_OPEN);
  EXPECT_EQ(PYX_SmartIO_SetPwmOutputPeriod(3, 99), PYX_ERR_NOT_OPEN);
  EXPECT_EQ(PYX_SmartIO_SetRateWindow(3, 0), PYX_ERR_NOT_OPEN);
  EXPECT_EQ(PYX_SmartIO_SwitchCounterEdge(3, 1), PYX_ERR_NOT_OPEN);
  EXPECT_EQ(PYX_SmartIO_SwitchDirection(3, 1), PYX_ERR_NOT_OPEN);
  EXPECT_EQ(PYX_SmartIO_SetLedLength(3, -1), PYX_ERR_NOT_OPEN);
  EXPECT_EQ(PYX_SmartIO_SetLedStartIndex(3, -1), PYX_ERR_NOT_OPEN);
}

// An export for another mode fails before its own arguments are checked. A period of 99, a window
// of 0 and an LED length of -1 all give PYX_ERR_STATE here, not PYX_ERR_VALUE.
TEST_F(SmartIoTest, ExportsOfAnotherModeAreStateErrorsAheadOfTheirValueTests) {
  ASSERT_EQ(PYX_SmartIO_InitializeMode(0, PYX_SmartIoMode_AnalogInput), PYX_OK);
  int32_t value = 5;
  PYX_Bool level = 1;
  EXPECT_EQ(PYX_SmartIO_GetDigitalInput(0, &level), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_GetPwmInputMicroseconds(0, &value), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_GetPwmInputPeriodMicroseconds(0, &value), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_GetCounter(0, &value), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_GetCounterRate(0, &value), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_GetQuadrature(0, &value), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_GetQuadratureRate(0, &value), PYX_ERR_STATE);
  // Unlike PYX_NO_DATA, a state error leaves the outputs as they were.
  EXPECT_EQ(value, 5);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(PYX_SmartIO_SetDigitalOutput(0, 1), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_SetPwmOutputMicroseconds(0, 1), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_SetPwmOutputPeriod(0, 99), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_SetRateWindow(0, 0), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_SwitchCounterEdge(0, 1), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_SwitchDirection(0, 1), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_SetLedLength(0, -1), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_SetLedStartIndex(0, -1), PYX_ERR_STATE);
  // A null output on an open channel of the right mode is refused, not written through.
  EXPECT_EQ(PYX_SmartIO_GetAnalogInput(0, nullptr), PYX_ERR_NULL);
}

// Channels pair even with odd: 0 with 1, and 4 with 5.
TEST_F(SmartIoTest, QuadraturePairsOpenAndCloseAsOne) {
  int32_t value = 0;
  // A busy partner blocks the pair, and the failed open leaves the first channel closed.
  ASSERT_EQ(PYX_SmartIO_InitializeMode(1, PYX_SmartIoMode_DigitalInput), PYX_OK);
  EXPECT_EQ(PYX_SmartIO_InitializeMode(0, PYX_SmartIoMode_Quadrature), PYX_ERR_BUSY);
  EXPECT_EQ(PYX_SmartIO_GetQuadrature(0, &value), PYX_ERR_NOT_OPEN);
  ASSERT_EQ(PYX_SmartIO_Close(1), PYX_OK);

  // The pair's lead channel reports the quadrature mode as type 7.
  ASSERT_EQ(PYX_SmartIO_InitializeMode(4, PYX_SmartIoMode_Quadrature), PYX_OK);
  ASSERT_TRUE(server->WaitForInteger(Topic(4, "type"), 7));
  // The partner refuses every mode while the pair is open, and the lead refuses a second open.
  for (int32_t mode : kModes) EXPECT_EQ(PYX_SmartIO_InitializeMode(5, mode), PYX_ERR_BUSY);
  EXPECT_EQ(PYX_SmartIO_InitializeMode(4, PYX_SmartIoMode_Quadrature), PYX_ERR_BUSY);
  // The partner is open in no mode of its own: every channel export is a state error.
  PYX_Bool level = 0;
  // The partner publishes nothing of its own, and every export on it is a state error.
  EXPECT_EQ(PYX_SmartIO_GetQuadrature(5, &value), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_GetDigitalInput(5, &level), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_SetRateWindow(5, 10), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_SwitchDirection(5, 1), PYX_ERR_STATE);
  EXPECT_FALSE(server->Exists(Topic(5, "type")));
  // Settings of the pair go through the lead channel.
  EXPECT_EQ(PYX_SmartIO_SetRateWindow(4, 10), PYX_OK);
  EXPECT_TRUE(server->WaitForInteger(Topic(4, "ratewindowset"), 10));
  // Closing the partner closes the pair.
  ASSERT_EQ(PYX_SmartIO_Close(5), PYX_OK);
  EXPECT_EQ(PYX_SmartIO_GetQuadrature(4, &value), PYX_ERR_NOT_OPEN);
  EXPECT_EQ(PYX_SmartIO_GetQuadrature(5, &value), PYX_ERR_NOT_OPEN);
  EXPECT_TRUE(server->WaitUntilGone(Topic(4, "type")));
  // Both channels are free again.
  EXPECT_EQ(PYX_SmartIO_InitializeMode(5, PYX_SmartIoMode_AnalogInput), PYX_OK);
  EXPECT_EQ(PYX_SmartIO_InitializeMode(4, PYX_SmartIoMode_AnalogInput), PYX_OK);
}

// Each case opens a mode and reads one getter from the same payload {1234, -56, 20000}. The value
// field (1234) feeds the analog, PWM pulse, counter and quadrature readings. The rate (-56) feeds
// both rate getters, and the period (20000) feeds the PWM period.
TEST_F(SmartIoTest, GettersReadTheirFieldOfTheLatestPayload) {
  struct Case {
    int32_t mode;
    int32_t (*get)(int32_t, int32_t*);
    int32_t expected;  // from the payload {1234, -56, 20000}
  };
  const Case cases[] = {
      {PYX_SmartIoMode_AnalogInput, PYX_SmartIO_GetAnalogInput, 1234},
      {PYX_SmartIoMode_PwmInput, PYX_SmartIO_GetPwmInputMicroseconds, 1234},
      {PYX_SmartIoMode_PwmInput, PYX_SmartIO_GetPwmInputPeriodMicroseconds, 20000},
      {PYX_SmartIoMode_CounterEdgeA, PYX_SmartIO_GetCounter, 1234},
      {PYX_SmartIoMode_CounterEdgeB, PYX_SmartIO_GetCounterRate, -56},
      {PYX_SmartIoMode_Quadrature, PYX_SmartIO_GetQuadrature, 1234},
      {PYX_SmartIoMode_Quadrature, PYX_SmartIO_GetQuadratureRate, -56},
  };
  // Even channels only, so that the quadrature cases can open.
  for (int32_t channel : {0, 2}) {
    // Published once before the cases. The topic stays on the server, so each reopening of the
    // channel receives the same payload again.
    PublishIoGet(channel, IoGet(1234, -56, 20000));
    for (const Case& c : cases) {
      SCOPED_TRACE("channel " + std::to_string(channel) + " mode " + std::to_string(c.mode));
      ASSERT_EQ(PYX_SmartIO_InitializeMode(channel, c.mode), PYX_OK);
      int32_t value = 0;
      // Polls, because each reopening subscribes anew and the reading arrives only after the
      // payload comes back.
      ASSERT_TRUE(WaitForStatus([&] { return c.get(channel, &value); }, PYX_OK));
      EXPECT_EQ(value, c.expected);
      // Closed so the next case can reopen the channel in another mode.
      ASSERT_EQ(PYX_SmartIO_Close(channel), PYX_OK);
    }
  }
  // Digital input: any non-zero value is true.
  ASSERT_EQ(PYX_SmartIO_InitializeMode(3, PYX_SmartIoMode_DigitalInput), PYX_OK);
  PYX_Bool level = 0;
  // -7 in the value field reads as true.
  PublishIoGet(3, IoGet(-7, 0, 0));
  ASSERT_TRUE(WaitUntilLevel(3, 1));
  // A zero value field reads as false, whatever rate and period carry.
  PublishIoGet(3, IoGet(0, 99, 99));
  ASSERT_TRUE(WaitUntilLevel(3, 0));
  EXPECT_EQ(PYX_SmartIO_GetDigitalInput(3, &level), PYX_OK);
}

TEST_F(SmartIoTest, PayloadsShorterThanTwelveBytesOrOfAnotherTypeAreNoValue) {
  ASSERT_EQ(PYX_SmartIO_InitializeMode(1, PYX_SmartIoMode_AnalogInput), PYX_OK);
  // Longer payloads are read from their first twelve bytes.
  PublishIoGet(1, IoGet(321, 0, 0, 16));
  ASSERT_TRUE(WaitUntilAnalog(1, 321));
  // Eleven bytes are too few: the reading becomes no data and the output is zeroed.
  PublishIoGet(1, IoGet(999, 0, 0, 11));
  int32_t value = 5;
  ASSERT_TRUE(WaitForStatus([&] { return PYX_SmartIO_GetAnalogInput(1, &value); }, PYX_NO_DATA));
  EXPECT_EQ(value, 0);
  // An empty payload is no data as well. No wait is needed, because the eleven-byte payload
  // already gave the same status.
  PublishIoGet(1, {});
  EXPECT_EQ(PYX_SmartIO_GetAnalogInput(1, &value), PYX_NO_DATA);
  // A valid payload after the short ones restores the reading.
  PublishIoGet(1, IoGet(654, 0, 0));
  ASSERT_TRUE(WaitUntilAnalog(1, 654));
  // A channel whose data topic carries another type than raw bytes has no reading.
  server->SetInteger(Topic(5, "dataget"), 42);
  ASSERT_EQ(PYX_SmartIO_InitializeMode(5, PYX_SmartIoMode_AnalogInput), PYX_OK);
  // Time for the subscription to reach the server and its value to come back.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  value = 5;
  EXPECT_EQ(PYX_SmartIO_GetAnalogInput(5, &value), PYX_NO_DATA);
  EXPECT_EQ(value, 0);
  // Removed so that channel 5's data topic does not keep its integer type in later tests.
  server->Unpublish(Topic(5, "dataget"));
}

TEST_F(SmartIoTest, OutputSettersPublishTheirValues) {
  ASSERT_EQ(PYX_SmartIO_InitializeMode(0, PYX_SmartIoMode_DigitalOutput), PYX_OK);
  EXPECT_EQ(PYX_SmartIO_SetDigitalOutput(0, 1), PYX_OK);
  EXPECT_TRUE(server->WaitForInteger(Topic(0, "valset"), 1));
  EXPECT_EQ(PYX_SmartIO_SetDigitalOutput(0, 0x80), PYX_OK);  // any non-zero byte is true
  // Only the final 0 is waited for; the 0x80 write is checked by its status alone.
  EXPECT_EQ(PYX_SmartIO_SetDigitalOutput(0, 0), PYX_OK);
  EXPECT_TRUE(server->WaitForInteger(Topic(0, "valset"), 0));

  ASSERT_EQ(PYX_SmartIO_InitializeMode(1, PYX_SmartIoMode_PwmOutput), PYX_OK);
  // Pulses above 4095 are sent as 4095, while negative ones pass through unchanged. For example,
  // 5000 becomes 4095 and -10 stays -10. The sent side is int64 to match the server's integer
  // values.
  const std::pair<int32_t, int64_t> pulses[] = {{1500, 1500}, {4095, 4095},    {4096, 4095},
                                                {5000, 4095}, {INT_MAX, 4095}, {-10, -10}};
  for (auto [given, sent] : pulses) {
    EXPECT_EQ(PYX_SmartIO_SetPwmOutputMicroseconds(1, given), PYX_OK);
    EXPECT_TRUE(server->WaitForInteger(Topic(1, "valset"), sent)) << given;
  }
  // Periods 0 to 3 are accepted; 4 and every negative number are refused.
  for (int32_t period : {0, 1, 2, 3}) {
    EXPECT_EQ(PYX_SmartIO_SetPwmOutputPeriod(1, period), PYX_OK);
    EXPECT_TRUE(server->WaitForInteger(Topic(1, "periodset"), period));
  }
  for (int32_t period : {4, -1, INT_MIN}) {
    EXPECT_EQ(PYX_SmartIO_SetPwmOutputPeriod(1, period), PYX_ERR_VALUE);
  }
  // Refused periods publish nothing, so "periodset" keeps the last accepted value, 3.
  EXPECT_TRUE(server->WaitForInteger(Topic(1, "periodset"), 3));
}

TEST_F(SmartIoTest, RateWindowsAndCounterEdges) {
  ASSERT_EQ(PYX_SmartIO_InitializeMode(2, PYX_SmartIoMode_CounterEdgeB), PYX_OK);
  // Windows from 5 to 255 are accepted: 4 and 256 sit just outside, and 0 and negatives are
  // refused.
  for (int32_t window : {4, 256, -1, 0, INT_MIN}) {
    EXPECT_EQ(PYX_SmartIO_SetRateWindow(2, window), PYX_ERR_VALUE) << window;
  }
  for (int32_t window : {5, 255, 100}) {
    EXPECT_EQ(PYX_SmartIO_SetRateWindow(2, window), PYX_OK);
    EXPECT_TRUE(server->WaitForInteger(Topic(2, "ratewindowset"), window));
  }
  // Edge true selects mode 5, false mode 6; "type" follows and the getters keep working.
  EXPECT_EQ(PYX_SmartIO_SwitchCounterEdge(2, 1), PYX_OK);
  EXPECT_TRUE(server->WaitForInteger(Topic(2, "type"), 5));
  // The payload's value (17) is the count and its rate (3) the counter rate.
  PublishIoGet(2, IoGet(17, 3, 0));
  int32_t count = 0;
  ASSERT_TRUE(devtest::WaitUntil(
      [&] { return PYX_SmartIO_GetCounter(2, &count) == PYX_OK && count == 17; }));
  EXPECT_EQ(PYX_SmartIO_SwitchCounterEdge(2, 0), PYX_OK);
  EXPECT_TRUE(server->WaitForInteger(Topic(2, "type"), 6));
  // Read without waiting: the latest payload survives the edge switch, so the rate of 3 is there
  // at once.
  EXPECT_EQ(PYX_SmartIO_GetCounterRate(2, &count), PYX_OK);
  EXPECT_EQ(count, 3);
  // Not a counter: the switch is refused.
  ASSERT_EQ(PYX_SmartIO_InitializeMode(4, PYX_SmartIoMode_Quadrature), PYX_OK);
  // The edge switch needs a counter mode, while the rate window is accepted on a quadrature lead
  // as well.
  EXPECT_EQ(PYX_SmartIO_SwitchCounterEdge(4, 1), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_SetRateWindow(4, 255), PYX_OK);
}

TEST_F(SmartIoTest, SwitchDirectionMovesBetweenTheDigitalModes) {
  ASSERT_EQ(PYX_SmartIO_InitializeMode(5, PYX_SmartIoMode_DigitalOutput), PYX_OK);
  ASSERT_EQ(PYX_SmartIO_SetDigitalOutput(5, 1), PYX_OK);
  ASSERT_TRUE(server->WaitForInteger(Topic(5, "valset"), 1));
  // Direction 1 turns the output into a digital input, type 0. The output setter then becomes a
  // state error.
  EXPECT_EQ(PYX_SmartIO_SwitchDirection(5, 1), PYX_OK);
  EXPECT_TRUE(server->WaitForInteger(Topic(5, "type"), 0));
  EXPECT_EQ(PYX_SmartIO_SetDigitalOutput(5, 0), PYX_ERR_STATE);
  // Direction 0 turns the channel back into a digital output, type 1.
  EXPECT_EQ(PYX_SmartIO_SwitchDirection(5, 0), PYX_OK);
  EXPECT_TRUE(server->WaitForInteger(Topic(5, "type"), 1));
  // Switching back to output does not reset the output value.
  EXPECT_EQ(server->Latest(Topic(5, "valset")).GetInteger(), 1);
  EXPECT_EQ(PYX_SmartIO_SetDigitalOutput(5, 0), PYX_OK);
}

TEST_F(SmartIoTest, LedSettingsAtTheirLimits) {
  ASSERT_EQ(PYX_SmartIO_InitializeMode(3, PYX_SmartIoMode_AddressableLed), PYX_OK);
  // LED lengths from 0 to 1024 are accepted; 1025 and negatives are refused.
  for (int32_t length : {0, 1024, 1}) {
    EXPECT_EQ(PYX_SmartIO_SetLedLength(3, length), PYX_OK);
    EXPECT_TRUE(server->WaitForInteger(Topic(3, "ledcount"), length));
  }
  for (int32_t length : {1025, -1, INT_MIN}) {
    EXPECT_EQ(PYX_SmartIO_SetLedLength(3, length), PYX_ERR_VALUE);
  }
  // Start indices from 0 to 1023 are accepted; 1024 and negatives are refused.
  for (int32_t index : {1023, 0}) {
    EXPECT_EQ(PYX_SmartIO_SetLedStartIndex(3, index), PYX_OK);
    EXPECT_TRUE(server->WaitForInteger(Topic(3, "ledoffset"), index));
  }
  for (int32_t index : {1024, -1}) {
    EXPECT_EQ(PYX_SmartIO_SetLedStartIndex(3, index), PYX_ERR_VALUE);
  }
  // The refused settings published nothing, so "ledcount" still holds the last accepted length, 1.
  EXPECT_TRUE(server->WaitForInteger(Topic(3, "ledcount"), 1));
}

TEST_F(SmartIoTest, LedBufferIsPublishedAsRawBytes) {
  // No channel needs to be open in LED mode.
  std::vector<uint8_t> full(1024 * 4);
  // A byte pattern (i * 7, wrapped to a byte) so that any reordering or truncation shows in the
  // comparison.
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(PYX_SmartIO_SetLedBuffer(full.data(), static_cast<int32_t>(full.size())), PYX_OK);
  // Every buffer goes to the single "/io/leds" topic, typed "raw".
  ASSERT_TRUE(server->WaitForRaw("/io/leds", full));
  EXPECT_EQ(server->TypeString("/io/leds"), "raw");
  const uint8_t three[] = {1, 2, 3};
  EXPECT_EQ(PYX_SmartIO_SetLedBuffer(three, 3), PYX_OK);
  EXPECT_TRUE(server->WaitForRaw("/io/leds", three));
  // A null pointer with length 0 publishes an empty raw value.
  EXPECT_EQ(PYX_SmartIO_SetLedBuffer(nullptr, 0), PYX_OK);
  EXPECT_TRUE(server->WaitForValue(
      "/io/leds", [](const wpi::nt::Value& v) { return v.IsRaw() && v.GetRaw().empty(); }));
  // A null pointer with a positive length is a state error. A negative length is a value error
  // even when the pointer is null, so the length test comes first.
  EXPECT_EQ(PYX_SmartIO_SetLedBuffer(nullptr, 5), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SmartIO_SetLedBuffer(three, -1), PYX_ERR_VALUE);
  EXPECT_EQ(PYX_SmartIO_SetLedBuffer(nullptr, INT_MIN), PYX_ERR_VALUE);
}

// A buffer past the header's value limit is refused and never reaches the link (sent, it would
// close the connection); one at the limit arrives whole, and later ones still do.
TEST_F(SmartIoTest, LedBufferPastTheValueLimitIsRefused) {
  // One byte past the limit.
  std::vector<uint8_t> bytes(PYX_MAX_VALUE_BYTES + 1, 0x5A);
  EXPECT_EQ(PYX_SmartIO_SetLedBuffer(bytes.data(), static_cast<int32_t>(bytes.size())),
            PYX_ERR_VALUE);
  // The size test comes before the null test here too.
  EXPECT_EQ(PYX_SmartIO_SetLedBuffer(nullptr, INT32_MAX), PYX_ERR_VALUE);
  // Exactly at the limit, which must be accepted and arrive whole.
  bytes.pop_back();
  ASSERT_EQ(PYX_SmartIO_SetLedBuffer(bytes.data(), static_cast<int32_t>(bytes.size())), PYX_OK);
  // Only the size is compared, to keep the check cheap at this length.
  EXPECT_TRUE(server->WaitForValue("/io/leds", [&](const wpi::nt::Value& v) {
    return v.IsRaw() && v.GetRaw().size() == bytes.size();
  }));
  // A small buffer still arrives afterwards, which shows the connection is still open.
  const uint8_t three[] = {3, 2, 1};
  EXPECT_EQ(PYX_SmartIO_SetLedBuffer(three, 3), PYX_OK);
  EXPECT_TRUE(server->WaitForRaw("/io/leds", three));
}

}  // namespace
