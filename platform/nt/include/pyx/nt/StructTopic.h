/*
 * Topics wrap a handle. Subscribe and Publish open raw-typed handles under the struct type string.
 * A publisher packs each value into a fresh buffer of exactly the record's size, and adds the
 * type's schema to the instance before its first packed value. A subscriber reads the latest
 * value, checks its type and length, and unpacks the record's leading bytes into T. Neither side
 * holds a lock: the publisher's only shared state is an atomic flag, and the subscriber's default
 * is only read.
 */
#pragma once

// Typed struct topics over the utility kit's struct hooks (pyx::util::Struct<T>): raw bytes
// under the type string "struct:" + the type name. A value shorter than the record counts as
// no value; bytes after the record are ignored.

#include <atomic>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "pyx/nt/Core.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/Topic.h"
#include "pyx/platform/Struct.h"

namespace wpi::nt {

template <typename T>
class StructTopic;

template <pyx::util::StructSerializable T>
class StructSubscriber : public Subscriber {
 public:
  StructSubscriber() = default;
  StructSubscriber(NT_Subscriber handle, T defaultValue)
      : Subscriber(handle), m_default(std::move(defaultValue)) {}
  // The defaulted moves hand the handle over through Subscriber's moves and move the default along
  // with it.
  StructSubscriber(StructSubscriber&&) noexcept = default;
  StructSubscriber& operator=(StructSubscriber&&) noexcept = default;

  T Get() const { return GetAtomic().value; }
  T Get(const T& defaultValue) const { return GetAtomic(defaultValue).value; }
  // Time 0 and the default when there is no value or it is shorter than the record.
  TimestampedValue<T> GetAtomic() const { return GetAtomic(m_default); }
  TimestampedValue<T> GetAtomic(const T& defaultValue) const {
    Value value = GetEntryValue(m_subHandle);
    std::span<const uint8_t> bytes = value.GetRaw();
    constexpr size_t kSize = pyx::util::Struct<T>::GetSize();
    // With a 16-byte record, a 10-byte value falls back to the default; a 20-byte value unpacks
    // from its first 16 bytes.
    if (!value.IsRaw() || bytes.size() < kSize) return {0, 0, defaultValue};
    return {value.time(), value.server_time(), pyx::util::Struct<T>::Unpack(bytes.first(kSize))};
  }
  StructTopic<T> GetTopic() const { return StructTopic<T>(GetTopicFromHandle(m_subHandle)); }

 private:
  T m_default{};
};

template <pyx::util::StructSerializable T>
class StructPublisher : public Publisher {
 public:
  StructPublisher() = default;
  explicit StructPublisher(NT_Publisher handle) : Publisher(handle) {}
  // The atomic flag cannot be moved, so the target starts with it clear and adds the schema again
  // on its first Set or SetDefault.
  StructPublisher(StructPublisher&& other) noexcept : Publisher(std::move(other)) {}
  StructPublisher& operator=(StructPublisher&& other) noexcept {
    Publisher::operator=(std::move(other));
    return *this;
  }

  void Set(const T& value, int64_t time = 0) {
    SetEntryValue(m_pubHandle, Value::MakeRaw(Encode(value), time));
  }
  void SetDefault(const T& value) {
    SetDefaultEntryValue(m_pubHandle, Value::MakeRaw(Encode(value), 0));
  }

 private:
  std::vector<uint8_t> Encode(const T& value) {
    // exchange returns the previous flag, so only the first call on this publisher object reaches
    // AddSchema, even when several threads call Set at once.
    if (!m_schemaAdded.exchange(true)) {
      // The schema text is passed as bytes under the kit's struct schema type string, keyed by the
      // same type string that the topic carries.
      AddSchema(GetInstanceFromHandle(m_pubHandle), pyx::util::StructTypeString<T>(),
                pyx::util::kStructSchemaTypeString,
                std::span<const uint8_t>(
                    reinterpret_cast<const uint8_t*>(pyx::util::Struct<T>::GetSchema().data()),
                    pyx::util::Struct<T>::GetSchema().size()));
    }
    // Each call allocates a buffer of exactly the record size, which Pack then fills.
    std::vector<uint8_t> bytes(pyx::util::Struct<T>::GetSize());
    pyx::util::Struct<T>::Pack(bytes, value);
    return bytes;
  }

  std::atomic<bool> m_schemaAdded{false};
};

template <typename T>
class StructTopic : public Topic {
 public:
  StructTopic() = default;
  explicit StructTopic(NT_Topic handle) : Topic(handle) {}
  explicit StructTopic(Topic topic) : Topic(topic) {}

  StructSubscriber<T> Subscribe(T defaultValue, const PubSubOptions& options = {}) const {
    return StructSubscriber<T>(
        ::wpi::nt::Subscribe(m_handle, NT_RAW, pyx::util::StructTypeString<T>(), options),
        std::move(defaultValue));
  }
  // The topic is published with an empty properties object.
  StructPublisher<T> Publish(const PubSubOptions& options = {}) const {
    return StructPublisher<T>(::wpi::nt::PublishEx(
        m_handle, NT_RAW, pyx::util::StructTypeString<T>(), nlohmann::json::object(), options));
  }
};

template <typename T>
StructTopic<T> NetworkTableInstance::GetStructTopic(std::string_view name) const {
  return StructTopic<T>(GetTopic(name));
}

}  // namespace wpi::nt
