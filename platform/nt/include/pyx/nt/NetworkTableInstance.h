/*
 * Wraps one instance handle and passes each call on to the handle-based operations of Core.h, with
 * that handle or with the handle of the topic, subscriber or multi-subscriber it is given. It
 * keeps no other state. A copy therefore names the same instance, and a default-made or destroyed
 * object behaves as Core.h says operations do on 0 or a stale handle. The typed topic getters all
 * go through GetTopic: they find or create the untyped topic, then wrap its handle in the typed
 * class.
 */
#pragma once

// The NetworkTables kit's typed API: an instance by handle, with its topics, tables,
// listeners, network side and schemas. Including this header gives the whole typed API.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pyx/nt/Core.h"
#include "pyx/nt/Event.h"
#include "pyx/nt/MultiSubscriber.h"
#include "pyx/nt/NetworkInterface.h"
#include "pyx/nt/NetworkTable.h"
#include "pyx/nt/NtTypes.h"
#include "pyx/nt/Topic.h"
#include "pyx/nt/TypedTopics.h"

namespace wpi::nt {

// These are only declared here, so the template getters below can name their return types without
// this header including those topics' headers.
template <typename T>
class ProtobufTopic;
template <typename T>
class StructTopic;

// A value handle: copying it does not copy the instance. Create and Destroy manage the
// instance's life; there is no process-wide default instance.
class NetworkTableInstance {
 public:
  static constexpr unsigned kDefaultPort = net::kDefaultPort;

  // A default object holds handle 0 and names no instance; operator bool tells the two apart.
  NetworkTableInstance() noexcept = default;
  explicit NetworkTableInstance(NT_Inst handle) noexcept : m_handle(handle) {}

  // CreateInstance returns 0 when no instance is free, and the result then tests false.
  static NetworkTableInstance Create() { return NetworkTableInstance(CreateInstance()); }
  // The argument is taken by value and never cleared. The caller's object and every copy keep the
  // old handle, which from then on names nothing.
  static void Destroy(NetworkTableInstance inst) { DestroyInstance(inst.m_handle); }

  NT_Inst GetHandle() const noexcept { return m_handle; }
  explicit operator bool() const noexcept { return m_handle != 0; }
  // Two objects are equal exactly when their handles are equal, so copies of one instance compare
  // equal.
  friend bool operator==(const NetworkTableInstance&, const NetworkTableInstance&) = default;

  // ---- Topics and tables ----
  Topic GetTopic(std::string_view name) const { return Topic(::wpi::nt::GetTopic(m_handle, name)); }
  // Each typed getter calls GetTopic, which creates the topic without type, value or publisher
  // when the name is new. Asking for a typed topic therefore publishes nothing.
  BooleanTopic GetBooleanTopic(std::string_view name) const { return BooleanTopic(GetTopic(name)); }
  IntegerTopic GetIntegerTopic(std::string_view name) const { return IntegerTopic(GetTopic(name)); }
  FloatTopic GetFloatTopic(std::string_view name) const { return FloatTopic(GetTopic(name)); }
  DoubleTopic GetDoubleTopic(std::string_view name) const { return DoubleTopic(GetTopic(name)); }
  StringTopic GetStringTopic(std::string_view name) const { return StringTopic(GetTopic(name)); }
  RawTopic GetRawTopic(std::string_view name) const { return RawTopic(GetTopic(name)); }
  BooleanArrayTopic GetBooleanArrayTopic(std::string_view name) const {
    return BooleanArrayTopic(GetTopic(name));
  }
  IntegerArrayTopic GetIntegerArrayTopic(std::string_view name) const {
    return IntegerArrayTopic(GetTopic(name));
  }
  FloatArrayTopic GetFloatArrayTopic(std::string_view name) const {
    return FloatArrayTopic(GetTopic(name));
  }
  DoubleArrayTopic GetDoubleArrayTopic(std::string_view name) const {
    return DoubleArrayTopic(GetTopic(name));
  }
  StringArrayTopic GetStringArrayTopic(std::string_view name) const {
    return StringArrayTopic(GetTopic(name));
  }
  // Defined in ProtobufTopic.h and StructTopic.h.
  template <typename T>
  ProtobufTopic<T> GetProtobufTopic(std::string_view name) const;
  template <typename T>
  StructTopic<T> GetStructTopic(std::string_view name) const;

  // Topics that exist whose names begin with the prefix (types: an OR of type codes, 0 all).
  std::vector<Topic> GetTopics(std::string_view prefix = {}, unsigned types = 0) const;
  std::vector<TopicInfo> GetTopicInfo(std::string_view prefix = {}, unsigned types = 0) const {
    return ::wpi::nt::GetTopicInfo(m_handle, prefix, types);
  }
  // The table at a path ("/a/b", or "a/b", which means the same).
  std::shared_ptr<NetworkTable> GetTable(std::string_view key) const;

  // ---- Listeners (see Core.h for the threading and removal rules) ----
  NT_Listener AddListener(Topic topic, unsigned mask, ListenerCallback callback) const {
    // This passes the topic's own handle, so the callback gets the topic and value events of that
    // topic.
    return ::wpi::nt::AddListener(topic.GetHandle(), mask, std::move(callback));
  }
  NT_Listener AddListener(const Subscriber& subscriber, unsigned mask,
                          ListenerCallback callback) const {
    return ::wpi::nt::AddListener(subscriber.GetHandle(), mask, std::move(callback));
  }
  NT_Listener AddListener(const MultiSubscriber& subscriber, unsigned mask,
                          ListenerCallback callback) const {
    return ::wpi::nt::AddListener(subscriber.GetHandle(), mask, std::move(callback));
  }
  NT_Listener AddListener(std::span<const std::string_view> prefixes, unsigned mask,
                          ListenerCallback callback) const {
    return ::wpi::nt::AddListener(m_handle, prefixes, mask, std::move(callback));
  }
  // The span views the initializer list's backing array. That array lives to the end of this full
  // expression, so the span stays valid for the forwarded call.
  NT_Listener AddListener(std::initializer_list<std::string_view> prefixes, unsigned mask,
                          ListenerCallback callback) const {
    return AddListener(std::span<const std::string_view>(prefixes.begin(), prefixes.size()), mask,
                       std::move(callback));
  }
  // Connection events (kConnected, kDisconnected); with `immediate`, one connected event per
  // connection that is already up.
  NT_Listener AddConnectionListener(bool immediate, ListenerCallback callback) const {
    return ::wpi::nt::AddListener(
        m_handle, EventFlags::kConnection | (immediate ? EventFlags::kImmediate : 0u),
        std::move(callback));
  }
  // This listens on the instance handle itself, so it gets instance events rather than topic
  // events. kImmediate is added only when immediate is true.
  NT_Listener AddTimeSyncListener(bool immediate, ListenerCallback callback) const {
    return ::wpi::nt::AddListener(m_handle,
                                  EventFlags::kTimeSync | (immediate ? EventFlags::kImmediate : 0u),
                                  std::move(callback));
  }
  // Static because a listener handle names its listener on its own; the object's instance handle
  // is not needed.
  static void RemoveListener(NT_Listener listener) { ::wpi::nt::RemoveListener(listener); }

  // ---- Network ----
  void SetServer(std::string_view serverName, unsigned port = kDefaultPort) const {
    ::wpi::nt::SetServer(m_handle, serverName, port);
  }
  // Starts the NT4 client with an identity (a second start does nothing).
  bool StartClient4(std::string_view identity) const { return StartClient(m_handle, identity); }
  // With every default, the server listens on all addresses at kDefaultPort, keeps no persistence
  // file and makes no mDNS announcement. False means it did not start.
  bool StartServer(std::string_view persistFilename = {}, std::string_view listenAddress = {},
                   std::string_view mdnsService = {}, unsigned port = kDefaultPort) const {
    return ::wpi::nt::StartServer(m_handle, persistFilename, listenAddress, mdnsService, port);
  }
  void StopClient() const { ::wpi::nt::StopClient(m_handle); }
  void StopServer() const { ::wpi::nt::StopServer(m_handle); }
  // Test this with a bitwise AND rather than ==, since the mode is an OR of net::NetworkModeFlags.
  unsigned GetNetworkMode() const { return ::wpi::nt::GetNetworkMode(m_handle); }
  bool IsConnected() const { return ::wpi::nt::IsConnected(m_handle); }
  // Empty until the clock is synchronised; add the offset to a local Now() time to get the server
  // time.
  std::optional<int64_t> GetServerTimeOffset() const {
    return ::wpi::nt::GetServerTimeOffset(m_handle);
  }
  void Flush() const { ::wpi::nt::Flush(m_handle); }

  // ---- Schemas ----
  bool HasSchema(std::string_view name) const { return ::wpi::nt::HasSchema(m_handle, name); }
  void AddSchema(std::string_view name, std::string_view typeStr,
                 std::span<const uint8_t> schema) const {
    ::wpi::nt::AddSchema(m_handle, name, typeStr, schema);
  }
  // Reads the text's characters as bytes in place, without copying, and hands them to the
  // byte-span overload.
  void AddSchema(std::string_view name, std::string_view typeStr, std::string_view schema) const {
    AddSchema(
        name, typeStr,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(schema.data()), schema.size()));
  }

 private:
  NT_Inst m_handle = 0;
};

}  // namespace wpi::nt
