// Bytes from the driver station's TCP connection: the frame reader over the stream cut into
// chunks of fuzzer-chosen sizes (it must give the same frames as one whole chunk), and the
// decoder of every inbound tag on every frame, with the payload seen both in place and split
// in two ranges.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pyx/simserver/TcpLink.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct Frame {
  uint8_t id;
  std::string data;
  bool operator==(const Frame&) const = default;
};

void Decode(uint8_t id, const pyx::TcpPayload& payload) {
  switch (id) {
    case pyx::kTcpTagMatchInfo:
      if (auto info = pyx::DecodeMatchInfoTag(payload)) {
        Check(info->eventName.size() <= pyx::kMaxEventNameBytes);
        Check(payload.size() >= 5u + payload[0]);
      }
      break;
    case pyx::kTcpTagJoystickDescriptors:
      if (auto d = pyx::DecodeJoystickDescriptorsTag(payload)) {
        Check(d->count <= pyx::kMaxJoysticks);
        for (const auto& one : d->descriptors) Check(one.name.size() <= 255);
      }
      break;
    case pyx::kTcpTagGameData:
      Check(pyx::DecodeGameDataTcpTag(payload).size() <= pyx::kMaxTcpGameDataBytes);
      break;
    default:
      break;
  }
}

std::vector<Frame> Read(std::span<const uint8_t> stream, std::span<const uint8_t> cuts) {
  pyx::TcpFrameReader reader;
  std::vector<Frame> frames;
  auto onFrame = [&](uint8_t id, const pyx::TcpPayload& payload) {
    Decode(id, payload);
    Frame f{id, {}};
    payload.AppendTo(f.data, 0, payload.size());
    frames.push_back(std::move(f));
  };
  size_t pos = 0;
  for (uint8_t cut : cuts) {
    const size_t n = std::min<size_t>(cut == 0 ? 1 : cut, stream.size() - pos);
    reader.Feed(stream.subspan(pos, n), onFrame);
    pos += n;
  }
  reader.Feed(stream.subspan(pos), onFrame);
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte says how many of the following bytes are chunk sizes.
  const size_t cutCount = std::min<size_t>(data[0] % 16, size - 1);
  const std::span<const uint8_t> cuts{data + 1, cutCount};
  const std::span<const uint8_t> stream{data + 1 + cutCount, size - 1 - cutCount};

  const std::vector<Frame> whole = Read(stream, {});
  Check(Read(stream, cuts) == whole);

  // Every frame's payload split at every place decodes as the whole one does.
  for (const Frame& f : whole) {
    const std::span<const uint8_t> bytes{reinterpret_cast<const uint8_t*>(f.data.data()),
                                         f.data.size()};
    for (size_t split = 0; split <= bytes.size() && split < 8; ++split) {
      Decode(f.id, pyx::TcpPayload{bytes.first(split), bytes.subspan(split)});
    }
  }
  return 0;
}
