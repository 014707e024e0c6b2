/*
 * Holds compile-time checks only. Each static_assert confirms that a record type satisfies the
 * serialization concepts, so a missing or mismatched pack or unpack function fails the build in
 * this file rather than at a later use.
 */
#include "pyx/schema/ProtobufTypes.h"

namespace pyx::util {

static_assert(ProtobufSerializable<pyx::ControlData>);
static_assert(ProtobufSerializable<pyx::JoystickData>);
static_assert(ProtobufSerializable<pyx::TouchpadData>);
static_assert(ProtobufSerializable<pyx::FingerData>);
static_assert(ProtobufSerializable<std::vector<pyx::OpMode>>);
static_assert(ProtobufSerializable<pyx::OpMode>);
static_assert(ProtobufSerializable<pyx::ErrorInfo>);
// ErrorInfoRef is built from an existing ErrorInfo and can only be packed. The second half of the
// assert fails the build if it ever becomes unpackable.
static_assert(ProtobufPackable<pyx::ErrorInfoRef> && !ProtobufUnpackable<pyx::ErrorInfoRef>);
static_assert(ProtobufSerializable<pyx::ErrorInfoTimestamp>);
static_assert(ProtobufSerializable<pyx::ProgramCrashInfo>);
static_assert(ProtobufPackable<pyx::ProgramCrashInfoRef>);
static_assert(ProtobufSerializable<pyx::ProgramCrashInfoTimestamp>);
static_assert(ProtobufSerializable<pyx::MatchInfo>);
static_assert(ProtobufSerializable<pyx::JoystickDescriptors>);
static_assert(ProtobufSerializable<pyx::JoystickDescriptor>);
static_assert(ProtobufSerializable<pyx::JoystickOutput>);
static_assert(ProtobufSerializable<pyx::JoystickOutputs>);
// This type only needs to unpack into an object the caller already holds, not to return a new one.
static_assert(ProtobufUnpackableInto<PYX_FullControlData>);

}  // namespace pyx::util
