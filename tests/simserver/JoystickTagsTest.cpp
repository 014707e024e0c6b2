/*
 * Table-driven tests of the three joystick tag decoders, forms 12, 43 and 44, each of which turns
 * a byte vector into a JoystickData. Every case gives its form, its bytes, whether decoding
 * succeeds and the record the target must hold afterwards. A parameterized test sends each case
 * through Decode and compares every field with ExpectSameJoystick. Two further tests check that a
 * failing form 44 decode leaves its target as it was, and that no prefix of a valid tag makes a
 * decoder read past its data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pyx/simserver/JoystickTags.h"

namespace {

using Bytes = std::vector<uint8_t>;
using pyx::JoystickData;

// Compares every touchpad and finger slot up to kMaxTouchpads and kMaxFingers, even past the
// counts, so a write into an unused slot also fails the case.
void ExpectSameJoystick(const JoystickData& actual, const JoystickData& expected) {
  EXPECT_EQ(actual.axes, expected.axes);
  EXPECT_EQ(actual.availableAxes, expected.availableAxes);
  EXPECT_EQ(actual.axisCount, expected.axisCount);
  EXPECT_EQ(actual.povs, expected.povs);
  EXPECT_EQ(actual.povCount, expected.povCount);
  EXPECT_EQ(actual.buttons, expected.buttons);
  EXPECT_EQ(actual.availableButtons, expected.availableButtons);
  EXPECT_EQ(actual.buttonCount, expected.buttonCount);
  EXPECT_EQ(actual.touchpadCount, expected.touchpadCount);
  for (size_t t = 0; t < pyx::kMaxTouchpads; ++t) {
    EXPECT_EQ(actual.touchpads[t].fingerCount, expected.touchpads[t].fingerCount) << t;
    for (size_t f = 0; f < pyx::kMaxFingers; ++f) {
      EXPECT_EQ(actual.touchpads[t].fingers[f].down, expected.touchpads[t].fingers[f].down);
      EXPECT_EQ(actual.touchpads[t].fingers[f].x, expected.touchpads[t].fingers[f].x);
      EXPECT_EQ(actual.touchpads[t].fingers[f].y, expected.touchpads[t].fingers[f].y);
    }
  }
}

// Builders for the expected records.
JoystickData Axes(std::vector<int16_t> values, uint16_t mask, uint8_t count) {
  // Starts from a default record, the same state as the `empty` records the tables use.
  JoystickData j;
  // values may be shorter than count: AxesMissing passes no values and still expects three
  // available axes.
  for (size_t i = 0; i < values.size(); ++i) j.axes[i] = values[i];
  j.availableAxes = mask;
  j.axisCount = count;
  return j;
}
// Takes the record by value so builders nest, as WithButtons(Touch(Touch(...))) does in TwoPads.
JoystickData WithButtons(JoystickData j, uint64_t buttons, uint64_t mask, uint8_t count) {
  j.buttons = buttons;
  j.availableButtons = mask;
  j.buttonCount = count;
  return j;
}
JoystickData WithPovs(JoystickData j, std::vector<uint8_t> povs) {
  for (size_t i = 0; i < povs.size(); ++i) j.povs[i] = povs[i];
  // The count is the number of values given, so a case whose input declares nine POVs but expects
  // eight passes eight values here.
  j.povCount = static_cast<uint8_t>(povs.size());
  return j;
}

// Selects which decoder Decode calls.
enum class Form { k12, k43, k44 };

struct JoystickCase {
  const char* name;
  Form form;
  Bytes data;
  bool ok;
  JoystickData expected;  // what the target holds afterwards (partial fields on failure)
};

// Maps a case's form to its decoder; the false after the switch is reached only for a value
// outside the enum.
bool Decode(Form form, const Bytes& data, JoystickData& target) {
  switch (form) {
    case Form::k12:
      return pyx::DecodeJoystickTag12(data, target);
    case Form::k43:
      return pyx::DecodeJoystickTag43(data, target);
    case Form::k44:
      return pyx::DecodeJoystickTag44(data, target);
  }
  return false;
}

// Exactly three bytes succeed and leave the target empty whatever they hold, while two bytes fail.
// AxisMax and AxisMin expect 0x7F to give 32767 and 0x80 to give -32768, and AxisScaling expects
// 0x01 to give 258 and 0xFF to give -256. Failing cases list what was filled before the failure:
// ThirtyThreeButtonsFail already holds its axis of 5 * 258.
std::vector<JoystickCase> Form12Cases() {
  const JoystickData empty;
  return {
      {"TooShort", Form::k12, {0, 0}, false, empty},
      {"ThreeZeroBytes", Form::k12, {0, 0, 0}, true, empty},
      {"ThreeBytesIgnored", Form::k12, {5, 1, 2}, true, empty},
      {"AxisMax", Form::k12, {1, 0x7F, 0, 0}, true, Axes({32767}, 0x1, 1)},
      {"AxisMin", Form::k12, {1, 0x80, 0, 0}, true, Axes({-32768}, 0x1, 1)},
      {"AxisScaling",
       Form::k12,
       {4, 0x01, 0xFF, 0x00, 0x40, 0, 0},
       true,
       Axes({258, -256, 0, 16512}, 0xF, 4)},
      {"TenButtons", Form::k12, {0, 10, 0x02, 0x01, 0}, true, WithButtons({}, 0x0201, 0x3FF, 10)},
      {"ThirtyTwoButtons",
       Form::k12,
       {0, 32, 0x80, 0, 0, 1, 0},
       true,
       WithButtons({}, 0x80000001, 0xFFFFFFFF, 32)},
      {"ThirtyThreeButtonsFail",
       Form::k12,
       {1, 5, 33, 0, 0, 0, 0, 0, 0},
       false,
       Axes({5 * 258}, 0x1, 1)},
      {"ButtonBytesMissing", Form::k12, {0, 16, 0xFF}, true, empty},  // 3 bytes: empty
      {"ButtonBytesPastEnd", Form::k12, {0, 16, 0xFF, 0xFF}, false, {}},
      {"PovCentredAngle", Form::k12, {0, 0, 1, 0xFF, 0xFF}, true, WithPovs({}, {0})},
      {"Pov270", Form::k12, {0, 0, 1, 0x01, 0x0E}, true, WithPovs({}, {8})},
      // A count above 8 is taken as 8: eight angles fit, nine do not.
      {"PovCountAbove8CutTo8",
       Form::k12,
       {0, 0, 9, 0, 0, 0, 45, 0, 90, 0, 135, 0, 180, 0, 225, 1, 14, 1, 59},
       true,
       WithPovs({}, {1, 3, 2, 6, 4, 12, 8, 9})},
      {"PovCountAbove8NineAnglesFail",
       Form::k12,
       {0, 0, 9, 0, 0, 0, 45, 0, 90, 0, 135, 0, 180, 0, 225, 1, 14, 1, 59, 0, 0},
       false,
       {}},
      {"PovEightDirections",
       Form::k12,
       {0, 0, 8, 0, 0, 0, 45, 0, 90, 0, 135, 0, 180, 0, 225, 1, 14, 1, 59},
       true,
       WithPovs({}, {1, 3, 2, 6, 4, 12, 8, 9})},
      {"PovOddAngle", Form::k12, {0, 0, 1, 0, 46}, true, WithPovs({}, {0})},
      {"PovSizeNotExact", Form::k12, {0, 0, 1, 0, 0, 0}, false, {}},
      {"AxisCountAbove12",
       Form::k12,
       {13, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0},
       true,
       Axes({258, 516, 774, 1032, 1290, 1548, 1806, 2064, 2322, 2580, 2838, 3096}, 0xFFF, 12)},
      {"AxesMissing", Form::k12, {3, 1, 2, 3}, false, Axes({}, 0x7, 3)},
  };
}

// Form 43 takes up to 64 buttons and fails at 65. Its POVs come two to a byte with the low nibble
// first, so 0x21 gives 1 then 2. Three POVs need exactly two bytes, one or three bytes fail, and
// 0xFF is kept as 15 and 15.
std::vector<JoystickCase> Form43Cases() {
  const JoystickData empty;
  return {
      {"TooShort", Form::k43, {0}, false, empty},
      {"ThreeBytes", Form::k43, {9, 9, 9}, true, empty},
      {"TwoAxes",
       Form::k43,
       {2, 0x80, 0x00, 0x12, 0x34, 0, 0},
       true,
       Axes({-32768, 0x1234}, 0x3, 2)},
      {"SixtyFourButtons",
       Form::k43,
       {0, 64, 0x80, 0, 0, 0, 0, 0, 0, 0x01, 0},
       true,
       WithButtons({}, 0x8000000000000001ull, ~uint64_t{0}, 64)},
      {"SixtyFiveButtonsFail", Form::k43, {0, 65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, empty},
      {"ThreePovsTwoBytes", Form::k43, {0, 0, 3, 0x21, 0x04}, true, WithPovs({}, {1, 2, 4})},
      {"ThreePovsOneByteFails", Form::k43, {0, 0, 3, 0x21}, false, {}},
      {"ThreePovsThreeBytesFails", Form::k43, {0, 0, 3, 0x21, 0x04, 0x00}, false, {}},
      {"NinePovsFail", Form::k43, {0, 0, 9, 0, 0, 0, 0, 0}, false, {}},
      {"PovNibblesKeptAsIs", Form::k43, {0, 0, 2, 0xFF}, true, WithPovs({}, {15, 15})},
      {"AxesMissing", Form::k43, {2, 0, 1, 0, 2}, false, Axes({}, 0x3, 2)},
  };
}

// Sets touchpadCount to pad + 1, so adding pad 1 after pad 0 gives a count of 2; only the listed
// finger slots are written.
JoystickData Touch(JoystickData j, size_t pad, uint8_t fingers, std::vector<pyx::FingerData> data) {
  j.touchpads[pad].fingerCount = fingers;
  for (size_t f = 0; f < data.size(); ++f) j.touchpads[pad].fingers[f] = data[f];
  j.touchpadCount = static_cast<uint8_t>(pad + 1);
  return j;
}

// Form 44 starts with an axis mask instead of a count. Mask byte 0x04 expects axisCount 3 with the
// value in the third slot, and mask bytes 0xFF 0x7F expect availableAxes 0xFFF and twelve axes.
// Two-byte inputs succeed empty whatever they hold, so FingerCountThreeInPad1Fails expects success
// while its three-byte twin fails. Every failing case expects the untouched empty record.
std::vector<JoystickCase> Form44Cases() {
  const JoystickData empty;
  JoystickData wideMask = Axes({1, 0, 0, 0, 0, 0, 0, -1}, 0x81, 8);
  return {
      {"TooShort", Form::k44, {0}, false, empty},
      {"TwoBytes", Form::k44, {0xFF, 0xFF}, true, empty},
      {"NoAxesNoTouch", Form::k44, {0, 0, 0x31}, true, WithButtons({}, 0x1, 0x3, 2)},
      {"WideMask",
       Form::k44,
       {0x81, 0x01, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x00},
       true,
       wideMask},
      {"NarrowMaskAxis2",
       Form::k44,
       {0x04, 0, 0, 0, 0, 0x12, 0x34, 0x00},
       true,
       Axes({0, 0, 0x1234}, 0x4, 3)},
      {"MaskKeeps12Bits",
       Form::k44,
       {0xFF, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00},
       true,
       Axes({}, 0xFFF, 12)},
      {"AxesMissing", Form::k44, {0x03, 0, 1, 0}, false, empty},
      {"NoTouchpadByte", Form::k44, {0x01, 0, 1}, false, empty},
      {"OneFingerDown",
       Form::k44,
       {0x00, 0x05, 0x01, 0x02, 0x03, 0x04},
       true,
       Touch({}, 0, 1, {{true, 0x0102, 0x0304}})},
      {"OneFingerMissingBytes", Form::k44, {0x00, 0x05}, true, empty},  // two bytes: empty
      {"FingerBytesMissing", Form::k44, {0x01, 0, 0, 0x05, 1, 2, 3}, false, empty},
      {"TwoPads",
       Form::k44,
       {0x00, 0x1A, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0xF5},
       true,
       WithButtons(Touch(Touch({}, 0, 2, {{false, 1, 2}, {true, 3, 4}}), 1, 1, {{false, 5, 6}}),
                   0x5, 0xF, 4)},
      {"FingerCountThreeFails", Form::k44, {0x00, 0x03, 0, 0, 0, 0}, false, empty},
      {"FingerCountThreeInPad1Fails", Form::k44, {0x00, 0x30}, true, empty},  // two bytes
      {"FingerCountThreeInPad1FailsLong", Form::k44, {0x00, 0x30, 0x11}, false, empty},
      {"ButtonNibbleOrder",
       Form::k44,
       {0x00, 0x00, 0x8F, 0x31},
       true,
       WithButtons({}, 0xF1, 0x83, 8)},
      {"SeventeenButtonBytesUseFirstSixteen",
       Form::k44,
       {0x00, 0x00, 0xF1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF},
       true,
       WithButtons({}, uint64_t{1} << 60, uint64_t{0xF} << 60, 64)},
  };
}

// Parameterized over JoystickCase; each instantiation below supplies one form's table.
class JoystickTagTest : public ::testing::TestWithParam<JoystickCase> {};

TEST_P(JoystickTagTest, DecodesTheForm) {
  const JoystickCase& c = GetParam();
  // A fresh default record per case, so the expected records need list only what the decoder
  // wrote.
  JoystickData target;
  EXPECT_EQ(Decode(c.form, c.data, target), c.ok);
  ExpectSameJoystick(target, c.expected);
}

// Names each generated test after its case, such as Form12/JoystickTagTest.DecodesTheForm/AxisMax,
// so names within a table must be unique and use only letters and digits.
INSTANTIATE_TEST_SUITE_P(Form12, JoystickTagTest, ::testing::ValuesIn(Form12Cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
INSTANTIATE_TEST_SUITE_P(Form43, JoystickTagTest, ::testing::ValuesIn(Form43Cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });
INSTANTIATE_TEST_SUITE_P(Form44, JoystickTagTest, ::testing::ValuesIn(Form44Cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Form 44 assigns the target only on success; forms 12 and 43 fill it in place.
TEST(JoystickTag44, FailureLeavesTheTargetUntouched) {
  // Prefilled with two axes so that any write by the failing decode shows in the comparison.
  JoystickData target = Axes({7, 8}, 0x3, 2);
  const Bytes bad = {0x01, 0x00, 0x05, 1, 2};  // one axis, one finger with too few bytes
  EXPECT_FALSE(pyx::DecodeJoystickTag44(bad, target));
  ExpectSameJoystick(target, Axes({7, 8}, 0x3, 2));
}

TEST(JoystickTags, NeverReadPastTheData) {
  // Every prefix of valid tags either decodes or fails; under AddressSanitizer a read past the
  // exact-size copy would be reported.
  const std::vector<std::pair<Form, Bytes>> tags = {
      {Form::k12, {2, 1, 2, 10, 0x02, 0x01, 2, 0, 90, 0, 180}},
      {Form::k43, {2, 0, 1, 0, 2, 64, 1, 2, 3, 4, 5, 6, 7, 8, 3, 0x21, 0x04}},
      {Form::k44, {0x83, 0x00, 0, 1, 0, 2, 0x15, 0, 1, 0, 2, 0, 3, 0, 4, 0x31, 0x42}},
  };
  for (const auto& [form, full] : tags) {
    for (size_t n = 0; n <= full.size(); ++n) {
      // A copy of exactly n bytes, so a read beyond the prefix leaves the vector's allocation.
      const Bytes prefix(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      JoystickData target;
      const bool ok = Decode(form, prefix, target);
      // Only the full tag must succeed; a shorter prefix may succeed or fail, as long as the
      // decoder returns.
      if (n == full.size()) {
        EXPECT_TRUE(ok);
      }
    }
  }
}

}  // namespace
