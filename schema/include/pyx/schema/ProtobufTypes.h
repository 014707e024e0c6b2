#pragma once

// The codec hooks that typed protobuf publishers and subscribers call for each record type:
// its message descriptor, Pack and Unpack. Records over borrowed text only encode; the C
// control records are decoded in place through a PYX_FullControlData.

#include <optional>
#include <vector>

#include "pyx/platform/Protobuf.h"
#include "pyx/schema/ControlDataCodec.h"
#include "pyx/schema/JoystickDescriptorCodec.h"
#include "pyx/schema/JoystickOutputCodec.h"
#include "pyx/schema/MatchInfoCodec.h"
#include "pyx/schema/OpModeCodec.h"
#include "pyx/schema/PyxCommSchema.h"
#include "pyx/schema/Records.h"
#include "pyx/schema/ReportCodecs.h"
#include "pyxcomm/pyxcomm.h"

namespace pyx::util {

template <>
struct Protobuf<pyx::ControlData> {
  static const ProtobufMessageDescriptor& Descriptor() { return proto::kProtobufControlData; }
  static bool Pack(ProtoOutputStream& stream, const pyx::ControlData& value) {
    return pyx::PackControlData(stream, value);
  }
  static std::optional<pyx::ControlData> Unpack(ProtoInputStream& stream) {
    return pyx::UnpackControlData(stream);
  }
};

template <>
struct Protobuf<pyx::JoystickData> {
  static const ProtobufMessageDescriptor& Descriptor() { return proto::kProtobufJoystickData; }
  static bool Pack(ProtoOutputStream& stream, const pyx::JoystickData& value) {
    return pyx::PackJoystickData(stream, value);
  }
  static std::optional<pyx::JoystickData> Unpack(ProtoInputStream& stream) {
    return pyx::UnpackJoystickData(stream);
  }
};

template <>
struct Protobuf<pyx::TouchpadData> {
  static const ProtobufMessageDescriptor& Descriptor() { return proto::kProtobufTouchpadData; }
  static bool Pack(ProtoOutputStream& stream, const pyx::TouchpadData& value) {
    return pyx::PackTouchpadData(stream, value);
  }
  static std::optional<pyx::TouchpadData> Unpack(ProtoInputStream& stream) {
    return pyx::UnpackTouchpadData(stream);
  }
};

template <>
struct Protobuf<pyx::FingerData> {
  static const ProtobufMessageDescriptor& Descriptor() { return proto::kProtobufFingerData; }
  static bool Pack(ProtoOutputStream& stream, const pyx::FingerData& value) {
    return pyx::PackFingerData(stream, value);
  }
  static std::optional<pyx::FingerData> Unpack(ProtoInputStream& stream) {
    return pyx::UnpackFingerData(stream);
  }
};

template <>
struct Protobuf<std::vector<pyx::OpMode>> {
  static const ProtobufMessageDescriptor& Descriptor() { return proto::kProtobufAvailableOpModes; }
  static bool Pack(ProtoOutputStream& stream, const std::vector<pyx::OpMode>& value) {
    return pyx::PackOpModeList(stream, value);
  }
  static std::optional<std::vector<pyx::OpMode>> Unpack(ProtoInputStream& stream) {
    return pyx::UnpackOpModeList(stream);
  }
};

template <>
struct Protobuf<pyx::OpMode> {
  static const ProtobufMessageDescriptor& Descriptor() { return proto::kProtobufOpMode; }
  static bool Pack(ProtoOutputStream& stream, const pyx::OpMode& value) {
    return pyx::PackOpMode(stream, value);
  }
  static std::optional<pyx::OpMode> Unpack(ProtoInputStream& stream) {
    return pyx::UnpackOpMode(stream);
  }
};

template <>
struct Protobuf<pyx::ErrorInfo> {
  static const ProtobufMessageDescriptor& Descriptor() { return proto::kProtobufErrorInfo; }
  static bool Pack(ProtoOutputStream& stream, const pyx::ErrorInfo& value) {
    return pyx::PackErrorInfo(stream, value);
  }
  static std::optional<pyx::ErrorInfo> Unpack(ProtoInputStream& stream) {
    return pyx::UnpackErrorInfo(stream);
  }
};

template <>
struct Protobuf<pyx::ErrorInfoRef> {
  static const ProtobufMessageDescriptor& Descriptor() { return proto::kProtobufErrorInfo; }
  static bool Pack(ProtoOutputStream& stream, const pyx::ErrorInfoRef& value) {
    return pyx::PackErrorInfoRef(stream, value);
  }
};

template <>
struct Protobuf<pyx::ErrorInfoTimestamp> {
  static const ProtobufMessageDescriptor& Descriptor() {
    return proto::kProtobufErrorInfoTimestamp;
  }
  static bool Pack(ProtoOutputStream& stream, const pyx::ErrorInfoTimestamp& value) {
    return pyx::PackErrorInfoTimestamp(stream, value);
  }
  static std::optional<pyx::ErrorInfoTimestamp> Unpack(ProtoInputStream& stream) {
    return pyx::UnpackErrorInfoTimestamp(stream);
  }
};

template <>
struct Protobuf<pyx::ProgramCrashInfo> {
  static const ProtobufMessageDescriptor& Descriptor() { return proto::kProtobufProgramCrashInfo; }
  static bool Pack(ProtoOutputStream& stream, const pyx::ProgramCrashInfo& value) {
    return pyx::PackProgramCrashInfo(stream, value);
  }
  static std::optional<pyx::ProgramCrashInfo> Unpack(ProtoInputStream& stream) {
    return pyx::UnpackProgramCrashInfo(stream);
  }
};

template <>
struct Protobuf<pyx::ProgramCrashInfoRef> {
  static const ProtobufMessageDescriptor& Descriptor() { return proto::kProtobufProgramCrashInfo; }
  static bool Pack(ProtoOutputStream& stream, const pyx::ProgramCrashInfoRef& value) {
    return pyx::PackProgramCrashInfoRef(stream, value);
  }
};

template <>
struct Protobuf<pyx::ProgramCrashInfoTimestamp> {
  static const ProtobufMessageDescriptor& Descriptor() {
    return proto::kProtobufProgramCrashInfoTimestamp;
  }
  static bool Pack(ProtoOutputStream& stream, const pyx::ProgramCrashInfoTimestamp& value) {
    return pyx::PackProgramCrashInfoTimestamp(stream, value);
  }
  static std::optional<pyx::ProgramCrashInfoTimestamp> Unpack(ProtoInputStream& stream) {
    return pyx::UnpackProgramCrashInfoTimestamp(stream);
  }
};

template <>
struct Protobuf<pyx::MatchInfo> {
  static const ProtobufMessageDescriptor& Descriptor() { return proto::kProtobufMatchInfo; }
  static bool Pack(ProtoOutputStream& stream, const pyx::MatchInfo& value) {
    return pyx::PackMatchInfo(stream, value);
  }
  static std::optional<pyx::MatchInfo> Unpack(ProtoInputStream& stream) {
    return pyx::UnpackMatchInfo(stream);
  }
};

template <>
struct Protobuf<pyx::JoystickDescriptors> {
  static const ProtobufMessageDescriptor& Descriptor() {
    return proto::kProtobufJoystickDescriptors;
  }
  static bool Pack(ProtoOutputStream& stream, const pyx::JoystickDescriptors& value) {
    return pyx::PackJoystickDescriptors(stream, value);
  }
  static std::optional<pyx::JoystickDescriptors> Unpack(ProtoInputStream& stream) {
    return pyx::UnpackJoystickDescriptors(stream);
  }
};

template <>
struct Protobuf<pyx::JoystickDescriptor> {
  static const ProtobufMessageDescriptor& Descriptor() {
    return proto::kProtobufJoystickDescriptor;
  }
  static bool Pack(ProtoOutputStream& stream, const pyx::JoystickDescriptor& value) {
    return pyx::PackJoystickDescriptor(stream, value);
  }
  static std::optional<pyx::JoystickDescriptor> Unpack(ProtoInputStream& stream) {
    return pyx::UnpackJoystickDescriptor(stream);
  }
};

template <>
struct Protobuf<pyx::JoystickOutput> {
  static const ProtobufMessageDescriptor& Descriptor() { return proto::kProtobufJoystickOutput; }
  static bool Pack(ProtoOutputStream& stream, const pyx::JoystickOutput& value) {
    return pyx::PackJoystickOutput(stream, value);
  }
  static std::optional<pyx::JoystickOutput> Unpack(ProtoInputStream& stream) {
    return pyx::UnpackJoystickOutput(stream);
  }
};

template <>
struct Protobuf<pyx::JoystickOutputs> {
  static const ProtobufMessageDescriptor& Descriptor() { return proto::kProtobufJoystickOutputs; }
  static bool Pack(ProtoOutputStream& stream, const pyx::JoystickOutputs& value) {
    return pyx::PackJoystickOutputs(stream, value);
  }
  static std::optional<pyx::JoystickOutputs> Unpack(ProtoInputStream& stream) {
    return pyx::UnpackJoystickOutputs(stream);
  }
};

template <>
struct Protobuf<PYX_FullControlData> {
  static const ProtobufMessageDescriptor& Descriptor() { return proto::kProtobufControlData; }
  static bool UnpackInto(PYX_FullControlData* target, ProtoInputStream& stream) {
    return target != nullptr && pyx::UnpackFullControlData(*target, stream);
  }
};

}  // namespace pyx::util
