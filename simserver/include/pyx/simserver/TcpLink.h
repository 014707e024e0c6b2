#pragma once

// The driver-station TCP framing: both directions carry frames of a 16-bit big-endian length L
// and L bytes, of which the first is the tag id (L = 0 is an empty keep-alive frame without an
// id). Numbers inside tags are big-endian; a float is the IEEE-754 single bit pattern.
//
// Inbound, the reader reassembles frames from the chunks the transport delivers and hands each
// complete one to its caller as an id and a payload view. A frame that lies wholly inside one
// chunk is viewed in place; only frames split across chunks are copied into the reader's own
// buffer. Outbound, one writer per tag appends one frame (or, for display text, several) to an
// output stream over a pooled send request.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pyx/net/raw_uv_ostream.h"
#include "pyx/platform/SmallVector.h"
#include "pyx/schema/Records.h"

namespace pyx {

// Inbound tag ids.
inline constexpr uint8_t kTcpTagMatchInfo = 7;
inline constexpr uint8_t kTcpTagGameData = 14;
inline constexpr uint8_t kTcpTagJoystickDescriptors = 18;
inline constexpr uint8_t kTcpTagRobotRequest = 27;
inline constexpr uint8_t kTcpTagPeerReady = 254;
inline constexpr uint8_t kTcpTagKeepAlive = 255;  // also what an empty frame is handled as

// Outbound tag ids.
inline constexpr uint8_t kTcpTagShortVersion = 10;
inline constexpr uint8_t kTcpTagErrorInfo = 11;
inline constexpr uint8_t kTcpTagConsoleLine = 12;
inline constexpr uint8_t kTcpTagOpModeList = 19;
inline constexpr uint8_t kTcpTagProgramCrashInfo = 20;
inline constexpr uint8_t kTcpTagUptime = 21;
inline constexpr uint8_t kTcpTagAlertRemoved = 22;
inline constexpr uint8_t kTcpTagAlertText = 23;
inline constexpr uint8_t kTcpTagAlertActive = 24;
inline constexpr uint8_t kTcpTagAlertAdded = 25;
inline constexpr uint8_t kTcpTagDisplayText = 26;
inline constexpr uint8_t kTcpTagDeviceVersion = 28;

// Limits of the outbound tags (the 16-bit length field counts the id and the fixed fields).
inline constexpr size_t kMaxTcpFrameLength = 0xFFFF;
inline constexpr size_t kMaxConsoleLineBytes = 0xFFF8;   // L = 7 + line
inline constexpr size_t kMaxAlertTextBytes = 0xFFF6;     // L = 9 + text or key
inline constexpr size_t kMaxDisplayChunkBytes = 0xFFFE;  // L = 1 + text, per frame
inline constexpr size_t kMaxShortTextBytes = 255;        // one-byte counted texts
inline constexpr size_t kMaxOpModeListEntries = 255;
inline constexpr size_t kMaxOpModeTextBytes = kOpModeTextLimit;
inline constexpr uint64_t kOpModeHashMask = kOpModeWordMask;
// Inbound: the game-data text is cut to this many bytes, without regard to UTF-8.
inline constexpr size_t kMaxTcpGameDataBytes = kMaxGameDataBytes;

// The payload of one inbound frame (the bytes after the id): up to two ranges, the bytes of the
// frame held from earlier chunks and the bytes taken from the current one. Byte i comes from
// the first range when i is below its length, else from the second.
class TcpPayload {
 public:
  TcpPayload() = default;
  TcpPayload(std::span<const uint8_t> firstRange, std::span<const uint8_t> secondRange) noexcept
      : first{firstRange}, second{secondRange} {}

  size_t size() const noexcept { return first.size() + second.size(); }
  bool empty() const noexcept { return size() == 0; }
  uint8_t operator[](size_t i) const noexcept {
    return i < first.size() ? first[i] : second[i - first.size()];
  }
  // Appends count bytes starting at offset to out; the range must lie within the payload.
  void AppendTo(std::string& out, size_t offset, size_t count) const;

 private:
  std::span<const uint8_t> first;
  std::span<const uint8_t> second;
};

// The frame reader of one driver-station connection. Not thread-safe: it lives on the
// transport's TCP loop.
class TcpFrameReader {
 public:
  static constexpr int64_t kAwaitingLength = -1;
  static constexpr int64_t kHoldingFirstLengthByte = -2;
  static constexpr size_t kInlineBytes = 128;

  // Forgets any partial frame (a new connection starts at a frame boundary).
  void Reset() noexcept {
    pendingLength = kAwaitingLength;
    buffer.clear();
  }

  // Consumes the whole chunk: onFrame(id, payload) for every frame completed in it, in order.
  // The payload views the chunk or the reader's buffer and is valid only during the call;
  // onFrame must not feed this reader.
  template <typename OnFrame>
  void Feed(std::span<const uint8_t> chunk, OnFrame&& onFrame);

  // -1 awaiting a length, -2 holding the first length byte, else the length of the frame in
  // progress.
  int64_t PendingLength() const noexcept { return pendingLength; }
  size_t BufferedBytes() const noexcept { return buffer.size(); }

 private:
  void Append(std::span<const uint8_t> bytes) {
    const size_t old = buffer.size();
    buffer.resize(old + bytes.size());
    if (!bytes.empty()) {
      std::memcpy(buffer.data() + old, bytes.data(), bytes.size());
    }
  }

  int64_t pendingLength = kAwaitingLength;
  util::SmallVector<uint8_t, kInlineBytes> buffer;
};

template <typename OnFrame>
void TcpFrameReader::Feed(std::span<const uint8_t> chunk, OnFrame&& onFrame) {
  size_t pos = 0;
  while (pos < chunk.size()) {
    if (pendingLength == kHoldingFirstLengthByte) {
      pendingLength = static_cast<int64_t>(buffer[0]) * 256 + chunk[pos];
      ++pos;
      buffer.clear();
    } else if (pendingLength == kAwaitingLength) {
      buffer.clear();
      if (chunk.size() - pos == 1) {
        buffer.push_back(chunk[pos]);
        pendingLength = kHoldingFirstLengthByte;
        return;
      }
      pendingLength = static_cast<int64_t>(chunk[pos]) * 256 + chunk[pos + 1];
      pos += 2;
    }

    if (pendingLength == 0) {
      pendingLength = kAwaitingLength;
      onFrame(kTcpTagKeepAlive, TcpPayload{});
      continue;
    }
    const size_t length = static_cast<size_t>(pendingLength);
    const size_t held = buffer.size();
    const size_t left = chunk.size() - pos;
    if (left < length - held) {
      Append(chunk.subspan(pos, left));
      return;
    }
    const std::span<const uint8_t> rest = chunk.subspan(pos, length - held);
    pos += length - held;
    pendingLength = kAwaitingLength;
    if (held > 0) {
      onFrame(buffer[0], TcpPayload{std::span<const uint8_t>{buffer.data() + 1, held - 1}, rest});
    } else {
      onFrame(rest[0], TcpPayload{rest.subspan(1), {}});
    }
  }
}

// ---- Inbound tag decoders ------------------------------------------------------------------

// Tag 7: byte n, n bytes of event name, byte match type, 16-bit match number, byte replay
// number. Needs at least 5 and at least n + 5 bytes (more are ignored); the event name keeps
// the first min(n, 64) bytes.
std::optional<MatchInfo> DecodeMatchInfoTag(const TcpPayload& payload);

// Tag 18: byte count (at most 6), then per descriptor: flags (bit 0 gamepad), gamepad type,
// supported outputs, byte k and k bytes of name. Empty when the count is too high or a
// descriptor runs past the payload.
std::optional<JoystickDescriptors> DecodeJoystickDescriptorsTag(const TcpPayload& payload);

// Tag 14: the first 64 bytes of the text, cut by bytes.
std::string DecodeGameDataTcpTag(const TcpPayload& payload);

// ---- Outbound tag writers ------------------------------------------------------------------
// Times of tags 11, 12 and 20 are microseconds, sent as seconds in a float.

// The empty keep-alive frame: the two bytes 00 00.
void EncodeKeepAliveFrame(wpi::net::raw_uv_ostream& out);
// Tag 12; the line is cut to kMaxConsoleLineBytes without splitting a UTF-8 sequence.
void EncodeConsoleLineTag(wpi::net::raw_uv_ostream& out, std::string_view line, int64_t timeUs,
                          uint16_t sequence);
// Tag 11. A report too long for one frame writes nothing, prints "Tag too long" and gives false.
bool EncodeErrorInfoTag(wpi::net::raw_uv_ostream& out, const ErrorInfo& report, int64_t timeUs,
                        uint16_t sequence);
// Tag 20, with the same rule for an oversized report.
bool EncodeProgramCrashInfoTag(wpi::net::raw_uv_ostream& out, const ProgramCrashInfo& report,
                               int64_t timeUs);
// Tag 21: microseconds since the daemon started and since the robot program connected (0 when
// none is), sent as seconds.
void EncodeUptimeTag(wpi::net::raw_uv_ostream& out, uint64_t sinceDaemonUs,
                     uint64_t sinceProgramUs);
void EncodeAlertRemovedTag(wpi::net::raw_uv_ostream& out, uint64_t alertId);
void EncodeAlertTextTag(wpi::net::raw_uv_ostream& out, uint64_t alertId, std::string_view text);
void EncodeAlertActiveTag(wpi::net::raw_uv_ostream& out, uint64_t alertId, uint64_t value);
void EncodeAlertAddedTag(wpi::net::raw_uv_ostream& out, uint64_t alertId, std::string_view key);
// Tag 26, as many frames as the text needs (an empty text is one frame without text).
void EncodeDisplayTags(wpi::net::raw_uv_ostream& out, std::string_view text);
// Tag 10: number 0, name and version (each cut to 255 bytes).
void EncodeShortVersionTag(wpi::net::raw_uv_ostream& out, std::string_view name,
                           std::string_view version);
// Tag 28: device type, device id, name and version (each cut to 255 bytes).
void EncodeDeviceVersionTag(wpi::net::raw_uv_ostream& out, uint8_t deviceType, int32_t deviceId,
                            std::string_view name, std::string_view version);
// Tag 19: at most 255 modes; texts cut to 64 bytes, hashes to their low 59 bits.
void EncodeOpModeListTag(wpi::net::raw_uv_ostream& out, std::span<const OpMode> modes);

}  // namespace pyx
