#pragma once

// Shared checks of the schema fuzzers: a value that decodes must encode again, and what it
// encodes to must decode to the same value (the decoders establish every limit the encoders
// rely on, so a decoded record is always a valid record).

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "pyx/platform/ByteBuffer.h"
#include "pyx/schema/ProtobufTypes.h"

namespace pyx::fuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

template <typename T>
std::optional<T> UnpackAndRoundTrip(std::span<const uint8_t> bytes) {
  std::optional<T> value = util::UnpackProtobuf<T>(bytes);
  if (!value) return value;
  util::SmallByteBuffer<128> encoded;
  Check(util::PackProtobuf(encoded, *value));
  const std::optional<T> again = util::UnpackProtobuf<T>(encoded.bytes());
  Check(again.has_value() && *again == *value);
  return value;
}

}  // namespace pyx::fuzz
