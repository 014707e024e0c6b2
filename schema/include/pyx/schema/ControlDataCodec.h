#pragma once

// One control snapshot as ProtobufControlData, with its nested joysticks, touchpads and
// fingers; and the decode straight into the C interface's control records.

#include <optional>

#include "pyx/platform/Protobuf.h"
#include "pyx/schema/Records.h"
#include "pyxcomm/pyxcomm.h"

namespace pyx {

bool PackControlData(util::ProtoOutputStream& stream, const ControlData& value);
bool PackJoystickData(util::ProtoOutputStream& stream, const JoystickData& value);
bool PackTouchpadData(util::ProtoOutputStream& stream, const TouchpadData& value);
bool PackFingerData(util::ProtoOutputStream& stream, const FingerData& value);

std::optional<ControlData> UnpackControlData(util::ProtoInputStream& stream);
std::optional<JoystickData> UnpackJoystickData(util::ProtoInputStream& stream);
std::optional<TouchpadData> UnpackTouchpadData(util::ProtoInputStream& stream);
std::optional<FingerData> UnpackFingerData(util::ProtoInputStream& stream);

// Decodes into the records that `target` addresses, without heap allocation. False, touching
// nothing, when target.controlData is null; false on a malformed message, after which the game
// data bytes may already have changed and the caller treats the records as invalid. A null
// target.joysticks skips the joysticks unread. Game data is taken in place, so the stream must
// be a memory stream: over any other stream a message with game data fails.
bool UnpackFullControlData(const PYX_FullControlData& target, util::ProtoInputStream& stream);

// Writes every field of the C record from a joystick record.
void ExportJoystickData(const JoystickData& in, PYX_JoystickData& out) noexcept;

}  // namespace pyx
