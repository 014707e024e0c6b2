#pragma once

// The list of selectable operating modes as ProtobufAvailableOpModes.

#include <optional>
#include <vector>

#include "pyx/platform/Protobuf.h"
#include "pyx/schema/Records.h"

namespace pyx {

bool PackOpModeList(util::ProtoOutputStream& stream, const std::vector<OpMode>& modes);
bool PackOpMode(util::ProtoOutputStream& stream, const OpMode& mode);

// Empty when any mode is malformed or lacks one of its three texts: a list is never shortened.
// Zero bytes are a valid, empty list.
std::optional<std::vector<OpMode>> UnpackOpModeList(util::ProtoInputStream& stream);
std::optional<OpMode> UnpackOpMode(util::ProtoInputStream& stream);

}  // namespace pyx
