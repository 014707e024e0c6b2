#pragma once

// Field callbacks and narrowing rules shared by the codecs. Internal to the schema layer.

#include <pb.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pyx/platform/Protobuf.h"
#include "pyx/schema/DecodeCollector.h"

namespace pyx::detail {

// ---- Narrowing: a wire integer kept in a narrower record field keeps its low bits.

template <typename To, typename From>
constexpr To LowBits(From value) noexcept {
  return static_cast<To>(value);
}

// Index of the highest set bit plus one; 0 for an empty mask.
constexpr uint8_t CountFromMask(uint64_t mask) noexcept {
  return static_cast<uint8_t>(64 - std::countl_zero(mask));
}

// ---- Encoding

// A list of records for a repeated message field.
template <typename T>
struct RecordList {
  const T* items;
  size_t count;
};

// Singular string field: `arg` points at one std::string_view, written always (also empty).
bool EncodeText(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);

// Repeated sint32 field, packed: `arg` points at a RecordList<int16_t>.
bool EncodePackedSint32(pb_ostream_t* stream, const pb_field_t* field, void* const* arg);

// Repeated message field: each record behind its tag, encoded by Pack as a nested message.
template <typename T, bool (*Pack)(util::ProtoOutputStream&, const T&),
          const util::ProtobufMessageDescriptor& Descriptor>
bool EncodeRecords(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto& list = *static_cast<const RecordList<T>*>(*arg);
  for (size_t i = 0; i < list.count; ++i) {
    if (!pb_encode_tag_for_field(stream, field)) return false;
    util::ProtoOutputStream nested(stream, Descriptor);
    if (!Pack(nested, list.items[i])) return false;
  }
  return true;
}

// Single message field, always written: `arg` points at the record.
template <typename T, bool (*Pack)(util::ProtoOutputStream&, const T&),
          const util::ProtobufMessageDescriptor& Descriptor>
bool EncodeRecord(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  if (!pb_encode_tag_for_field(stream, field)) return false;
  util::ProtoOutputStream nested(stream, Descriptor);
  return Pack(nested, *static_cast<const T*>(*arg));
}

template <typename Callback>
void SetEncoder(pb_callback_t& field, Callback* encode, const void* arg) noexcept {
  field.funcs.encode = encode;
  field.arg = const_cast<void*>(arg);
}

// ---- Decoding

using TextCollector = DecodeCollector<std::string, 1>;

inline TextCollector MakeTextCollector() { return TextCollector(DecodeLimitPolicy::Ignore); }

// Consumes the rest of a field's sub-stream unread.
inline bool SkipRest(pb_istream_t* stream) { return pb_read(stream, nullptr, stream->bytes_left); }

// String field: each occurrence copied whole into a new std::string of the collector.
template <size_t N>
bool DecodeText(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto& collector = *static_cast<DecodeCollector<std::string, N>*>(*arg);
  switch (collector.Admit()) {
    case DecodeCollector<std::string, N>::Admission::Skip:
      return SkipRest(stream);
    case DecodeCollector<std::string, N>::Admission::Fail:
      return false;
    case DecodeCollector<std::string, N>::Admission::Take:
      break;
  }
  std::string& text = collector.items().emplace_back();
  text.resize(stream->bytes_left);
  return pb_read(stream, reinterpret_cast<pb_byte_t*>(text.data()), text.size());
}

// Repeated sint32 field, packed or not: every value narrowed to 16 bits. The limit is checked
// before each value, so a long packed run keeps its first values and skips the rest.
template <size_t N>
bool DecodeSint16Values(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto& collector = *static_cast<DecodeCollector<int16_t, N>*>(*arg);
  while (stream->bytes_left > 0) {
    const auto admission = collector.Admit();
    if (admission == DecodeCollector<int16_t, N>::Admission::Fail) return false;
    int64_t value = 0;
    if (!pb_decode_svarint(stream, &value)) return false;
    if (admission == DecodeCollector<int16_t, N>::Admission::Take) {
      collector.items().push_back(LowBits<int16_t>(value));
    }
  }
  return true;
}

// Message field: each occurrence decoded by the element type's Unpack on nanopb's sub-stream;
// an element that fails fails the whole decode.
template <typename T, size_t N, std::optional<T> (*Unpack)(util::ProtoInputStream&),
          const util::ProtobufMessageDescriptor& Descriptor>
bool DecodeRecords(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto& collector = *static_cast<DecodeCollector<T, N>*>(*arg);
  switch (collector.Admit()) {
    case DecodeCollector<T, N>::Admission::Skip:
      return SkipRest(stream);
    case DecodeCollector<T, N>::Admission::Fail:
      return false;
    case DecodeCollector<T, N>::Admission::Take:
      break;
  }
  util::ProtoInputStream nested(stream, Descriptor);
  std::optional<T> element = Unpack(nested);
  if (!element) return false;
  collector.items().push_back(std::move(*element));
  return true;
}

template <typename Callback, typename Collector>
void SetDecoder(pb_callback_t& field, Callback* decode, Collector& collector) noexcept {
  field.funcs.decode = decode;
  field.arg = &collector;
}

// The first text a collector holds, cut to `limit`; empty when the field did not occur.
std::string FirstTextCut(TextCollector& collector, size_t limit);

}  // namespace pyx::detail
