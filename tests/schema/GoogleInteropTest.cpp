// Round trips between the codecs and Google's protobuf implementation of the same schema.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CodecTestSupport.h"
#include "PyxComm.pb.h"
#include "PyxCommTestVariants.pb.h"

namespace {

namespace g = ::pyx::proto;  // Google's generated classes live in the schema's package.
using pyx::test::AsBytes;
using pyx::test::Ascii;
using pyx::test::Decode;
using pyx::test::Encode;

// EXPECT rather than ASSERT, so a failed parse still returns a default message and the later
// checks show what differs.
template <typename GoogleMessage>
GoogleMessage ParseWithGoogle(const std::vector<uint8_t>& bytes) {
  GoogleMessage message;
  EXPECT_TRUE(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  return message;
}

std::string Serialize(const google::protobuf::MessageLite& message) {
  return message.SerializeAsString();
}

// Points a PYX_FullControlData at both caller records and decodes the string's bytes into them.
bool DecodeFull(const std::string& bytes, PYX_ControlData& control, PYX_Joysticks& joysticks) {
  PYX_FullControlData target{&control, &joysticks};
  return pyx::util::UnpackProtobufInto(&target, AsBytes(bytes));
}

// Values at the edges of each range: matchTime at 65535, game data ending in a three-byte UTF-8
// sequence, and every list at its limit.
pyx::ControlData SampleControl() {
  pyx::ControlData c;
  c.controlWord = 0x6035;
  c.matchTime = 65535;
  c.currentOpMode = (uint64_t{1} << 58) | 0x3'FFFF'FFFF'FFFFull;
  c.gameData = "LRL \xE2\x82\xAC";
  c.joystickCount = 6;
  for (size_t i = 0; i < 6; ++i) {
    pyx::JoystickData& j = c.joysticks[i];
    j.availableAxes = 0x0FFF;
    j.axisCount = 12;
    for (size_t a = 0; a < 12; ++a) {
      // Even slots sit near -32768 and odd slots near 32767. For example, i = 2 gives axis 4 the
      // value -32760 and axis 3 the value 32764.
      j.axes[a] = static_cast<int16_t>(a % 2 == 0 ? -32768 + static_cast<int>(a * i)
                                                  : 32767 - static_cast<int>(a));
    }
    j.povCount = 8;
    // Modulo 16 keeps each pov inside a nibble.
    for (size_t p = 0; p < 8; ++p) j.povs[p] = static_cast<uint8_t>((p + i) % 16);
    // The button mask, count and word are shifted by i, so each joystick differs.
    j.availableButtons = ~uint64_t{0} >> i;
    j.buttonCount = static_cast<uint8_t>(64 - i);
    j.buttons = 0xA5A5'5A5A'0F0F'F0F0ull >> i;
    j.touchpadCount = 2;
    for (auto& pad : j.touchpads) {
      pad.fingerCount = 2;
      // An x of 65535 checks that the top of the 16-bit range reaches Google unchanged.
      pad.fingers[0] = {true, 65535, static_cast<uint16_t>(i)};
      pad.fingers[1] = {false, 1, 2};
    }
  }
  return c;
}

// ---- Our encoder, Google's decoder

TEST(GoogleInterop, ControlDataEncodedByUsParsesWithGoogle) {
  const pyx::ControlData control = SampleControl();
  const auto bytes = Encode(control);
  const auto message = ParseWithGoogle<g::ProtobufControlData>(bytes);
  EXPECT_EQ(message.controlword(), control.controlWord);
  EXPECT_EQ(message.matchtime(), 65535);
  EXPECT_EQ(message.currentopmode(), control.currentOpMode);
  EXPECT_EQ(message.gamedata(), control.gameData);
  ASSERT_EQ(message.joysticks_size(), 6);
  for (int i = 0; i < 6; ++i) {
    const auto& gj = message.joysticks(i);
    const auto& j = control.joysticks[static_cast<size_t>(i)];
    EXPECT_EQ(gj.availablebuttons(), j.availableButtons);
    EXPECT_EQ(gj.buttons(), j.buttons);
    EXPECT_EQ(gj.availableaxes(), j.availableAxes);
    ASSERT_EQ(gj.axes_size(), 12);
    for (int a = 0; a < 12; ++a) EXPECT_EQ(gj.axes(a), j.axes[static_cast<size_t>(a)]);
    EXPECT_EQ(gj.povcount(), 8u);
    uint32_t povs = 0;
    // Rebuilds Google's 32-bit povs field by packing the eight nibbles low first, as the encoder
    // does.
    for (size_t p = 0; p < 8; ++p) povs |= uint32_t{j.povs[p]} << (4 * p);
    EXPECT_EQ(gj.povs(), povs);
    ASSERT_EQ(gj.touchpads_size(), 2);
    ASSERT_EQ(gj.touchpads(1).fingers_size(), 2);
    EXPECT_EQ(gj.touchpads(1).fingers(0).x(), 65535u);
    EXPECT_EQ(gj.touchpads(1).fingers(0).y(), static_cast<uint32_t>(i));
    EXPECT_TRUE(gj.touchpads(1).fingers(0).down());
    EXPECT_FALSE(gj.touchpads(1).fingers(1).down());
  }
  // With every text non-empty both encoders write the same canonical bytes.
  EXPECT_EQ(Serialize(message), std::string(bytes.begin(), bytes.end()));
}

TEST(GoogleInterop, EmptyAndLimitTextsEncodedByUsParseWithGoogle) {
  // A default record parses as empty game data and no joysticks.
  const auto control = ParseWithGoogle<g::ProtobufControlData>(Encode(pyx::ControlData{}));
  EXPECT_EQ(control.gamedata(), "");
  EXPECT_EQ(control.joysticks_size(), 0);

  // The first mode has a hash at the word mask, a 64-byte name, a group made of one four-byte
  // sequence, an empty text and colours at both signs. The second mode is all empty with a
  // background colour of -1.
  const std::vector<pyx::OpMode> modes = {
      pyx::OpMode(pyx::kOpModeWordMask, Ascii(64), "\xF0\x9F\x98\x80", "", -16777216, 0x123456),
      pyx::OpMode(0, "", "", "", 0, -1)};
  const auto list = ParseWithGoogle<g::ProtobufAvailableOpModes>(Encode(modes));
  ASSERT_EQ(list.modes_size(), 2);
  EXPECT_EQ(list.modes(0).hash(), pyx::kOpModeWordMask);
  EXPECT_EQ(list.modes(0).name(), Ascii(64));
  EXPECT_EQ(list.modes(0).group(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(list.modes(0).textcolor(), -16777216);
  EXPECT_EQ(list.modes(0).backgroundcolor(), 0x123456);
  EXPECT_EQ(list.modes(1).backgroundcolor(), -1);

  pyx::ErrorInfoTimestamp report;
  report.timestamp = ~uint64_t{0};
  report.sequenceNumber = 65535;
  report.numOccurrences = 1;
  report.info.isError = true;
  report.info.errorCode = std::numeric_limits<int32_t>::min();
  // 10000 bytes is the details limit (longer text is cut to it below), so the whole text reaches
  // Google.
  report.info.SetDetails(Ascii(10000, 'd'));
  report.info.SetLocation("file.cpp:12");
  const auto error = ParseWithGoogle<g::ProtobufErrorInfoTimestamp>(Encode(report));
  EXPECT_EQ(error.timestamp(), ~uint64_t{0});
  EXPECT_EQ(error.sequencenumber(), 65535);
  EXPECT_EQ(error.errorinfo().errorcode(), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(error.errorinfo().details().size(), 10000u);
  EXPECT_EQ(error.errorinfo().location(), "file.cpp:12");
  // The call stack is never set and reads as empty.
  EXPECT_TRUE(error.errorinfo().callstack().empty());

  // An empty middle text still encodes in a form that Google parses.
  const pyx::ProgramCrashInfoRef crashRef{"details", "", "stack"};
  const auto crash = ParseWithGoogle<g::ProtobufProgramCrashInfo>(Encode(crashRef));
  EXPECT_EQ(crash.details(), "details");
  EXPECT_EQ(crash.callstack(), "stack");
}

TEST(GoogleInterop, SmallMessagesEncodedByUsParseWithGoogle) {
  pyx::MatchInfo info;
  info.matchNumber = 65535;
  info.replayNumber = 255;
  info.matchType = 2;
  info.SetEventName("Regional");
  const auto match = ParseWithGoogle<g::ProtobufMatchInfo>(Encode(info));
  EXPECT_EQ(match.matchnumber(), 65535);
  EXPECT_EQ(match.replaynumber(), 255);
  EXPECT_EQ(match.eventname(), "Regional");

  pyx::JoystickDescriptors descriptors;
  descriptors.count = 6;
  for (size_t i = 0; i < 6; ++i) {
    // 256-byte names are kept whole; the cut test below shows 256 is the name limit.
    descriptors.descriptors[i].SetName(Ascii(256, static_cast<char>('A' + i)));
    descriptors.descriptors[i].gamepadType = static_cast<uint8_t>(200 + i);
    descriptors.descriptors[i].supportedOutputs = 0xFF;
    descriptors.descriptors[i].isGamepad = i % 2 == 0;
  }
  const auto gd = ParseWithGoogle<g::ProtobufJoystickDescriptors>(Encode(descriptors));
  ASSERT_EQ(gd.descriptors_size(), 6);
  EXPECT_EQ(gd.descriptors(5).joystickname(), Ascii(256, 'F'));
  EXPECT_EQ(gd.descriptors(5).gamepadtype(), 205u);
  EXPECT_FALSE(gd.descriptors(5).isgamepad());

  // The first three values pack high to low into leds: 255 << 16 | 0 << 8 | 128 = 0xFF0080. The
  // next two pairs form rumble (65535 << 16 | 1) and trigger rumble (0 << 16 | 65535).
  const pyx::JoystickOutput output{255, 0, 128, 65535, 1, 0, 65535};
  const auto go = ParseWithGoogle<g::ProtobufJoystickOutput>(Encode(output));
  EXPECT_EQ(go.leds(), 0xFF0080u);
  EXPECT_EQ(go.rumble(), 0xFFFF0001u);
  EXPECT_EQ(go.triggerrumble(), 0x0000FFFFu);
}

// ---- Google's encoder, our decoders

TEST(GoogleInterop, ControlDataEncodedByGoogleDecodesIntoBothForms) {
  const pyx::ControlData control = SampleControl();
  const auto google = ParseWithGoogle<g::ProtobufControlData>(Encode(control));
  // Re-serializing with Google gives its canonical bytes, which both of our decoders must accept.
  const std::string bytes = Serialize(google);
  EXPECT_EQ(Decode<pyx::ControlData>(AsBytes(bytes)), control);

  PYX_ControlData c{};
  PYX_Joysticks j{};
  ASSERT_TRUE(DecodeFull(bytes, c, j));
  EXPECT_EQ(c.controlWord, control.controlWord);
  EXPECT_EQ(std::string(c.gameData, c.gameDataLength), control.gameData);
  ASSERT_EQ(j.joystickCount, 6);
  PYX_JoystickData expected;
  pyx::ExportJoystickData(control.joysticks[3], expected);
  // Joystick 3 is compared byte for byte against the export of the same joystick.
  EXPECT_EQ(std::memcmp(&expected, &j.joysticks[3], sizeof(expected)), 0);
}

TEST(GoogleInterop, WideValuesAreNarrowedToTheirLowBits) {
  g::ProtobufControlData control;
  control.set_controlword(0x10001);
  control.set_matchtime(-1);
  // All 64 bits set; the owning record keeps only kOpModeWordMask.
  control.set_currentopmode(~uint64_t{0});
  auto* joystick = control.add_joysticks();
  // 0xF003 keeps only its low 12 bits, 0x003.
  joystick->set_availableaxes(0xF003);
  joystick->add_axes(70000);   // low 16 bits: 4464
  joystick->add_axes(-70000);  // low 16 bits: -4464
  // 300 keeps its low eight bits, 44, and is then capped at 8.
  joystick->set_povcount(300);
  // Read low nibble first, this gives 8, 9 and so on up to 0xF.
  joystick->set_povs(0xFEDCBA98);
  auto* finger = joystick->add_touchpads()->add_fingers();
  finger->set_x(70000);
  finger->set_y(0xFFFFFFFF);
  const auto decoded = Decode<pyx::ControlData>(AsBytes(Serialize(control)));
  ASSERT_TRUE(decoded);
  // 0x10001 narrowed to 16 bits leaves 1.
  EXPECT_EQ(decoded->controlWord, 1);
  EXPECT_EQ(decoded->matchTime, 65535);
  EXPECT_EQ(decoded->currentOpMode, pyx::kOpModeWordMask);
  const pyx::JoystickData& j = decoded->joysticks[0];
  EXPECT_EQ(j.availableAxes, 0x003);
  EXPECT_EQ(j.axes[0], 4464);
  EXPECT_EQ(j.axes[1], -4464);
  EXPECT_EQ(j.povCount, 8);
  EXPECT_EQ(j.povs[0], 8);
  EXPECT_EQ(j.povs[7], 0xF);
  EXPECT_EQ(j.touchpads[0].fingers[0].x, 4464);
  EXPECT_EQ(j.touchpads[0].fingers[0].y, 65535);

  PYX_ControlData c{};
  PYX_Joysticks js{};
  ASSERT_TRUE(DecodeFull(Serialize(control), c, js));
  // The C record keeps the 32-bit control word and the full 64-bit op mode.
  EXPECT_EQ(c.controlWord, 0x10001u);
  EXPECT_EQ(c.currentOpMode, ~uint64_t{0});

  g::ProtobufMatchInfo match;
  match.set_matchnumber(70000);
  match.set_replaynumber(-1);
  match.set_matchtype(258);
  const auto info = Decode<pyx::MatchInfo>(AsBytes(Serialize(match)));
  // 70000 - 65536 = 4464; replay -1 becomes 255 in eight bits, and match type 258 becomes 2.
  EXPECT_EQ(info->matchNumber, 4464);
  EXPECT_EQ(info->replayNumber, 255);
  EXPECT_EQ(info->matchType, 2);

  g::ProtobufErrorInfoTimestamp report;
  report.set_sequencenumber(-1);
  // 65537 keeps its low 16 bits, 1. The error code is a full 32-bit value, so INT32_MIN survives.
  report.set_numoccurrences(65537);
  report.mutable_errorinfo()->set_errorcode(-2147483647 - 1);
  const auto error = Decode<pyx::ErrorInfoTimestamp>(AsBytes(Serialize(report)));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->sequenceNumber, 65535);
  EXPECT_EQ(error->numOccurrences, 1);
  EXPECT_EQ(error->info.errorCode, std::numeric_limits<int32_t>::min());
}

TEST(GoogleInterop, TextsAreCutWithoutSplittingASequence) {
  struct Case {
    const char* name;
    std::string text;
    size_t expected;
  };
  // The game data limit is 64 bytes. A sequence that would straddle byte 64 is dropped whole,
  // while one that ends exactly at 64 is kept.
  const Case cases[] = {
      {"ascii over", Ascii(100), 64},
      {"two-byte across the cut", Ascii(63) + "\xC3\xA9", 63},
      {"four-byte across the cut", Ascii(62) + "\xF0\x9F\x98\x80", 62},
      {"exactly at the limit", Ascii(62) + "\xC3\xA9", 64},
  };
  for (const Case& c : cases) {
    g::ProtobufControlData control;
    control.set_gamedata(c.text);
    PYX_ControlData record{};
    PYX_Joysticks joysticks{};
    ASSERT_TRUE(DecodeFull(Serialize(control), record, joysticks)) << c.name;
    EXPECT_EQ(record.gameDataLength, c.expected) << c.name;
    EXPECT_EQ(Decode<pyx::ControlData>(AsBytes(Serialize(control)))->gameData.size(), c.expected)
        << c.name;

    // The event name is cut by the same 64-byte rule.
    g::ProtobufMatchInfo match;
    match.set_eventname(c.text);
    EXPECT_EQ(Decode<pyx::MatchInfo>(AsBytes(Serialize(match)))->eventName.size(), c.expected)
        << c.name;
  }

  g::ProtobufErrorInfo error;
  // Details are cut to 10000. The location is 10001 bytes, and its trailing two-byte sequence
  // would straddle the cut, so it drops to 9999.
  error.set_details(Ascii(20000));
  error.set_location(Ascii(9999) + "\xC3\xA9");
  const auto report = Decode<pyx::ErrorInfo>(AsBytes(Serialize(error)));
  EXPECT_EQ(report->details.size(), 10000u);
  EXPECT_EQ(report->location.size(), 9999u);

  g::ProtobufJoystickDescriptors descriptors;
  // 255 + 3 = 258 bytes, and the three-byte sequence crosses the 256 limit, so only 255 remain.
  descriptors.add_descriptors()->set_joystickname(Ascii(255) + "\xE2\x82\xAC");
  EXPECT_EQ(
      Decode<pyx::JoystickDescriptors>(AsBytes(Serialize(descriptors)))->descriptors[0].name.size(),
      255u);

  g::ProtobufAvailableOpModes modes;
  auto* mode = modes.add_modes();
  mode->set_name(Ascii(100));
  mode->set_group("g");
  // The name is cut from 100 bytes to 64; the other texts are within their limits.
  mode->set_description(Ascii(64));
  EXPECT_EQ((*Decode<std::vector<pyx::OpMode>>(AsBytes(Serialize(modes))))[0].name, Ascii(64));
}

TEST(GoogleInterop, FirstOccurrenceOfASingularTextWinsWhereGoogleKeepsTheLast) {
  // Concatenated messages merge: Google keeps the last value of a singular field.
  g::ProtobufMatchInfo first;
  first.set_eventname("first");
  first.set_matchnumber(1);
  g::ProtobufMatchInfo second;
  second.set_eventname("second");
  second.set_matchnumber(2);
  const std::string both = Serialize(first) + Serialize(second);
  g::ProtobufMatchInfo merged;
  ASSERT_TRUE(merged.ParseFromString(both));
  EXPECT_EQ(merged.eventname(), "second");
  const auto info = Decode<pyx::MatchInfo>(AsBytes(both));
  EXPECT_EQ(info->eventName, "first");
  // Google and our decoder agree on the scalar but differ on the text.
  EXPECT_EQ(info->matchNumber, 2) << "scalars follow protobuf's rule: the last one wins";

  g::ProtobufControlData a;
  a.set_gamedata("aaa");
  g::ProtobufControlData b;
  b.set_gamedata("bb");
  PYX_ControlData record{};
  PYX_Joysticks joysticks{};
  // The C record keeps the first game data too.
  ASSERT_TRUE(DecodeFull(Serialize(a) + Serialize(b), record, joysticks));
  EXPECT_EQ(std::string(record.gameData, record.gameDataLength), "aaa");
}

TEST(GoogleInterop, PackedAndUnpackedAxesDecodeAlike) {
  // Counts below, at and above the 12-axis limit.
  for (int count : {3, 12, 20}) {
    g::ProtobufJoystickData packed;
    // The variant schema sends the same axes unpacked, one tag per value.
    pyx::test::UnpackedJoystickData unpacked;
    packed.set_availableaxes(0xFFF);
    unpacked.set_availableaxes(0xFFF);
    for (int i = 0; i < count; ++i) {
      packed.add_axes(i * 1000 - 9000);
      unpacked.add_axes(i * 1000 - 9000);
    }
    const std::string unpackedBytes = Serialize(unpacked);
    // The two encodings must really differ, or the loop would test only one form.
    ASSERT_NE(Serialize(packed), unpackedBytes);
    for (const std::string& bytes : {Serialize(packed), unpackedBytes}) {
      pyx::util::ProtoInputStream in(AsBytes(bytes), pyx::proto::kProtobufJoystickData);
      const auto j = pyx::UnpackJoystickData(in);
      ASSERT_TRUE(j);
      // Mask 0xFFF sets the count at 12 even when only three values arrive; the missing slots read
      // as zero.
      EXPECT_EQ(j->axisCount, 12);
      for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(j->axes[static_cast<size_t>(i)], i < count ? i * 1000 - 9000 : 0) << count;
      }
    }
  }
}

TEST(GoogleInterop, LimitPolicies) {
  // Ignore: lists beyond their limit keep the first elements.
  g::ProtobufControlData control;
  for (int i = 0; i < 7; ++i) {
    auto* joystick = control.add_joysticks();
    // availableButtons tags each joystick with i + 1, so joystick 5 holding 6 shows that the first
    // six were kept.
    joystick->set_availablebuttons(static_cast<uint64_t>(i + 1));
    for (int t = 0; t < 3; ++t) {
      auto* pad = joystick->add_touchpads();
      for (int f = 0; f < 3; ++f) pad->add_fingers()->set_x(static_cast<uint32_t>(f + 1));
    }
  }
  const auto decoded = Decode<pyx::ControlData>(AsBytes(Serialize(control)));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->joystickCount, 6);
  EXPECT_EQ(decoded->joysticks[5].availableButtons, 6u);
  EXPECT_EQ(decoded->joysticks[5].touchpadCount, 2);
  EXPECT_EQ(decoded->joysticks[5].touchpads[1].fingerCount, 2);

  g::ProtobufJoystickOutputs outputs;
  for (int i = 0; i < 8; ++i) outputs.add_outputs()->set_leds(static_cast<uint32_t>(i));
  // Eight outputs are cut to the limit of six.
  EXPECT_EQ(Decode<pyx::JoystickOutputs>(AsBytes(Serialize(outputs)))->count, 6);

  // Append: every op mode is kept.
  g::ProtobufAvailableOpModes modes;
  for (int i = 0; i < 300; ++i) {
    auto* mode = modes.add_modes();
    // Bit 63 is set on the wire; the decoded hash of 299 shows that it is dropped.
    mode->set_hash(static_cast<uint64_t>(i) | (uint64_t{1} << 63));
    mode->set_name(std::string("n").append(std::to_string(i)));
    mode->set_group("g");
    mode->set_description("d");
  }
  const auto list = Decode<std::vector<pyx::OpMode>>(AsBytes(Serialize(modes)));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 300u);
  EXPECT_EQ((*list)[299].hash, 299u);
  EXPECT_EQ((*list)[299].name, "n299");

  // Fail: a time-stamped report needs exactly one nested report. Google merges two into one.
  g::ProtobufErrorInfoTimestamp report;
  report.mutable_errorinfo()->set_details("d");
  EXPECT_TRUE(Decode<pyx::ErrorInfoTimestamp>(AsBytes(Serialize(report))));
  g::ProtobufErrorInfoTimestamp twice;
  // Google merges the two nested reports into one and succeeds.
  ASSERT_TRUE(twice.ParseFromString(Serialize(report) + Serialize(report)));
  EXPECT_FALSE(Decode<pyx::ErrorInfoTimestamp>(AsBytes(Serialize(report) + Serialize(report))));
  g::ProtobufErrorInfoTimestamp none;
  none.set_timestamp(5);
  // A report with no nested error info is rejected.
  EXPECT_FALSE(Decode<pyx::ErrorInfoTimestamp>(AsBytes(Serialize(none))));
  g::ProtobufProgramCrashInfoTimestamp crash;
  crash.mutable_programcrashinfo()->set_details("x");
  EXPECT_TRUE(Decode<pyx::ProgramCrashInfoTimestamp>(AsBytes(Serialize(crash))));
  EXPECT_FALSE(
      Decode<pyx::ProgramCrashInfoTimestamp>(AsBytes(Serialize(crash) + Serialize(crash))));
}

TEST(GoogleInterop, OpModesWithOmittedEmptyTextsAreRejected) {
  // A general proto3 encoder leaves out empty texts; this decoder needs all three.
  g::ProtobufAvailableOpModes modes;
  auto* mode = modes.add_modes();
  mode->set_name("Auto");
  // Google leaves the empty group off the wire, and that is what fails the decode.
  mode->set_group("");
  mode->set_description("d");
  EXPECT_FALSE(Decode<std::vector<pyx::OpMode>>(AsBytes(Serialize(modes))));
  mode->set_group("g");
  const auto list = Decode<std::vector<pyx::OpMode>>(AsBytes(Serialize(modes)));
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].group, "g");
}

TEST(GoogleInterop, SmallMessagesEncodedByGoogleRoundTrip) {
  g::ProtobufJoystickOutput output;
  output.set_leds(0xAB123456);
  output.set_rumble(0x00010002);
  output.set_triggerrumble(0xFFFF0000);
  const auto decoded = Decode<pyx::JoystickOutput>(AsBytes(Serialize(output)));
  // leds keeps its low three bytes, 0x12, 0x34 and 0x56. rumble splits into 16-bit halves, 1 and
  // 2, and trigger rumble splits into 0xFFFF and 0.
  EXPECT_EQ(decoded, (pyx::JoystickOutput{0x12, 0x34, 0x56, 1, 2, 0xFFFF, 0}));

  g::ProtobufJoystickDescriptors descriptors;
  auto* d = descriptors.add_descriptors();
  d->set_isgamepad(true);
  // 0x1FF keeps its low eight bits, 0xFF.
  d->set_gamepadtype(0x1FF);
  d->set_supportedoutputs(0x3);
  descriptors.add_descriptors();  // all defaults: an empty nested message
  const auto list = Decode<pyx::JoystickDescriptors>(AsBytes(Serialize(descriptors)));
  ASSERT_TRUE(list);
  EXPECT_EQ(list->count, 2);
  EXPECT_EQ(list->descriptors[0].gamepadType, 0xFF);
  EXPECT_EQ(list->descriptors[0].name, "");
  // An empty nested message decodes to a default descriptor.
  EXPECT_EQ(list->descriptors[1], pyx::JoystickDescriptor{});

  g::ProtobufProgramCrashInfoTimestamp crash;
  crash.set_timestamp(99);
  crash.mutable_programcrashinfo()->set_callstack(Ascii(300));
  const auto report = Decode<pyx::ProgramCrashInfoTimestamp>(AsBytes(Serialize(crash)));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->timestamp, 99u);
  // A 300-byte call stack comes back whole.
  EXPECT_EQ(report->info.callStack, Ascii(300));
}

}  // namespace
