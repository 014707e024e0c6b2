#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "pyx/platform/ByteBuffer.h"

// A small MessagePack reader and writer: exactly the families NT4 uses, bounds-checked, no
// allocation, views into the input for strings and bytes.
namespace pyx::nt::wire::msgpack {

enum class Family : uint8_t {
  kNil,
  kBool,
  kInt,   // a negative integer (value in `integer`)
  kUint,  // a non-negative integer (value in `uinteger`)
  kFloat32,
  kFloat64,
  kStr,
  kBin,
  kArray,  // `count` elements follow
  kMap,    // `count` key-value pairs follow
  kExt,
};

struct Item {
  Family family = Family::kNil;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t uinteger = 0;
  float single = 0;
  double number = 0;
  std::span<const uint8_t> bytes;  // kStr, kBin, kExt
  uint32_t count = 0;              // kArray, kMap

  // How many objects nested directly inside this one.
  uint64_t Children() const noexcept {
    if (family == Family::kArray) return count;
    if (family == Family::kMap) return uint64_t{count} * 2;
    return 0;
  }
  // The integer as int64 when it is one and fits.
  bool AsInt64(int64_t& out) const noexcept;
  // Any number as double (integers may round).
  bool AsDouble(double& out) const noexcept;
};

enum class ReadResult : uint8_t { kOk, kTruncated, kInvalid };

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) noexcept : m_data(data) {}

  // Reads one item: a scalar, a string or bytes whole, or only the header of an array or map.
  ReadResult Read(Item& item) noexcept;
  // Skips `count` complete objects, nested ones included, without recursion.
  ReadResult Skip(uint64_t count) noexcept;

  size_t offset() const noexcept { return m_offset; }
  size_t remaining() const noexcept { return m_data.size() - m_offset; }
  bool AtEnd() const noexcept { return m_offset == m_data.size(); }

 private:
  bool Take(size_t count, std::span<const uint8_t>& out) noexcept;
  bool ReadBigEndian(size_t bytes, uint64_t& out) noexcept;

  std::span<const uint8_t> m_data;
  size_t m_offset = 0;
};

// Writers: each appends the shortest encoding, as common encoders do.
void WriteNil(util::ByteBuffer& out);
void WriteBool(util::ByteBuffer& out, bool value);
void WriteInt(util::ByteBuffer& out, int64_t value);
void WriteUint(util::ByteBuffer& out, uint64_t value);
void WriteFloat32(util::ByteBuffer& out, float value);
void WriteFloat64(util::ByteBuffer& out, double value);
// Strings, bytes and arrays longer than 2^32 - 1 cannot be written: these return false and
// append nothing.
bool WriteStr(util::ByteBuffer& out, std::string_view value);
bool WriteBin(util::ByteBuffer& out, std::span<const uint8_t> value);
bool WriteArrayHeader(util::ByteBuffer& out, size_t count);

}  // namespace pyx::nt::wire::msgpack
