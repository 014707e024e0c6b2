#pragma once

// Joystick outputs (LED colour and rumble) as ProtobufJoystickOutput and its list form.

#include <optional>

#include "pyx/platform/Protobuf.h"
#include "pyx/schema/Records.h"

namespace pyx {

bool PackJoystickOutput(util::ProtoOutputStream& stream, const JoystickOutput& value);
std::optional<JoystickOutput> UnpackJoystickOutput(util::ProtoInputStream& stream);
bool PackJoystickOutputs(util::ProtoOutputStream& stream, const JoystickOutputs& value);
std::optional<JoystickOutputs> UnpackJoystickOutputs(util::ProtoInputStream& stream);

}  // namespace pyx
