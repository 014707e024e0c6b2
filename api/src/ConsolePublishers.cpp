/*
 * Builds the three console publishers and turns the caller's texts into topic values: a line goes
 * out as a plain string, an error or crash report as a record whose texts are first cut to the
 * report limit. Each publisher gets its own drop-notice function, which builds a value of that
 * topic's own type from the count of values the client dropped, so a subscriber reads a notice
 * just like any other value of the topic.
 */
#include "ConsolePublishers.h"

#include <string>

#include "pyx/platform/ByteBuffer.h"
#include "pyx/platform/Protobuf.h"
#include "pyx/schema/TruncateUtf8.h"

namespace pyx::api {
namespace {

constexpr std::string_view kConsoleLineTopic = "/Netcomm/Console/ConsoleLine";
constexpr std::string_view kErrorInfoTopic = "/Netcomm/Console/ErrorInfo";
constexpr std::string_view kProgramCrashInfoTopic = "/Netcomm/Console/ProgramCrashInfo";

// Every value is sent; a run of values that the client had to drop (the program wrote faster
// than the server took them) goes out as one value of the same topic that gives its count.
wpi::nt::PubSubOptions ConsoleOptions(wpi::nt::Value (*dropNotice)(uint64_t)) {
  wpi::nt::PubSubOptions options;
  options.periodic = 0.005;
  options.sendAll = true;
  options.keepDuplicates = true;
  options.dropNotice = dropNotice;
  return options;
}

// For example, DroppedText(3, "console lines") gives "3 console lines dropped".
std::string DroppedText(uint64_t count, std::string_view what) {
  return std::to_string(count) + " " + std::string(what) + " dropped";
}

template <typename Record>
wpi::nt::Value EncodedNotice(const Record& record) {
  // A report topic's notice is a report record packed as protobuf bytes, so it decodes with the
  // same schema as the program's own reports.
  pyx::util::SmallByteBuffer<wpi::nt::kProtobufInlineBytes> bytes;
  (void)pyx::util::PackProtobuf(bytes, record);
  return wpi::nt::Value::MakeRaw(bytes.bytes());
}

wpi::nt::Value LineNotice(uint64_t count) {
  return wpi::nt::Value::MakeString(DroppedText(count, "console lines"));
}

wpi::nt::Value ErrorNotice(uint64_t count) {
  const std::string text = DroppedText(count, "error reports");
  // The notice is a warning with error code 0 whose details carry the count; location and call
  // stack stay empty.
  return EncodedNotice(pyx::ErrorInfoRef{false, 0, text, {}, {}});
}

wpi::nt::Value CrashNotice(uint64_t count) {
  const std::string text = DroppedText(count, "crash reports");
  return EncodedNotice(pyx::ProgramCrashInfoRef{text, {}, {}});
}

// Cuts on a UTF-8 boundary, so a report never ends in half a character.
std::string_view ReportText(std::string_view text) {
  return pyx::TruncateUtf8(text, pyx::kReportTextLimit);
}

}  // namespace

ConsolePublishers::ConsolePublishers(wpi::nt::NetworkTableInstance instance)
    : m_line(instance.GetStringTopic(kConsoleLineTopic).Publish(ConsoleOptions(LineNotice))),
      m_error(instance, kErrorInfoTopic, ConsoleOptions(ErrorNotice)),
      m_crash(instance, kProgramCrashInfoTopic, ConsoleOptions(CrashNotice)) {}

// The line goes out uncut.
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
