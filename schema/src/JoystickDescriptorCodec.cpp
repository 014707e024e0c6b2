/*
 * Converts joystick descriptors and their list to and from protobuf messages; the list encodes and
 * decodes each descriptor as a nested message through the single-descriptor functions. On encoding
 * the name is borrowed as a view. On decoding only the name's first occurrence is kept, cut to
 * kMaxJoystickNameBytes at a UTF-8 boundary.
 */
#include "pyx/schema/JoystickDescriptorCodec.h"

#include <algorithm>

#include "CodecSupport.h"
#include "PyxComm.pb.h"
#include "pyx/schema/PyxCommSchema.h"

namespace pyx {

using detail::LowBits;

bool PackJoystickDescriptor(util::ProtoOutputStream& stream, const JoystickDescriptor& value) {
  pyx_proto_ProtobufJoystickDescriptor message = pyx_proto_ProtobufJoystickDescriptor_init_zero;
  // EncodeText reads this view during Encode, so it must outlive that call; an empty name is still
  // written.
  const std::string_view name = value.name;
  detail::SetEncoder(message.JoystickName, &detail::EncodeText, &name);
  message.IsGamepad = value.isGamepad;
  message.GamepadType = value.gamepadType;
  message.SupportedOutputs = value.supportedOutputs;
  return stream.Encode(&message);
}

bool PackJoystickDescriptors(util::ProtoOutputStream& stream, const JoystickDescriptors& value) {
  pyx_proto_ProtobufJoystickDescriptors message = pyx_proto_ProtobufJoystickDescriptors_init_zero;
  const detail::RecordList<JoystickDescriptor> list{value.descriptors.data(),
                                                    std::min<size_t>(value.count, kMaxJoysticks)};
  detail::SetEncoder(message.Descriptors,
                     &detail::EncodeRecords<JoystickDescriptor, &PackJoystickDescriptor,
                                            proto::kProtobufJoystickDescriptor>,
                     &list);
  return stream.Encode(&message);
}

std::optional<JoystickDescriptor> UnpackJoystickDescriptor(util::ProtoInputStream& stream) {
  pyx_proto_ProtobufJoystickDescriptor message = pyx_proto_ProtobufJoystickDescriptor_init_zero;
  detail::TextCollector name = detail::MakeTextCollector();
  detail::SetDecoder(message.JoystickName, &detail::DecodeText<1>, name);
  if (!stream.Decode(&message)) return std::nullopt;
  JoystickDescriptor descriptor;
  descriptor.isGamepad = message.IsGamepad;
  descriptor.gamepadType = LowBits<uint8_t>(message.GamepadType);
  // Wire values wider than 8 bits keep their low bits, so 300 becomes 44.
  descriptor.supportedOutputs = LowBits<uint8_t>(message.SupportedOutputs);
  descriptor.name = detail::FirstTextCut(name, kMaxJoystickNameBytes);
  return descriptor;
}

std::optional<JoystickDescriptors> UnpackJoystickDescriptors(util::ProtoInputStream& stream) {
  pyx_proto_ProtobufJoystickDescriptors message = pyx_proto_ProtobufJoystickDescriptors_init_zero;
  DecodeCollector<JoystickDescriptor, kMaxJoysticks> descriptors(DecodeLimitPolicy::Ignore);
  detail::SetDecoder(
      message.Descriptors,
      &detail::DecodeRecords<JoystickDescriptor, kMaxJoysticks, &UnpackJoystickDescriptor,
                             proto::kProtobufJoystickDescriptor>,
      descriptors);
  if (!stream.Decode(&message)) return std::nullopt;
  JoystickDescriptors list;
  const size_t count = std::min(descriptors.size(), kMaxJoysticks);
  // Elements are moved rather than copied because each holds a string and the collector is
  // discarded afterwards; the count is capped at kMaxJoysticks.
  for (size_t i = 0; i < count; ++i) list.descriptors[i] = std::move(descriptors.items()[i]);
  list.count = static_cast<uint8_t>(count);
  return list;
}

}  // namespace pyx
