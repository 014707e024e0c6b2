/*
 * Reads and writes the MessagePack encoding used by the binary value messages. Reader walks a byte
 * span one object at a time: Read decodes a lead byte and its payload into an Item, leaving the
 * elements of arrays and maps to later reads, and Skip passes over whole objects by counting the
 * children still owed. Strings, bins and ext data in an Item are views into the reader's span. The
 * writers append the smallest encoding of each value to a ByteBuffer; the length-bearing ones
 * append nothing when a length does not fit in 32 bits.
 */
#include "MsgPack.h"

#include <bit>
#include <cstring>
#include <limits>

namespace pyx::nt::wire::msgpack {

bool Item::AsInt64(int64_t& out) const noexcept {
  // Read gives kInt only to negative values, so non-negative ones come through the kUint branch.
  if (family == Family::kInt) {
    out = integer;
    return true;
  }
  // Values from 2^63 up have no int64_t form and fail.
  if (family == Family::kUint && uinteger <= uint64_t{std::numeric_limits<int64_t>::max()}) {
    out = static_cast<int64_t>(uinteger);
    return true;
  }
  return false;
}

bool Item::AsDouble(double& out) const noexcept {
  switch (family) {
    case Family::kFloat64:
      out = number;
      return true;
    case Family::kFloat32:
      out = single;
      return true;
    case Family::kInt:
      out = static_cast<double>(integer);
      return true;
    case Family::kUint:
      // A uint64 above 2^53 is rounded to the nearest double.
      out = static_cast<double>(uinteger);
      return true;
    default:
      return false;
  }
}

bool Reader::Take(size_t count, std::span<const uint8_t>& out) noexcept {
  // A view, not a copy; on a shortage nothing is consumed.
  if (remaining() < count) return false;
  out = m_data.subspan(m_offset, count);
  m_offset += count;
  return true;
}

bool Reader::ReadBigEndian(size_t bytes, uint64_t& out) noexcept {
  std::span<const uint8_t> raw;
  if (!Take(bytes, raw)) return false;
  out = 0;
  // Most significant byte first: 0x01 0x2C gives 300.
  for (uint8_t b : raw) out = (out << 8) | b;
  return true;
}

ReadResult Reader::Read(Item& item) noexcept {
  const size_t start = m_offset;
  // Every failure returns the reader to the lead byte, so a failed Read consumes nothing.
  auto truncated = [&] {
    m_offset = start;
    return ReadResult::kTruncated;
  };
  if (AtEnd()) return ReadResult::kTruncated;
  const uint8_t lead = m_data[m_offset++];
  // Cleared so no field of a previously read item survives.
  item = Item{};
  uint64_t value = 0;
  // Payload lengths of str, bin and ext; element counts of arrays and maps.
  auto withLength = [&](Family family, size_t lengthBytes) {
    if (!ReadBigEndian(lengthBytes, value)) return truncated();
    item.family = family;
    if (family == Family::kArray || family == Family::kMap) {
      // For arrays and maps the value is an element count and no payload is taken; the elements
      // are the next objects to read.
      item.count = static_cast<uint32_t>(value);
      return ReadResult::kOk;
    }
    // An ext carries a type byte before its data.
    const size_t extra = family == Family::kExt ? 1 : 0;
    // The ext type byte is taken with the data and then dropped from the view.
    if (!Take(static_cast<size_t>(value) + extra, item.bytes)) return truncated();
    item.bytes = item.bytes.subspan(extra);
    return ReadResult::kOk;
  };
  auto fixedExt = [&](size_t dataBytes) {
    item.family = Family::kExt;
    if (!Take(dataBytes + 1, item.bytes)) return truncated();
    item.bytes = item.bytes.subspan(1);
    return ReadResult::kOk;
  };

  // Positive fixint: the byte is the value, 0 to 127.
  if (lead <= 0x7F) {
    item.family = Family::kUint;
    item.uinteger = lead;
    return ReadResult::kOk;
  }
  // Negative fixint, checked before the ranges below, which assume a lead from 0x80 to 0xDF: 0xE0
  // is -32 and 0xFF is -1.
  if (lead >= 0xE0) {
    item.family = Family::kInt;
    item.integer = static_cast<int8_t>(lead);
    return ReadResult::kOk;
  }
  if (lead <= 0x8F) {
    item.family = Family::kMap;
    item.count = lead & 0x0F;
    return ReadResult::kOk;
  }
  if (lead <= 0x9F) {
    item.family = Family::kArray;
    item.count = lead & 0x0F;
    return ReadResult::kOk;
  }
  if (lead <= 0xBF) {
    item.family = Family::kStr;
    // fixstr: the low five bits are the length, up to 31 bytes.
    if (!Take(lead & 0x1F, item.bytes)) return truncated();
    return ReadResult::kOk;
  }
  switch (lead) {
    case 0xC0:
      item.family = Family::kNil;
      return ReadResult::kOk;
    case 0xC2:
    case 0xC3:
      item.family = Family::kBool;
      item.boolean = lead == 0xC3;
      return ReadResult::kOk;
    case 0xC4:
      return withLength(Family::kBin, 1);
    case 0xC5:
      return withLength(Family::kBin, 2);
    case 0xC6:
      return withLength(Family::kBin, 4);
    case 0xC7:
      return withLength(Family::kExt, 1);
    case 0xC8:
      return withLength(Family::kExt, 2);
    case 0xC9:
      return withLength(Family::kExt, 4);
    case 0xCA:
      if (!ReadBigEndian(4, value)) return truncated();
      item.family = Family::kFloat32;
      item.single = std::bit_cast<float>(static_cast<uint32_t>(value));
      return ReadResult::kOk;
    case 0xCB:
      if (!ReadBigEndian(8, value)) return truncated();
      item.family = Family::kFloat64;
      item.number = std::bit_cast<double>(value);
      return ReadResult::kOk;
    case 0xCC:
    case 0xCD:
    case 0xCE:
    case 0xCF:
      // Widths of 1, 2, 4 or 8 bytes for 0xCC to 0xCF.
      if (!ReadBigEndian(size_t{1} << (lead - 0xCC), value)) return truncated();
      item.family = Family::kUint;
      item.uinteger = value;
      return ReadResult::kOk;
    case 0xD0:
    case 0xD1:
    case 0xD2:
    case 0xD3: {
      const size_t bytes = size_t{1} << (lead - 0xD0);
      if (!ReadBigEndian(bytes, value)) return truncated();
      // Sign-extend from the encoded width.
      const unsigned shift = static_cast<unsigned>(64 - 8 * bytes);
      // Shifting the bytes to the top and back copies the sign bit down (C++20 makes >> on
      // negatives arithmetic): 0xD0 0xFF gives shift 56 and -1.
      const int64_t v = static_cast<int64_t>(value << shift) >> shift;
      // Non-negative signed encodings become kUint, so callers need to check kUint only: 0xD1 0x00
      // 0x05 is kUint 5.
      if (v < 0) {
        item.family = Family::kInt;
        item.integer = v;
      } else {
        item.family = Family::kUint;
        item.uinteger = static_cast<uint64_t>(v);
      }
      return ReadResult::kOk;
    }
    case 0xD4:
      return fixedExt(1);
    case 0xD5:
      return fixedExt(2);
    case 0xD6:
      return fixedExt(4);
    case 0xD7:
      return fixedExt(8);
    case 0xD8:
      return fixedExt(16);
    case 0xD9:
      return withLength(Family::kStr, 1);
    case 0xDA:
      return withLength(Family::kStr, 2);
    case 0xDB:
      return withLength(Family::kStr, 4);
    case 0xDC:
      return withLength(Family::kArray, 2);
    case 0xDD:
      return withLength(Family::kArray, 4);
    case 0xDE:
      return withLength(Family::kMap, 2);
    case 0xDF:
      return withLength(Family::kMap, 4);
    default:  // 0xC1 is never used
      m_offset = start;
      return ReadResult::kInvalid;
  }
}

ReadResult Reader::Skip(uint64_t count) noexcept {
  Item item;
  while (count > 0) {
    // Every object takes at least one byte: a count beyond what is left cannot be complete.
    if (count > remaining()) return ReadResult::kTruncated;
    // Read restores only the object that failed; the objects read before it stay consumed.
    if (const ReadResult r = Read(item); r != ReadResult::kOk) return r;
    // Each object read pays one and adds the children it announces, so nesting is walked without
    // recursion: skipping a 2-element array of scalars takes count 1 to 2, then 1, then 0.
    count = count - 1 + item.Children();
  }
  return ReadResult::kOk;
}

namespace {

void Put(util::ByteBuffer& out, uint8_t lead, uint64_t value, size_t bytes) {
  // A lead byte and up to eight payload bytes.
  uint8_t buffer[9];
  buffer[0] = lead;
  for (size_t i = 0; i < bytes; ++i) {
    // Big-endian: Put(0xCD, 300, 2) appends CD 01 2C.
    buffer[1 + i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
  }
  out.append(buffer, 1 + bytes);
}

// Writes a length header: the fix form when it fits, else the 8-, 16- or 32-bit one.
bool PutLength(util::ByteBuffer& out, size_t length, uint8_t fixLead, size_t fixMax, uint8_t lead8,
               uint8_t lead16, uint8_t lead32) {
  // A zero lead marks a form the type lacks: bin has no fix form and arrays no 8-bit form, so an
  // array of 20 gets the 16-bit header.
  if (length <= fixMax && fixLead != 0) {
    out.push_back(static_cast<uint8_t>(fixLead | length));
  } else if (length <= 0xFF && lead8 != 0) {
    Put(out, lead8, length, 1);
  } else if (length <= 0xFFFF) {
    Put(out, lead16, length, 2);
  } else if (length <= 0xFFFFFFFF) {
    Put(out, lead32, length, 4);
  } else {
    // Beyond 32 bits nothing is written.
    return false;
  }
  return true;
}

}  // namespace

void WriteNil(util::ByteBuffer& out) { out.push_back(0xC0); }

void WriteBool(util::ByteBuffer& out, bool value) { out.push_back(value ? 0xC3 : 0xC2); }

void WriteUint(util::ByteBuffer& out, uint64_t value) {
  // Smallest form: 200 takes CC C8, and 70000 takes CE with four bytes.
  if (value <= 0x7F) {
    out.push_back(static_cast<uint8_t>(value));
  } else if (value <= 0xFF) {
    Put(out, 0xCC, value, 1);
  } else if (value <= 0xFFFF) {
    Put(out, 0xCD, value, 2);
  } else if (value <= 0xFFFFFFFF) {
    Put(out, 0xCE, value, 4);
  } else {
    Put(out, 0xCF, value, 8);
  }
}

void WriteInt(util::ByteBuffer& out, int64_t value) {
  // Non-negative values use the unsigned forms, as Read reports them as kUint either way.
  if (value >= 0) return WriteUint(out, static_cast<uint64_t>(value));
  const auto bits = static_cast<uint64_t>(value);
  if (value >= -32) {
    // The low byte of the two's complement is the negative fixint: -1 is 0xFF.
    out.push_back(static_cast<uint8_t>(bits));
  } else if (value >= std::numeric_limits<int8_t>::min()) {
    // Put keeps the low bytes of the two's complement: -200 is below the int8 range and becomes D1
    // FF 38.
    Put(out, 0xD0, bits, 1);
  } else if (value >= std::numeric_limits<int16_t>::min()) {
    Put(out, 0xD1, bits, 2);
  } else if (value >= std::numeric_limits<int32_t>::min()) {
    Put(out, 0xD2, bits, 4);
  } else {
    Put(out, 0xD3, bits, 8);
  }
}

void WriteFloat32(util::ByteBuffer& out, float value) {
  // The bit pattern is written unchanged, so NaN payloads and signed zero arrive as sent.
  Put(out, 0xCA, std::bit_cast<uint32_t>(value), 4);
}

void WriteFloat64(util::ByteBuffer& out, double value) {
  Put(out, 0xCB, std::bit_cast<uint64_t>(value), 8);
}

bool WriteStr(util::ByteBuffer& out, std::string_view value) {
  // Fix form up to 31 bytes, then 8-, 16- or 32-bit lengths; when the length does not fit, the
  // payload is not appended either.
  if (!PutLength(out, value.size(), 0xA0, 31, 0xD9, 0xDA, 0xDB)) return false;
  out.append(reinterpret_cast<const uint8_t*>(value.data()), value.size());
  return true;
}

bool WriteBin(util::ByteBuffer& out, std::span<const uint8_t> value) {
  // Bin has no fix form: even an empty one takes C4 00.
  if (!PutLength(out, value.size(), 0, 0, 0xC4, 0xC5, 0xC6)) return false;
  out.append(value);
  return true;
}

bool WriteArrayHeader(util::ByteBuffer& out, size_t count) {
  // Fix form up to 15 elements; MessagePack has no 8-bit array header, so 16 to 65535 take the
  // 16-bit one.
  return PutLength(out, count, 0x90, 15, 0, 0xDC, 0xDD);
}

}  // namespace pyx::nt::wire::msgpack
