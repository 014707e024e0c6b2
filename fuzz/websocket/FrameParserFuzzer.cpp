// Feeds arbitrary bytes to the frame parser, split into chunks whose sizes the input chooses,
// and checks that the events do not depend on how the stream was split.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pyx/net/websocket/Frame.h"

namespace {

using pyx::net::ws::FrameEvent;
using pyx::net::ws::FrameParser;

constexpr pyx::net::ws::FrameLimits kLimits{.maxFrameBytes = 64 << 10,
                                            .maxMessageBytes = 256 << 10};

struct Seen {
  FrameEvent::Kind kind;
  std::string payload;
  uint16_t code;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> Parse(pyx::net::ws::Endpoint self, std::vector<uint8_t> stream,
                        const uint8_t* chunkSizes, size_t chunkCount) {
  FrameParser parser(self, kLimits);
  std::vector<Seen> seen;
  size_t offset = 0, next = 0;
  while (offset < stream.size()) {
    size_t chunk = chunkCount == 0 ? stream.size() : size_t{chunkSizes[next++ % chunkCount]} + 1;
    if (chunk > stream.size() - offset) chunk = stream.size() - offset;
    std::span<uint8_t> input(stream.data() + offset, chunk);
    offset += chunk;
    for (;;) {
      const FrameEvent event = parser.Next(input);
      if (event.kind == FrameEvent::Kind::kNeedMore) break;
      if (event.kind != FrameEvent::Kind::kError &&
          event.payload.size() > kLimits.maxMessageBytes) {
        std::abort();
      }
      seen.push_back({event.kind, std::string(event.text()), event.closeCode});
      if (event.kind == FrameEvent::Kind::kError) return seen;
    }
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // First byte: which side parses; second: how many of the following bytes choose chunk sizes.
  const auto self =
      (data[0] & 1) ? pyx::net::ws::Endpoint::kClient : pyx::net::ws::Endpoint::kServer;
  const size_t chunkCount = std::min<size_t>(data[1] % 16, size - 2);
  const uint8_t* chunkSizes = data + 2;
  const std::vector<uint8_t> stream(data + 2 + chunkCount, data + size);

  const std::vector<Seen> whole = Parse(self, stream, nullptr, 0);
  const std::vector<Seen> split = Parse(self, stream, chunkSizes, chunkCount);
  if (whole != split) std::abort();
  return 0;
}
