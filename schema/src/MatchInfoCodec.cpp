/*
 * Converts MatchInfo records to and from the generated protobuf match message. The event name
 * travels through an encoder or decoder callback, while the numeric fields are copied directly
 * into or out of the message. Unpacking keeps the first event name the decoder collected, cut to
 * kMaxEventNameBytes, and narrows each number through LowBits.
 */
#include "pyx/schema/MatchInfoCodec.h"

#include "CodecSupport.h"
#include "PyxComm.pb.h"

namespace pyx {

using detail::LowBits;

bool PackMatchInfo(util::ProtoOutputStream& stream, const MatchInfo& value) {
  pyx_proto_ProtobufMatchInfo message = pyx_proto_ProtobufMatchInfo_init_zero;
  // The encoder is given this view's address, so the view must stay alive until stream.Encode
  // returns.
  const std::string_view eventName = value.eventName;
  detail::SetEncoder(message.EventName, &detail::EncodeText, &eventName);
  message.MatchNumber = value.matchNumber;
  message.ReplayNumber = value.replayNumber;
  message.MatchType = value.matchType;
  return stream.Encode(&message);
}

std::optional<MatchInfo> UnpackMatchInfo(util::ProtoInputStream& stream) {
  pyx_proto_ProtobufMatchInfo message = pyx_proto_ProtobufMatchInfo_init_zero;
  detail::TextCollector eventName = detail::MakeTextCollector();
  // The collector is registered before Decode runs, so every EventName occurrence on the wire
  // reaches it during that single call.
  detail::SetDecoder(message.EventName, &detail::DecodeText<1>, eventName);
  if (!stream.Decode(&message)) return std::nullopt;
  MatchInfo info;
  // LowBits fits the wire fields to the record's widths: 16 bits for the match number and 8 bits
  // for the replay number and the match type.
  info.matchNumber = LowBits<uint16_t>(message.MatchNumber);
  info.replayNumber = LowBits<uint8_t>(message.ReplayNumber);
  info.matchType = LowBits<uint8_t>(message.MatchType);
  info.eventName = detail::FirstTextCut(eventName, kMaxEventNameBytes);
  return info;
}

}  // namespace pyx
