#pragma once

// The utility kit's protobuf layer over nanopb: message descriptors that carry their schema,
// the streams that codecs encode into and decode from, the per-type codec hooks that typed
// publishers and subscribers call, and the schema visit that registers a message's schema.

#include <pb.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pyx/platform/ByteBuffer.h"

namespace pyx::util {

// A message's nanopb descriptor together with the schema it belongs to. Constant data.
struct ProtobufMessageDescriptor {
  const pb_msgdesc_t* fields;                      // nanopb descriptor of the message structure
  std::string_view fileName;                       // schema file name, e.g. "PyxComm.proto"
  std::span<const uint8_t> fileDescriptor;         // serialized FileDescriptorProto of that file
  std::string_view fullName;                       // package, a dot and the message name
  const ProtobufMessageDescriptor* const* nested;  // message-typed fields' types, null-ended;
                                                   // null when there are none
};

inline constexpr std::string_view kProtobufTypePrefix = "proto:";
// Type string of a schema topic.
inline constexpr std::string_view kProtobufSchemaTypeString = "proto:FileDescriptorProto";
// Inline bytes of the scratch buffer in which a nested message is encoded.
inline constexpr size_t kNestedMessageInlineBytes = 64;

// "proto:" and the full message name: the type string of a topic that carries the message.
std::string ProtobufTypeString(const ProtobufMessageDescriptor& descriptor);
// "proto:" and the schema file name: the name under which the schema is registered.
std::string ProtobufSchemaName(const ProtobufMessageDescriptor& descriptor);

// Visits the schema files that a message needs. When `has` answers true for the message's
// schema name nothing more happens; otherwise the nested types are visited first, each in the
// same way, then `add` is called with the schema name and the file descriptor bytes.
void ForEachProtobufSchema(
    const ProtobufMessageDescriptor& descriptor,
    const std::function<bool(std::string_view schemaName)>& has,
    const std::function<void(std::string_view schemaName, std::span<const uint8_t> bytes)>& add);

// What a NetworkTables instance offers to schema registration: whether it already holds a
// schema of a name, and adding one (a repeated add of a name it holds changes nothing).
class SchemaRegistry {
 public:
  virtual bool HasSchema(std::string_view schemaName) = 0;
  virtual void AddSchema(std::string_view schemaName, std::string_view typeString,
                         std::span<const uint8_t> bytes) = 0;

 protected:
  ~SchemaRegistry() = default;
};

// A publisher's once-only schema registration. The flag is exchanged atomically, so two
// threads publishing through one publisher never both register; the registration completes
// on the publishing thread before the publisher's first value is set.
class ProtobufSchemaOnce {
 public:
  void Register(SchemaRegistry& registry, const ProtobufMessageDescriptor& descriptor);
  bool IsRegistered() const noexcept { return m_registered.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> m_registered{false};
};

// Where a codec's Pack writes: straight into a buffer (a top-level message), or, for a message
// nested in another, length-delimited into the outer nanopb stream after the field callback has
// written the field's tag.
class ProtoOutputStream {
 public:
  ProtoOutputStream(ByteBuffer& out, const ProtobufMessageDescriptor& descriptor) noexcept;
  ProtoOutputStream(pb_ostream_t* outer, const ProtobufMessageDescriptor& descriptor) noexcept;

  const ProtobufMessageDescriptor& Descriptor() const noexcept { return *m_descriptor; }
  bool IsNested() const noexcept { return m_outer != nullptr; }

  // Encodes a nanopb message structure with the descriptor's fields.
  bool Encode(const void* message);

 private:
  ByteBuffer* m_out = nullptr;
  pb_ostream_t* m_outer = nullptr;
  const ProtobufMessageDescriptor* m_descriptor;
};

// Where a codec's Unpack reads: a whole value's bytes, or the sub-stream that nanopb has cut to
// one nested element. Either way the message is read plain (not length-delimited) to the end.
// A message with callback fields is read ahead first to check their wire types, so a nested
// stream of such a message must read from memory (as nanopb's sub-streams of a memory stream
// do); from any other stream its decode fails.
class ProtoInputStream {
 public:
  ProtoInputStream(std::span<const uint8_t> bytes,
                   const ProtobufMessageDescriptor& descriptor) noexcept;
  ProtoInputStream(pb_istream_t* outer, const ProtobufMessageDescriptor& descriptor) noexcept;

  const ProtobufMessageDescriptor& Descriptor() const noexcept { return *m_descriptor; }
  bool IsNested() const noexcept { return m_outer != nullptr; }

  // Decodes into a nanopb message structure that the caller has prepared (zeroed, callbacks
  // set). False on any malformed, truncated or mistyped input, a callback field's occurrence
  // with a wire type that its type cannot have included.
  bool Decode(void* message);

 private:
  std::span<const uint8_t> m_bytes;
  pb_istream_t* m_outer = nullptr;
  const ProtobufMessageDescriptor* m_descriptor;
};

// The codec hooks of a record type, specialised by the schema layer for each record:
//   static const ProtobufMessageDescriptor& Descriptor();
//   static bool Pack(ProtoOutputStream& stream, const T& value);
//   static std::optional<T> Unpack(ProtoInputStream& stream);
// Types that only travel one way offer only one of Pack and Unpack (records over borrowed
// text encode only); a decode target made of pointers into caller-owned records offers
//   static bool UnpackInto(T* target, ProtoInputStream& stream);
template <typename T>
struct Protobuf;

template <typename T>
concept ProtobufPackable = requires(ProtoOutputStream& out, const T& value) {
  { Protobuf<T>::Descriptor() } -> std::same_as<const ProtobufMessageDescriptor&>;
  { Protobuf<T>::Pack(out, value) } -> std::same_as<bool>;
};

template <typename T>
concept ProtobufUnpackable = requires(ProtoInputStream& in) {
  { Protobuf<T>::Descriptor() } -> std::same_as<const ProtobufMessageDescriptor&>;
  { Protobuf<T>::Unpack(in) } -> std::same_as<std::optional<T>>;
};

template <typename T>
concept ProtobufSerializable = ProtobufPackable<T> && ProtobufUnpackable<T>;

template <typename T>
concept ProtobufUnpackableInto = requires(T* target, ProtoInputStream& in) {
  { Protobuf<T>::Descriptor() } -> std::same_as<const ProtobufMessageDescriptor&>;
  { Protobuf<T>::UnpackInto(target, in) } -> std::same_as<bool>;
};

// Encodes a whole value (a top-level message) into `out`, which is cleared first.
template <ProtobufPackable T>
bool PackProtobuf(ByteBuffer& out, const T& value) {
  out.clear();
  ProtoOutputStream stream(out, Protobuf<T>::Descriptor());
  return Protobuf<T>::Pack(stream, value);
}

// Decodes a whole value from its bytes; empty on any failure.
template <ProtobufUnpackable T>
std::optional<T> UnpackProtobuf(std::span<const uint8_t> bytes) {
  ProtoInputStream stream(bytes, Protobuf<T>::Descriptor());
  return Protobuf<T>::Unpack(stream);
}

// Decodes a whole value from its bytes into the records that `target` addresses; false on any
// failure (the target's records then hold no valid value).
template <ProtobufUnpackableInto T>
bool UnpackProtobufInto(T* target, std::span<const uint8_t> bytes) {
  ProtoInputStream stream(bytes, Protobuf<T>::Descriptor());
  return Protobuf<T>::UnpackInto(target, stream);
}

}  // namespace pyx::util
