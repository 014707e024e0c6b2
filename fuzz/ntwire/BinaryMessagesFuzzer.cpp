// Decodes arbitrary bytes as a binary frame; every decoded message, written again, must
// decode to the same bytes once more.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pyx/nt/wire/BinaryMessages.h"

namespace wire = pyx::nt::wire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wire::BinaryDecoder decoder({data, size});
  wire::BinaryMessage message;
  size_t lastOffset = 0;
  for (;;) {
    const wire::BinaryStatus status = decoder.Next(message);
    if (status == wire::BinaryStatus::kEnd || status == wire::BinaryStatus::kStopped) break;
    // Every step moves forward, so a frame is read in bounded time.
    if (decoder.offset() <= lastOffset || decoder.offset() > size) std::abort();
    lastOffset = decoder.offset();
    if (status != wire::BinaryStatus::kMessage) continue;

    pyx::util::SmallByteBuffer<128> first, second;
    if (!wire::AppendBinaryMessage(first, message.id, message.timestamp, message.value)) {
      std::abort();
    }
    wire::BinaryDecoder again(first.bytes());
    wire::BinaryMessage copy;
    if (again.Next(copy) != wire::BinaryStatus::kMessage) std::abort();
    if (again.Next(copy) != wire::BinaryStatus::kEnd) std::abort();
    again.Reset(first.bytes());
    again.Next(copy);
    if (!wire::AppendBinaryMessage(second, copy.id, copy.timestamp, copy.value)) std::abort();
    if (first.size() != second.size() ||
        std::memcmp(first.data(), second.data(), first.size()) != 0) {
      std::abort();
    }
  }
  return 0;
}
