#pragma once

// What a listener receives: the event's kind (flags) and its data.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "pyx/nt/NtTypes.h"
#include "pyx/nt/Value.h"

namespace wpi::nt {

// A topic as a publish, unpublish or properties event describes it.
struct TopicInfo {
  NT_Topic topic = 0;
  std::string name;
  NT_Type type = NT_UNASSIGNED;
  std::string type_str;
  std::string properties;  // JSON object text
};

// A value as a value event carries it: the topic, the subscriber, multi-subscriber or topic
// handle that the listener was added on, and the value with its time stamps.
struct ValueEventData {
  NT_Topic topic = 0;
  NT_Handle subentry = 0;
  Value value;
};

// A network connection of the instance (connected and disconnected events).
struct ConnectionInfo {
  std::string remote_id;
  std::string remote_ip;
  unsigned remote_port = 0;
  int64_t last_update = 0;
  unsigned protocol_version = 0;
};

// The instance's clock was synchronised with the server's.
struct TimeSyncEventData {
  int64_t serverTimeOffset = 0;  // server time = local time + offset, microseconds
  int64_t rtt2 = 0;              // half the round trip, microseconds
  bool valid = false;
};

class Event {
 public:
  Event() = default;
  Event(NT_Listener listenerHandle, unsigned eventFlags, TopicInfo info)
      : listener(listenerHandle), flags(eventFlags), data(std::move(info)) {}
  Event(NT_Listener listenerHandle, unsigned eventFlags, ValueEventData value)
      : listener(listenerHandle), flags(eventFlags), data(std::move(value)) {}
  Event(NT_Listener listenerHandle, unsigned eventFlags, ConnectionInfo info)
      : listener(listenerHandle), flags(eventFlags), data(std::move(info)) {}
  Event(NT_Listener listenerHandle, unsigned eventFlags, TimeSyncEventData sync)
      : listener(listenerHandle), flags(eventFlags), data(sync) {}

  // True when any of the given flags is set.
  bool Is(unsigned kind) const noexcept { return (flags & kind) != 0; }

  const TopicInfo* GetTopicInfo() const noexcept { return std::get_if<TopicInfo>(&data); }
  const ValueEventData* GetValueEventData() const noexcept {
    return std::get_if<ValueEventData>(&data);
  }
  const ConnectionInfo* GetConnectionInfo() const noexcept {
    return std::get_if<ConnectionInfo>(&data);
  }
  const TimeSyncEventData* GetTimeSyncEventData() const noexcept {
    return std::get_if<TimeSyncEventData>(&data);
  }

  NT_Listener listener = 0;
  unsigned flags = 0;
  std::variant<std::monostate, TopicInfo, ValueEventData, ConnectionInfo, TimeSyncEventData> data;
};

using ListenerCallback = std::function<void(const Event&)>;

}  // namespace wpi::nt
