/*
 * Decodes the tagged fields that follow a driver-station header. DecodeControlTags walks
 * packet.tags in order. It writes match time, joysticks and game data into the snapshot and
 * gathers wall-clock and time-sync values in the returned result, so a later tag of the same kind
 * overwrites an earlier one. Each per-tag decoder checks an exact or minimum size and reports
 * failure with nullopt or false. The wall clock is applied at most once across datagrams, through
 * the wallClockSet flag the caller keeps.
 */
#include "pyx/simserver/ControlTags.h"

#include <algorithm>
#include <bit>

#include "pyx/platform/Log.h"
#include "pyx/simserver/JoystickTags.h"

namespace pyx {
namespace {

// Big-endian: p[0] is the most significant byte.
uint32_t LoadBig32(const uint8_t* p) noexcept {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

uint64_t LoadBig64(const uint8_t* p) noexcept {
  return (uint64_t{LoadBig32(p)} << 32) | LoadBig32(p + 4);
}

// The view points into the datagram bytes and is only valid while they live.
std::string_view AsText(std::span<const uint8_t> data) noexcept {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

std::optional<uint16_t> DecodeMatchTimeTag(std::span<const uint8_t> data) noexcept {
  if (data.size() != kMatchTimeTagSize) {
    return std::nullopt;
  }
  const float seconds = std::bit_cast<float>(LoadBig32(data.data()));
  // Converting a value outside the int32 range is undefined; such a value (or NaN) keeps the
  // low 16 bits of the processor's "integer indefinite" result, which are 0.
  constexpr float kLimit = 2147483648.0f;
  // Written with ! so that NaN also fails the range test.
  if (!(seconds > -kLimit && seconds < kLimit)) {
    return uint16_t{0};
  }
  const auto whole = static_cast<int32_t>(seconds);
  return static_cast<uint16_t>(static_cast<uint32_t>(whole) & 0xFFFFu);
}

// The size must match exactly.
std::optional<std::tm> DecodeDateTimeTag(std::span<const uint8_t> data) {
  pyx::util::PrintOut("Received date time\n");
  if (data.size() != kDateTimeTagSize) {
    pyx::util::PrintOut("Failed to parse datetime\n");
    return std::nullopt;
  }
  // Bytes 0-3 carry a value that the robot does not use.
  std::tm calendar{};
  // Bytes 4 to 9 are copied into the fields as they are, without range checks or base adjustment.
  calendar.tm_sec = data[4];
  calendar.tm_min = data[5];
  calendar.tm_hour = data[6];
  calendar.tm_mday = data[7];
  calendar.tm_mon = data[8];
  calendar.tm_year = data[9];
  return calendar;
}

std::optional<std::string> DecodeTimeZoneTag(std::span<const uint8_t> data) {
  pyx::util::PrintOut("Received timezone\n");
  // Empty data fails before the blank test, with its own message.
  if (data.empty()) {
    pyx::util::PrintOut("Failed to parse timezone\n");
    return std::nullopt;
  }
  const std::string_view zone = AsText(data);
  if (IsBlankText(zone)) {
    pyx::util::PrintOut("Received timezone with empty or whitespace timezone\n");
    return std::nullopt;
  }
  return std::string(zone);
}

// Needs at least kMinDateTimeZoneTagSize bytes. The time is the big-endian 64-bit value at the
// start; the zone is all text after the fixed part. A tag of exactly the minimum size has an empty
// zone and fails the blank test.
std::optional<DateTimeZone> DecodeDateTimeZoneTag(std::span<const uint8_t> data) {
  pyx::util::PrintOut("Received datetimezone\n");
  if (data.size() < kMinDateTimeZoneTagSize) {
    pyx::util::PrintOut("Failed to parse datetimezone\n");
    return std::nullopt;
  }
  const std::string_view zone = AsText(data.subspan(kMinDateTimeZoneTagSize));
  if (IsBlankText(zone)) {
    pyx::util::PrintOut("Received datetimezone with empty or whitespace timezone\n");
    return std::nullopt;
  }
  return DateTimeZone{LoadBig64(data.data()), std::string(zone)};
}

std::optional<uint64_t> DecodeTimeSyncTag(std::span<const uint8_t> data) noexcept {
  if (data.size() != kTimeSyncTagSize) {
    return std::nullopt;
  }
  return LoadBig64(data.data());
}

// Caps by byte count at kMaxGameDataBytes; longer tags are cut, not rejected.
void DecodeGameDataTag(std::span<const uint8_t> data, std::string& gameData) {
  gameData.assign(AsText(data.first(std::min(data.size(), kMaxGameDataBytes))));
}

// Only the six ASCII whitespace characters count; empty text is blank.
bool IsBlankText(std::string_view text) noexcept {
  for (const char c : text) {
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\v':
      case '\f':
      case '\r':
        break;
      default:
        return false;
    }
  }
  return true;
}

int64_t UtcSecondsFromCalendar(std::tm calendar) noexcept {
  // timegm reads the fields as UTC; the tm is taken by value because timegm may normalise it.
  return static_cast<int64_t>(timegm(&calendar));
}

// Returns true for every setting, so once one complete wall clock arrives, wallClockSet stays true
// and later ones are not applied.
bool ApplyWallClock(const WallClockSetting& /*setting*/) noexcept { return true; }

ControlTagResult DecodeControlTags(const ParsedUdpPacket& packet, ControlData& snapshot,
                                   bool& wallClockSet) {
  ControlTagResult result;
  // A date-time (tag 15) and a zone (tag 16) combine only within one datagram.
  bool hasDateTime = false;
  bool hasZone = false;
  // The date-time and zone may arrive in either order; whichever completes the pair applies it.
  auto applyWhenComplete = [&] {
    if (hasDateTime && hasZone && !wallClockSet) {
      wallClockSet = ApplyWallClock(result.wallClock);
    }
  };

  for (const UdpTag& tag : packet.tags) {
    switch (tag.id) {
      case kTagMatchTime:
        if (const auto matchTime = DecodeMatchTimeTag(tag.data)) {
          snapshot.matchTime = *matchTime;
        } else {
          pyx::util::PrintOut("Failed to parse match time");
        }
        break;
      case kTagJoystick12:
      case kTagJoystick43:
      case kTagJoystick44:
      case kTagJoystickEmpty: {
        // Joystick tags beyond kMaxJoysticks are dropped. An empty-joystick tag takes a slot and
        // leaves it zeroed.
        if (snapshot.joystickCount >= kMaxJoysticks) {
          pyx::util::PrintOut("Too many joysticks\n");
          break;
        }
        // The slot counts even when its tag fails to decode.
        JoystickData& joystick = snapshot.joysticks[snapshot.joystickCount++];
        joystick = JoystickData{};
        bool ok = true;
        if (tag.id == kTagJoystick12) {
          ok = DecodeJoystickTag12(tag.data, joystick);
        } else if (tag.id == kTagJoystick43) {
          ok = DecodeJoystickTag43(tag.data, joystick);
        } else if (tag.id == kTagJoystick44) {
          ok = DecodeJoystickTag44(tag.data, joystick);
        }
        if (!ok) {
          pyx::util::PrintOut("Failed to parse stick\n");
        }
        break;
      }
      case kTagDateTime:
        if (const auto calendar = DecodeDateTimeTag(tag.data)) {
          // Calendar fields are converted to UTC seconds before being stored as the wall-clock
          // time.
          result.wallClock.time = static_cast<uint64_t>(UtcSecondsFromCalendar(*calendar));
          hasDateTime = true;
          applyWhenComplete();
        }
        break;
      case kTagTimeZone:
        if (auto zone = DecodeTimeZoneTag(tag.data)) {
          result.wallClock.timeZone = std::move(*zone);
          hasZone = true;
          applyWhenComplete();
        }
        break;
      case kTagDateTimeZone:
        if (auto both = DecodeDateTimeZoneTag(tag.data)) {
          result.wallClock.time = both->time;
          result.wallClock.timeZone = std::move(both->timeZone);
          // The combined tag applies on its own, without waiting for separate tags.
          if (!wallClockSet) {
            wallClockSet = ApplyWallClock(result.wallClock);
          }
        }
        break;
      case kTagTimeSync:
        // The last time-sync tag wins, and a wrong-size one resets the value to nullopt.
        result.timeSync = DecodeTimeSyncTag(tag.data);
        break;
      case kTagGameData:
        DecodeGameDataTag(tag.data, snapshot.gameData);
        result.hasGameData = true;
        break;
      default:
        break;
    }
  }
  return result;
}

}  // namespace pyx
