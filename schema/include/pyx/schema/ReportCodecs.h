#pragma once

// Error and crash reports as ProtobufErrorInfo and ProtobufProgramCrashInfo, and their
// time-stamped forms.

#include <optional>

#include "pyx/platform/Protobuf.h"
#include "pyx/schema/Records.h"

namespace pyx {

bool PackErrorInfoRef(util::ProtoOutputStream& stream, const ErrorInfoRef& value);
bool PackErrorInfo(util::ProtoOutputStream& stream, const ErrorInfo& value);
std::optional<ErrorInfo> UnpackErrorInfo(util::ProtoInputStream& stream);

bool PackErrorInfoTimestamp(util::ProtoOutputStream& stream, const ErrorInfoTimestamp& value);
// Succeeds only when exactly one nested report occurred.
std::optional<ErrorInfoTimestamp> UnpackErrorInfoTimestamp(util::ProtoInputStream& stream);

bool PackProgramCrashInfoRef(util::ProtoOutputStream& stream, const ProgramCrashInfoRef& value);
bool PackProgramCrashInfo(util::ProtoOutputStream& stream, const ProgramCrashInfo& value);
std::optional<ProgramCrashInfo> UnpackProgramCrashInfo(util::ProtoInputStream& stream);

bool PackProgramCrashInfoTimestamp(util::ProtoOutputStream& stream,
                                   const ProgramCrashInfoTimestamp& value);
// Succeeds only when exactly one nested report occurred.
std::optional<ProgramCrashInfoTimestamp> UnpackProgramCrashInfoTimestamp(
    util::ProtoInputStream& stream);

}  // namespace pyx
