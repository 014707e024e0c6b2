/*
 * Declares encode and decode functions for the descriptor list and for a single descriptor. Each
 * Pack writes through a ProtoOutputStream and reports success as a bool; each Unpack reads through
 * a ProtoInputStream and returns an optional record.
 */
#pragma once

// Joystick descriptors as ProtobufJoystickDescriptors and ProtobufJoystickDescriptor.

#include <optional>

#include "pyx/platform/Protobuf.h"
#include "pyx/schema/Records.h"

namespace pyx {

bool PackJoystickDescriptors(util::ProtoOutputStream& stream, const JoystickDescriptors& value);
bool PackJoystickDescriptor(util::ProtoOutputStream& stream, const JoystickDescriptor& value);
std::optional<JoystickDescriptors> UnpackJoystickDescriptors(util::ProtoInputStream& stream);
std::optional<JoystickDescriptor> UnpackJoystickDescriptor(util::ProtoInputStream& stream);

}  // namespace pyx
