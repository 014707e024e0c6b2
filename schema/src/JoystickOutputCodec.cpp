/*
 * Converts joystick outputs and their list to and from protobuf messages, packing the three LED
 * channels into one word and each pair of rumble motors into another. Unpack reverses the packing
 * by shifting and keeping low bits. The list form carries each output as a nested message through
 * the single-output functions.
 */
#include "pyx/schema/JoystickOutputCodec.h"

#include <algorithm>

#include "CodecSupport.h"
#include "PyxComm.pb.h"
#include "pyx/schema/PyxCommSchema.h"

namespace pyx {
namespace {

using detail::LowBits;

// LEDs: red in bits 16-23, green in 8-15, blue in 0-7. Each rumble word carries the left motor
// in the high 16 bits and the right motor in the low 16 bits.
constexpr uint32_t PackPair(uint16_t left, uint16_t right) { return uint32_t{left} << 16 | right; }

}  // namespace

bool PackJoystickOutput(util::ProtoOutputStream& stream, const JoystickOutput& value) {
  pyx_proto_ProtobufJoystickOutput message = pyx_proto_ProtobufJoystickOutput_init_zero;
  // Example: red 0x12, green 0x34 and blue 0x56 give 0x123456.
  message.LEDs = uint32_t{value.ledRed} << 16 | uint32_t{value.ledGreen} << 8 | value.ledBlue;
  // Example: left 1 and right 2 give 0x00010002, which is 65538.
  message.Rumble = PackPair(value.rumbleLeft, value.rumbleRight);
  message.TriggerRumble = PackPair(value.triggerRumbleLeft, value.triggerRumbleRight);
  return stream.Encode(&message);
}

std::optional<JoystickOutput> UnpackJoystickOutput(util::ProtoInputStream& stream) {
  pyx_proto_ProtobufJoystickOutput message = pyx_proto_ProtobufJoystickOutput_init_zero;
  if (!stream.Decode(&message)) return std::nullopt;
  JoystickOutput output;
  // Each channel keeps only the low 8 bits after its shift, so any bits above 23 of LEDs are
  // ignored.
  output.ledRed = LowBits<uint8_t>(message.LEDs >> 16);
  output.ledGreen = LowBits<uint8_t>(message.LEDs >> 8);
  output.ledBlue = LowBits<uint8_t>(message.LEDs);
  // The high half becomes the left motor and the low half the right motor: 65538 gives left 1 and
  // right 2.
  output.rumbleLeft = LowBits<uint16_t>(message.Rumble >> 16);
  output.rumbleRight = LowBits<uint16_t>(message.Rumble);
  output.triggerRumbleLeft = LowBits<uint16_t>(message.TriggerRumble >> 16);
  output.triggerRumbleRight = LowBits<uint16_t>(message.TriggerRumble);
  return output;
}

bool PackJoystickOutputs(util::ProtoOutputStream& stream, const JoystickOutputs& value) {
  pyx_proto_ProtobufJoystickOutputs message = pyx_proto_ProtobufJoystickOutputs_init_zero;
  const detail::RecordList<JoystickOutput> list{value.outputs.data(),
                                                std::min<size_t>(value.count, kMaxJoysticks)};
  detail::SetEncoder(
      message.Outputs,
      &detail::EncodeRecords<JoystickOutput, &PackJoystickOutput, proto::kProtobufJoystickOutput>,
      &list);
  return stream.Encode(&message);
}

std::optional<JoystickOutputs> UnpackJoystickOutputs(util::ProtoInputStream& stream) {
  pyx_proto_ProtobufJoystickOutputs message = pyx_proto_ProtobufJoystickOutputs_init_zero;
  DecodeCollector<JoystickOutput, kMaxJoysticks> outputs(DecodeLimitPolicy::Ignore);
  detail::SetDecoder(message.Outputs,
                     &detail::DecodeRecords<JoystickOutput, kMaxJoysticks, &UnpackJoystickOutput,
                                            proto::kProtobufJoystickOutput>,
                     outputs);
  if (!stream.Decode(&message)) return std::nullopt;
  JoystickOutputs list;
  // Capped again at kMaxJoysticks so the copy stays within the fixed array, whatever the collector
  // holds.
  const size_t count = std::min(outputs.size(), kMaxJoysticks);
  std::copy_n(outputs.items().begin(), count, list.outputs.begin());
  list.count = static_cast<uint8_t>(count);
  return list;
}

}  // namespace pyx
