#pragma once

// The non-joystick tags of a driver-station control datagram (match time, date, time zone,
// time synchronisation, game data) and the loop that applies every tag of one datagram to the
// control snapshot. Tag contents are big-endian. Failures are local to their tag: one line on
// standard output, the tag is skipped, the rest of the datagram goes on.

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pyx/schema/Records.h"
#include "pyx/simserver/UdpPacket.h"

namespace pyx {

inline constexpr uint8_t kTagMatchTime = 7;
inline constexpr uint8_t kTagDateTime = 15;
inline constexpr uint8_t kTagTimeZone = 16;
inline constexpr uint8_t kTagDateTimeZone = 18;
inline constexpr uint8_t kTagTimeSync = 50;
inline constexpr uint8_t kTagGameData = 67;

inline constexpr size_t kMatchTimeTagSize = 4;
inline constexpr size_t kDateTimeTagSize = 10;
inline constexpr size_t kMinDateTimeZoneTagSize = 8;
inline constexpr size_t kTimeSyncTagSize = 8;

// The wall-clock values that the date, time and zone tags of one datagram brought.
struct WallClockSetting {
  std::string timeZone;
  uint64_t time = 0;  // seconds since 1970 from tag 15; the tag's own value from tag 18
};

// The result of a date-time-and-zone tag.
struct DateTimeZone {
  uint64_t time = 0;
  std::string timeZone;
};

// What one datagram's tags brought besides the fields written into the snapshot.
struct ControlTagResult {
  bool hasGameData = false;          // a tag 67 came (game-data precedence rule)
  std::optional<uint64_t> timeSync;  // echoed in the reply's time-synchronisation tag
  WallClockSetting wallClock;
};

// Match time: a big-endian IEEE-754 single in seconds, truncated toward zero to 32 bits, of
// which the low 16 are kept. Not a finite number within 32 bits gives 0.
std::optional<uint16_t> DecodeMatchTimeTag(std::span<const uint8_t> data) noexcept;

// Date and time: prints "Received date time", then on a size other than 10 the failure line.
std::optional<std::tm> DecodeDateTimeTag(std::span<const uint8_t> data);

// Time zone: prints "Received timezone", then the failure or blank-zone line when it fails.
std::optional<std::string> DecodeTimeZoneTag(std::span<const uint8_t> data);

// Date-time and zone: prints "Received datetimezone", then the failure or blank-zone line.
std::optional<DateTimeZone> DecodeDateTimeZoneTag(std::span<const uint8_t> data);

// Time synchronisation: exactly 8 bytes give the value to echo; any other size is ignored.
std::optional<uint64_t> DecodeTimeSyncTag(std::span<const uint8_t> data) noexcept;

// Game data: the first kMaxGameDataBytes bytes of the tag, cut by bytes.
void DecodeGameDataTag(std::span<const uint8_t> data, std::string& gameData);

// True for an empty text or one of C-locale white space only.
bool IsBlankText(std::string_view text) noexcept;

// A broken-down calendar time taken as UTC, in seconds since 1970.
int64_t UtcSecondsFromCalendar(std::tm calendar) noexcept;

// Would set the computer's clock; this system never changes it and reports success.
bool ApplyWallClock(const WallClockSetting& setting) noexcept;

// Applies every tag of a parsed control datagram, in datagram order, to `snapshot`: each
// joystick tag clears and fills the next slot (at most kMaxJoysticks per datagram; a slot whose
// tag fails still counts), tag 7 sets the match time, tag 67 replaces the game data, tags 15,
// 16 and 18 may set `wallClockSet` (never cleared), tag 50 asks for a time-synchronisation
// reply (the last tag 50 decides). Other ids are skipped. The snapshot's game data should hold
// the previous datagram's value on entry.
ControlTagResult DecodeControlTags(const ParsedUdpPacket& packet, ControlData& snapshot,
                                   bool& wallClockSet);

}  // namespace pyx
