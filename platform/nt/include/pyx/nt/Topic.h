#pragma once

// A topic by handle, and the owning handles of publishers and subscribers that the typed
// forms build on. Publishers and subscribers are move-only and release their handle when
// destroyed (the last publisher of a topic going unpublishes it).

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "pyx/nt/Core.h"
#include "pyx/nt/NtTypes.h"
#include "pyx/nt/Value.h"

namespace wpi::nt {

class NetworkTableInstance;

class Topic {
 public:
  Topic() noexcept = default;
  explicit Topic(NT_Topic handle) noexcept : m_handle(handle) {}

  NT_Topic GetHandle() const noexcept { return m_handle; }
  explicit operator bool() const noexcept { return m_handle != 0; }
  NetworkTableInstance GetInstance() const;

  std::string GetName() const { return GetTopicName(m_handle); }
  NT_Type GetType() const { return GetTopicType(m_handle); }
  std::string GetTypeString() const { return GetTopicTypeString(m_handle); }
  // Published here or announced by the network.
  bool Exists() const { return GetTopicExists(m_handle); }

  nlohmann::json GetProperty(std::string_view name) const {
    return GetTopicProperty(m_handle, name);
  }
  void SetProperty(std::string_view name, const nlohmann::json& value) const {
    SetTopicProperty(m_handle, name, value);
  }
  void DeleteProperty(std::string_view name) const { DeleteTopicProperty(m_handle, name); }
  nlohmann::json GetProperties() const { return GetTopicProperties(m_handle); }
  bool SetProperties(const nlohmann::json& update) const {
    return SetTopicProperties(m_handle, update);
  }
  void SetCached(bool cached) const { SetTopicCached(m_handle, cached); }
  bool IsCached() const { return GetTopicCached(m_handle); }
  void SetRetained(bool retained) const { SetTopicRetained(m_handle, retained); }
  bool IsRetained() const { return GetTopicRetained(m_handle); }
  void SetPersistent(bool persistent) const { SetTopicPersistent(m_handle, persistent); }
  bool IsPersistent() const { return GetTopicPersistent(m_handle); }

  friend bool operator==(const Topic&, const Topic&) = default;

 protected:
  NT_Topic m_handle = 0;
};

class Publisher {
 public:
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  NT_Publisher GetHandle() const noexcept { return m_pubHandle; }
  explicit operator bool() const noexcept { return m_pubHandle != 0; }

 protected:
  Publisher() noexcept = default;
  explicit Publisher(NT_Publisher handle) noexcept : m_pubHandle(handle) {}
  Publisher(Publisher&& other) noexcept : m_pubHandle(std::exchange(other.m_pubHandle, 0)) {}
  Publisher& operator=(Publisher&& other) noexcept {
    if (this != &other) {
      if (m_pubHandle != 0) Release(m_pubHandle);
      m_pubHandle = std::exchange(other.m_pubHandle, 0);
    }
    return *this;
  }
  ~Publisher() {
    if (m_pubHandle != 0) Release(m_pubHandle);
  }

  NT_Publisher m_pubHandle = 0;
};

class Subscriber {
 public:
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  NT_Subscriber GetHandle() const noexcept { return m_subHandle; }
  explicit operator bool() const noexcept { return m_subHandle != 0; }
  // Whether the topic is published anywhere.
  bool Exists() const { return GetTopicExists(m_subHandle); }
  // The latest value with its type and time stamps; NT_UNASSIGNED when there is none.
  Value GetValue() const { return GetEntryValue(m_subHandle); }
  // The latest value unless the topic was unpublished since it was stored; NT_UNASSIGNED else.
  Value GetCurrentValue() const { return GetCurrentEntryValue(m_subHandle); }
  // Time stamp of the latest value, 0 when there is none.
  int64_t GetLastChange() const { return GetEntryValue(m_subHandle).time(); }

 protected:
  Subscriber() noexcept = default;
  explicit Subscriber(NT_Subscriber handle) noexcept : m_subHandle(handle) {}
  Subscriber(Subscriber&& other) noexcept : m_subHandle(std::exchange(other.m_subHandle, 0)) {}
  Subscriber& operator=(Subscriber&& other) noexcept {
    if (this != &other) {
      if (m_subHandle != 0) Release(m_subHandle);
      m_subHandle = std::exchange(other.m_subHandle, 0);
    }
    return *this;
  }
  ~Subscriber() {
    if (m_subHandle != 0) Release(m_subHandle);
  }

  NT_Subscriber m_subHandle = 0;
};

// A value together with its two time stamps; time 0 means "no value".
template <typename T>
struct TimestampedValue {
  int64_t time = 0;
  int64_t serverTime = 0;
  T value{};
};

}  // namespace wpi::nt
