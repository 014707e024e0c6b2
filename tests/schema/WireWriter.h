/*
 * Appends protobuf wire-format fields to a byte vector. Each public writer emits a tag, made of
 * the field number shifted left three bits with the wire type in the low bits, then the value, and
 * returns the writer for chaining. Message and PackedSints wrap a finished body as one
 * length-delimited field.
 */
#pragma once

// Builds protobuf wire bytes by hand, for inputs that no well-behaved encoder produces
// (duplicates, unpacked runs, truncation, out-of-range values).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pyx::test {

class WireWriter {
 public:
  WireWriter& Varint(uint32_t field, uint64_t value) {
    Tag(field, 0);
    Raw(value);
    return *this;
  }
  WireWriter& Sint(uint32_t field, int64_t value) {
    // Zigzag keeps small magnitudes short: 0 becomes 0, -1 becomes 1, 1 becomes 2 and -2 becomes
    // 3. The arithmetic shift makes the mask all ones for negatives.
    return Varint(field, (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63));
  }
  // Wire type 1, written as eight bytes with the least significant first.
  WireWriter& Fixed64(uint32_t field, uint64_t value) {
    Tag(field, 1);
    for (int i = 0; i < 8; ++i) m_bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
  }
  // Wire type 2: a varint length, then the raw bytes.
  WireWriter& Bytes(uint32_t field, std::string_view bytes) {
    Tag(field, 2);
    Raw(bytes.size());
    m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
    return *this;
  }
  WireWriter& Message(uint32_t field, const WireWriter& body) { return Bytes(field, body.str()); }
  WireWriter& PackedSints(uint32_t field, const std::vector<int64_t>& values) {
    WireWriter body;
    for (int64_t v : values)
      body.Raw((static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
    return Bytes(field, body.str());
  }

  std::string str() const { return {m_bytes.begin(), m_bytes.end()}; }
  std::span<const uint8_t> bytes() const { return m_bytes; }
  const std::vector<uint8_t>& vec() const { return m_bytes; }

 private:
  void Tag(uint32_t field, uint32_t wireType) { Raw(uint64_t{field} << 3 | wireType); }
  // Base-128 varint, low seven bits first, with the high bit marking that more bytes follow, so
  // 300 becomes 0xAC 0x02.
  void Raw(uint64_t value) {
    while (value >= 0x80) {
      m_bytes.push_back(static_cast<uint8_t>(value | 0x80));
      value >>= 7;
    }
    m_bytes.push_back(static_cast<uint8_t>(value));
  }

  std::vector<uint8_t> m_bytes;
};

}  // namespace pyx::test
