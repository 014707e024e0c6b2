#include "ConsolePublishers.h"

#include "pyx/schema/TruncateUtf8.h"

namespace pyx::api {
namespace {

constexpr std::string_view kConsoleLineTopic = "/Netcomm/Console/ConsoleLine";
constexpr std::string_view kErrorInfoTopic = "/Netcomm/Console/ErrorInfo";
constexpr std::string_view kProgramCrashInfoTopic = "/Netcomm/Console/ProgramCrashInfo";

wpi::nt::PubSubOptions ConsoleOptions() {
  wpi::nt::PubSubOptions options;
  options.periodic = 0.005;
  options.sendAll = true;
  options.keepDuplicates = true;
  return options;
}

std::string_view ReportText(std::string_view text) {
  return pyx::TruncateUtf8(text, pyx::kReportTextLimit);
}

}  // namespace

ConsolePublishers::ConsolePublishers(wpi::nt::NetworkTableInstance instance)
    : m_line(instance.GetStringTopic(kConsoleLineTopic).Publish(ConsoleOptions())),
      m_error(instance, kErrorInfoTopic, ConsoleOptions()),
      m_crash(instance, kProgramCrashInfoTopic, ConsoleOptions()) {}

void ConsolePublishers::WriteLine(std::string_view line) const { m_line.Set(line); }

void ConsolePublishers::WriteError(bool isError, int32_t errorCode, std::string_view details,
                                   std::string_view location, std::string_view callStack) {
  m_error.Set(pyx::ErrorInfoRef{isError, errorCode, ReportText(details), ReportText(location),
                                ReportText(callStack)});
}

void ConsolePublishers::WriteProgramCrash(std::string_view details, std::string_view location,
                                          std::string_view callStack) {
  m_crash.Set(
      pyx::ProgramCrashInfoRef{ReportText(details), ReportText(location), ReportText(callStack)});
}

}  // namespace pyx::api
