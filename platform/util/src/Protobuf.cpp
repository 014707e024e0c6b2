#include "pyx/platform/Protobuf.h"

#include <pb_decode.h>
#include <pb_encode.h>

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
// pass over the fields is skipped.
bool ProtoInputStream::Decode(void* message) {
  if (m_outer != nullptr) {
    return pb_decode_ex(m_outer, m_descriptor->fields, message, PB_DECODE_NOINIT);
  }
  pb_istream_t stream = pb_istream_from_buffer(m_bytes.data(), m_bytes.size());
  return pb_decode_ex(&stream, m_descriptor->fields, message, PB_DECODE_NOINIT);
}

}  // namespace pyx::util
