#pragma once

// The console topics of the robot program: plain lines, error and warning reports, crash
// reports. Every value is sent (send all, keep duplicates): two equal lines in a row reach the
// driver station twice. Each report publisher encodes under its own mutex straight from the
// caller's texts; lines take no lock at all.

#include <string_view>

#include "EncodeOnlyPublisher.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/TypedTopics.h"
#include "pyx/schema/ProtobufTypes.h"
#include "pyx/schema/Records.h"

namespace pyx::api {

// Made by the first console call and kept by the library's owner (LibraryState.h).
class ConsolePublishers {
 public:
  explicit ConsolePublishers(wpi::nt::NetworkTableInstance instance);

  void WriteLine(std::string_view line) const;
  // Texts longer than the report limit are cut on a UTF-8 boundary.
  void WriteError(bool isError, int32_t errorCode, std::string_view details,
                  std::string_view location, std::string_view callStack);
  void WriteProgramCrash(std::string_view details, std::string_view location,
                         std::string_view callStack);

 private:
  // Released newest first when the process exits.
  wpi::nt::StringPublisher m_line;
  EncodeOnlyPublisher<pyx::ErrorInfoRef> m_error;
  EncodeOnlyPublisher<pyx::ProgramCrashInfoRef> m_crash;
};

}  // namespace pyx::api
