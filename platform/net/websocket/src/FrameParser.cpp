/*
 * Turns a WebSocket byte stream, fed in chunks of any size, into events: whole text or binary
 * messages, pings, pongs, a close, or an error carrying the close code to send. Next alternates
 * between two states: it gathers a frame header, StartFrame checks it against the masking rule,
 * opcode rules and size limits, then payload bytes are unmasked into a control buffer or the
 * growing message, and FinishFrame turns a completed frame into an event. Errors are sticky, and
 * after a close only empty events come back.
 */
#include <algorithm>
#include <cstring>

#include "pyx/net/websocket/Frame.h"
#include "pyx/platform/Utf8.h"

namespace pyx::net::ws {
namespace {

constexpr uint8_t kFinBit = 0x80;
constexpr uint8_t kReservedBits = 0x70;
constexpr uint8_t kOpcodeBits = 0x0F;
constexpr uint8_t kMaskBit = 0x80;
constexpr uint8_t kLengthBits = 0x7F;
constexpr uint8_t kLength16 = 126;
constexpr uint8_t kLength64 = 127;

// The opcode is four bits wide; any value the switch does not list, such as 3 or 11, falls through
// to false and StartFrame fails on it.
bool IsKnownOpcode(uint8_t op) noexcept {
  switch (static_cast<Opcode>(op)) {
    case Opcode::kContinuation:
    case Opcode::kText:
    case Opcode::kBinary:
    case Opcode::kClose:
    case Opcode::kPing:
    case Opcode::kPong:
      return true;
  }
  return false;
}

// Header size announced by the first two bytes.
size_t AnnouncedHeaderSize(const uint8_t* header) noexcept {
  // Needs only the first two bytes: a second byte of 0xFE has the mask bit and a length field of
  // 126, so 2 + 2 extended length bytes + 4 mask bytes = 8.
  size_t size = 2;
  const uint8_t length = header[1] & kLengthBits;
  if (length == kLength16) size += 2;
  if (length == kLength64) size += 8;
  if ((header[1] & kMaskBit) != 0) size += 4;
  return size;
}

}  // namespace

// Accepts 1000 to 1014 except 1004, 1005 and 1006, plus 3000 to 4999; any other code in a received
// close frame is a protocol error.
bool IsValidCloseCode(uint16_t code) noexcept {
  if (code >= 3000 && code <= 4999) return true;  // registered and private use
  switch (code) {
    case 1000:
    case 1001:
    case 1002:
    case 1003:
    case 1007:
    case 1008:
    case 1009:
    case 1010:
    case 1011:
    case 1012:
    case 1013:
    case 1014:
      return true;
    default:
      return false;
  }
}

FrameParser::FrameParser(Endpoint self, FrameLimits limits) noexcept
    : m_self(self), m_limits(limits) {}

// The error is stored so that every later Next returns it again without reading input.
FrameEvent FrameParser::Fail(uint16_t code, const char* problem) noexcept {
  m_state = State::kFailed;
  m_error = FrameEvent{FrameEvent::Kind::kError, {}, code, problem};
  return m_error;
}

FrameEvent FrameParser::Next(std::span<uint8_t>& input) {
  // A message delivered from m_message stays valid until this next call, which clears it before
  // more is assembled.
  if (m_messageDelivered) {
    m_message.clear_and_release_above(kKeptMessageBytes);
    m_messageDelivered = false;
  }
  for (;;) {
    switch (m_state) {
      case State::kFailed:
        return m_error;
      case State::kClosed:
        return {};
      case State::kHeader: {
        // First the two fixed bytes, then, once they tell the full size, the rest of the header,
        // at most 14 bytes in all.
        const size_t wanted = m_headerBytes < 2 ? 2 : AnnouncedHeaderSize(m_header);
        const size_t take = std::min(wanted - m_headerBytes, input.size());
        if (take > 0) std::memcpy(m_header + m_headerBytes, input.data(), take);
        m_headerBytes += take;
        input = input.subspan(take);
        if (m_headerBytes < wanted) return {};  // input used up
        // Reached when exactly two bytes were wanted and have arrived but the header announces an
        // extended length or a mask; the loop goes back to gather them.
        if (m_headerBytes < AnnouncedHeaderSize(m_header)) continue;
        if (FrameEvent problem = StartFrame(); problem.kind != FrameEvent::Kind::kNeedMore) {
          return problem;
        }
        // An empty frame never passes through the payload state, so it is finished here; a
        // non-final empty fragment yields kNeedMore and the next header is read.
        if (m_payloadSize == 0) {
          if (FrameEvent event = FinishFrame(); event.kind != FrameEvent::Kind::kNeedMore) {
            return event;
          }
        }
        continue;
      }
      case State::kPayload: {
        const uint64_t remaining = m_payloadSize - m_payloadRead;
        // Zero-copy path: the payload is unmasked in place in the caller's buffer and the event
        // points there, so it is valid only while that buffer is. Every other data frame is copied
        // into m_message.
        if (!IsControl() && m_fin && m_opcode != Opcode::kContinuation && m_payloadRead == 0 &&
            input.size() >= remaining) {
          // A whole unfragmented message in this chunk: hand out a view of the input.
          auto payload = input.first(static_cast<size_t>(remaining));
          input = input.subspan(payload.size());
          if (m_masked) ApplyMask(payload, m_mask);
          m_state = State::kHeader;
          m_headerBytes = 0;
          return DeliverMessage(payload);
        }
        const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining, input.size()));
        if (take == 0) return {};
        // Control frames use their own buffer, so a ping between fragments leaves the partly
        // assembled message intact.
        if (IsControl()) {
          std::span<uint8_t> dest{m_control + m_payloadRead, take};
          std::memcpy(dest.data(), input.data(), take);
          // The offset keeps the mask aligned across chunks: a chunk starting at payload byte 5 is
          // masked from key byte 1.
          if (m_masked) ApplyMask(dest, m_mask, m_payloadRead);
        } else {
          const size_t start = m_message.size();
          m_message.append(input.data(), take);
          if (m_masked) ApplyMask({m_message.data() + start, take}, m_mask, m_payloadRead);
        }
        input = input.subspan(take);
        m_payloadRead += take;
        if (m_payloadRead < m_payloadSize) return {};
        if (FrameEvent event = FinishFrame(); event.kind != FrameEvent::Kind::kNeedMore) {
          return event;
        }
        continue;
      }
    }
  }
}

FrameEvent FrameParser::StartFrame() noexcept {
  const uint8_t b0 = m_header[0];
  const uint8_t b1 = m_header[1];
  if ((b0 & kReservedBits) != 0) return Fail(kCloseProtocolError, "reserved bits set");
  const uint8_t op = b0 & kOpcodeBits;
  if (!IsKnownOpcode(op)) return Fail(kCloseProtocolError, "unknown opcode");
  m_opcode = static_cast<Opcode>(op);
  m_fin = (b0 & kFinBit) != 0;
  m_masked = (b1 & kMaskBit) != 0;
  if (m_self == Endpoint::kServer && !m_masked) {
    return Fail(kCloseProtocolError, "unmasked frame from a client");
  }
  if (m_self == Endpoint::kClient && m_masked) {
    return Fail(kCloseProtocolError, "masked frame from a server");
  }

  const uint8_t length7 = b1 & kLengthBits;
  size_t pos = 2;
  uint64_t length = length7;
  // Lengths must use the shortest form: a 16-bit field carrying 100 or a 64-bit field carrying
  // 65535 is refused.
  if (length7 == kLength16) {
    length = (uint64_t{m_header[2]} << 8) | m_header[3];
    pos = 4;
    if (length < kLength16) return Fail(kCloseProtocolError, "length not minimally encoded");
  } else if (length7 == kLength64) {
    length = 0;
    for (size_t i = 0; i < 8; ++i) length = (length << 8) | m_header[2 + i];
    pos = 10;
    if ((length >> 63) != 0) return Fail(kCloseProtocolError, "length over 63 bits");
    if (length <= 0xFFFF) return Fail(kCloseProtocolError, "length not minimally encoded");
  }
  if (m_masked) std::memcpy(m_mask.data(), m_header + pos, 4);
  m_payloadSize = length;
  m_payloadRead = 0;

  if (IsControl()) {
    if (!m_fin) return Fail(kCloseProtocolError, "fragmented control frame");
    if (length > kMaxControlPayloadBytes) {
      return Fail(kCloseProtocolError, "control frame over 125 bytes");
    }
  } else {
    if (m_opcode == Opcode::kContinuation) {
      if (!m_fragmented) return Fail(kCloseProtocolError, "continuation without a message");
    } else {
      if (m_fragmented) return Fail(kCloseProtocolError, "new message inside a fragmented one");
      m_messageOpcode = m_opcode;
      m_fragmented = !m_fin;
    }
    if (length > m_limits.maxFrameBytes) return Fail(kCloseTooBig, "frame too large");
    // Room left in the message, clamped so it cannot wrap: with maxMessageBytes 1000 and 900 bytes
    // assembled, a frame may carry at most 100.
    if (length >
        m_limits.maxMessageBytes - std::min<uint64_t>(m_message.size(), m_limits.maxMessageBytes)) {
      return Fail(kCloseTooBig, "message too large");
    }
  }
  m_state = State::kPayload;
  return {};
}

FrameEvent FrameParser::FinishFrame() {
  m_state = State::kHeader;
  m_headerBytes = 0;
  const size_t size = static_cast<size_t>(m_payloadSize);
  switch (m_opcode) {
    case Opcode::kPing:
      return {FrameEvent::Kind::kPing, {m_control, size}};
    case Opcode::kPong:
      return {FrameEvent::Kind::kPong, {m_control, size}};
    case Opcode::kClose: {
      // An empty close payload reports kCloseNoStatus; two or more bytes carry a big-endian code
      // and an optional UTF-8 reason, so 0x03 0xE8 gives 1000.
      if (size == 1) return Fail(kCloseProtocolError, "close payload of one byte");
      FrameEvent event{FrameEvent::Kind::kClose, {}, kCloseNoStatus};
      if (size >= 2) {
        event.closeCode = static_cast<uint16_t>((m_control[0] << 8) | m_control[1]);
        if (!IsValidCloseCode(event.closeCode)) {
          return Fail(kCloseProtocolError, "invalid close code");
        }
        event.payload = {m_control + 2, size - 2};
        if (!pyx::util::IsValidUtf8(event.payload)) {
          return Fail(kCloseInvalidPayload, "close reason is not UTF-8");
        }
      }
      m_state = State::kClosed;
      return event;
    }
    case Opcode::kText:
    case Opcode::kBinary:
    case Opcode::kContinuation:
      // A non-final data fragment stays in m_message and yields no event.
      if (!m_fin) return {};
      m_fragmented = false;
      m_messageDelivered = true;
      return DeliverMessage(m_message.bytes());
  }
  return {};
}

FrameEvent FrameParser::DeliverMessage(std::span<const uint8_t> payload) noexcept {
  // The message opcode decides, not the frame's, because the last frame of a fragmented message is
  // a continuation.
  if (m_messageOpcode == Opcode::kText) {
    if (!pyx::util::IsValidUtf8(payload)) {
      return Fail(kCloseInvalidPayload, "text message is not UTF-8");
    }
    return {FrameEvent::Kind::kText, payload};
  }
  return {FrameEvent::Kind::kBinary, payload};
}

}  // namespace pyx::net::ws
