/*
 * Helpers that the codec tests share: Encode packs a value through util::PackProtobuf and copies
 * the bytes out, Decode unpacks a span, AsBytes views a string's bytes and Ascii builds filler
 * text.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pyx/platform/ByteBuffer.h"
#include "pyx/schema/ProtobufTypes.h"

namespace pyx::test {

template <typename T>
std::vector<uint8_t> Encode(const T& value) {
  util::SmallByteBuffer<128> buffer;
  // A failed pack gives an empty vector, so tests compare it against the expected bytes.
  if (!util::PackProtobuf(buffer, value)) return {};
  return {buffer.data(), buffer.data() + buffer.size()};
}

template <typename T>
std::optional<T> Decode(std::span<const uint8_t> bytes) {
  return util::UnpackProtobuf<T>(bytes);
}

inline std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline std::string Ascii(size_t n, char c = 'a') { return std::string(n, c); }

}  // namespace pyx::test
