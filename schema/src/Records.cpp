/*
 * Implements the setters and the OpMode constructor that cut incoming text to each field's byte
 * limit. TruncateUtf8 makes the cut without splitting a UTF-8 sequence. The codecs cut decoded
 * text to the same limits, so a record's texts stay within them whether they were set locally or
 * received.
 */
#include "pyx/schema/Records.h"

#include "pyx/schema/TruncateUtf8.h"

namespace pyx {
namespace {

// TruncateUtf8 returns a view into `text`, and assign copies it. Example: with a limit of 4, the
// five bytes "ab" E2 82 AC are cut back to the whole sequence's start, leaving "ab".
void AssignCut(std::string& target, std::string_view text, size_t limit) {
  target.assign(TruncateUtf8(text, limit));
}

}  // namespace

// The name is taken by rvalue and cut in place, so an already owned string is moved in rather than
// copied.
void MatchInfo::SetEventName(std::string&& name) {
  eventName = std::move(name);
  TruncateUtf8InPlace(eventName, kMaxEventNameBytes);
}

void JoystickDescriptor::SetName(std::string_view newName) {
  AssignCut(name, newName, kMaxJoystickNameBytes);
}

void ErrorInfo::SetDetails(std::string_view text) { AssignCut(details, text, kReportTextLimit); }
void ErrorInfo::SetLocation(std::string_view text) { AssignCut(location, text, kReportTextLimit); }
void ErrorInfo::SetCallStack(std::string_view text) {
  AssignCut(callStack, text, kReportTextLimit);
}

void ProgramCrashInfo::SetDetails(std::string_view text) {
  AssignCut(details, text, kReportTextLimit);
}
void ProgramCrashInfo::SetLocation(std::string_view text) {
  AssignCut(location, text, kReportTextLimit);
}
void ProgramCrashInfo::SetCallStack(std::string_view text) {
  AssignCut(callStack, text, kReportTextLimit);
}

// Each text is copied only after being cut to kOpModeTextLimit. The hash is stored as given; the
// codecs apply kOpModeWordMask.
OpMode::OpMode(uint64_t hash_, std::string_view name_, std::string_view group_,
               std::string_view description_, int32_t textColor_, int32_t backgroundColor_)
    : hash(hash_),
      name(TruncateUtf8(name_, kOpModeTextLimit)),
      group(TruncateUtf8(group_, kOpModeTextLimit)),
      description(TruncateUtf8(description_, kOpModeTextLimit)),
      textColor(textColor_),
      backgroundColor(backgroundColor_) {}

}  // namespace pyx
