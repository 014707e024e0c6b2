/*
 * Tests the control data codec in two forms. One is the owning pyx::ControlData record, read and
 * written through Encode and Decode. The other is the C-layout pair PYX_ControlData and
 * PYX_Joysticks, filled by UnpackProtobufInto through a PYX_FullControlData that holds pointers to
 * both. WireWriter builds the expected wire bytes field by field. FullTarget prefills the C
 * records with 0xAB so a test can see which bytes a decode wrote, and FullControl fills each list
 * to the limit that the other tests show.
 */
#include <gtest/gtest.h>
#include <pb_decode.h>

#include <cstring>

#include "CodecTestSupport.h"
#include "WireWriter.h"
#include "pyx/schema/ControlDataCodec.h"

namespace {

using pyx::test::Decode;
using pyx::test::Encode;
using pyx::test::WireWriter;

// Control records that start filled with a marker byte, so that untouched memory shows.
struct FullTarget {
  PYX_ControlData control;
  PYX_Joysticks joysticks;
  FullTarget() {
    std::memset(&control, 0xAB, sizeof(control));
    std::memset(&joysticks, 0xAB, sizeof(joysticks));
  }
  // With withJoysticks false the joystick pointer is null, and the decoder must then leave the
  // joystick block alone.
  bool Decode(std::span<const uint8_t> bytes, bool withJoysticks = true) {
    PYX_FullControlData target{&control, withJoysticks ? &joysticks : nullptr};
    return pyx::util::UnpackProtobufInto(&target, bytes);
  }
};

// True only when all n bytes equal value; with n of zero it is true.
bool AllBytes(const void* p, size_t n, uint8_t value) {
  const auto* bytes = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != value) return false;
  }
  return true;
}

// Each slot is filled from base so the joysticks differ. For example, base 2 gives axis 1 the
// value 2000 - 3000 = -1000.
pyx::JoystickData FullJoystick(int base) {
  pyx::JoystickData j;
  for (size_t a = 0; a < pyx::kMaxAxes; ++a)
    j.axes[a] = static_cast<int16_t>(base * 1000 - 3000 * static_cast<int>(a));
  j.availableAxes = 0x0FFF;
  j.axisCount = 12;
  // Masking to four bits keeps each pov inside a nibble, which is how povs travel on the wire;
  // base 5 and p 7 give 12.
  for (size_t p = 0; p < pyx::kMaxPovs; ++p) j.povs[p] = static_cast<uint8_t>((base + p) & 0xF);
  j.povCount = 8;
  j.availableButtons = ~uint64_t{0};
  j.buttonCount = 64;
  // XOR with base changes the low bits for each joystick: base 3 gives 0x8000'0000'0000'0002.
  j.buttons = 0x8000'0000'0000'0001ull ^ static_cast<uint64_t>(base);
  j.touchpadCount = 2;
  for (auto& pad : j.touchpads) {
    pad.fingerCount = 2;
    pad.fingers[0] = {true, 1000, static_cast<uint16_t>(base)};
    // An x of 65535 is the top of the 16-bit range.
    pad.fingers[1] = {false, 65535, 7};
  }
  return j;
}

pyx::ControlData FullControl() {
  pyx::ControlData c;
  c.controlWord = 0x7FFF;
  c.matchTime = 135;
  // Bit 58 survives the owning record's narrowing, so the round trip can compare the value whole.
  // The wide value test below shows that bits 59 to 63 are dropped.
  c.currentOpMode = (uint64_t{1} << 58) | 12345;
  // 64 bytes is the game data limit; longer text is cut to it.
  c.gameData = pyx::test::Ascii(64, 'g');
  // Six is the joystick limit; a seventh on the wire is dropped.
  c.joystickCount = 6;
  for (int i = 0; i < 6; ++i) c.joysticks[static_cast<size_t>(i)] = FullJoystick(i);
  return c;
}

TEST(ControlDataCodec, DefaultRecordEncodesToTheEmptyGameDataFieldAlone) {
  // 0x32 is field 6 with wire type 2 (6 << 3 | 2 = 50), followed by length 0. Empty game data is
  // still written, while zero scalars and the empty joystick list are left out.
  EXPECT_EQ(Encode(pyx::ControlData{}), (std::vector<uint8_t>{0x32, 0x00}));
}

TEST(ControlDataCodec, FullRecordRoundTripsThroughBothDecoders) {
  const pyx::ControlData control = FullControl();
  const auto bytes = Encode(control);
  EXPECT_EQ(Decode<pyx::ControlData>(bytes), control);

  FullTarget target;
  ASSERT_TRUE(target.Decode(bytes));
  EXPECT_EQ(target.control.controlWord, 0x7FFFu);
  EXPECT_EQ(target.control.matchTime, 135);
  EXPECT_EQ(target.control.currentOpMode, control.currentOpMode);
  // ASSERT stops the test here so the string below never reads past a wrong length.
  ASSERT_EQ(target.control.gameDataLength, 64);
  EXPECT_EQ(std::string(target.control.gameData, 64), control.gameData);
  ASSERT_EQ(target.joysticks.joystickCount, 6);
  for (size_t i = 0; i < 6; ++i) {
    PYX_JoystickData expected;
    // memcmp compares every byte of the struct. Export and decode must therefore set each byte in
    // the same way.
    pyx::ExportJoystickData(control.joysticks[i], expected);
    EXPECT_EQ(std::memcmp(&expected, &target.joysticks.joysticks[i], sizeof(expected)), 0) << i;
  }
}

TEST(ControlDataCodec, PovsPackIntoNibblesAndComeBackWithTheirMask) {
  pyx::ControlData control;
  control.joystickCount = 1;
  control.joysticks[0].povCount = 3;
  control.joysticks[0].povs = {1, 2, 15};
  const auto bytes = Encode(control);
  // Povs 1, 2 and 15 pack low nibble first: 1 | 2 << 4 | 15 << 8 = 0xF21. Field 5 carries the
  // count of 3.
  const auto expectedJoystick = WireWriter().Varint(5, 3).Varint(6, 0xF21);
  EXPECT_EQ(bytes, WireWriter().Message(3, expectedJoystick).Bytes(6, "").vec());

  FullTarget target;
  ASSERT_TRUE(target.Decode(bytes));
  const PYX_JoystickData& j = target.joysticks.joysticks[0];
  // The mask has one bit per pov: a count of 3 gives 0x07.
  EXPECT_EQ(j.availablePovs, 0x07);
  EXPECT_EQ(j.povs[0], 1);
  EXPECT_EQ(j.povs[1], 2);
  EXPECT_EQ(j.povs[2], 15);
  // Slots beyond the count come back as zero, not as the 0xAB marker.
  for (size_t i = 3; i < 8; ++i) EXPECT_EQ(j.povs[i], 0);
}

TEST(ControlDataCodec, AvailablePovMask) {
  // A count of 8 fills every bit of the mask byte.
  for (auto [count, mask] : {std::pair{0, 0x00}, {3, 0x07}, {8, 0xFF}}) {
    pyx::JoystickData j;
    j.povCount = static_cast<uint8_t>(count);
    PYX_JoystickData out;
    pyx::ExportJoystickData(j, out);
    EXPECT_EQ(out.availablePovs, mask) << count;
  }
}

TEST(ControlDataCodec, PovCountKeepsLowEightBitsCappedAtEight) {
  // The wire count keeps its low eight bits and is then capped at 8: 256 becomes 0, and 300
  // becomes 44, then 8.
  for (auto [wire, expected] : {std::pair{3u, 3}, {8u, 8}, {9u, 8}, {256u, 0}, {300u, 8}}) {
    // Read low nibble first, 0x87654321 gives 1, 2 and so on up to 8, so pov i must equal 1 + i.
    const auto bytes = WireWriter().Varint(5, wire).Varint(6, 0x87654321);
    // The stream is bound to the joystick message, so UnpackJoystickData can be called directly
    // without a surrounding control message.
    pyx::util::ProtoInputStream in(bytes.bytes(), pyx::proto::kProtobufJoystickData);
    const auto j = pyx::UnpackJoystickData(in);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->povCount, expected) << wire;
    for (int i = 0; i < expected; ++i) EXPECT_EQ(j->povs[static_cast<size_t>(i)], 1 + i) << wire;
  }
}

TEST(ControlDataCodec, AxesFollowTheAvailabilityMask) {
  // Mask bits 0-3 and 12-15, two axes on the wire: four axis slots, the last two zero.
  const auto joystick = WireWriter().Varint(3, 0xF00F).PackedSints(4, {-5, 7});
  const auto bytes = WireWriter().Message(3, joystick);
  const auto control = Decode<pyx::ControlData>(bytes.bytes());
  ASSERT_TRUE(control);
  const pyx::JoystickData& j = control->joysticks[0];
  EXPECT_EQ(j.availableAxes, 0x000F);
  // axisCount follows the highest set bit of the kept mask (bit 3 gives 4), not the two values
  // that arrived. Slots with no value read as zero.
  EXPECT_EQ(j.axisCount, 4);
  EXPECT_EQ(j.axes[0], -5);
  EXPECT_EQ(j.axes[1], 7);
  EXPECT_EQ(j.axes[2], 0);
  EXPECT_EQ(j.axes[3], 0);

  // Axes beyond the mask are dropped.
  const auto narrow = WireWriter().Varint(3, 0x1).PackedSints(4, {1, 2, 3});
  pyx::util::ProtoInputStream in(narrow.bytes(), pyx::proto::kProtobufJoystickData);
  const auto one = pyx::UnpackJoystickData(in);
  ASSERT_TRUE(one);
  // Mask 0x1 allows one axis, so 2 and 3 are not stored.
  EXPECT_EQ(one->axisCount, 1);
  EXPECT_EQ(one->axes[1], 0);
}

TEST(ControlDataCodec, EncoderWritesAxesUpToTheHighestAvailableOne) {
  pyx::ControlData control;
  control.joystickCount = 1;
  control.joysticks[0].availableAxes = 0x0005;
  control.joysticks[0].axisCount = 3;
  control.joysticks[0].axes[0] = 1;
  control.joysticks[0].axes[1] = -1;
  control.joysticks[0].axes[2] = 300;
  // Axes are written up to the highest available bit. Mask 0x5 gives three values, including slot
  // 1 even though its bit is clear.
  const auto joystick = WireWriter().Varint(3, 5).PackedSints(4, {1, -1, 300});
  EXPECT_EQ(Encode(control), WireWriter().Message(3, joystick).Bytes(6, "").vec());
  // Decoding rebuilds axisCount 3 from mask 0x5, so the record compares equal.
  EXPECT_EQ(Decode<pyx::ControlData>(Encode(control)), control);
}

TEST(ControlDataCodec, ListsBeyondTheirLimitKeepTheFirstElements) {
  WireWriter pad;
  // Three fingers whose x (field 1) is 1, 2 and 3, one more than the finger limit of two.
  for (int f = 0; f < 3; ++f) pad.Message(1, WireWriter().Varint(1, static_cast<uint64_t>(f + 1)));
  WireWriter joystick;
  joystick.Varint(3, 0xFFF);
  std::vector<int64_t> axes;
  // Twenty values from -10 to 9. Only the first 12, -10 through 1, are kept.
  for (int i = 0; i < 20; ++i) axes.push_back(i - 10);
  joystick.PackedSints(4, axes);
  for (int t = 0; t < 3; ++t) joystick.Message(7, pad);
  WireWriter message;
  // Seven joysticks, each with three touchpads of three fingers, so every list is over its limit.
  for (int i = 0; i < 7; ++i) message.Message(3, joystick);

  const auto control = Decode<pyx::ControlData>(message.bytes());
  ASSERT_TRUE(control);
  EXPECT_EQ(control->joystickCount, 6);
  const pyx::JoystickData& j = control->joysticks[5];
  EXPECT_EQ(j.axisCount, 12);
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(j.axes[i], static_cast<int>(i) - 10);
  EXPECT_EQ(j.touchpadCount, 2);
  EXPECT_EQ(j.touchpads[1].fingerCount, 2);
  // x of 2 shows that the second finger kept is the second one sent, so the first elements win.
  EXPECT_EQ(j.touchpads[1].fingers[1].x, 2);

  FullTarget target;
  // The C-record path applies the same limits.
  ASSERT_TRUE(target.Decode(message.bytes()));
  EXPECT_EQ(target.joysticks.joystickCount, 6);
  EXPECT_EQ(target.joysticks.joysticks[5].touchpadCount, 2);
}

TEST(ControlDataCodec, GameDataFirstOccurrenceWinsAndIsCutToItsLimit) {
  // Game data comes twice. Unlike scalars, where protobuf keeps the last value, the first text is
  // kept.
  const auto twice = WireWriter().Bytes(6, "first").Bytes(6, "second");
  EXPECT_EQ(Decode<pyx::ControlData>(twice.bytes())->gameData, "first");
  FullTarget target;
  ASSERT_TRUE(target.Decode(twice.bytes()));
  EXPECT_EQ(std::string(target.control.gameData, target.control.gameDataLength), "first");

  const auto longText = WireWriter().Bytes(6, pyx::test::Ascii(100));
  ASSERT_TRUE(target.Decode(longText.bytes()));
  EXPECT_EQ(target.control.gameDataLength, 64);
  EXPECT_EQ(Decode<pyx::ControlData>(longText.bytes())->gameData, pyx::test::Ascii(64));

  // 63 ASCII bytes and a two-byte sequence: the cut at 64 would split it.
  const auto utf8 = WireWriter().Bytes(6, pyx::test::Ascii(63) + "\xC3\xA9");
  ASSERT_TRUE(target.Decode(utf8.bytes()));
  EXPECT_EQ(target.control.gameDataLength, 63);

  // The same target still holds the earlier text. A message without field 6 must reset the length
  // to zero.
  const auto none = WireWriter().Varint(5, 1);
  ASSERT_TRUE(target.Decode(none.bytes()));
  EXPECT_EQ(target.control.gameDataLength, 0);
}

TEST(ControlDataCodec, CRecordKeepsWideWireValuesTheOwningRecordNarrowsThem) {
  const uint64_t opMode = 0xF800'0000'0000'0001ull;
  // Field 5 is the control word and carries 17 bits. Field 2 carries -1 as a ten-byte varint.
  // Field 4 carries the op mode as fixed64 with its top five bits set.
  const auto bytes =
      WireWriter().Varint(5, 0x10001).Varint(2, static_cast<uint64_t>(-1)).Fixed64(4, opMode);
  FullTarget target;
  ASSERT_TRUE(target.Decode(bytes.bytes()));
  // The C record keeps all 32 bits of the control word and all 64 bits of the op mode.
  EXPECT_EQ(target.control.controlWord, 0x10001u);
  EXPECT_EQ(target.control.matchTime, 65535);
  EXPECT_EQ(target.control.currentOpMode, opMode);
  // No joystick field on the wire still writes a count of zero over the 0xAB marker.
  EXPECT_EQ(target.joysticks.joystickCount, 0);

  const auto control = Decode<pyx::ControlData>(bytes.bytes());
  ASSERT_TRUE(control);
  // The owning record keeps the low 16 bits of the control word (0x0001) and drops bits 59 to 63
  // of the op mode. matchTime -1 reads as 65535 in both forms.
  EXPECT_EQ(control->controlWord, 0x0001);
  EXPECT_EQ(control->matchTime, 65535);
  EXPECT_EQ(control->currentOpMode, 1u);
}

TEST(ControlDataCodec, NullJoystickBlockIsNotTouched) {
  const auto bytes = Encode(FullControl());
  FullTarget target;
  ASSERT_TRUE(target.Decode(bytes, /*withJoysticks=*/false));
  EXPECT_EQ(target.control.controlWord, 0x7FFFu);
  // Only the control record is decoded; every joystick byte keeps its marker.
  EXPECT_TRUE(AllBytes(&target.joysticks, sizeof(target.joysticks), 0xAB));
}

TEST(ControlDataCodec, NullControlRecordFailsAndTouchesNothing) {
  FullTarget target;
  PYX_FullControlData full{nullptr, &target.joysticks};
  // A null control pointer fails even on empty input, before the joystick block is written.
  EXPECT_FALSE(pyx::util::UnpackProtobufInto(&full, std::span<const uint8_t>()));
  EXPECT_TRUE(AllBytes(&target.joysticks, sizeof(target.joysticks), 0xAB));
}

TEST(ControlDataCodec, JoystickWithoutTouchpadsClearsEveryTouchpadByte) {
  pyx::JoystickData j;
  PYX_JoystickData out;
  // The 0xAB fill makes visible any byte that the export leaves unwritten.
  std::memset(&out, 0xAB, sizeof(out));
  pyx::ExportJoystickData(j, out);
  EXPECT_EQ(out.touchpadCount, 0);
  // With no touchpads, every touchpad byte is cleared, not just the count.
  EXPECT_TRUE(AllBytes(out.touchpads, sizeof(out.touchpads), 0));

  // One finger on the first pad: the second finger and the second pad are zero.
  j.touchpadCount = 1;
  j.touchpads[0].fingerCount = 1;
  j.touchpads[0].fingers[0] = {true, 5, 6};
  j.touchpads[0].fingers[1] = {true, 7, 8};  // beyond the count: not exported
  std::memset(&out, 0xAB, sizeof(out));
  pyx::ExportJoystickData(j, out);
  EXPECT_EQ(out.touchpads[0].fingerCount, 1);
  EXPECT_EQ(out.touchpads[0].fingers[0].down, 1);
  EXPECT_EQ(out.touchpads[0].fingers[0].y, 6);
  // Unused finger slots and unused pads are zeroed as well.
  EXPECT_TRUE(AllBytes(&out.touchpads[0].fingers[1], sizeof(PYX_FingerData), 0));
  EXPECT_TRUE(AllBytes(&out.touchpads[1], sizeof(PYX_TouchpadData), 0));
}

TEST(ControlDataCodec, MalformedInputFailsAndLeavesTheRecordsAsTheyWere) {
  const auto good = Encode(FullControl());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // Dropping the last three bytes cuts the final field short.
  cases.push_back({"truncated", {good.begin(), good.end() - 3}});
  // Field 5 sent length-delimited where a varint is expected.
  cases.push_back({"wrong wire type for a scalar", WireWriter().Bytes(5, "x").vec()});
  // A joystick whose touchpad holds a finger with a truncated varint.
  const auto badFinger = WireWriter().Message(
      3, WireWriter().Message(7, WireWriter().Bytes(1, std::string("\x08\xFF", 2))));
  cases.push_back({"bad nested finger", badFinger.vec()});
  // Game data claims five bytes but only one follows.
  cases.push_back({"length past the end", {0x32, 0x05, 'a'}});
  for (const Case& c : cases) {
    FullTarget target;
    EXPECT_FALSE(target.Decode(c.bytes)) << c.name;
    EXPECT_TRUE(AllBytes(&target.joysticks, sizeof(target.joysticks), 0xAB)) << c.name;
    // The control word is read before the error, yet it keeps 0xAB, so a failed decode writes none
    // of its fields.
    EXPECT_EQ(target.control.controlWord, 0xABABABABu) << c.name;
    EXPECT_FALSE(Decode<pyx::ControlData>(c.bytes)) << c.name;
  }
}

// Reads from a plain byte array through a read callback of its own: not a memory stream.
bool ReadFromArray(pb_istream_t* stream, pb_byte_t* buf, size_t count) {
  // state points at the caller's cursor. Binding a reference to it lets each read advance that
  // cursor in place. A null buf means the bytes are skipped.
  auto*& cursor = *reinterpret_cast<const uint8_t**>(stream->state);
  if (buf != nullptr) std::memcpy(buf, cursor, count);
  cursor += count;
  return true;
}

// A message with callback fields is read ahead to check their wire types, which a stream
// that does not read from memory cannot do: its decode fails, with or without game data. A
// message without callback fields decodes from any stream.
TEST(ControlDataCodec, MessagesWithCallbackFieldsNeedAMemoryStream) {
  PYX_ControlData control{};
  PYX_FullControlData full{&control, nullptr};
  for (bool withGameData : {false, true}) {
    WireWriter bytes;
    bytes.Varint(5, 9);
    if (withGameData) bytes.Bytes(6, "abc");
    const uint8_t* cursor = bytes.vec().data();
    // bytes_left is the array size, and this is the only bound on the cursor.
    pb_istream_t callbackStream{&ReadFromArray, &cursor, bytes.vec().size(), nullptr};
    pyx::util::ProtoInputStream in(&callbackStream, pyx::proto::kProtobufControlData);
    // The same bytes decode through the memory path on the next line.
    EXPECT_FALSE(pyx::UnpackFullControlData(full, in)) << withGameData;
    EXPECT_TRUE(pyx::util::UnpackProtobufInto(&full, bytes.bytes())) << withGameData;
  }
  // A finger with x = 5 (field 1) and down set (field 3); it has no callback fields.
  const auto finger = WireWriter().Varint(1, 5).Varint(3, 1);
  const uint8_t* cursor = finger.vec().data();
  pb_istream_t callbackStream{&ReadFromArray, &cursor, finger.vec().size(), nullptr};
  pyx::util::ProtoInputStream in(&callbackStream, pyx::proto::kProtobufFingerData);
  const auto decoded = pyx::UnpackFingerData(in);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->x, 5);
  EXPECT_TRUE(decoded->down);
}

}  // namespace
