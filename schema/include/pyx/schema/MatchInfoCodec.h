#pragma once

// Match information as ProtobufMatchInfo.

#include <optional>

#include "pyx/platform/Protobuf.h"
#include "pyx/schema/Records.h"

namespace pyx {

bool PackMatchInfo(util::ProtoOutputStream& stream, const MatchInfo& value);
std::optional<MatchInfo> UnpackMatchInfo(util::ProtoInputStream& stream);

}  // namespace pyx
