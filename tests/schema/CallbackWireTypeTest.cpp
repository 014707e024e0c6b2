// Every string, bytes, repeated and message field is decoded through a nanopb callback, and
// nanopb hands a callback the raw bytes of a varint, fixed32 or fixed64 occurrence as if they
// were a length-delimited body. A mistyped occurrence must fail the decode instead.
#include <gtest/gtest.h>
#include <pb_common.h>
#include <pb_decode.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CodecTestSupport.h"
#include "WireWriter.h"
#include "pyx/schema/ControlDataCodec.h"
#include "pyx/schema/PyxCommSchema.h"

namespace {

using pyx::test::Decode;
using pyx::test::WireWriter;
using Bytes = std::vector<uint8_t>;

// ---- Every callback field of every message, through the shared decode stream

// Zeroed room for any of the schema's nanopb message structures.
struct alignas(std::max_align_t) MessageStorage {
  std::byte bytes[2048]{};
};

int g_callbackCalls = 0;

bool CountAndSkip(pb_istream_t* stream, const pb_field_t*, void**) {
  ++g_callbackCalls;
  return pb_read(stream, nullptr, stream->bytes_left);
}

constexpr pb_wire_type_t kWireTypes[] = {PB_WT_VARINT, PB_WT_64BIT, PB_WT_STRING, PB_WT_32BIT};

// One occurrence of field `tag` with the wire type, carrying a value or body that any field
// of that wire type takes.
Bytes Occurrence(uint32_t tag, pb_wire_type_t wireType) {
  Bytes bytes{static_cast<uint8_t>(tag << 3 | wireType)};
  switch (wireType) {
    case PB_WT_VARINT:
      bytes.push_back(0x01);
      break;
    case PB_WT_64BIT:
      bytes.insert(bytes.end(), 8, 0x41);
      break;
    case PB_WT_32BIT:
      bytes.insert(bytes.end(), 4, 0x41);
      break;
    default:
      bytes.insert(bytes.end(), {0x01, 0x00});  // one byte: a packed 0, or an empty message
      break;
  }
  return bytes;
}

// The wire types an occurrence of a callback field may have: a length-delimited body for
// texts, bytes and messages; for a number (a repeated one, in this schema) also the number's
// own wire type, unpacked.
bool Fits(pb_type_t type, pb_wire_type_t wireType) {
  if (wireType == PB_WT_STRING) return true;
  switch (PB_LTYPE(type)) {
    case PB_LTYPE_BOOL:
    case PB_LTYPE_VARINT:
    case PB_LTYPE_UVARINT:
    case PB_LTYPE_SVARINT:
      return wireType == PB_WT_VARINT;
    case PB_LTYPE_FIXED32:
      return wireType == PB_WT_32BIT;
    case PB_LTYPE_FIXED64:
      return wireType == PB_WT_64BIT;
    default:
      return false;
  }
}

TEST(CallbackWireType, EveryCallbackFieldTakesOnlyItsOwnWireTypes) {
  size_t callbackFields = 0;
  for (const pyx::util::ProtobufMessageDescriptor* message : pyx::proto::AllMessages()) {
    MessageStorage storage;
    pb_field_iter_t field;
    if (!pb_field_iter_begin(&field, message->fields, &storage)) continue;
    do {
      if (PB_ATYPE(field.type) != PB_ATYPE_CALLBACK) continue;
      ++callbackFields;
      const auto offset = static_cast<size_t>(static_cast<std::byte*>(field.pData) - storage.bytes);
      ASSERT_LE(offset + sizeof(pb_callback_t), sizeof(storage.bytes)) << message->fullName;
      for (const pb_wire_type_t wireType : kWireTypes) {
        SCOPED_TRACE(std::string(message->fullName) + " field " + std::to_string(field.tag) +
                     " wire type " + std::to_string(wireType));
        // Each case on a fresh structure, with only this field's callback set.
        MessageStorage fresh;
        pb_field_iter_t target;
        ASSERT_TRUE(pb_field_iter_begin(&target, message->fields, &fresh));
        ASSERT_TRUE(pb_field_iter_find(&target, field.tag));
        static_cast<pb_callback_t*>(target.pData)->funcs.decode = &CountAndSkip;

        const Bytes bytes = Occurrence(field.tag, wireType);
        g_callbackCalls = 0;
        pyx::util::ProtoInputStream in(bytes, *message);
        const bool fits = Fits(field.type, wireType);
        EXPECT_EQ(in.Decode(&fresh), fits);
        EXPECT_EQ(g_callbackCalls, fits ? 1 : 0);
      }
    } while (pb_field_iter_next(&field));
  }
  // Every field that the schema's options make a callback was visited.
  EXPECT_EQ(callbackFields, 29u);
}

// A mistyped occurrence after sound ones and one nested inside a sound body both fail; the same
// bytes with the occurrence well typed decode.
TEST(CallbackWireType, AMistypedOccurrenceAnywhereFailsTheWholeDecode) {
  MessageStorage storage;
  pb_field_iter_t field;
  ASSERT_TRUE(pb_field_iter_begin(&field, pyx::proto::kProtobufMatchInfo.fields, &storage));
  ASSERT_TRUE(pb_field_iter_find(&field, 1));
  static_cast<pb_callback_t*>(field.pData)->funcs.decode = &CountAndSkip;
  const auto good = WireWriter().Varint(2, 7).Bytes(1, "Event").Varint(3, 1);
  Bytes bad = good.vec();
  bad.insert(bad.end(), {0x0D, 'A', 'B', 'C', 'D'});
  g_callbackCalls = 0;
  pyx::util::ProtoInputStream goodIn(good.bytes(), pyx::proto::kProtobufMatchInfo);
  EXPECT_TRUE(goodIn.Decode(&storage));
  EXPECT_EQ(g_callbackCalls, 1);
  MessageStorage again;
  ASSERT_TRUE(pb_field_iter_begin(&field, pyx::proto::kProtobufMatchInfo.fields, &again));
  ASSERT_TRUE(pb_field_iter_find(&field, 1));
  static_cast<pb_callback_t*>(field.pData)->funcs.decode = &CountAndSkip;
  g_callbackCalls = 0;
  pyx::util::ProtoInputStream badIn(bad, pyx::proto::kProtobufMatchInfo);
  EXPECT_FALSE(badIn.Decode(&again));
  EXPECT_EQ(g_callbackCalls, 0) << "no callback runs for a message that fails the check";
}

// ---- The codecs on mistyped input: no value, where the same field well typed decodes

template <typename T>
bool Decodes(const Bytes& bytes) {
  return Decode<T>(bytes).has_value();
}

bool DecodesFull(const Bytes& bytes) {
  PYX_ControlData control{};
  PYX_Joysticks joysticks{};
  PYX_FullControlData target{&control, &joysticks};
  return pyx::util::UnpackProtobufInto(&target, bytes);
}

Bytes Join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Nested(uint32_t tag, const Bytes& body) {
  return WireWriter().Bytes(tag, std::string(body.begin(), body.end())).vec();
}

struct Probe {
  const char* name;
  std::function<bool(const Bytes&)> decodes;
  Bytes mistyped;
  Bytes wellTyped;  // the same content as a length-delimited occurrence
};

std::vector<Probe> Probes() {
  const Bytes modeTexts = WireWriter().Bytes(3, "g").Bytes(4, "d").vec();
  const Bytes availableAxes = {0x18, 0x0F};
  const Bytes axesFixed32 = {0x25, 0x02, 0x04, 0x06, 0x08};
  const Bytes axesPacked = {0x22, 0x04, 0x02, 0x04, 0x06, 0x08};
  const Bytes joystickBody = {0x08, 0x01, 0x10, 0x02};
  return {
      {"control data: game data as a varint",
       &Decodes<pyx::ControlData>,
       {0x30, 0x41},
       {0x32, 0x01, 0x41}},
      {"full control data: game data as a varint", &DecodesFull, {0x30, 0x41}, {0x32, 0x01, 0x41}},
      {"match info: event name as fixed32",
       &Decodes<pyx::MatchInfo>,
       {0x0D, 'A', 'B', 'C', 'D'},
       {0x0A, 0x04, 'A', 'B', 'C', 'D'}},
      {"error info: details as fixed64",
       &Decodes<pyx::ErrorInfo>,
       {0x19, 'h', 'e', 'l', 'l', 'o', '!', '!', '!'},
       {0x1A, 0x08, 'h', 'e', 'l', 'l', 'o', '!', '!', '!'}},
      {"op modes: a mode's name as a varint", &Decodes<std::vector<pyx::OpMode>>,
       Nested(1, Join({0x10, 0x41}, modeTexts)), Nested(1, Join({0x12, 0x01, 0x41}, modeTexts))},
      {"control data: joysticks as fixed32", &Decodes<pyx::ControlData>, Join({0x1D}, joystickBody),
       Nested(3, joystickBody)},
      {"full control data: joysticks as fixed32", &DecodesFull, Join({0x1D}, joystickBody),
       Nested(3, joystickBody)},
      {"joystick outputs: outputs as fixed32", &Decodes<pyx::JoystickOutputs>,
       Join({0x0D}, joystickBody), Nested(1, joystickBody)},
      {"joystick: axes as fixed32", &Decodes<pyx::JoystickData>, Join(axesFixed32, availableAxes),
       Join(axesPacked, availableAxes)},
      {"control data: a joystick's axes as fixed32", &Decodes<pyx::ControlData>,
       Nested(3, Join(axesFixed32, availableAxes)), Nested(3, Join(axesPacked, availableAxes))},
      {"full control data: a joystick's axes as fixed32", &DecodesFull,
       Nested(3, Join(axesFixed32, availableAxes)), Nested(3, Join(axesPacked, availableAxes))},
      {"joystick: a touchpad as fixed32",
       &Decodes<pyx::JoystickData>,
       {0x3D, 0x0A, 0x00, 0x0A, 0x00},
       Nested(7, {0x0A, 0x00, 0x0A, 0x00})},
      {"touchpad: a finger as fixed64",
       &Decodes<pyx::TouchpadData>,
       {0x09, 0x08, 0x01, 0x10, 0x02, 0x18, 0x01, 0x20, 0x00},
       Nested(1, {0x08, 0x01, 0x10, 0x02, 0x18, 0x01, 0x20, 0x00})},
      {"joystick descriptors: a name as a varint", &Decodes<pyx::JoystickDescriptors>,
       Nested(1, {0x08, 0x41}), Nested(1, {0x0A, 0x01, 0x41})},
      {"timestamped error: the report as fixed64",
       &Decodes<pyx::ErrorInfoTimestamp>,
       {0x09, 0x1A, 0x01, 'x', 0x22, 0x01, 'y', 0x2A, 0x00},
       Nested(1, {0x1A, 0x01, 'x', 0x22, 0x01, 'y', 0x2A, 0x00})},
      {"crash report: call stack as a varint",
       &Decodes<pyx::ProgramCrashInfo>,
       {0x28, 0x41},
       {0x2A, 0x01, 0x41}},
  };
}

TEST(CallbackWireType, CodecsGiveNoValueForAMistypedField) {
  for (const Probe& probe : Probes()) {
    EXPECT_FALSE(probe.decodes(probe.mistyped)) << probe.name;
    EXPECT_TRUE(probe.decodes(probe.wellTyped)) << probe.name;
  }
}

// The full decode into the C records fails as a whole: nothing of a mistyped message is kept.
TEST(CallbackWireType, FullControlDataFailsBeforeTouchingGameData) {
  PYX_ControlData control{};
  control.gameDataLength = 9;
  PYX_FullControlData target{&control, nullptr};
  const Bytes bytes = {0x28, 0x05, 0x30, 0x41};
  EXPECT_FALSE(pyx::util::UnpackProtobufInto(&target, bytes));
  EXPECT_EQ(control.gameDataLength, 9);
  EXPECT_EQ(control.gameData[0], '\0');
}

}  // namespace
