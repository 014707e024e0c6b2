#pragma once

// The in-memory forms of every message exchanged as a protobuf payload of PyxComm.proto.
// Plain aggregates: no record checks its own limits. The limits below are invariants that
// whoever fills a record keeps and that the encoders rely on; the decoders establish them.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pyx {

inline constexpr size_t kMaxJoysticks = 6;
inline constexpr size_t kMaxAxes = 12;
inline constexpr size_t kMaxPovs = 8;
inline constexpr size_t kMaxButtons = 64;
inline constexpr size_t kMaxTouchpads = 2;
inline constexpr size_t kMaxFingers = 2;
inline constexpr size_t kMaxGameDataBytes = 64;
inline constexpr size_t kMaxEventNameBytes = 64;
inline constexpr size_t kMaxJoystickNameBytes = 256;
inline constexpr size_t kReportTextLimit = 10000;
inline constexpr size_t kOpModeTextLimit = 64;
// Only bits 0 to 58 of an op-mode word are used: 58 bits of value and a one-bit flag.
inline constexpr uint64_t kOpModeWordMask = (uint64_t{1} << 59) - 1;
inline constexpr uint16_t kAxisMask = (1u << kMaxAxes) - 1;

struct FingerData {
  bool down = false;
  uint16_t x = 0;
  uint16_t y = 0;

  bool operator==(const FingerData&) const = default;
};

struct TouchpadData {
  std::array<FingerData, kMaxFingers> fingers{};
  uint8_t fingerCount = 0;

  bool operator==(const TouchpadData&) const = default;
};

struct JoystickData {
  std::array<int16_t, kMaxAxes> axes{};
  uint16_t availableAxes = 0;            // bits 0 to 11
  uint8_t axisCount = 0;                 // highest set bit of availableAxes plus one
  std::array<uint8_t, kMaxPovs> povs{};  // 4 bits each
  uint8_t povCount = 0;
  uint64_t buttons = 0;
  uint64_t availableButtons = 0;
  uint8_t buttonCount = 0;  // highest set bit of availableButtons plus one
  std::array<TouchpadData, kMaxTouchpads> touchpads{};
  uint8_t touchpadCount = 0;

  bool operator==(const JoystickData&) const = default;
};

struct ControlData {
  uint16_t controlWord = 0;
  uint16_t matchTime = 0;
  uint64_t currentOpMode = 0;  // op-mode word, 59 bits used
  std::string gameData;        // at most kMaxGameDataBytes
  std::array<JoystickData, kMaxJoysticks> joysticks{};
  uint8_t joystickCount = 0;

  bool operator==(const ControlData&) const = default;
};

struct MatchInfo {
  uint16_t matchNumber = 0;
  uint8_t replayNumber = 0;
  uint8_t matchType = 0;
  std::string eventName;  // at most kMaxEventNameBytes

  void SetEventName(std::string&& name);

  bool operator==(const MatchInfo&) const = default;
};

struct JoystickDescriptor {
  bool isGamepad = false;
  uint8_t gamepadType = 0;
  uint8_t supportedOutputs = 0;  // a set of bits
  std::string name;              // at most kMaxJoystickNameBytes

  void SetName(std::string_view newName);

  bool operator==(const JoystickDescriptor&) const = default;
};

struct JoystickDescriptors {
  std::array<JoystickDescriptor, kMaxJoysticks> descriptors{};
  uint8_t count = 0;

  bool operator==(const JoystickDescriptors&) const = default;
};

struct JoystickOutput {
  uint8_t ledRed = 0;
  uint8_t ledGreen = 0;
  uint8_t ledBlue = 0;
  uint16_t rumbleLeft = 0;
  uint16_t rumbleRight = 0;
  uint16_t triggerRumbleLeft = 0;
  uint16_t triggerRumbleRight = 0;

  bool operator==(const JoystickOutput&) const = default;
};

struct JoystickOutputs {
  std::array<JoystickOutput, kMaxJoysticks> outputs{};
  uint8_t count = 0;

  bool operator==(const JoystickOutputs&) const = default;
};

// An owned error or warning report; each text at most kReportTextLimit bytes.
struct ErrorInfo {
  bool isError = false;
  int32_t errorCode = 0;
  std::string details;
  std::string location;
  std::string callStack;

  void SetDetails(std::string_view text);
  void SetLocation(std::string_view text);
  void SetCallStack(std::string_view text);

  bool operator==(const ErrorInfo&) const = default;
};

// The same report over borrowed texts, which must outlive the encoding.
struct ErrorInfoRef {
  bool isError = false;
  int32_t errorCode = 0;
  std::string_view details;
  std::string_view location;
  std::string_view callStack;

  bool operator==(const ErrorInfoRef&) const = default;
};

struct ErrorInfoTimestamp {
  uint64_t timestamp = 0;
  uint16_t sequenceNumber = 0;
  uint16_t numOccurrences = 0;
  ErrorInfo info;

  bool operator==(const ErrorInfoTimestamp&) const = default;
};

struct ProgramCrashInfo {
  std::string details;
  std::string location;
  std::string callStack;

  void SetDetails(std::string_view text);
  void SetLocation(std::string_view text);
  void SetCallStack(std::string_view text);

  bool operator==(const ProgramCrashInfo&) const = default;
};

struct ProgramCrashInfoRef {
  std::string_view details;
  std::string_view location;
  std::string_view callStack;

  bool operator==(const ProgramCrashInfoRef&) const = default;
};

struct ProgramCrashInfoTimestamp {
  uint64_t timestamp = 0;
  ProgramCrashInfo info;

  bool operator==(const ProgramCrashInfoTimestamp&) const = default;
};

// One selectable operating mode; the list of them is held as std::vector<OpMode>.
struct OpMode {
  uint64_t hash = 0;  // op-mode word, 59 bits used
  std::string name;
  std::string group;
  std::string description;
  int32_t textColor = 0;
  int32_t backgroundColor = 0;

  OpMode() = default;
  // Stores the hash as given (callers mask it) and each text cut to kOpModeTextLimit bytes.
  OpMode(uint64_t hash, std::string_view name, std::string_view group, std::string_view description,
         int32_t textColor, int32_t backgroundColor);

  bool operator==(const OpMode&) const = default;
};

using OpModeList = std::vector<OpMode>;

}  // namespace pyx
