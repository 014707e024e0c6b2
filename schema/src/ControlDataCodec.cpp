/*
 * Converts finger, touchpad, joystick and control records to and from their protobuf messages,
 * nesting fingers in touchpads, touchpads in joysticks and joysticks in control data through the
 * shared list callbacks. Each Pack fills a nanopb struct whose callback arguments point at locals,
 * and Encode reads them during the call. Each Unpack registers collectors, decodes, then copies at
 * most the array capacity into the record and derives counts from masks or sizes.
 * UnpackFullControlData bypasses the owned record and writes game data and joysticks straight into
 * caller-supplied C structures, the joysticks through ExportJoystickData.
 */
#include "pyx/schema/ControlDataCodec.h"

#include <algorithm>
#include <cstring>

#include "CodecSupport.h"
#include "PyxComm.pb.h"
#include "pyx/schema/PyxCommSchema.h"
#include "pyx/schema/TruncateUtf8.h"

namespace pyx {
namespace {

using detail::CountFromMask;
using detail::LowBits;
using detail::RecordList;

// Each POV takes 4 bits of the POVs word, so eight POVs fill 32 bits; kPovMask is 15.
constexpr uint32_t kPovBits = 4;
constexpr uint32_t kPovMask = (1u << kPovBits) - 1;

using JoystickCollector = DecodeCollector<JoystickData, kMaxJoysticks>;
// Shared by both control-data decoders so that owned and in-place decoding read joysticks the same
// way.
constexpr auto DecodeJoysticks =
    &detail::DecodeRecords<JoystickData, kMaxJoysticks, &UnpackJoystickData,
                           proto::kProtobufJoystickData>;

// Game data taken in place from the memory input stream: the first occurrence only, cut to
// its limit and copied straight into the C record.
struct GameDataSink {
  // Points into the caller's PYX_ControlData; TruncateUtf8 keeps each write within
  // kMaxGameDataBytes.
  char* bytes;  // kMaxGameDataBytes of room
  size_t length = 0;
  // Set by the first occurrence so that later repeats of the field are skipped and cannot
  // overwrite it.
  bool seen = false;
};

// Whether a stream reads from memory: nanopb's memory streams keep their read position in
// `state`, and sub-streams inherit their parent's read function.
bool IsMemoryStream(const pb_istream_t& stream) {
  // A buffer stream over no bytes is made only to obtain nanopb's memory read function for the
  // comparison.
  return stream.callback == pb_istream_from_buffer(nullptr, 0).callback;
}

bool DecodeGameDataInPlace(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto& sink = *static_cast<GameDataSink*>(*arg);
  if (sink.seen) return detail::SkipRest(stream);
  // Copying in place needs the bytes in memory; any other stream fails the whole decode.
  if (!IsMemoryStream(*stream)) return false;
  sink.seen = true;
  // For a memory stream `state` points at the next unread byte, so this views the field's payload
  // without reading it.
  const std::string_view text(static_cast<const char*>(stream->state), stream->bytes_left);
  const std::string_view kept = TruncateUtf8(text, kMaxGameDataBytes);
  std::memcpy(sink.bytes, kept.data(), kept.size());
  sink.length = kept.size();
  // The payload was only viewed, so it is consumed here to let nanopb continue after the field.
  return detail::SkipRest(stream);
}

}  // namespace

bool PackFingerData(util::ProtoOutputStream& stream, const FingerData& value) {
  pyx_proto_ProtobufFingerData message = pyx_proto_ProtobufFingerData_init_zero;
  message.X = value.x;
  message.Y = value.y;
  message.Down = value.down;
  return stream.Encode(&message);
}

bool PackTouchpadData(util::ProtoOutputStream& stream, const TouchpadData& value) {
  pyx_proto_ProtobufTouchpadData message = pyx_proto_ProtobufTouchpadData_init_zero;
  // This list, like every local handed to SetEncoder, is read during Encode and so must stay alive
  // until it returns; the count is capped at the array size.
  const RecordList<FingerData> fingers{value.fingers.data(),
                                       std::min<size_t>(value.fingerCount, kMaxFingers)};
  detail::SetEncoder(
      message.Fingers,
      &detail::EncodeRecords<FingerData, &PackFingerData, proto::kProtobufFingerData>, &fingers);
  return stream.Encode(&message);
}

bool PackJoystickData(util::ProtoOutputStream& stream, const JoystickData& value) {
  pyx_proto_ProtobufJoystickData message = pyx_proto_ProtobufJoystickData_init_zero;
  message.AvailableButtons = value.availableButtons;
  message.Buttons = value.buttons;
  message.AvailableAxes = value.availableAxes;
  const RecordList<int16_t> axes{value.axes.data(), std::min<size_t>(value.axisCount, kMaxAxes)};
  detail::SetEncoder(message.Axes, &detail::EncodePackedSint32, &axes);
  message.POVCount = value.povCount;
  uint32_t povs = 0;
  for (size_t i = 0; i < std::min<size_t>(value.povCount, kMaxPovs); ++i) {
    // Example: povs {3, 9} with povCount 2 give 3 | 9 << 4 = 147; bits above the low 4 of an entry
    // are dropped.
    povs |= (value.povs[i] & kPovMask) << (kPovBits * i);
  }
  message.POVs = povs;
  const RecordList<TouchpadData> touchpads{value.touchpads.data(),
                                           std::min<size_t>(value.touchpadCount, kMaxTouchpads)};
  detail::SetEncoder(
      message.Touchpads,
      &detail::EncodeRecords<TouchpadData, &PackTouchpadData, proto::kProtobufTouchpadData>,
      &touchpads);
  return stream.Encode(&message);
}

bool PackControlData(util::ProtoOutputStream& stream, const ControlData& value) {
  pyx_proto_ProtobufControlData message = pyx_proto_ProtobufControlData_init_zero;
  message.ControlWord = value.controlWord;
  message.MatchTime = value.matchTime;
  const RecordList<JoystickData> joysticks{value.joysticks.data(),
                                           std::min<size_t>(value.joystickCount, kMaxJoysticks)};
  detail::SetEncoder(
      message.Joysticks,
      &detail::EncodeRecords<JoystickData, &PackJoystickData, proto::kProtobufJoystickData>,
      &joysticks);
  // Only the 59 used bits go on the wire, so a word with bit 63 set is sent without it.
  message.CurrentOpMode = value.currentOpMode & kOpModeWordMask;
  const std::string_view gameData = value.gameData;
  // EncodeText writes the field even when the game data is empty.
  detail::SetEncoder(message.GameData, &detail::EncodeText, &gameData);
  return stream.Encode(&message);
}

std::optional<FingerData> UnpackFingerData(util::ProtoInputStream& stream) {
  pyx_proto_ProtobufFingerData message = pyx_proto_ProtobufFingerData_init_zero;
  if (!stream.Decode(&message)) return std::nullopt;
  FingerData finger;
  finger.down = message.Down;
  // Wider wire values keep their low 16 bits, so 70000 becomes 4464.
  finger.x = LowBits<uint16_t>(message.X);
  finger.y = LowBits<uint16_t>(message.Y);
  return finger;
}

std::optional<TouchpadData> UnpackTouchpadData(util::ProtoInputStream& stream) {
  pyx_proto_ProtobufTouchpadData message = pyx_proto_ProtobufTouchpadData_init_zero;
  DecodeCollector<FingerData, kMaxFingers> fingers(DecodeLimitPolicy::Ignore);
  detail::SetDecoder(message.Fingers,
                     &detail::DecodeRecords<FingerData, kMaxFingers, &UnpackFingerData,
                                            proto::kProtobufFingerData>,
                     fingers);
  if (!stream.Decode(&message)) return std::nullopt;
  TouchpadData touchpad;
  // Capped again at kMaxFingers so the fixed array is never overrun, whatever the collector holds.
  const size_t count = std::min(fingers.size(), kMaxFingers);
  std::copy_n(fingers.items().begin(), count, touchpad.fingers.begin());
  touchpad.fingerCount = static_cast<uint8_t>(count);
  return touchpad;
}

std::optional<JoystickData> UnpackJoystickData(util::ProtoInputStream& stream) {
  pyx_proto_ProtobufJoystickData message = pyx_proto_ProtobufJoystickData_init_zero;
  DecodeCollector<int16_t, kMaxAxes> axes(DecodeLimitPolicy::Ignore);
  detail::SetDecoder(message.Axes, &detail::DecodeSint16Values<kMaxAxes>, axes);
  DecodeCollector<TouchpadData, kMaxTouchpads> touchpads(DecodeLimitPolicy::Ignore);
  detail::SetDecoder(message.Touchpads,
                     &detail::DecodeRecords<TouchpadData, kMaxTouchpads, &UnpackTouchpadData,
                                            proto::kProtobufTouchpadData>,
                     touchpads);
  if (!stream.Decode(&message)) return std::nullopt;

  JoystickData joystick;
  joystick.availableAxes = LowBits<uint16_t>(message.AvailableAxes & kAxisMask);
  // Bits above 11 are masked off first; a mask of 0b101 gives axisCount 3, and 0 gives 0.
  joystick.axisCount = CountFromMask(joystick.availableAxes);
  // Axes beyond the availability are dropped; available axes that did not arrive stay 0.
  std::copy_n(axes.items().begin(), std::min<size_t>(axes.size(), joystick.axisCount),
              joystick.axes.begin());

  joystick.availableButtons = message.AvailableButtons;
  // Taken from the highest available bit, so the mask 0x81 gives 8.
  joystick.buttonCount = CountFromMask(message.AvailableButtons);
  joystick.buttons = message.Buttons;

  // POVCount is cut to 8 bits, then capped at kMaxPovs so only nibbles of the word are read; POVs
  // 147 with count 2 yields {3, 9}.
  joystick.povCount = std::min<uint8_t>(LowBits<uint8_t>(message.POVCount), kMaxPovs);
  for (size_t i = 0; i < joystick.povCount; ++i) {
    joystick.povs[i] = LowBits<uint8_t>((message.POVs >> (kPovBits * i)) & kPovMask);
  }

  const size_t touchpadCount = std::min(touchpads.size(), kMaxTouchpads);
  std::copy_n(touchpads.items().begin(), touchpadCount, joystick.touchpads.begin());
  joystick.touchpadCount = static_cast<uint8_t>(touchpadCount);
  return joystick;
}

std::optional<ControlData> UnpackControlData(util::ProtoInputStream& stream) {
  pyx_proto_ProtobufControlData message = pyx_proto_ProtobufControlData_init_zero;
  JoystickCollector joysticks(DecodeLimitPolicy::Ignore);
  detail::SetDecoder(message.Joysticks, DecodeJoysticks, joysticks);
  detail::TextCollector gameData = detail::MakeTextCollector();
  detail::SetDecoder(message.GameData, &detail::DecodeText<1>, gameData);
  if (!stream.Decode(&message)) return std::nullopt;

  ControlData control;
  control.controlWord = LowBits<uint16_t>(message.ControlWord);
  control.matchTime = LowBits<uint16_t>(message.MatchTime);
  control.currentOpMode = message.CurrentOpMode & kOpModeWordMask;
  // Only the first GameData occurrence is kept, cut at a UTF-8 boundary to kMaxGameDataBytes.
  control.gameData = detail::FirstTextCut(gameData, kMaxGameDataBytes);
  const size_t count = std::min(joysticks.size(), kMaxJoysticks);
  std::copy_n(joysticks.items().begin(), count, control.joysticks.begin());
  control.joystickCount = static_cast<uint8_t>(count);
  return control;
}

bool UnpackFullControlData(const PYX_FullControlData& target, util::ProtoInputStream& stream) {
  PYX_ControlData* control = target.controlData;
  // Without a control record there is nowhere to decode into, so the call fails before reading the
  // stream.
  if (control == nullptr) return false;

  pyx_proto_ProtobufControlData message = pyx_proto_ProtobufControlData_init_zero;
  GameDataSink gameData{control->gameData};
  message.GameData.funcs.decode = &DecodeGameDataInPlace;
  message.GameData.arg = &gameData;
  JoystickCollector joysticks(DecodeLimitPolicy::Ignore);
  // Without a joystick block the Joysticks field keeps no decoder, and nanopb skips its entries.
  if (target.joysticks != nullptr)
    detail::SetDecoder(message.Joysticks, DecodeJoysticks, joysticks);
  if (!stream.Decode(&message)) return false;

  // The length is set only after a successful decode; it fits in uint8_t because at most
  // kMaxGameDataBytes were copied.
  control->gameDataLength = static_cast<uint8_t>(gameData.length);
  control->matchTime = LowBits<uint16_t>(message.MatchTime);
  control->currentOpMode = message.CurrentOpMode;
  control->controlWord = message.ControlWord;

  if (PYX_Joysticks* block = target.joysticks; block != nullptr) {
    const size_t count = std::min(joysticks.size(), kMaxJoysticks);
    block->joystickCount = static_cast<uint8_t>(count);
    // Each decoded joystick is converted in place into the caller's C array, up to kMaxJoysticks
    // entries.
    for (size_t i = 0; i < count; ++i)
      ExportJoystickData(joysticks.items()[i], block->joysticks[i]);
  }
  return true;
}

void ExportJoystickData(const JoystickData& in, PYX_JoystickData& out) noexcept {
  // Cleared whole first, so that unused entries and padding bytes never keep older values.
  std::memset(&out, 0, sizeof(out));
  out.availableAxes = in.availableAxes;
  const size_t axisCount = std::min<size_t>(in.axisCount, kMaxAxes);
  std::copy_n(in.axes.begin(), axisCount, out.axes);

  const size_t povCount = std::min<size_t>(in.povCount, kMaxPovs);
  // One availability bit per POV from bit 0 up: a povCount of 3 gives 7, and 8 gives 255.
  out.availablePovs = static_cast<uint8_t>((1u << povCount) - 1);
  std::copy_n(in.povs.begin(), povCount, out.povs);

  out.availableButtons = in.availableButtons;
  out.buttons = in.buttons;

  const size_t touchpadCount = std::min<size_t>(in.touchpadCount, kMaxTouchpads);
  out.touchpadCount = static_cast<uint8_t>(touchpadCount);
  for (size_t k = 0; k < touchpadCount; ++k) {
    const TouchpadData& source = in.touchpads[k];
    PYX_TouchpadData& pad = out.touchpads[k];
    const size_t fingerCount = std::min<size_t>(source.fingerCount, kMaxFingers);
    pad.fingerCount = static_cast<uint8_t>(fingerCount);
    for (size_t f = 0; f < fingerCount; ++f) {
      // The C field is given 1 or 0 rather than a bool.
      pad.fingers[f].down = source.fingers[f].down ? 1 : 0;
      pad.fingers[f].x = source.fingers[f].x;
      pad.fingers[f].y = source.fingers[f].y;
    }
  }
}

}  // namespace pyx
