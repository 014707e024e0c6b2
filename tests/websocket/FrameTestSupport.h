#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pyx/net/websocket/Frame.h"

namespace pyx::net::ws::testing {

using Bytes = std::vector<uint8_t>;

// An event with its payload copied out, so that it outlives the parser's buffers.
struct Seen {
  FrameEvent::Kind kind;
  std::string payload;
  uint16_t code = 0;

  bool operator==(const Seen&) const = default;
};

// Feeds `stream` to the parser in chunks of `chunk` bytes and collects every event until the
// input is used up (or the parser fails).
inline std::vector<Seen> ParseInChunks(FrameParser& parser, Bytes stream, size_t chunk) {
  std::vector<Seen> seen;
  for (size_t offset = 0; offset < stream.size(); offset += chunk) {
    std::span<uint8_t> input{stream.data() + offset, std::min(chunk, stream.size() - offset)};
    for (;;) {
      const FrameEvent event = parser.Next(input);
      if (event.kind == FrameEvent::Kind::kNeedMore) break;
      seen.push_back({event.kind, std::string(event.text()), event.closeCode});
      if (event.kind == FrameEvent::Kind::kError) return seen;
    }
  }
  return seen;
}

inline Bytes Frame(Opcode opcode, std::string_view payload, const MaskKey* mask, bool fin = true) {
  Bytes out(kMaxFrameHeaderBytes + payload.size());
  const size_t size = WriteFrame(
      out, opcode, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, mask, fin);
  out.resize(size);
  return out;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace pyx::net::ws::testing
