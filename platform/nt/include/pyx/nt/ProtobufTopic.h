#pragma once

// Typed protobuf topics over the utility kit's codec hooks (pyx::util::Protobuf<T>). Values
// travel as raw bytes under the type string "proto:" + the message's full name. A publisher
// registers its message's schema with the instance once, on its first publish, and encodes
// under its own mutex; a subscriber decodes under its own mutex.

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pyx/nt/Core.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/Topic.h"
#include "pyx/platform/ByteBuffer.h"
#include "pyx/platform/Protobuf.h"

namespace wpi::nt {

// Inline bytes of the buffer that a publisher encodes into; longer encodings grow it.
inline constexpr size_t kProtobufInlineBytes = 128;

// An instance seen as the schema registry of the protobuf layer.
class InstanceSchemaRegistry final : public pyx::util::SchemaRegistry {
 public:
  explicit InstanceSchemaRegistry(NT_Inst inst) noexcept : m_inst(inst) {}
  bool HasSchema(std::string_view schemaName) override {
    return ::wpi::nt::HasSchema(m_inst, schemaName);
  }
  void AddSchema(std::string_view schemaName, std::string_view typeString,
                 std::span<const uint8_t> bytes) override {
    ::wpi::nt::AddSchema(m_inst, schemaName, typeString, bytes);
  }

 private:
  NT_Inst m_inst;
};

template <typename T>
class ProtobufTopic;

template <pyx::util::ProtobufSerializable T>
std::string ProtobufTypeStringOf() {
  return pyx::util::ProtobufTypeString(pyx::util::Protobuf<T>::Descriptor());
}

template <pyx::util::ProtobufSerializable T>
class ProtobufPublisher : public Publisher {
 public:
  ProtobufPublisher() = default;
  explicit ProtobufPublisher(NT_Publisher handle) : Publisher(handle) {}
  // The mutex and the schema flag are not moved: the target starts unregistered, and its first
  // publish finds the schema already held by the instance.
  ProtobufPublisher(ProtobufPublisher&& other) noexcept : Publisher(std::move(other)) {}
  ProtobufPublisher& operator=(ProtobufPublisher&& other) noexcept {
    Publisher::operator=(std::move(other));
    return *this;
  }

  // Registers the schema (first publish only), encodes, then sets the bytes with the time
  // (0: now). The set runs after the mutex is released.
  void Set(const T& value, int64_t time = 0) {
    pyx::util::SmallByteBuffer<kProtobufInlineBytes> bytes;
    Encode(value, bytes);
    SetEntryValue(m_pubHandle, Value::MakeRaw(bytes.bytes(), time));
  }
  void SetDefault(const T& value) {
    pyx::util::SmallByteBuffer<kProtobufInlineBytes> bytes;
    Encode(value, bytes);
    SetDefaultEntryValue(m_pubHandle, Value::MakeRaw(bytes.bytes(), 0));
  }
  bool IsSchemaRegistered() const noexcept { return m_schema.IsRegistered(); }
  ProtobufTopic<T> GetTopic() const { return ProtobufTopic<T>(GetTopicFromHandle(m_pubHandle)); }

 private:
  void Encode(const T& value, pyx::util::ByteBuffer& bytes) {
    std::scoped_lock lock(m_mutex);
    if (!m_schema.IsRegistered()) {
      InstanceSchemaRegistry registry(GetInstanceFromHandle(m_pubHandle));
      m_schema.Register(registry, pyx::util::Protobuf<T>::Descriptor());
    }
    // The encoder cannot fail on a growable buffer with the generated descriptors; whatever
    // it wrote is published.
    (void)pyx::util::PackProtobuf(bytes, value);
  }

  std::mutex m_mutex;
  pyx::util::ProtobufSchemaOnce m_schema;
};

template <pyx::util::ProtobufSerializable T>
class ProtobufSubscriber : public Subscriber {
 public:
  ProtobufSubscriber() = default;
  ProtobufSubscriber(NT_Subscriber handle, T defaultValue)
      : Subscriber(handle), m_default(std::move(defaultValue)) {}
  ProtobufSubscriber(ProtobufSubscriber&& other) noexcept
      : Subscriber(std::move(other)), m_default(std::move(other.m_default)) {}
  ProtobufSubscriber& operator=(ProtobufSubscriber&& other) noexcept {
    Subscriber::operator=(std::move(other));
    m_default = std::move(other.m_default);
    return *this;
  }

  // The latest value decoded; the default when there is none or it does not decode.
  T Get() const { return GetAtomic().value; }
  T Get(const T& defaultValue) const { return GetAtomic(defaultValue).value; }
  // With its time stamps; time 0 when there is no value or it does not decode.
  TimestampedValue<T> GetAtomic() const { return GetAtomic(m_default); }
  TimestampedValue<T> GetAtomic(const T& defaultValue) const {
    Value value = GetEntryValue(m_subHandle);
    if (value.IsRaw()) {
      if (std::optional<T> decoded = Unpack(value.GetRaw())) {
        return {value.time(), value.server_time(), std::move(*decoded)};
      }
    }
    return {0, 0, defaultValue};
  }
  // Decodes bytes (an event's value, say) under this subscriber's mutex.
  std::optional<T> Unpack(std::span<const uint8_t> bytes) const {
    std::scoped_lock lock(m_mutex);
    return pyx::util::UnpackProtobuf<T>(bytes);
  }
  const T& GetDefault() const noexcept { return m_default; }
  ProtobufTopic<T> GetTopic() const { return ProtobufTopic<T>(GetTopicFromHandle(m_subHandle)); }

 private:
  mutable std::mutex m_mutex;
  T m_default{};
};

template <typename T>
class ProtobufTopic : public Topic {
 public:
  ProtobufTopic() = default;
  explicit ProtobufTopic(NT_Topic handle) : Topic(handle) {}
  explicit ProtobufTopic(Topic topic) : Topic(topic) {}

  ProtobufSubscriber<T> Subscribe(T defaultValue, const PubSubOptions& options = {}) const {
    return ProtobufSubscriber<T>(
        ::wpi::nt::Subscribe(m_handle, NT_RAW, ProtobufTypeStringOf<T>(), options),
        std::move(defaultValue));
  }
  ProtobufPublisher<T> Publish(const PubSubOptions& options = {}) const {
    return PublishEx(nlohmann::json::object(), options);
  }
  ProtobufPublisher<T> PublishEx(const nlohmann::json& properties,
                                 const PubSubOptions& options = {}) const {
    return ProtobufPublisher<T>(
        ::wpi::nt::PublishEx(m_handle, NT_RAW, ProtobufTypeStringOf<T>(), properties, options));
  }
};

template <typename T>
ProtobufTopic<T> NetworkTableInstance::GetProtobufTopic(std::string_view name) const {
  return ProtobufTopic<T>(GetTopic(name));
}

}  // namespace wpi::nt
