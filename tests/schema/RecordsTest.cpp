/*
 * Checks the records in pyx/schema/Records.h apart from any wire format: where TruncateUtf8 cuts,
 * the limits each setter applies, default values, and the member order of the matching C structs
 * from pyxcomm.h.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pyx/schema/Records.h"
#include "pyx/schema/TruncateUtf8.h"
#include "pyxcomm/pyxcomm.h"

namespace {

// One TruncateUtf8 case: the input, the byte limit and the expected length of the kept prefix.
struct TruncateCase {
  const char* name;
  std::string text;
  size_t max;
  size_t expected;
};

class TruncateUtf8Test : public ::testing::TestWithParam<TruncateCase> {};

TEST_P(TruncateUtf8Test, KeepsTheExpectedPrefix) {
  const TruncateCase& c = GetParam();
  const std::string_view out = pyx::TruncateUtf8(c.text, c.max);
  EXPECT_EQ(out.size(), c.expected);
  // Comparing data pointers checks that TruncateUtf8 returns a prefix view of the input, not new
  // storage.
  EXPECT_EQ(out.data(), c.text.data()) << "the result must view the same bytes";
}

// A cut that would fall inside a multi-byte sequence backs up to before its lead byte, so a limit
// of 4 on two ASCII bytes plus a three-byte sequence keeps only 2. Stray continuation bytes are
// backed over and take the byte before them too, so a limit of 3 keeps 1. Text that already fits
// is returned whole even when malformed.
INSTANTIATE_TEST_SUITE_P(
    Cuts, TruncateUtf8Test,
    ::testing::Values(TruncateCase{"TwoByteSplit", "a\xC3\xA9", 2, 1},
                      TruncateCase{"TwoByteWhole", "a\xC3\xA9", 3, 3},
                      TruncateCase{"MaxZero", "a\xC3\xA9", 0, 0},
                      TruncateCase{"ThreeByteLeadOnly", "ab\xE2\x82\xAC", 3, 2},
                      TruncateCase{"ThreeByteLeadAndOne", "ab\xE2\x82\xAC", 4, 2},
                      TruncateCase{"ThreeByteWhole", "ab\xE2\x82\xAC", 5, 5},
                      // The text itself ends inside a four-byte sequence: the lead byte stays.
                      TruncateCase{"TextEndsInsideSequence", std::string("abcd\xF0\x9F", 6), 5, 5},
                      TruncateCase{"StrayContinuations", "ab\x80\x80", 3, 1},
                      TruncateCase{"FourByteSplit", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 7, 4},
                      TruncateCase{"MalformedWithinLimitUntouched", "\xFF\x80", 2, 2},
                      TruncateCase{"Ascii", std::string(300, 'x'), 256, 256}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Setters cap text: the JoystickDescriptor name at 256 bytes, the MatchInfo event name at 64, the
// ErrorInfo texts and the ProgramCrashInfo call stack at 10000. The OpMode constructor cuts name
// and description to 64. A later shorter value replaces an earlier cut one.
TEST(RecordSetters, CutToTheirLimits) {
  pyx::JoystickDescriptor descriptor;
  descriptor.SetName(std::string(300, 'n'));
  EXPECT_EQ(descriptor.name.size(), 256u);
  descriptor.SetName("short");
  EXPECT_EQ(descriptor.name, "short");

  // 66 bytes whose 64th byte starts a two-byte sequence: the cut drops that lead byte.
  std::string event(63, 'e');
  event += "\xC3\xA9";
  event += 'z';
  pyx::MatchInfo match;
  match.SetEventName(std::move(event));
  EXPECT_EQ(match.eventName, std::string(63, 'e'));

  pyx::ErrorInfo error;
  error.SetDetails(std::string(10001, 'd'));
  error.SetLocation("here");
  error.SetCallStack(std::string(10000, 's'));
  EXPECT_EQ(error.details.size(), 10000u);
  EXPECT_EQ(error.location, "here");
  EXPECT_EQ(error.callStack.size(), 10000u);

  pyx::ProgramCrashInfo crash;
  crash.SetCallStack(std::string(20000, 'c'));
  EXPECT_EQ(crash.callStack.size(), 10000u);

  const pyx::OpMode mode(42, std::string(70, 'm'), "group", std::string(65, 'd'), -1, 7);
  EXPECT_EQ(mode.hash, 42u);
  EXPECT_EQ(mode.name.size(), 64u);
  EXPECT_EQ(mode.group, "group");
  EXPECT_EQ(mode.description.size(), 64u);
  EXPECT_EQ(mode.textColor, -1);
  EXPECT_EQ(mode.backgroundColor, 7);
}

// Default-constructed ControlData and JoystickDescriptors hold no joysticks, no game data, no
// fingers down and no names.
TEST(RecordDefaults, AreAllZero) {
  const pyx::ControlData control;
  EXPECT_EQ(control.joystickCount, 0);
  EXPECT_TRUE(control.gameData.empty());
  for (const auto& joystick : control.joysticks) {
    EXPECT_EQ(joystick.availableButtons, 0u);
    for (const auto& pad : joystick.touchpads) {
      EXPECT_EQ(pad.fingerCount, 0);
      for (const auto& finger : pad.fingers) EXPECT_FALSE(finger.down);
    }
  }
  const pyx::JoystickDescriptors descriptors;
  for (const auto& d : descriptors.descriptors) EXPECT_TRUE(d.name.empty());
}

TEST(ControlRecords, CLayoutKeepsMemberOrder) {
  // The C record puts availableButtons before buttons.
  EXPECT_LT(offsetof(PYX_JoystickData, availableButtons), offsetof(PYX_JoystickData, buttons));
  // In the C control record the game data length comes before its 64-byte game data. The joystick
  // array holds six entries, the same count the descriptor and output lists are capped at when
  // decoded.
  EXPECT_LT(offsetof(PYX_ControlData, gameDataLength), offsetof(PYX_ControlData, gameData));
  EXPECT_EQ(sizeof(PYX_ControlData::gameData), 64u);
  EXPECT_EQ(sizeof(PYX_Joysticks::joysticks) / sizeof(PYX_JoystickData), 6u);
}

}  // namespace
