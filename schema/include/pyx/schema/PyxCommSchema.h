#pragma once

// The compiled schema PyxComm.proto: one descriptor per message (nanopb fields, the schema
// file's name and serialized FileDescriptorProto, the full message name and the types of its
// message-typed fields). Constant data, set up before any code of the library runs.

#include <cstdint>
#include <span>
#include <string_view>

#include "pyx/platform/Protobuf.h"

namespace pyx::proto {

inline constexpr std::string_view kPyxCommFileName = "PyxComm.proto";
inline constexpr std::string_view kPyxCommPackage = "pyx.proto";

// The serialized FileDescriptorProto of PyxComm.proto, with source information.
std::span<const uint8_t> PyxCommFileDescriptor() noexcept;

using util::ProtobufMessageDescriptor;

extern const ProtobufMessageDescriptor kProtobufFingerData;
extern const ProtobufMessageDescriptor kProtobufTouchpadData;
extern const ProtobufMessageDescriptor kProtobufJoystickData;
extern const ProtobufMessageDescriptor kProtobufControlData;
extern const ProtobufMessageDescriptor kProtobufJoystickDescriptor;
extern const ProtobufMessageDescriptor kProtobufJoystickDescriptors;
extern const ProtobufMessageDescriptor kProtobufJoystickOutput;
extern const ProtobufMessageDescriptor kProtobufJoystickOutputs;
extern const ProtobufMessageDescriptor kProtobufMatchInfo;
extern const ProtobufMessageDescriptor kProtobufErrorInfo;
extern const ProtobufMessageDescriptor kProtobufOpMode;
extern const ProtobufMessageDescriptor kProtobufAvailableOpModes;
extern const ProtobufMessageDescriptor kProtobufErrorInfoTimestamp;
extern const ProtobufMessageDescriptor kProtobufConsoleLineTimestamp;
extern const ProtobufMessageDescriptor kProtobufProgramCrashInfo;
extern const ProtobufMessageDescriptor kProtobufProgramCrashInfoTimestamp;
extern const ProtobufMessageDescriptor kProtobufResolvedTeamNumber;
extern const ProtobufMessageDescriptor kProtobufResolvedTeamNumberSet;
extern const ProtobufMessageDescriptor kProtobufVersionInfo;
extern const ProtobufMessageDescriptor kProtobufVersionInfoSet;

// All 20 messages in declaration order.
std::span<const ProtobufMessageDescriptor* const> AllMessages() noexcept;

}  // namespace pyx::proto
