#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "pyx/platform/ByteBuffer.h"

namespace pyx::net::ws {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

// Close status codes that this side sends or has to recognise.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kCloseGoingAway = 1001;
inline constexpr uint16_t kCloseProtocolError = 1002;
inline constexpr uint16_t kCloseNoStatus = 1005;  // never on the wire: "the peer gave no code"
inline constexpr uint16_t kCloseInvalidPayload = 1007;
inline constexpr uint16_t kClosePolicyViolation = 1008;
inline constexpr uint16_t kCloseTooBig = 1009;
inline constexpr uint16_t kCloseInternalError = 1011;

// Longest header: 2 bytes, a 64-bit extended length and a masking key.
inline constexpr size_t kMaxFrameHeaderBytes = 14;
// Control frames (close, ping, pong) carry at most this much, and never fragmented.
inline constexpr size_t kMaxControlPayloadBytes = 125;
// Room for assembling messages that a parser keeps between messages; a larger message's room
// is given back once the message has been handled, so a connection that once sent a message
// of several MiB does not hold that memory for the rest of its life.
inline constexpr size_t kKeptMessageBytes = size_t{64} << 10;
// A close payload is the 2-byte code and then the reason.
inline constexpr size_t kMaxCloseReasonBytes = kMaxControlPayloadBytes - 2;

inline constexpr uint64_t kDefaultMaxFrameBytes = 8u << 20;
inline constexpr uint64_t kDefaultMaxMessageBytes = 8u << 20;

// Which end of the connection the parser or writer works for. A server accepts only masked
// frames, a client only unmasked ones.
enum class Endpoint : uint8_t { kServer, kClient };

struct FrameLimits {
  uint64_t maxFrameBytes = kDefaultMaxFrameBytes;      // payload of one data frame
  uint64_t maxMessageBytes = kDefaultMaxMessageBytes;  // a whole message, all fragments
};

using MaskKey = std::array<uint8_t, 4>;

// What the parser found. Payload views point either into the caller's input (a whole
// unfragmented frame found in one chunk, unmasked in place) or into the parser's own buffer;
// either way they stay valid until the next call to Next or until the caller reuses its input.
struct FrameEvent {
  enum class Kind : uint8_t {
    kNeedMore,  // the input is used up (or the connection is closed or failed, see below)
    kText,      // a whole text message, UTF-8 checked
    kBinary,    // a whole binary message
    kPing,
    kPong,
    kClose,  // the peer's close frame: closeCode (kCloseNoStatus if none) and reason in payload
    kError,  // a protocol violation: close the connection with closeCode
  };

  Kind kind = Kind::kNeedMore;
  std::span<const uint8_t> payload;
  uint16_t closeCode = 0;
  const char* problem = nullptr;  // kError: a short description for a diagnostic line

  std::string_view text() const noexcept {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
  }
};

// Incremental RFC 6455 frame parser: feed it the bytes of a stream in chunks of any size (a
// frame may be split anywhere, and a chunk may hold many frames); it reassembles fragmented
// messages and checks every rule a receiver must check. Errors are final: after kError,
// Next reports the same error again and consumes nothing; after kClose it consumes nothing
// and reports kNeedMore, since nothing may follow a close frame.
class FrameParser {
 public:
  explicit FrameParser(Endpoint self, FrameLimits limits = {}) noexcept;
  FrameParser(const FrameParser&) = delete;
  FrameParser& operator=(const FrameParser&) = delete;

  // Consumes bytes from the front of `input` up to and including the next complete event and
  // returns it; returns kNeedMore once `input` is empty. Masked payloads are unmasked in
  // place, which is why the input is writable.
  FrameEvent Next(std::span<uint8_t>& input);

  bool closed() const noexcept { return m_state == State::kClosed; }
  bool failed() const noexcept { return m_state == State::kFailed; }
  // A text or binary message has begun and is not complete: its bytes so far are held (a
  // fragmented message, or one frame whose payload came in part).
  bool assembling() const noexcept {
    return m_fragmented || (m_state == State::kPayload && !IsControl());
  }
  // The bytes of the message being assembled that the parser holds so far.
  size_t assembledBytes() const noexcept { return assembling() ? m_message.size() : 0; }

 private:
  enum class State : uint8_t { kHeader, kPayload, kClosed, kFailed };

  FrameEvent Fail(uint16_t code, const char* problem) noexcept;
  // Validates the complete header; returns an error event or kNeedMore when it is fine.
  FrameEvent StartFrame() noexcept;
  // The current frame's payload is complete; returns kNeedMore when it ends no message.
  FrameEvent FinishFrame();
  FrameEvent DeliverMessage(std::span<const uint8_t> payload) noexcept;
  bool IsControl() const noexcept { return (static_cast<uint8_t>(m_opcode) & 0x8) != 0; }

  const Endpoint m_self;
  const FrameLimits m_limits;
  State m_state = State::kHeader;

  uint8_t m_header[kMaxFrameHeaderBytes] = {};
  size_t m_headerBytes = 0;

  // The frame being read.
  Opcode m_opcode = Opcode::kContinuation;
  bool m_fin = false;
  MaskKey m_mask = {};
  bool m_masked = false;
  uint64_t m_payloadSize = 0;
  uint64_t m_payloadRead = 0;

  // The message being reassembled: the opcode of its first frame, and whether more
  // fragments are to come.
  Opcode m_messageOpcode = Opcode::kBinary;
  bool m_fragmented = false;
  // Set when the message buffer was handed out; it is cleared at the next call.
  bool m_messageDelivered = false;
  util::SmallByteBuffer<256> m_message;
  uint8_t m_control[kMaxControlPayloadBytes] = {};

  FrameEvent m_error;
};

// XORs `bytes` with the key, as if they started at byte `offset` of a frame's payload.
void ApplyMask(std::span<uint8_t> bytes, const MaskKey& key, uint64_t offset = 0) noexcept;

// Bytes the header of a frame with this payload size takes.
size_t FrameHeaderSize(uint64_t payloadSize, bool masked) noexcept;

// Writes a frame header (minimal length encoding) into `out`; returns its size, or 0 when
// `out` is too small or a control frame would break the control frame rules. With a header
// written this way the payload can be sent from where it lies (unmasked frames only).
size_t WriteFrameHeader(std::span<uint8_t> out, Opcode opcode, uint64_t payloadSize,
                        const MaskKey* mask = nullptr, bool fin = true) noexcept;

// Writes a whole frame, masking the payload when a key is given (as a client must); returns
// its size, or 0 when it does not fit into `out` (nothing useful is written then).
size_t WriteFrame(std::span<uint8_t> out, Opcode opcode, std::span<const uint8_t> payload,
                  const MaskKey* mask = nullptr, bool fin = true) noexcept;

// Writes a close frame with a code and a reason cut to fit (at a UTF-8 boundary).
size_t WriteCloseFrame(std::span<uint8_t> out, uint16_t code, std::string_view reason,
                       const MaskKey* mask = nullptr) noexcept;

// A masking key from a strong random source, for client frames.
MaskKey MakeMaskKey() noexcept;

// Whether a peer may send this close code (1005, 1006, 1015 and unassigned codes may not).
bool IsValidCloseCode(uint16_t code) noexcept;

}  // namespace pyx::net::ws
