/*
 * Screens each driver-station-to-robot datagram and folds an accepted one into the link state.
 * HandleDatagram parses the datagram and runs Screen, which checks the CRCs of version-2 headers
 * and then tests for a colliding source. On acceptance it updates the reboot, version and e-stop
 * latches, builds a fresh snapshot through ComposeControlWord and DecodeControlTags, and then
 * fills in game data and, for version 1, joysticks. WouldAccept runs the same parse and screen
 * without touching any state. The two timer handlers clear bits of the stored control word once
 * lastAcceptedUs is far enough behind; otherwise they return a retry delay in milliseconds.
 */
#include "pyx/simserver/ControlDatagram.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "pyx/platform/Log.h"
#include "pyx/schema/TruncateUtf8.h"
#include "pyx/simserver/ControlTags.h"
#include "pyx/simserver/Crc32c.h"

namespace pyx {
namespace {

// Little-endian: the bytes 01 02 03 04 give 0x04030201.
uint32_t ReadLe32(const uint8_t* p) noexcept {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The low half comes from p[0..3] and the high half from p[4..7].
uint64_t ReadLe64(const uint8_t* p) noexcept {
  return static_cast<uint64_t>(ReadLe32(p)) | static_cast<uint64_t>(ReadLe32(p + 4)) << 32;
}

// Big-endian: each step shifts the earlier bytes up by eight bits, so p[0] ends up as the most
// significant byte. Only the DS time of version-2 headers is read this way.
uint64_t ReadBe64(const uint8_t* p) noexcept {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = value << 8 | p[i];
  return value;
}

// Version 1 driver stations number the modes differently.
constexpr std::array<uint8_t, 4> kVersion1Modes = {2, 3, 1, 2};

// Any verdict other than the two CRC failures prints the collision line. HandleDatagram calls this
// only for rejected datagrams.
const char* RejectLine(ControlDatagramResult::Verdict verdict) noexcept {
  switch (verdict) {
    case ControlDatagramResult::Verdict::PayloadCrc:
      return "Invalid payload CRC";
    case ControlDatagramResult::Verdict::HeaderCrc:
      return "Invalid header CRC";
    default:
      return "Blocking colliding packet";
  }
}

// Whole milliseconds left until `period` has passed, rounded up.
uint64_t RetryMs(uint64_t periodUs, uint64_t elapsedUs) noexcept {
  // Only valid while elapsed does not exceed the period; both callers call it only in that case.
  // Example: period 100000 us and elapsed 98500 us leave 1500 us, and (1500 + 999) / 1000 = 2 ms.
  return (periodUs - elapsedUs + 999) / 1000;
}

}  // namespace

// A matching address and port always count as the same link. Another source takes over only when
// it arrives more than kCollisionWindowUs after the current link's last packet. The first
// comparison keeps the subtraction from wrapping when the candidate is older.
bool IsSameSourceOrStale(const DsLinkState& current, const DsLinkState& candidate) noexcept {
  if (current.source.address == candidate.source.address &&
      current.source.port == candidate.source.port) {
    return true;
  }
  return candidate.lastPacketTimeUs > current.lastPacketTimeUs &&
         candidate.lastPacketTimeUs - current.lastPacketTimeUs > kCollisionWindowUs;
}

// Only the low 16 bits count, matching the uint16_t words that PrintControlWordChange compares.
bool ControlWordEquals(uint32_t a, uint32_t b) noexcept { return (a & 0xFFFF) == (b & 0xFFFF); }

// Accepted, and any verdict not listed, maps to 0.
uint8_t ControlDatagramResult::ErrorCode() const noexcept {
  switch (verdict) {
    case Verdict::PayloadCrc:
      return kUdpErrorPayloadCrc;
    case Verdict::HeaderCrc:
      return kUdpErrorHeaderCrc;
    case Verdict::Colliding:
      return kUdpErrorColliding;
    default:
      return 0;
  }
}

// kWordDsConnected is always set. WatchdogActive needs enable with neither brownout nor a latched
// e-stop. The alliance field takes the low nibble of the station byte. The mode is shifted, then
// masked, so it cannot spill into neighbouring fields.
uint16_t ComposeControlWord(uint8_t version, uint8_t controlByte, uint8_t stationByte,
                            bool estopLatched, bool brownout) noexcept {
  const bool enabled = (controlByte & kControlEnable) != 0;
  uint8_t mode = controlByte & kControlModeMask;
  // The table has four entries, so this index stays in range only while kControlModeMask keeps the
  // mode below 4.
  if (version == kUdpVersion1) mode = kVersion1Modes[mode];
  uint16_t word = kWordDsConnected;
  if (enabled) word |= kWordEnabled;
  word |= static_cast<uint16_t>(mode << kWordModeShift) & kWordModeMask;
  if (estopLatched) word |= kWordEstop;
  if (controlByte & kControlFmsConnected) word |= kWordFmsConnected;
  if (enabled && !brownout && !estopLatched) word |= kWordWatchdogActive;
  if (version == kUdpVersion2) word |= kWordVersion2;
  word |= static_cast<uint16_t>((stationByte & 0x0F) << kWordAllianceShift);
  if (controlByte & kControlTimedMatch) word |= kWordTimedMatch;
  if (brownout) word |= kWordBrownout;
  return word;
}

// For version-2 headers, the payload CRC is checked before the header CRC. Both are CRC-32C seeded
// with 0 and compared with little-endian stored values; the header CRC covers the bytes before its
// own field. Other header kinds skip straight to the collision test. This function is const: the
// candidate exists only for the comparison.
ControlDatagramResult::Verdict ControlLinkState::Screen(const ParsedUdpPacket& packet,
                                                        ncl::SocketInfo source,
                                                        uint64_t nowUs) const noexcept {
  using Verdict = ControlDatagramResult::Verdict;
  const uint8_t* header = packet.header.data();
  if (packet.kind == UdpHeaderKind::DsV2) {
    const uint32_t payloadCrc =
        Crc32c(packet.payload.data(), static_cast<uint32_t>(packet.payload.size()), 0);
    if (payloadCrc != ReadLe32(header + kDsV2PayloadCrcOffset)) return Verdict::PayloadCrc;
    if (Crc32c(header, kDsV2HeaderCrcOffset, 0) != ReadLe32(header + kDsV2HeaderCrcOffset)) {
      return Verdict::HeaderCrc;
    }
  }
  DsLinkState candidate;
  candidate.lastPacketTimeUs = nowUs;
  candidate.source = source;
  // With no link yet, any source is accepted.
  if (dsLink && !IsSameSourceOrStale(*dsLink, candidate)) return Verdict::Colliding;
  return Verdict::Accepted;
}

// Unlike HandleDatagram, this logs nothing and changes no latch, link or log state.
bool ControlLinkState::WouldAccept(std::span<const uint8_t> datagram, ncl::SocketInfo source,
                                   uint64_t nowUs) const {
  const auto parsed = ParseUdpPacket(UdpDirection::DsToRobot, datagram);
  return parsed && Screen(*parsed, source, nowUs) == ControlDatagramResult::Verdict::Accepted;
}

ControlDatagramResult ControlLinkState::HandleDatagram(std::span<const uint8_t> datagram,
                                                       ncl::SocketInfo source, uint64_t nowUs,
                                                       ControlLinkEnvironment& environment) {
  using Verdict = ControlDatagramResult::Verdict;
  ControlDatagramResult result;

  auto parsed = ParseUdpPacket(UdpDirection::DsToRobot, datagram);
  if (!parsed) {
    // A parse failure returns the default result and prints the error as an index.
    if (rejectLog.Allow(nowUs)) {
      pyx::util::PrintOut("Invalid UDP Packet at index %d\n", static_cast<int>(parsed.error()));
    }
    return result;
  }
  const ParsedUdpPacket& packet = *parsed;
  // From here on, even a rejected result carries the header.
  result.header = packet.header;
  result.headerSize = packet.headerSize;
  const uint8_t* header = packet.header.data();
  const uint8_t version = header[kUdpVersionOffset];
  const bool version2 = packet.kind == UdpHeaderKind::DsV2;

  result.verdict = Screen(packet, source, nowUs);
  if (result.verdict != Verdict::Accepted) {
    if (rejectLog.Allow(nowUs)) pyx::util::PrintOut("%s\n", RejectLine(result.verdict));
    return result;
  }
  rejectLog.Flush(nowUs);
  DsLinkState candidate;
  candidate.lastPacketTimeUs = nowUs;
  candidate.source = source;

  if (version2) {
    const uint64_t dsTime = ReadBe64(header + kDsV2DsTimeOffset);
    // The DS time is subtracted from the local time; a DS time of 0 gives an offset of 0. A DS
    // clock ahead of ours wraps to a negative offset: now 5000 and DS time 5200 give -200.
    result.packetTimeOffset = dsTime != 0 ? static_cast<int64_t>(nowUs - dsTime) : 0;
  }

  const uint8_t controlByte = header[kDsControlByteOffset];
  const uint8_t requestByte = header[kDsRequestByteOffset];
  // A hard reboot is only logged; nothing else acts on it here.
  if (requestByte & kRequestHardReboot) pyx::util::PrintOut("Hard reboot requested\n");
  // The latch sets once while the bit stays set, and only if the environment allows it. Any
  // datagram without the bit unlatches it.
  if (requestByte & kRequestCodeReboot) {
    if (!codeRebootLatched && environment.CanRequestCodeReboot()) {
      codeRebootLatched = true;
      pyx::util::PrintOut("Code reboot requested\n");
    }
  } else {
    if (codeRebootLatched) pyx::util::PrintOut("Unlatched code reboot\n");
    codeRebootLatched = false;
  }
  // versionsRequested is true only for the first datagram carrying the bit after one without it.
  if (requestByte & kRequestVersions) {
    if (!versionsLatched) {
      versionsLatched = true;
      pyx::util::PrintOut("Requesting Versions\n");
      result.versionsRequested = true;
    }
  } else {
    if (versionsLatched) pyx::util::PrintOut("Unlatched version sending\n");
    versionsLatched = false;
  }

  // Every field of the snapshot starts from zero; only the game data and, under the version 1
  // keep rule, the joysticks carry over from the previous one.
  ControlData previous = dsLink ? std::move(dsLink->control) : ControlData{};
  dsLink = std::move(candidate);
  ControlData& snapshot = dsLink->control;

  const bool present = environment.IsRobotProgramConnected();
  const bool unlatchCommand = version2 && (requestByte & kRequestEstopUnlatch) != 0;
  // This counts consecutive datagrams that carry the unlatch request while latched, stopping at
  // UINT8_MAX; any other datagram resets it. It is updated before the latch logic, so the
  // kEstopUnlatchDatagrams-th consecutive request unlatches in that same datagram.
  if (estopLatched && unlatchCommand) {
    if (estopUnlatchCount != UINT8_MAX) ++estopUnlatchCount;
  } else {
    estopUnlatchCount = 0;
  }
  // Latching needs the robot program to be connected. Losing the program unlatches. A datagram
  // that latches cannot also unlatch.
  if ((controlByte & kControlEstop) && present && !estopLatched) {
    pyx::util::PrintOut("Latching E-Stop\n");
    estopLatched = true;
  } else if (estopLatched) {
    if (!present) {
      pyx::util::PrintOut("Unlatching E-Stop\n");
      estopLatched = false;
    } else if (unlatchCommand && estopUnlatchCount >= kEstopUnlatchDatagrams) {
      pyx::util::PrintOut("Unlatching E-Stop via DS command\n");
      estopLatched = false;
    }
  }

  const bool brownout = environment.GetBrownout();
  // This is composed after the latch update, so the e-stop and watchdog bits reflect this
  // datagram.
  snapshot.controlWord = ComposeControlWord(version, controlByte, header[kDsStationByteOffset],
                                            estopLatched, brownout);
  if (version2) {
    // Little-endian 16 bits; a match-time tag decoded below overrides it.
    snapshot.matchTime =
        static_cast<uint16_t>(header[kDsV2MatchTimeOffset] | header[kDsV2MatchTimeOffset + 1] << 8);
    snapshot.currentOpMode = ReadLe64(header + kDsV2OpModeOffset) & kOpModeMask;
  }

  // Carried over before tag decoding, so a game-data tag replaces it.
  snapshot.gameData = std::move(previous.gameData);
  ControlTagResult tags = DecodeControlTags(packet, snapshot, wallClockSet);
  result.timeSync = tags.timeSync;

  // Without a game-data tag, a clear request empties the text. Otherwise the newest TCP game data,
  // cached in tcpGameData across datagrams, replaces it; if none has ever arrived, the carried
  // value is kept.
  if (!tags.hasGameData) {
    if (requestByte & kRequestClearGameData) {
      snapshot.gameData.clear();
    } else {
      std::string fresh;
      if (environment.TakeTcpGameData(fresh)) tcpGameData = std::move(fresh);
      if (tcpGameData) snapshot.gameData = *tcpGameData;
    }
    TruncateUtf8InPlace(snapshot.gameData, kMaxGameDataBytes);
  }

  // The mode is read from the composed word, so it is already remapped for version 1. When kept,
  // the previous joysticks overwrite any decoded from this datagram's tags, and slots past the
  // kept count are reset.
  const uint8_t mode = (snapshot.controlWord & kWordModeMask) >> kWordModeShift;
  if (version == kUdpVersion1 && (controlByte & kControlEnable) && mode == 1) {
    snapshot.joystickCount = std::min<uint8_t>(previous.joystickCount, kMaxJoysticks);
    for (size_t i = 0; i < kMaxJoysticks; ++i) {
      snapshot.joysticks[i] = i < snapshot.joystickCount ? previous.joysticks[i] : JoystickData{};
    }
  }
  return result;
}

void ControlLinkState::PrintControlWordChange(uint16_t word) {
  // Only changes in the low 16 bits print.
  if (ControlWordEquals(word, lastPrintedControlWord)) return;
  pyx::util::PrintOut(
      "Control Data Changed:\n"
      "  Enabled: %d\n"
      "  Mode: %d\n"
      "  EStop: %d\n"
      "  DsConnected: %d\n"
      "  FmsConnected: %d\n"
      "  WatchdogActive: %d\n"
      "  Alliance: %d\n"
      "  RobotWifiMode: %d\n"
      "  TimedMatch: %d\n"
      "  Brownout: %d\n",
      (word & kWordEnabled) != 0, (word & kWordModeMask) >> kWordModeShift,
      (word & kWordEstop) != 0, (word & kWordDsConnected) != 0, (word & kWordFmsConnected) != 0,
      (word & kWordWatchdogActive) != 0, (word & kWordAllianceMask) >> kWordAllianceShift,
      (word & kWordRobotWifiMode) != 0, (word & kWordTimedMatch) != 0, (word & kWordBrownout) != 0);
  // OnDisconnectTimer resets this to 0, so the next composed word, which always has DsConnected
  // set, prints.
  lastPrintedControlWord = word;
}

bool ControlLinkState::WatchdogOverdue(uint64_t nowUs) const noexcept {
  // Never overdue without a link, with the watchdog bit clear, or while nowUs is not past
  // lastAcceptedUs.
  return dsLink && (dsLink->control.controlWord & kWordWatchdogActive) != 0 &&
         nowUs > lastAcceptedUs && nowUs - lastAcceptedUs > kWatchdogPeriodUs;
}

LinkTimerResult ControlLinkState::OnWatchdogTimer(uint64_t nowUs) {
  LinkTimerResult result;
  if (!dsLink) return result;
  // Elapsed is clamped to 0 when the clock reads earlier than the last acceptance.
  const uint64_t elapsed = nowUs > lastAcceptedUs ? nowUs - lastAcceptedUs : 0;
  // The watchdog acts first and reports after.
  if (elapsed > kWatchdogPeriodUs) {
    // Only the watchdog bit is cleared; enable and DS-connected stay set.
    dsLink->control.controlWord &= static_cast<uint16_t>(~kWordWatchdogActive);
    result.publish = true;
    pyx::util::PrintOut("%" PRIu64 ": Watchdog timeout in daemon after %" PRIu64 "\n", nowUs,
                        elapsed);
  } else {
    result.retryMs = RetryMs(kWatchdogPeriodUs, elapsed);
    pyx::util::PrintOut("%" PRIu64 ": Watchdog timer fired too early (%" PRIu64
                        " us), Retrying in %" PRIu64 " ms\n",
                        nowUs, elapsed, *result.retryMs);
  }
  return result;
}

LinkTimerResult ControlLinkState::OnDisconnectTimer(uint64_t nowUs) {
  LinkTimerResult result;
  if (!dsLink) return result;
  // This line prints on every firing, including early ones.
  pyx::util::PrintOut("%" PRIu64 ": UDP disconnect timeout in daemon\n", nowUs);
  const uint64_t elapsed = nowUs > lastAcceptedUs ? nowUs - lastAcceptedUs : 0;
  if (elapsed > kDisconnectPeriodUs) {
    pyx::util::PrintOut("%" PRIu64 ": UDP disconnect timeout in daemon after %" PRIu64 "\n",
                        nowUs, elapsed);
    // Clears enable, DS-connected and watchdog together and asks the caller to publish and to
    // forget the DS address.
    dsLink->control.controlWord &=
        static_cast<uint16_t>(~(kWordEnabled | kWordDsConnected | kWordWatchdogActive));
    lastPrintedControlWord = 0;
    result.publish = true;
    result.clearDsIp = true;
  } else {
    result.retryMs = RetryMs(kDisconnectPeriodUs, elapsed);
    pyx::util::PrintOut("%" PRIu64 ": UDP disconnect fired too early (%" PRIu64
                        " us), Retrying in %" PRIu64 " ms\n",
                        nowUs, elapsed, *result.retryMs);
  }
  return result;
}

}  // namespace pyx
