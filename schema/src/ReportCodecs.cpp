/*
 * Packs and unpacks ErrorInfo, ProgramCrashInfo and their time-stamped wrappers. Packing runs
 * through the Ref types, and the full-record pack functions convert with AsRef before calling
 * them. Both report unpackers share DecodeWithTexts for the three texts. The wrappers decode their
 * nested report by registering the plain unpacker as a DecodeRecords callback, then insist on
 * exactly one nested report.
 */
#include "pyx/schema/ReportCodecs.h"

#include "CodecSupport.h"
#include "PyxComm.pb.h"
#include "pyx/schema/PyxCommSchema.h"

namespace pyx {
namespace {

using detail::LowBits;

// Builds the pack-only view from a full record, field for field, in ErrorInfoRef's member order.
ErrorInfoRef AsRef(const ErrorInfo& value) {
  return {value.isError, value.errorCode, value.details, value.location, value.callStack};
}

ProgramCrashInfoRef AsRef(const ProgramCrashInfo& value) {
  return {value.details, value.location, value.callStack};
}

// Both report messages carry the three texts under the same field names.
template <typename Message, typename Ref>
void SetTextEncoders(Message& message, const Ref& value) {
  // The encoders take the addresses of `value`'s members, so `value` must stay alive until
  // stream.Encode returns.
  detail::SetEncoder(message.Details, &detail::EncodeText, &value.details);
  detail::SetEncoder(message.Location, &detail::EncodeText, &value.location);
  detail::SetEncoder(message.CallStack, &detail::EncodeText, &value.callStack);
}

// Decodes a report message, collecting its texts (first occurrence wins) and cutting them to
// their limit into `report`.
template <typename Message, typename Record>
bool DecodeWithTexts(util::ProtoInputStream& stream, Message& message, Record& report) {
  detail::TextCollector details = detail::MakeTextCollector();
  detail::TextCollector location = detail::MakeTextCollector();
  detail::TextCollector callStack = detail::MakeTextCollector();
  detail::SetDecoder(message.Details, &detail::DecodeText<1>, details);
  detail::SetDecoder(message.Location, &detail::DecodeText<1>, location);
  detail::SetDecoder(message.CallStack, &detail::DecodeText<1>, callStack);
  // On failure `report` is left untouched, because the texts are assigned only after a successful
  // decode.
  if (!stream.Decode(&message)) return false;
  report.details = detail::FirstTextCut(details, kReportTextLimit);
  report.location = detail::FirstTextCut(location, kReportTextLimit);
  report.callStack = detail::FirstTextCut(callStack, kReportTextLimit);
  return true;
}

// A time-stamped report holds exactly one nested report: a second one fails the decode at once,
// a missing one is caught after it.
template <typename T>
using SingleRecordCollector = DecodeCollector<T, 1>;

}  // namespace

// The two scalars are copied straight across. The texts are streamed from the view as they are; no
// length cut happens on this path.
bool PackErrorInfoRef(util::ProtoOutputStream& stream, const ErrorInfoRef& value) {
  pyx_proto_ProtobufErrorInfo message = pyx_proto_ProtobufErrorInfo_init_zero;
  message.IsError = value.isError;
  message.ErrorCode = value.errorCode;
  SetTextEncoders(message, value);
  return stream.Encode(&message);
}

bool PackErrorInfo(util::ProtoOutputStream& stream, const ErrorInfo& value) {
  return PackErrorInfoRef(stream, AsRef(value));
}

// The texts come from DecodeWithTexts. The two scalars are read from the message only after that
// decode has succeeded.
std::optional<ErrorInfo> UnpackErrorInfo(util::ProtoInputStream& stream) {
  pyx_proto_ProtobufErrorInfo message = pyx_proto_ProtobufErrorInfo_init_zero;
  ErrorInfo report;
  if (!DecodeWithTexts(stream, message, report)) return std::nullopt;
  report.isError = message.IsError;
  report.errorCode = message.ErrorCode;
  return report;
}

bool PackErrorInfoTimestamp(util::ProtoOutputStream& stream, const ErrorInfoTimestamp& value) {
  pyx_proto_ProtobufErrorInfoTimestamp message = pyx_proto_ProtobufErrorInfoTimestamp_init_zero;
  // The nested report is written as an embedded message by PackErrorInfo, using the ErrorInfo
  // descriptor.
  detail::SetEncoder(message.ErrorInfo,
                     &detail::EncodeRecord<ErrorInfo, &PackErrorInfo, proto::kProtobufErrorInfo>,
                     &value.info);
  message.Timestamp = value.timestamp;
  message.SequenceNumber = value.sequenceNumber;
  message.NumOccurrences = value.numOccurrences;
  return stream.Encode(&message);
}

std::optional<ErrorInfoTimestamp> UnpackErrorInfoTimestamp(util::ProtoInputStream& stream) {
  pyx_proto_ProtobufErrorInfoTimestamp message = pyx_proto_ProtobufErrorInfoTimestamp_init_zero;
  SingleRecordCollector<ErrorInfo> info(DecodeLimitPolicy::Fail);
  detail::SetDecoder(
      message.ErrorInfo,
      &detail::DecodeRecords<ErrorInfo, 1, &UnpackErrorInfo, proto::kProtobufErrorInfo>, info);
  if (!stream.Decode(&message) || info.size() != 1) return std::nullopt;
  ErrorInfoTimestamp report;
  report.timestamp = message.Timestamp;
  // Both counts are narrowed to 16 bits. The timestamp is kept at its full width.
  report.sequenceNumber = LowBits<uint16_t>(message.SequenceNumber);
  report.numOccurrences = LowBits<uint16_t>(message.NumOccurrences);
  // The report is moved out of the collector, which is discarded on return.
  report.info = std::move(info.items()[0]);
  return report;
}

// A crash report carries no error flag or code, only the three texts.
bool PackProgramCrashInfoRef(util::ProtoOutputStream& stream, const ProgramCrashInfoRef& value) {
  pyx_proto_ProtobufProgramCrashInfo message = pyx_proto_ProtobufProgramCrashInfo_init_zero;
  SetTextEncoders(message, value);
  return stream.Encode(&message);
}

bool PackProgramCrashInfo(util::ProtoOutputStream& stream, const ProgramCrashInfo& value) {
  return PackProgramCrashInfoRef(stream, AsRef(value));
}

// DecodeWithTexts fills every field this record has, so its success alone yields the whole report.
std::optional<ProgramCrashInfo> UnpackProgramCrashInfo(util::ProtoInputStream& stream) {
  pyx_proto_ProtobufProgramCrashInfo message = pyx_proto_ProtobufProgramCrashInfo_init_zero;
  ProgramCrashInfo report;
  if (!DecodeWithTexts(stream, message, report)) return std::nullopt;
  return report;
}

bool PackProgramCrashInfoTimestamp(util::ProtoOutputStream& stream,
                                   const ProgramCrashInfoTimestamp& value) {
  pyx_proto_ProtobufProgramCrashInfoTimestamp message =
      pyx_proto_ProtobufProgramCrashInfoTimestamp_init_zero;
  // The nested crash report is written as an embedded message by PackProgramCrashInfo. Only the
  // timestamp travels beside it.
  detail::SetEncoder(message.ProgramCrashInfo,
                     &detail::EncodeRecord<ProgramCrashInfo, &PackProgramCrashInfo,
                                           proto::kProtobufProgramCrashInfo>,
                     &value.info);
  message.Timestamp = value.timestamp;
  return stream.Encode(&message);
}

std::optional<ProgramCrashInfoTimestamp> UnpackProgramCrashInfoTimestamp(
    util::ProtoInputStream& stream) {
  pyx_proto_ProtobufProgramCrashInfoTimestamp message =
      pyx_proto_ProtobufProgramCrashInfoTimestamp_init_zero;
  SingleRecordCollector<ProgramCrashInfo> info(DecodeLimitPolicy::Fail);
  detail::SetDecoder(message.ProgramCrashInfo,
                     &detail::DecodeRecords<ProgramCrashInfo, 1, &UnpackProgramCrashInfo,
                                            proto::kProtobufProgramCrashInfo>,
                     info);
  if (!stream.Decode(&message) || info.size() != 1) return std::nullopt;
  ProgramCrashInfoTimestamp report;
  // Unlike the error wrapper, this one carries no sequence number or occurrence count, only the
  // timestamp.
  report.timestamp = message.Timestamp;
  report.info = std::move(info.items()[0]);
  return report;
}

}  // namespace pyx
