/*
 * Specialises the Protobuf trait for each record type by inheriting from one of two bases that
 * take a descriptor reference and codec function pointers as template arguments. Every hook is
 * therefore a static forwarding call with no state of its own. ProtobufEncoder supplies Descriptor
 * and Pack, and ProtobufCodec adds Unpack on top. Types with a Ref form share their plain type's
 * descriptor. PYX_FullControlData stands outside both bases and offers UnpackInto.
 */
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

// A record type's hooks, bound to its descriptor and its codec functions.
template <typename T, const ProtobufMessageDescriptor& kDescriptor,
          bool (*PackFn)(ProtoOutputStream&, const T&)>
struct ProtobufEncoder {
  // The reference template parameter binds kDescriptor at compile time, so it must be an object
  // with static storage duration.
  static const ProtobufMessageDescriptor& Descriptor() { return kDescriptor; }
  // Passes the bound function's bool result through unchanged.
  static bool Pack(ProtoOutputStream& stream, const T& value) { return PackFn(stream, value); }
};

// Inherits Descriptor and Pack with the same kDescriptor, so a type's Pack and Unpack share one
// message layout.
template <typename T, const ProtobufMessageDescriptor& kDescriptor,
          bool (*PackFn)(ProtoOutputStream&, const T&),
          std::optional<T> (*UnpackFn)(ProtoInputStream&)>
struct ProtobufCodec : ProtobufEncoder<T, kDescriptor, PackFn> {
  // Forwards to the bound decode function and returns its optional unchanged.
  static std::optional<T> Unpack(ProtoInputStream& stream) { return UnpackFn(stream); }
};

// Shares proto::kProtobufControlData with the PYX_FullControlData hooks at the end, so bytes
// packed here can be decoded by either path.
template <>
struct Protobuf<pyx::ControlData> : ProtobufCodec<pyx::ControlData, proto::kProtobufControlData,
                                                  &pyx::PackControlData, &pyx::UnpackControlData> {
};

template <>
struct Protobuf<pyx::JoystickData>
    : ProtobufCodec<pyx::JoystickData, proto::kProtobufJoystickData, &pyx::PackJoystickData,
                    &pyx::UnpackJoystickData> {};

template <>
struct Protobuf<pyx::TouchpadData>
    : ProtobufCodec<pyx::TouchpadData, proto::kProtobufTouchpadData, &pyx::PackTouchpadData,
                    &pyx::UnpackTouchpadData> {};

template <>
struct Protobuf<pyx::FingerData> : ProtobufCodec<pyx::FingerData, proto::kProtobufFingerData,
                                                 &pyx::PackFingerData, &pyx::UnpackFingerData> {};

// The vector maps to the list message kProtobufAvailableOpModes, while a single OpMode below uses
// its own kProtobufOpMode.
template <>
struct Protobuf<std::vector<pyx::OpMode>>
    : ProtobufCodec<std::vector<pyx::OpMode>, proto::kProtobufAvailableOpModes,
                    &pyx::PackOpModeList, &pyx::UnpackOpModeList> {};

template <>
struct Protobuf<pyx::OpMode>
    : ProtobufCodec<pyx::OpMode, proto::kProtobufOpMode, &pyx::PackOpMode, &pyx::UnpackOpMode> {};

// ErrorInfoRef below uses this same descriptor, so what it encodes is read back through this
// Unpack as an ErrorInfo.
template <>
struct Protobuf<pyx::ErrorInfo> : ProtobufCodec<pyx::ErrorInfo, proto::kProtobufErrorInfo,
                                                &pyx::PackErrorInfo, &pyx::UnpackErrorInfo> {};

// Builds only on ProtobufEncoder, so this type has Descriptor and Pack but no Unpack.
template <>
struct Protobuf<pyx::ErrorInfoRef>
    : ProtobufEncoder<pyx::ErrorInfoRef, proto::kProtobufErrorInfo, &pyx::PackErrorInfoRef> {};

// Uses its own kProtobufErrorInfoTimestamp message, separate from plain ErrorInfo.
template <>
struct Protobuf<pyx::ErrorInfoTimestamp>
    : ProtobufCodec<pyx::ErrorInfoTimestamp, proto::kProtobufErrorInfoTimestamp,
                    &pyx::PackErrorInfoTimestamp, &pyx::UnpackErrorInfoTimestamp> {};

template <>
struct Protobuf<pyx::ProgramCrashInfo>
    : ProtobufCodec<pyx::ProgramCrashInfo, proto::kProtobufProgramCrashInfo,
                    &pyx::PackProgramCrashInfo, &pyx::UnpackProgramCrashInfo> {};

// Like ErrorInfoRef, it encodes with kProtobufProgramCrashInfo and is decoded as a
// ProgramCrashInfo.
template <>
struct Protobuf<pyx::ProgramCrashInfoRef>
    : ProtobufEncoder<pyx::ProgramCrashInfoRef, proto::kProtobufProgramCrashInfo,
                      &pyx::PackProgramCrashInfoRef> {};

template <>
struct Protobuf<pyx::ProgramCrashInfoTimestamp>
    : ProtobufCodec<pyx::ProgramCrashInfoTimestamp, proto::kProtobufProgramCrashInfoTimestamp,
                    &pyx::PackProgramCrashInfoTimestamp, &pyx::UnpackProgramCrashInfoTimestamp> {};

template <>
struct Protobuf<pyx::MatchInfo> : ProtobufCodec<pyx::MatchInfo, proto::kProtobufMatchInfo,
                                                &pyx::PackMatchInfo, &pyx::UnpackMatchInfo> {};

template <>
struct Protobuf<pyx::JoystickDescriptors>
    : ProtobufCodec<pyx::JoystickDescriptors, proto::kProtobufJoystickDescriptors,
                    &pyx::PackJoystickDescriptors, &pyx::UnpackJoystickDescriptors> {};

template <>
struct Protobuf<pyx::JoystickDescriptor>
    : ProtobufCodec<pyx::JoystickDescriptor, proto::kProtobufJoystickDescriptor,
                    &pyx::PackJoystickDescriptor, &pyx::UnpackJoystickDescriptor> {};

template <>
struct Protobuf<pyx::JoystickOutput>
    : ProtobufCodec<pyx::JoystickOutput, proto::kProtobufJoystickOutput, &pyx::PackJoystickOutput,
                    &pyx::UnpackJoystickOutput> {};

template <>
struct Protobuf<pyx::JoystickOutputs>
    : ProtobufCodec<pyx::JoystickOutputs, proto::kProtobufJoystickOutputs,
                    &pyx::PackJoystickOutputs, &pyx::UnpackJoystickOutputs> {};

// Has Descriptor but neither Pack nor Unpack; decoding writes into records the caller supplies
// rather than returning a value.
template <>
struct Protobuf<PYX_FullControlData> {
  static const ProtobufMessageDescriptor& Descriptor() { return proto::kProtobufControlData; }
  static bool UnpackInto(PYX_FullControlData* target, ProtoInputStream& stream) {
    // The && short-circuits, so a null target returns false before the stream is touched;
    // otherwise the decode's own result passes through.
    return target != nullptr && pyx::UnpackFullControlData(*target, stream);
  }
};

}  // namespace pyx::util
