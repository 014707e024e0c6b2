#include "pyx/platform/Protobuf.h"

#include <pb_common.h>
#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdint>

namespace pyx::util {
namespace {

bool WriteToBuffer(pb_ostream_t* stream, const pb_byte_t* bytes, size_t count) {
  static_cast<ByteBuffer*>(stream->state)->append(bytes, count);
  return true;
}

pb_ostream_t StreamInto(ByteBuffer& out) {
  pb_ostream_t stream{};
  stream.callback = &WriteToBuffer;
  stream.state = &out;
  stream.max_size = SIZE_MAX;
  return stream;
}

// Whether a callback field may arrive with a wire type other than length-delimited. nanopb hands
// a callback field's occurrence to its callback whatever the wire type: a varint, fixed32 or
// fixed64 arrives as a sub-stream of its raw bytes, just like a length-delimited body, and the
// callback cannot tell the two apart. A body is what every callback field takes (a text, bytes,
// a message, or a packed run of numbers); anything else only a number field of its own type.
bool CallbackTakesScalar(pb_type_t type, pb_wire_type_t wireType) {
  switch (PB_LTYPE(type)) {
    case PB_LTYPE_BOOL:
    case PB_LTYPE_VARINT:
    case PB_LTYPE_UVARINT:
    case PB_LTYPE_SVARINT:
      return wireType == PB_WT_VARINT;
    case PB_LTYPE_FIXED32:
      return wireType == PB_WT_32BIT;
    case PB_LTYPE_FIXED64:
      return wireType == PB_WT_64BIT;
    default:
      return false;  // text, bytes, message
  }
}

// The read function of nanopb's memory streams. Their `state` is the read position, so the
// unread bytes can be looked at in place; nanopb's sub-streams of a memory stream are memory
// streams too.
bool IsMemoryStream(const pb_istream_t& stream) {
  static const auto read = pb_istream_from_buffer(nullptr, 0).callback;
  return stream.callback == read;
}

// A varint of at most ten bytes from [p, end).
bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
  value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (p == end) return false;
    const uint8_t byte = *p++;
    value |= uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80u) == 0) return true;
  }
  return false;
}

// Looks ahead over the message's unread bytes and checks the wire type of every occurrence of a
// callback field. Malformed input fails here as it would in the decode. A stream that does not
// read from memory cannot be looked ahead in, and fails, since a mistyped field could not be
// told from a sound one. Reads the bytes in place, not through the stream's read function.
bool CallbackWireTypesFit(const pb_istream_t& stream, const pb_msgdesc_t* fields, void* message) {
  if (fields->field_callback == nullptr) return true;  // no callback fields
  if (!IsMemoryStream(stream)) return false;
  pb_field_iter_t field;
  bool haveField = false;  // the field iterator is set up at the first number occurrence
  const auto* p = static_cast<const uint8_t*>(stream.state);
  const uint8_t* const end = p + stream.bytes_left;
  while (p != end) {
    uint64_t key = 0;
    if (!ReadVarint(p, end, key)) return false;
    const auto wireType = static_cast<pb_wire_type_t>(key & 7);
    switch (wireType) {
      case PB_WT_STRING: {
        uint64_t length = 0;
        if (!ReadVarint(p, end, length) || length > static_cast<uint64_t>(end - p)) return false;
        p += length;
        continue;
      }
      case PB_WT_VARINT: {
        uint64_t value = 0;
        if (!ReadVarint(p, end, value)) return false;
        break;
      }
      case PB_WT_64BIT:
        if (end - p < 8) return false;
        p += 8;
        break;
      case PB_WT_32BIT:
        if (end - p < 4) return false;
        p += 4;
        break;
      default:
        return false;  // groups and unknown wire types, which the decode refuses as well
    }
    const uint64_t tag = key >> 3;
    if (tag > fields->largest_tag) continue;  // unknown, skipped by the decode
    if (!haveField) {
      if (!pb_field_iter_begin(&field, fields, message)) return true;  // no fields at all
      haveField = true;
    }
    if (pb_field_iter_find(&field, static_cast<uint32_t>(tag)) &&
        PB_ATYPE(field.type) == PB_ATYPE_CALLBACK && !CallbackTakesScalar(field.type, wireType)) {
      return false;
    }
  }
  return true;
}

bool DecodeChecked(pb_istream_t* stream, const pb_msgdesc_t* fields, void* message) {
  if (!CallbackWireTypesFit(*stream, fields, message)) {
#ifndef PB_NO_ERRMSG
    if (stream->errmsg == nullptr) stream->errmsg = "wrong wire type for a callback field";
#endif
    return false;
  }
  return pb_decode_ex(stream, fields, message, PB_DECODE_NOINIT);
}

}  // namespace

std::string ProtobufTypeString(const ProtobufMessageDescriptor& descriptor) {
  std::string name(kProtobufTypePrefix);
  name += descriptor.fullName;
  return name;
}

std::string ProtobufSchemaName(const ProtobufMessageDescriptor& descriptor) {
  std::string name(kProtobufTypePrefix);
  name += descriptor.fileName;
  return name;
}

void ForEachProtobufSchema(
    const ProtobufMessageDescriptor& descriptor,
    const std::function<bool(std::string_view schemaName)>& has,
    const std::function<void(std::string_view schemaName, std::span<const uint8_t> bytes)>& add) {
  const std::string schemaName = ProtobufSchemaName(descriptor);
  if (has(schemaName)) return;
  if (descriptor.nested != nullptr) {
    for (const ProtobufMessageDescriptor* const* nested = descriptor.nested; *nested != nullptr;
         ++nested) {
      ForEachProtobufSchema(**nested, has, add);
    }
  }
  add(schemaName, descriptor.fileDescriptor);
}

void ProtobufSchemaOnce::Register(SchemaRegistry& registry,
                                  const ProtobufMessageDescriptor& descriptor) {
  if (m_registered.exchange(true, std::memory_order_acq_rel)) return;
  ForEachProtobufSchema(
      descriptor, [&](std::string_view name) { return registry.HasSchema(name); },
      [&](std::string_view name, std::span<const uint8_t> bytes) {
        registry.AddSchema(name, kProtobufSchemaTypeString, bytes);
      });
}

ProtoOutputStream::ProtoOutputStream(ByteBuffer& out,
                                     const ProtobufMessageDescriptor& descriptor) noexcept
    : m_out(&out), m_descriptor(&descriptor) {}

ProtoOutputStream::ProtoOutputStream(pb_ostream_t* outer,
                                     const ProtobufMessageDescriptor& descriptor) noexcept
    : m_outer(outer), m_descriptor(&descriptor) {}

bool ProtoOutputStream::Encode(const void* message) {
  if (m_outer == nullptr) {
    pb_ostream_t stream = StreamInto(*m_out);
    return pb_encode(&stream, m_descriptor->fields, message);
  }
  // A nested body is encoded once into scratch space, then written with its length in front:
  // cheaper than nanopb's sizing pass, which would run every nested callback twice.
  SmallByteBuffer<kNestedMessageInlineBytes> body;
  pb_ostream_t stream = StreamInto(body);
  if (!pb_encode(&stream, m_descriptor->fields, message)) return false;
  return pb_encode_varint(m_outer, body.size()) && pb_write(m_outer, body.data(), body.size());
}

ProtoInputStream::ProtoInputStream(std::span<const uint8_t> bytes,
                                   const ProtobufMessageDescriptor& descriptor) noexcept
    : m_bytes(bytes), m_descriptor(&descriptor) {}

ProtoInputStream::ProtoInputStream(pb_istream_t* outer,
                                   const ProtobufMessageDescriptor& descriptor) noexcept
    : m_outer(outer), m_descriptor(&descriptor) {}

// The caller has zeroed the structure and set its callbacks, so nanopb's own initialisation
// pass over the fields is skipped. Every codec decodes through here, so this is where the wire
// types of callback fields are checked.
bool ProtoInputStream::Decode(void* message) {
  if (m_outer != nullptr) return DecodeChecked(m_outer, m_descriptor->fields, message);
  pb_istream_t stream = pb_istream_from_buffer(m_bytes.data(), m_bytes.size());
  return DecodeChecked(&stream, m_descriptor->fields, message);
}

}  // namespace pyx::util
