/*
 * Implements the non-template field callbacks declared in CodecSupport.h: the string and packed
 * sint32 encoders, and the helper that keeps the first decoded text cut to a byte limit.
 */
#include "CodecSupport.h"

#include "pyx/schema/TruncateUtf8.h"

namespace pyx::detail {

bool EncodeText(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto& text = *static_cast<const std::string_view*>(*arg);
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text.data()), text.size());
}

bool EncodePackedSint32(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  const auto& list = *static_cast<const RecordList<int16_t>*>(*arg);
  if (list.count == 0) return true;
  // A sizing pass measures the packed payload first because its length must precede the values;
  // {-1, 64} zigzag to 1 and 128, taking 1 and 2 bytes, so the length written is 3.
  pb_ostream_t sizing = PB_OSTREAM_SIZING;
  for (size_t i = 0; i < list.count; ++i) {
    if (!pb_encode_svarint(&sizing, list.items[i])) return false;
  }
  if (!pb_encode_tag(stream, PB_WT_STRING, field->tag)) return false;
  if (!pb_encode_varint(stream, sizing.bytes_written)) return false;
  for (size_t i = 0; i < list.count; ++i) {
    if (!pb_encode_svarint(stream, list.items[i])) return false;
  }
  return true;
}

std::string FirstTextCut(TextCollector& collector, size_t limit) {
  if (collector.size() == 0) return {};
  std::string text = std::move(collector.items()[0]);
  TruncateUtf8InPlace(text, limit);
  return text;
}

}  // namespace pyx::detail
