/*
 * Tests pyx::DecodeControlTags and pyx::IsBlankText on version 1 datagrams built from tag lists.
 * Datagram writes a six-byte header, then each tag as a length byte, the id and the data, and
 * parses the result with ParseUdpPacket. Decode runs the tag loop over a fresh ControlData,
 * optionally seeded with earlier game data, captures stdout, and returns snapshot, result and
 * output together. The wallClockSet flag is passed by reference so tests can carry it across
 * datagrams. This shows that the wall clock is set once, and only from a date/time and a zone
 * found in the same datagram.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CapturedOutput.h"
#include "pyx/simserver/ControlTags.h"
#include "pyx/simserver/JoystickTags.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Tag {
  uint8_t id;
  Bytes data;
};

// A version 1 control datagram carrying the tags, kept alive with its parse.
struct Datagram {
  // The header is the sequence bytes 0x12 0x34, version 1 at byte 2 and three more bytes; each
  // tag's length byte counts the id plus the data, so tag data must stay under 255 bytes.
  explicit Datagram(const std::vector<Tag>& tags) : bytes{0x12, 0x34, 1, 0, 0, 0} {
    for (const Tag& tag : tags) {
      bytes.push_back(static_cast<uint8_t>(tag.data.size() + 1));
      bytes.push_back(tag.id);
      bytes.insert(bytes.end(), tag.data.begin(), tag.data.end());
    }
    auto parsed = pyx::ParseUdpPacket(pyx::UdpDirection::DsToRobot, bytes);
    EXPECT_TRUE(parsed.has_value());
    packet = std::move(*parsed);
  }
  Bytes bytes;
  pyx::ParsedUdpPacket packet;
};

// Raw bytes of a string without a terminating zero, so an empty text gives an empty tag.
Bytes Text(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs the tag loop and returns what it printed.
struct TagRun {
  pyx::ControlData snapshot;
  pyx::ControlTagResult result;
  std::string output;
};

// previousGameData seeds the snapshot so tests can see whether a datagram keeps or replaces
// earlier game data; wallClockSet belongs to the caller so it can carry over between datagrams.
TagRun Decode(const std::vector<Tag>& tags, bool& wallClockSet, std::string previousGameData = {}) {
  const Datagram datagram(tags);
  TagRun run;
  run.snapshot.gameData = std::move(previousGameData);
  test::CaptureStdout();
  run.result = pyx::DecodeControlTags(datagram.packet, run.snapshot, wallClockSet);
  run.output = test::GetCapturedStdout();
  return run;
}

// A fresh flag for tests that do not follow the wall clock across datagrams.
TagRun Decode(const std::vector<Tag>& tags) {
  bool wallClockSet = false;
  return Decode(tags, wallClockSet);
}

struct MatchTimeCase {
  const char* name;
  Bytes data;
  uint16_t expected;
};

class MatchTimeTest : public ::testing::TestWithParam<MatchTimeCase> {};

TEST_P(MatchTimeTest, TruncatesAndKeepsLow16Bits) {
  const MatchTimeCase& c = GetParam();
  const TagRun run = Decode({{pyx::kTagMatchTime, c.data}});
  EXPECT_EQ(run.snapshot.matchTime, c.expected);
  // A valid match time prints nothing.
  EXPECT_EQ(run.output, "");
}

INSTANTIATE_TEST_SUITE_P(
    Values, MatchTimeTest,
    ::testing::Values(MatchTimeCase{"Positive", {0x41, 0x4B, 0x33, 0x33}, 12},          // 12.7
                      MatchTimeCase{"NegativeTowardZero", {0xBF, 0xC0, 0, 0}, 0xFFFF},  // -1.5
                      MatchTimeCase{"Above16Bits", {0x47, 0x88, 0xB8, 0x00}, 4464},     // 70000
                      MatchTimeCase{"Above32Bits", {0x4F, 0x32, 0xD0, 0x5E}, 0},        // 3e9
                      MatchTimeCase{"NaN", {0x7F, 0xC0, 0, 0}, 0},
                      MatchTimeCase{"Infinity", {0xFF, 0x80, 0, 0}, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The four-byte tag sets 12; the following three-byte tag is rejected with a line that has no
// trailing newline, and the earlier value stays.
TEST(MatchTime, WrongSizeKeepsTheValueAndPrints) {
  const TagRun run = Decode(
      {{pyx::kTagMatchTime, {0x41, 0x4B, 0x33, 0x33}}, {pyx::kTagMatchTime, {0x41, 0x4B, 0x33}}});
  EXPECT_EQ(run.snapshot.matchTime, 12);
  EXPECT_EQ(run.output, "Failed to parse match time");
}

// Slots are limited to six: the seventh tag is dropped with one message, and each kept slot holds
// its own axis value.
TEST(JoystickSlots, SevenTagsDecodeSixAndPrintOnce) {
  std::vector<Tag> tags;
  for (uint8_t i = 0; i < 7; ++i) {
    tags.push_back({pyx::kTagJoystick43, {1, 0, i, 0, 0}});
  }
  const TagRun run = Decode(tags);
  ASSERT_EQ(run.snapshot.joystickCount, 6);
  for (uint8_t i = 0; i < 6; ++i) {
    EXPECT_EQ(run.snapshot.joysticks[i].axes[0], i);
    EXPECT_EQ(run.snapshot.joysticks[i].axisCount, 1);
  }
  EXPECT_EQ(run.output, "Too many joysticks\n");
}

// Each joystick tag takes a slot whether it is the empty form, decodes or fails, while an unknown
// id takes none, so six tags give five slots; form 44 leaves a failing slot empty, and form 12
// keeps the axes it decoded before the bad button count.
TEST(JoystickSlots, FailedAndEmptySlotsStillCount) {
  const TagRun run = Decode({
      {pyx::kTagJoystickEmpty, {1, 2, 3}},              // empty slot, data not read
      {pyx::kTagJoystick44, {0x00, 0x05}},              // two bytes: empty, success
      {pyx::kTagJoystick44, {0x01, 0, 7, 0x05, 1, 2}},  // finger bytes missing: fails
      {pyx::kTagJoystick12, {2, 1, 2, 40}},             // 40 buttons: fails after the axes
      {pyx::kTagJoystick12, {0, 10, 0x02, 0x01, 0}},    // buttons 0 and 9
      {99, {1, 2, 3}},                                  // unknown: skipped silently
  });
  ASSERT_EQ(run.snapshot.joystickCount, 5);
  EXPECT_EQ(run.snapshot.joysticks[0].axisCount, 0);
  EXPECT_EQ(run.snapshot.joysticks[1].availableAxes, 0);
  EXPECT_EQ(run.snapshot.joysticks[2].axisCount, 0) << "form 44 keeps nothing on failure";
  EXPECT_EQ(run.snapshot.joysticks[2].axes[0], 0);
  EXPECT_EQ(run.snapshot.joysticks[3].axisCount, 2) << "form 12 keeps the decoded axes";
  EXPECT_EQ(run.snapshot.joysticks[3].buttonCount, 0);
  // The two button bytes are read high byte first into 0x0201, and ten buttons give an available
  // mask of the ten low bits, 0x3FF.
  EXPECT_EQ(run.snapshot.joysticks[4].buttons, 0x0201u);
  EXPECT_EQ(run.snapshot.joysticks[4].availableButtons, 0x3FFu);
  EXPECT_EQ(run.output, "Failed to parse stick\nFailed to parse stick\n");
}

// Slots are reset before decoding, so values already in the snapshot never show through an empty
// joystick or a zero-size one.
TEST(JoystickSlots, SlotsAreClearedBeforeDecoding) {
  const Datagram datagram({{pyx::kTagJoystickEmpty, {}}, {pyx::kTagJoystick12, {0, 0, 0}}});
  pyx::ControlData snapshot;
  snapshot.joysticks[0].buttons = 5;
  snapshot.joysticks[1].axisCount = 3;
  bool wallClockSet = false;
  pyx::DecodeControlTags(datagram.packet, snapshot, wallClockSet);
  EXPECT_EQ(snapshot.joystickCount, 2);
  EXPECT_EQ(snapshot.joysticks[0].buttons, 0u);
  EXPECT_EQ(snapshot.joysticks[1].axisCount, 0);
}

// Four leading bytes, then seconds, minutes, hours, day, month counted from zero and years since
// 1900, one byte each.
Bytes DateTime(uint8_t sec, uint8_t min, uint8_t hour, uint8_t day, uint8_t month0,
               uint8_t years1900) {
  return {0xDE, 0xAD, 0xBE, 0xEF, sec, min, hour, day, month0, years1900};
}

// The clock is set only by a datagram that carries both a date/time and a zone; once wallClockSet
// is true, later pairs are still acknowledged.
TEST(WallClock, DateTimeAndZoneInOneDatagramSetItOnce) {
  bool wallClockSet = false;
  const TagRun first = Decode(
      {{pyx::kTagDateTime, DateTime(15, 30, 18, 12, 11, 126)}, {pyx::kTagTimeZone, Text("UTC")}},
      wallClockSet);
  EXPECT_TRUE(wallClockSet);
  EXPECT_EQ(first.result.wallClock.time, 1797100215u);  // 2026-12-12 18:30:15 UTC
  EXPECT_EQ(first.result.wallClock.timeZone, "UTC");
  EXPECT_EQ(first.output, "Received date time\nReceived timezone\n");

  // A later datagram with both changes nothing but still prints the receipts.
  const TagRun second =
      Decode({{pyx::kTagTimeZone, Text("CET")}, {pyx::kTagDateTime, DateTime(0, 0, 0, 1, 0, 100)}},
             wallClockSet);
  EXPECT_TRUE(wallClockSet);
  EXPECT_EQ(second.output, "Received timezone\nReceived date time\n");
}

// A date/time in one datagram and a zone in the next never combine, so the clock stays unset.
TEST(WallClock, PartsFromDifferentDatagramsDoNotCombine) {
  bool wallClockSet = false;
  Decode({{pyx::kTagDateTime, DateTime(0, 0, 0, 1, 0, 100)}}, wallClockSet);
  EXPECT_FALSE(wallClockSet);
  Decode({{pyx::kTagTimeZone, Text("UTC")}}, wallClockSet);
  EXPECT_FALSE(wallClockSet);
}

struct WallClockCase {
  const char* name;
  std::vector<Tag> tags;
  bool set;
  std::string output;
};

class WallClockTest : public ::testing::TestWithParam<WallClockCase> {};

// Each case shows that an invalid date/time or zone prevents setting, with the failure line
// printed after its receipt; a zone is invalid when empty or made only of C white space, and a
// leading space alone does not make it blank.
TEST_P(WallClockTest, CombinesOnlyValidParts) {
  const WallClockCase& c = GetParam();
  bool wallClockSet = false;
  const TagRun run = Decode(c.tags, wallClockSet);
  EXPECT_EQ(wallClockSet, c.set);
  EXPECT_EQ(run.output, c.output);
}

const Bytes kGoodDateTime = DateTime(1, 2, 3, 4, 5, 106);
// Eight bytes read high byte first as the combined tag's time value, 0x695C0A00 as the test below
// checks.
const Bytes kTime64 = {0, 0, 0, 0, 0x69, 0x5C, 0x0A, 0x00};

INSTANTIATE_TEST_SUITE_P(
    Tags, WallClockTest,
    ::testing::Values(
        WallClockCase{"DateTimeWrongSize",
                      {{pyx::kTagDateTime, {1, 2, 3}}, {pyx::kTagTimeZone, Text("UTC")}},
                      false,
                      "Received date time\nFailed to parse datetime\nReceived timezone\n"},
        WallClockCase{"ZoneEmpty",
                      {{pyx::kTagDateTime, kGoodDateTime}, {pyx::kTagTimeZone, {}}},
                      false,
                      "Received date time\nReceived timezone\nFailed to parse timezone\n"},
        WallClockCase{"ZoneBlank",
                      {{pyx::kTagDateTime, kGoodDateTime}, {pyx::kTagTimeZone, Text("   ")}},
                      false,
                      "Received date time\nReceived timezone\n"
                      "Received timezone with empty or whitespace timezone\n"},
        WallClockCase{
            "ZoneAllWhiteSpaceKinds",
            {{pyx::kTagDateTime, kGoodDateTime}, {pyx::kTagTimeZone, Text(" \t\n\v\f\r")}},
            false,
            "Received date time\nReceived timezone\n"
            "Received timezone with empty or whitespace timezone\n"},
        WallClockCase{"ZoneFirst",
                      {{pyx::kTagTimeZone, Text(" EST")}, {pyx::kTagDateTime, kGoodDateTime}},
                      true,
                      "Received timezone\nReceived date time\n"},
        WallClockCase{"DateTimeZone",
                      {{pyx::kTagDateTimeZone, Concat(kTime64, Text("PST"))}},
                      true,
                      "Received datetimezone\n"},
        WallClockCase{"DateTimeZoneShort",
                      {{pyx::kTagDateTimeZone, {1, 2, 3, 4, 5, 6, 7}}},
                      false,
                      "Received datetimezone\nFailed to parse datetimezone\n"},
        WallClockCase{"DateTimeZoneWithoutZone",
                      {{pyx::kTagDateTimeZone, kTime64}},
                      false,
                      "Received datetimezone\n"
                      "Received datetimezone with empty or whitespace timezone\n"},
        WallClockCase{"DateTimeZoneBlankZone",
                      {{pyx::kTagDateTimeZone, Concat(kTime64, Text("\t "))}},
                      false,
                      "Received datetimezone\n"
                      "Received datetimezone with empty or whitespace timezone\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The first eight bytes give the time, and every byte after them gives the zone.
TEST(WallClock, DateTimeZoneStoresBothValues) {
  bool wallClockSet = false;
  const TagRun run =
      Decode({{pyx::kTagDateTimeZone, Concat(kTime64, Text("Europe/Berlin"))}}, wallClockSet);
  EXPECT_EQ(run.result.wallClock.time, 0x695C0A00u);
  EXPECT_EQ(run.result.wallClock.timeZone, "Europe/Berlin");
}

// Only the last time sync tag counts: an invalid one after a valid one leaves no request, and an
// invalid tag prints nothing.
TEST(TimeSync, LastTagDecides) {
  const Bytes valid = {0, 0, 0, 0, 0, 0, 0x12, 0x34};
  const Bytes seven = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(Decode({{pyx::kTagTimeSync, valid}}).result.timeSync, 0x1234u);
  EXPECT_EQ(Decode({{pyx::kTagTimeSync, seven}}).result.timeSync, std::nullopt);
  EXPECT_EQ(Decode({{pyx::kTagTimeSync, valid}, {pyx::kTagTimeSync, seven}}).result.timeSync,
            std::nullopt);
  EXPECT_EQ(Decode({{pyx::kTagTimeSync, seven}, {pyx::kTagTimeSync, valid}}).result.timeSync,
            0x1234u);
  EXPECT_EQ(Decode({}).result.timeSync, std::nullopt);
  EXPECT_EQ(Decode({{pyx::kTagTimeSync, seven}}).output, "") << "ignored without a message";
}

// The last game data tag replaces the earlier value and is cut to 64 bytes; an empty tag still
// counts and clears the value, and without a tag the previous value stays and hasGameData is
// false.
TEST(GameData, TagReplacesAndIsCutTo64Bytes) {
  bool wallClockSet = false;
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += static_cast<char>('A' + i % 26);
  const TagRun longTag = Decode({{pyx::kTagGameData, Text(eighty)}}, wallClockSet, "old");
  EXPECT_EQ(longTag.snapshot.gameData, eighty.substr(0, 64));
  EXPECT_TRUE(longTag.result.hasGameData);

  const TagRun emptyTag = Decode({{pyx::kTagGameData, {}}}, wallClockSet, "old");
  EXPECT_EQ(emptyTag.snapshot.gameData, "");
  EXPECT_TRUE(emptyTag.result.hasGameData);

  const TagRun noTag = Decode({{pyx::kTagMatchTime, {0, 0, 0, 0}}}, wallClockSet, "old");
  EXPECT_EQ(noTag.snapshot.gameData, "old");
  EXPECT_FALSE(noTag.result.hasGameData);

  const TagRun twoTags =
      Decode({{pyx::kTagGameData, Text("abc")}, {pyx::kTagGameData, Text("de")}}, wallClockSet);
  EXPECT_EQ(twoTags.snapshot.gameData, "de");
}

// Blank means empty or made only of the six C locale white-space characters; non-ASCII spaces and
// a NUL byte are not blank.
TEST(IsBlankText, CLocaleWhiteSpaceOnly) {
  EXPECT_TRUE(pyx::IsBlankText(""));
  EXPECT_TRUE(pyx::IsBlankText(" \t\n\v\f\r"));
  EXPECT_FALSE(pyx::IsBlankText(" x "));
  EXPECT_FALSE(pyx::IsBlankText("\xC2\xA0"));  // a non-breaking space is not C white space
  EXPECT_FALSE(pyx::IsBlankText(std::string_view("\0", 1)));
}

}  // namespace
