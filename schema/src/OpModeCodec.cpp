/*
 * Converts OpMode records, and lists of them, to and from the generated protobuf messages. Each of
 * the three texts is streamed through a callback. A list is packed by running PackOpMode on every
 * mode as a nested record under kProtobufOpMode, and is unpacked by running UnpackOpMode on every
 * nested record. The hash is masked with kOpModeWordMask in both directions, so only those bits
 * ever travel or are kept.
 */
#include "pyx/schema/OpModeCodec.h"

#include "CodecSupport.h"
#include "PyxComm.pb.h"
#include "pyx/schema/PyxCommSchema.h"

namespace pyx {

bool PackOpMode(util::ProtoOutputStream& stream, const OpMode& mode) {
  pyx_proto_ProtobufOpMode message = pyx_proto_ProtobufOpMode_init_zero;
  // The mask is applied on both pack and unpack, so a record never holds bits outside
  // kOpModeWordMask, whatever the caller set or the sender wrote.
  message.Hash = mode.hash & kOpModeWordMask;
  // The encoders receive the addresses of these locals, so the locals must outlive stream.Encode.
  const std::string_view name = mode.name;
  const std::string_view group = mode.group;
  const std::string_view description = mode.description;
  detail::SetEncoder(message.Name, &detail::EncodeText, &name);
  detail::SetEncoder(message.Group, &detail::EncodeText, &group);
  detail::SetEncoder(message.Description, &detail::EncodeText, &description);
  message.TextColor = mode.textColor;
  message.BackgroundColor = mode.backgroundColor;
  return stream.Encode(&message);
}

bool PackOpModeList(util::ProtoOutputStream& stream, const std::vector<OpMode>& modes) {
  pyx_proto_ProtobufAvailableOpModes message = pyx_proto_ProtobufAvailableOpModes_init_zero;
  // The list points into the vector's buffer, so `modes` must not change until Encode returns.
  const detail::RecordList<OpMode> list{modes.data(), modes.size()};
  detail::SetEncoder(message.Modes,
                     &detail::EncodeRecords<OpMode, &PackOpMode, proto::kProtobufOpMode>, &list);
  return stream.Encode(&message);
}

std::optional<OpMode> UnpackOpMode(util::ProtoInputStream& stream) {
  pyx_proto_ProtobufOpMode message = pyx_proto_ProtobufOpMode_init_zero;
  detail::TextCollector name = detail::MakeTextCollector();
  detail::TextCollector group = detail::MakeTextCollector();
  detail::TextCollector description = detail::MakeTextCollector();
  detail::SetDecoder(message.Name, &detail::DecodeText<1>, name);
  detail::SetDecoder(message.Group, &detail::DecodeText<1>, group);
  detail::SetDecoder(message.Description, &detail::DecodeText<1>, description);
  if (!stream.Decode(&message)) return std::nullopt;
  // This system's encoder always writes the three texts; a mode without one is rejected.
  if (name.size() == 0 || group.size() == 0 || description.size() == 0) return std::nullopt;
  // items()[0] is the first text collected for each field. The OpMode constructor then cuts each
  // text to kOpModeTextLimit without splitting a UTF-8 sequence.
  return OpMode(message.Hash & kOpModeWordMask, name.items()[0], group.items()[0],
                description.items()[0], message.TextColor, message.BackgroundColor);
}

std::optional<std::vector<OpMode>> UnpackOpModeList(util::ProtoInputStream& stream) {
  pyx_proto_ProtobufAvailableOpModes message = pyx_proto_ProtobufAvailableOpModes_init_zero;
  // Each nested mode is decoded by UnpackOpMode and collected in the order it arrives on the wire.
  DecodeCollector<OpMode, 0> modes(DecodeLimitPolicy::Append);
  detail::SetDecoder(message.Modes,
                     &detail::DecodeRecords<OpMode, 0, &UnpackOpMode, proto::kProtobufOpMode>,
                     modes);
  if (!stream.Decode(&message)) return std::nullopt;
  std::vector<OpMode> list;
  // An empty message decodes to an empty vector, not to nullopt. Reserving first and then moving
  // each mode out keeps the wire order without copying the strings.
  list.reserve(modes.size());
  for (OpMode& mode : modes.items()) list.push_back(std::move(mode));
  return list;
}

}  // namespace pyx
