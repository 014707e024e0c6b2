/*
 * Builds outgoing WebSocket frames into a caller's buffer: WriteFrame lays down the header from
 * WriteFrameHeader, copies the payload after it and masks that copy, and WriteCloseFrame packs a
 * code and a reason cut at a UTF-8 boundary into a close frame. Each writer returns the bytes
 * written, or 0 without writing when the buffer is too small or the frame is not allowed.
 */
#include <cstring>

#include "SystemRandom.h"
#include "pyx/net/websocket/Frame.h"
#include "pyx/platform/Utf8.h"

namespace pyx::net::ws {

// Eight bytes at a time: a client masks every byte it sends and a server unmasks every byte it
// reads, megabytes for a large value.
void ApplyMask(std::span<uint8_t> bytes, const MaskKey& key, uint64_t offset) noexcept {
  // Since eight is a multiple of four, byte i of each eight-byte word meets key[(offset + i) & 3];
  // with offset 1 the pattern starts at key byte 1. A tail shorter than eight bytes is masked byte
  // by byte.
  uint8_t repeated[8];
  for (size_t i = 0; i < sizeof(repeated); ++i) repeated[i] = key[(offset + i) & 3];
  uint64_t word = 0;
  std::memcpy(&word, repeated, sizeof(word));
  size_t i = 0;
  for (; i + sizeof(word) <= bytes.size(); i += sizeof(word)) {
    uint64_t chunk = 0;
    std::memcpy(&chunk, bytes.data() + i, sizeof(chunk));
    chunk ^= word;
    std::memcpy(bytes.data() + i, &chunk, sizeof(chunk));
  }
  for (; i < bytes.size(); ++i) bytes[i] ^= key[(offset + i) & 3];
}

size_t FrameHeaderSize(uint64_t payloadSize, bool masked) noexcept {
  size_t size = 2;
  // A masked 200-byte payload needs 2 + 2 length bytes + 4 mask bytes = 8; over 65535 the length
  // takes 8 bytes.
  if (payloadSize > 0xFFFF) {
    size += 8;
  } else if (payloadSize >= 126) {
    size += 2;
  }
  return masked ? size + 4 : size;
}

size_t WriteFrameHeader(std::span<uint8_t> out, Opcode opcode, uint64_t payloadSize,
                        const MaskKey* mask, bool fin) noexcept {
  const bool control = (static_cast<uint8_t>(opcode) & 0x8) != 0;
  // Opcodes with bit 0x8 are control frames, which must be final and within the control payload
  // limit.
  if (control && (!fin || payloadSize > kMaxControlPayloadBytes)) return 0;
  if ((payloadSize >> 63) != 0) return 0;
  const size_t size = FrameHeaderSize(payloadSize, mask != nullptr);
  if (out.size() < size) return 0;
  out[0] = static_cast<uint8_t>((fin ? 0x80 : 0x00) | static_cast<uint8_t>(opcode));
  const uint8_t maskBit = mask != nullptr ? 0x80 : 0x00;
  size_t pos = 2;
  if (payloadSize > 0xFFFF) {
    out[1] = maskBit | 127;
    for (int i = 7; i >= 0; --i) out[pos++] = static_cast<uint8_t>(payloadSize >> (8 * i));
  } else if (payloadSize >= 126) {
    out[1] = maskBit | 126;
    out[pos++] = static_cast<uint8_t>(payloadSize >> 8);
    out[pos++] = static_cast<uint8_t>(payloadSize);
  } else {
    out[1] = static_cast<uint8_t>(maskBit | payloadSize);
  }
  if (mask != nullptr) {
    std::memcpy(out.data() + pos, mask->data(), 4);
    pos += 4;
  }
  return pos;
}

size_t WriteFrame(std::span<uint8_t> out, Opcode opcode, std::span<const uint8_t> payload,
                  const MaskKey* mask, bool fin) noexcept {
  // The whole frame must fit before anything is written; the caller's payload stays unmasked, only
  // the copy in out is masked.
  if (out.size() < FrameHeaderSize(payload.size(), mask != nullptr) + payload.size()) return 0;
  const size_t header = WriteFrameHeader(out, opcode, payload.size(), mask, fin);
  if (header == 0) return 0;
  if (!payload.empty()) std::memcpy(out.data() + header, payload.data(), payload.size());
  if (mask != nullptr) ApplyMask(out.subspan(header, payload.size()), *mask);
  return header + payload.size();
}

size_t WriteCloseFrame(std::span<uint8_t> out, uint16_t code, std::string_view reason,
                       const MaskKey* mask) noexcept {
  uint8_t payload[kMaxControlPayloadBytes];
  payload[0] = static_cast<uint8_t>(code >> 8);
  payload[1] = static_cast<uint8_t>(code);
  const std::string_view cut = pyx::util::Utf8Prefix(reason, kMaxCloseReasonBytes);
  if (!cut.empty()) std::memcpy(payload + 2, cut.data(), cut.size());
  return WriteFrame(out, Opcode::kClose, {payload, 2 + cut.size()}, mask);
}

MaskKey MakeMaskKey() noexcept {
  MaskKey key{};
  detail::FillRandom(key);
  return key;
}

}  // namespace pyx::net::ws
