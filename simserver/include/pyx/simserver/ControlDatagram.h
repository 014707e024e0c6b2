#pragma once

// What the daemon does with one driver-station control datagram, as plain logic over the link
// state: header checks (CRC-32C for version 2, the colliding-sender rule), the request latches,
// the emergency-stop latch, the control word, game-data precedence, the version 1 joystick keep
// rule, and the two link timers. Sockets, publishing and the reply are the caller's: this code
// only reads the few live values it needs through ControlLinkEnvironment, at the moment the
// handling needs them, and tells the caller what to do next. Everything here runs on the
// transport's UDP loop thread, one datagram or timer at a time, so it takes no lock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "pyx/schema/Records.h"
#include "pyx/simserver/UdpPacket.h"
#include "pyx/transport/LogLimiter.h"
#include "pyx/transport/TransportTypes.h"

namespace pyx {

inline constexpr uint64_t kWatchdogPeriodUs = 125'000;
inline constexpr uint64_t kDisconnectPeriodUs = 500'000;
// Another sender is accepted only once the accepted one has been silent longer than this.
inline constexpr uint64_t kCollisionWindowUs = 500'000;
inline constexpr uint64_t kOpModeMask = 0x07FF'FFFF'FFFF'FFFF;  // 59 bits travel
// Lines about rejected datagrams (any sender can cause them) printed at most per second; the
// rest are counted in one line.
inline constexpr uint32_t kRejectedDatagramLinesPerSecond = 5;
// Consecutive version 2 datagrams with the unlatch command that release a latched stop.
inline constexpr uint8_t kEstopUnlatchDatagrams = 50;

// Control byte (byte 3 of a driver-station header).
inline constexpr uint8_t kControlModeMask = 0x03;
inline constexpr uint8_t kControlEnable = 0x04;
inline constexpr uint8_t kControlFmsConnected = 0x08;
inline constexpr uint8_t kControlTimedMatch = 0x10;
inline constexpr uint8_t kControlEstop = 0x80;

// Request byte (byte 4).
inline constexpr uint8_t kRequestVersions = 0x01;
inline constexpr uint8_t kRequestCodeReboot = 0x04;
inline constexpr uint8_t kRequestHardReboot = 0x08;
inline constexpr uint8_t kRequestEstopUnlatch = 0x20;  // version 2 only
inline constexpr uint8_t kRequestClearGameData = 0x40;

inline constexpr size_t kDsControlByteOffset = 3;
inline constexpr size_t kDsRequestByteOffset = 4;
inline constexpr size_t kDsStationByteOffset = 5;

// Control word of the control snapshot, as the robot program reads it.
inline constexpr uint16_t kWordEnabled = 0x0001;
inline constexpr uint16_t kWordModeMask = 0x0006;
inline constexpr int kWordModeShift = 1;
inline constexpr uint16_t kWordEstop = 0x0008;
inline constexpr uint16_t kWordFmsConnected = 0x0010;
inline constexpr uint16_t kWordDsConnected = 0x0020;
inline constexpr uint16_t kWordWatchdogActive = 0x0040;
inline constexpr uint16_t kWordVersion2 = 0x0080;
inline constexpr uint16_t kWordAllianceMask = 0x0F00;
inline constexpr int kWordAllianceShift = 8;
inline constexpr uint16_t kWordRobotWifiMode = 0x1000;
inline constexpr uint16_t kWordTimedMatch = 0x2000;
inline constexpr uint16_t kWordBrownout = 0x4000;

// Codes of the 4-byte error reply (version 2 senders only).
inline constexpr uint8_t kUdpErrorPayloadCrc = 2;
inline constexpr uint8_t kUdpErrorHeaderCrc = 3;
inline constexpr uint8_t kUdpErrorUnsupportedVersion = 4;
inline constexpr uint8_t kUdpErrorColliding = 5;
inline constexpr uint8_t kUdpErrorEncoding = 6;

// The accepted driver station.
struct DsLinkState {
  ControlData control{};
  uint64_t lastPacketTimeUs = 0;
  ncl::SocketInfo source{};
};

// True when the candidate comes from the same address and port, or when the current sender has
// been silent for more than kCollisionWindowUs (exactly the window still blocks).
bool IsSameSourceOrStale(const DsLinkState& current, const DsLinkState& candidate) noexcept;

// True when every bit of the two control words agrees.
bool ControlWordEquals(uint32_t a, uint32_t b) noexcept;

// The live values the handling reads from the rest of the daemon, each at the step that needs
// it.
class ControlLinkEnvironment {
 public:
  virtual bool IsRobotProgramConnected() = 0;
  virtual bool GetBrownout() = 0;
  // The code-reboot limiter shared with the TCP robot requests; a grant is used up.
  virtual bool CanRequestCodeReboot() = 0;
  // Moves a game-data value received over TCP since the last call into `out`; false when
  // none arrived.
  virtual bool TakeTcpGameData(std::string& out) = 0;

 protected:
  ~ControlLinkEnvironment() = default;
};

// The outcome of one datagram.
struct ControlDatagramResult {
  enum class Verdict : uint8_t {
    Accepted,
    Unparsable,  // printed, dropped without a reply
    PayloadCrc,  // error reply kUdpErrorPayloadCrc
    HeaderCrc,   // error reply kUdpErrorHeaderCrc
    Colliding,   // error reply kUdpErrorColliding
  };

  Verdict verdict = Verdict::Unparsable;
  // The request header (6 or 32 bytes), for the reply or the error reply.
  std::array<uint8_t, kMaxUdpHeaderSize> header{};
  size_t headerSize = 0;
  // Accepted only:
  bool versionsRequested = false;           // post the short version list
  std::optional<int64_t> packetTimeOffset;  // version 2: receive time minus the DS time
  std::optional<uint64_t> timeSync;         // echoed in reply tag 51

  bool Accepted() const noexcept { return verdict == Verdict::Accepted; }
  uint8_t Version() const noexcept { return headerSize > 2 ? header[2] : 0; }
  std::span<const uint8_t> HeaderBytes() const noexcept { return {header.data(), headerSize}; }
  // The error-reply code of a rejected datagram; 0 when none is due.
  uint8_t ErrorCode() const noexcept;
};

// What a link timer asks of the caller.
struct LinkTimerResult {
  bool publish = false;             // hand the changed snapshot to the owner and publish it
  bool clearDsIp = false;           // set the driver-station address topic to 0
  std::optional<uint64_t> retryMs;  // the timer fired early: re-arm it with this time
};

// The UDP side's link state and latches. All members start false, zero or empty. The lines
// about rejected datagrams are rate limited (rejectLog); an accepted datagram prints the count
// of the ones held back once their second is over.
struct ControlLinkState {
  std::optional<DsLinkState> dsLink;
  uint64_t lastAcceptedUs = 0;
  bool codeRebootLatched = false;
  bool versionsLatched = false;
  bool estopLatched = false;
  uint8_t estopUnlatchCount = 0;
  bool wallClockSet = false;
  uint32_t lastPrintedControlWord = 0;
  // The latest game data taken from the TCP side; empty until one ever arrived.
  std::optional<std::string> tcpGameData;
  ncl::LogLimiter rejectLog{kRejectedDatagramLinesPerSecond, "rejected datagram"};

  // Checks and applies one datagram received at `nowUs` from `source`. On acceptance the
  // snapshot is dsLink->control; the caller then publishes it, restarts the timeouts, sets
  // lastAcceptedUs, replies and calls PrintControlWordChange.
  ControlDatagramResult HandleDatagram(std::span<const uint8_t> datagram, ncl::SocketInfo source,
                                       uint64_t nowUs, ControlLinkEnvironment& environment);

  // Whether HandleDatagram would accept the datagram at `nowUs` (it parses, its CRCs hold and
  // its sender may be the driver station), without applying it or printing.
  bool WouldAccept(std::span<const uint8_t> datagram, ncl::SocketInfo source, uint64_t nowUs) const;

  // Prints the "Control Data Changed" block when the word differs from the last one printed.
  void PrintControlWordChange(uint16_t controlWord);

  // Whether more than the watchdog's period has passed since the last accepted datagram while
  // the snapshot still says WatchdogActive: the watchdog timer is due but has not run (the
  // loop was held, the process stopped, or the timer fired a little early and waits for its
  // retry). The caller acts it with OnWatchdogTimer before any newer datagram is applied, so
  // that a gap in control always clears WatchdogActive, whichever comes first after it.
  bool WatchdogOverdue(uint64_t nowUs) const noexcept;

  // The watchdog and disconnect timers, measured from lastAcceptedUs.
  LinkTimerResult OnWatchdogTimer(uint64_t nowUs);
  LinkTimerResult OnDisconnectTimer(uint64_t nowUs);

 private:
  // The checks before a parsed datagram is applied: the version 2 CRCs, then the
  // colliding-sender rule.
  ControlDatagramResult::Verdict Screen(const ParsedUdpPacket& packet, ncl::SocketInfo source,
                                        uint64_t nowUs) const noexcept;
};

// The control word of an accepted datagram from its header byte values.
uint16_t ComposeControlWord(uint8_t version, uint8_t controlByte, uint8_t stationByte,
                            bool estopLatched, bool brownout) noexcept;

}  // namespace pyx
