// The network side of an instance's storage: starting and stopping a client or server, and the
// entry points through which the network side feeds what its peers send.

#include "Storage.h"

#include <algorithm>
#include <utility>

#include "InstanceTable.h"

namespace wpi::nt::detail {

// ---- Network side ----

void InstanceStorage::SetServers(std::vector<std::pair<std::string, unsigned>> servers) {
  // Start and stop steps take m_networkMutex first and m_mutex inside it, never the reverse.
  std::scoped_lock networkLock(m_networkMutex);
  m_servers = std::move(servers);
  // The list is always stored, so a client started later uses it; it is pushed live only to a
  // running client.
  if ((m_networkMode & net::NetworkModeFlags::kClient) != 0 && m_networkOwner) {
    m_networkOwner->SetServers(m_servers);
  }
}

bool InstanceStorage::StartClient(std::string_view identity) {
  std::scoped_lock networkLock(m_networkMutex);
  if (m_shutdown) return false;
  // While any mode runs, a start changes nothing and reports success only if the running mode is
  // the one asked for; StartClient with a server running returns false.
  if (m_networkMode != 0) return (m_networkMode & net::NetworkModeFlags::kClient) != 0;
  m_identity = identity;
  net::NetworkBackend* backend = CurrentNetworkBackend();
  // With no backend the instance runs as a local-only client; this counts as started, and
  // StopClient clears it like a real client.
  if (backend == nullptr) {
    m_networkMode = net::NetworkModeFlags::kClient | net::NetworkModeFlags::kLocal;
    return true;
  }
  return StartNetworkLocked(
      backend->MakeClient(m_handle, net::ClientSettings{m_identity, m_servers}),
      net::NetworkModeFlags::kClient);
}

bool InstanceStorage::StartServer(const net::ServerSettings& settings) {
  std::scoped_lock networkLock(m_networkMutex);
  if (m_shutdown) return false;
  if (m_networkMode != 0) return (m_networkMode & net::NetworkModeFlags::kServer) != 0;
  net::NetworkBackend* backend = CurrentNetworkBackend();
  if (backend == nullptr) {
    m_networkMode = net::NetworkModeFlags::kServer | net::NetworkModeFlags::kLocal;
    return true;
  }
  return StartNetworkLocked(backend->MakeServer(m_handle, settings),
                            net::NetworkModeFlags::kServer);
}

bool InstanceStorage::StartNetworkLocked(std::unique_ptr<net::NetworkMode> mode, unsigned flag) {
  // A backend that could not build a mode leaves the instance unstarted.
  if (!mode) return false;
  {
    // Under the storage mutex the mode becomes visible and receives every current publisher and
    // subscriber in the same step, so no local change can fall between the replay and the
    // attachment.
    Lock lock(m_mutex);
    m_network = mode.get();
    m_backlog = mode->Backlog();
    ReplayLocalLocked(*mode);
  }
  m_networkOwner = std::move(mode);
  m_networkMode = flag;
  if (m_networkOwner->Start()) return true;
  // A start that failed leaves the instance as it was before: local, and free to start again.
  StopNetworkLocked();
  return false;
}

void InstanceStorage::StopNetworkLocked() {
  {
    Lock lock(m_mutex);
    // Detached under the storage mutex before the owner is destroyed, so no later storage call
    // reaches a mode being torn down.
    m_network = nullptr;
    m_backlog.reset();
  }
  // Destroyed without the storage mutex held, while network-side calls into the storage take that
  // mutex themselves.
  m_networkOwner.reset();
  m_networkMode = 0;
  Lock lock(m_mutex);
  m_serverTimeOffset.reset();
  // Connections are dropped without disconnected events.
  m_connections.clear();
  ClearNetworkTopicsLocked();
}

void InstanceStorage::ClearNetworkTopicsLocked() {
  for (auto it = m_topics.begin(); it != m_topics.end();) {
    TopicData& topic = *(it++)->second;  // step first: the topic may be freed
    if (!topic.onNetwork) continue;
    // A topic that existed only through the network ceases, and is freed once nothing else uses
    // it.
    topic.onNetwork = false;
    if (!topic.Exists()) TopicCeasedLocked(topic);
    FreeIfUnusedLocked(topic);
  }
}

void InstanceStorage::StopClient() {
  std::scoped_lock networkLock(m_networkMutex);
  // A stop for the mode that is not running does nothing.
  if ((m_networkMode & net::NetworkModeFlags::kClient) != 0) StopNetworkLocked();
}

void InstanceStorage::StopServer() {
  std::scoped_lock networkLock(m_networkMutex);
  if ((m_networkMode & net::NetworkModeFlags::kServer) != 0) StopNetworkLocked();
}

unsigned InstanceStorage::GetNetworkMode() {
  std::scoped_lock networkLock(m_networkMutex);
  return m_networkMode;
}

void InstanceStorage::Flush() {
  Lock lock(m_mutex);
  // In local-only mode or before a start there is nothing to flush.
  if (m_network != nullptr) m_network->Flush();
}

std::optional<int64_t> InstanceStorage::GetServerTimeOffset() {
  Lock lock(m_mutex);
  return m_serverTimeOffset;
}

std::vector<ConnectionInfo> InstanceStorage::GetConnections() {
  Lock lock(m_mutex);
  return m_connections;
}

NT_Topic InstanceStorage::RemoteAnnounce(std::string_view name, std::string_view typeStr,
                                         const nlohmann::json& properties) {
  Lock lock(m_mutex);
  TopicData* topic = GetOrCreateTopic(name, false);
  if (topic == nullptr) return 0;
  bool existed = topic->Exists();
  topic->onNetwork = true;
  // A first announcement takes the peer's type and properties and notifies publish listeners.
  if (!existed) {
    topic->type = StringToType(typeStr);
    topic->typeStr = typeStr;
    ReplacePropertiesLocked(*topic, properties);
    NotifyTopicLocked(*topic, EventFlags::kPublish);
    return topic->handle;
  }
  // A changed type on an existing topic is adopted without any event.
  if (topic->typeStr != typeStr) {
    topic->type = StringToType(typeStr);
    topic->typeStr = typeStr;
  }
  // Only an object that differs from the stored properties replaces them and notifies; any other
  // JSON is ignored.
  if (properties.is_object() && properties != topic->properties) {
    ReplacePropertiesLocked(*topic, properties);
    NotifyTopicLocked(*topic, EventFlags::kProperties);
  }
  return topic->handle;
}

void InstanceStorage::RemoteUnannounce(std::string_view name) {
  Lock lock(m_mutex);
  auto it = m_topicsByName.find(name);
  // Unannouncing a name that is unknown, or not known from the network, is ignored.
  if (it == m_topicsByName.end() || !it->second->onNetwork) return;
  TopicData& topic = *it->second;
  topic.onNetwork = false;
  if (!topic.Exists()) TopicCeasedLocked(topic);
  FreeIfUnusedLocked(topic);
}

void InstanceStorage::RemotePropertiesUpdate(std::string_view name, const nlohmann::json& update) {
  Lock lock(m_mutex);
  auto it = m_topicsByName.find(name);
  if (it == m_topicsByName.end()) return;
  ApplyPropertiesLocked(*it->second, update, false);
}

void InstanceStorage::RemoteSetValue(NT_Topic handle, const Value& value) {
  // Invalid values are dropped before taking the lock.
  if (!value.IsValid()) return;
  Lock lock(m_mutex);
  TopicData* topic = LookupTopic(handle);
  if (topic == nullptr) return;
  StoreValueLocked(*topic, value, true);
  NotifyValueLocked(*topic, value, true);
}

void InstanceStorage::RemoteClearAll() {
  Lock lock(m_mutex);
  ClearNetworkTopicsLocked();
}

void InstanceStorage::RemoteConnected(const ConnectionInfo& info) {
  Lock lock(m_mutex);
  m_connections.push_back(info);
  NotifyInstanceLocked(EventFlags::kConnected, Event(0, 0, info));
}

void InstanceStorage::RemoteDisconnected(const ConnectionInfo& info) {
  Lock lock(m_mutex);
  // Connections match on remote id, address and port; every match is removed, and the disconnected
  // event is sent even when none matched.
  std::erase_if(m_connections, [&](const ConnectionInfo& c) {
    return c.remote_id == info.remote_id && c.remote_ip == info.remote_ip &&
           c.remote_port == info.remote_port;
  });
  NotifyInstanceLocked(EventFlags::kDisconnected, Event(0, 0, info));
}

void InstanceStorage::RemoteTimeSync(int64_t serverTimeOffset, int64_t rtt2, bool valid) {
  Lock lock(m_mutex);
  // The offset is stored only when valid, but the event carries what the peer sent either way.
  if (valid) {
    m_serverTimeOffset = serverTimeOffset;
  } else {
    m_serverTimeOffset.reset();
  }
  NotifyInstanceLocked(EventFlags::kTimeSync,
                       Event(0, 0, TimeSyncEventData{serverTimeOffset, rtt2, valid}));
}

void InstanceStorage::ReplayLocal(net::LocalChanges& changes) {
  Lock lock(m_mutex);
  ReplayLocalLocked(changes);
}

void InstanceStorage::ReplayLocalLocked(net::LocalChanges& changes) {
  std::vector<const TopicData*> valueSent;
  for (const auto& [handle, publisher] : m_publishers) {
    const TopicData& topic = *publisher->topic;
    changes.Publish(handle, topic.handle, topic.name, topic.typeStr, topic.properties,
                    publisher->options);
    // A topic's last value is sent once, through the first of its publishers met, and only when it
    // was set locally, so a value from the network is not echoed back.
    if (topic.lastValue.IsValid() && !topic.lastValueFromNetwork &&
        std::find(valueSent.begin(), valueSent.end(), &topic) == valueSent.end()) {
      changes.SetValue(handle, topic.lastValue);
      valueSent.push_back(&topic);
    }
  }
  for (const auto& [handle, subscriber] : m_subscribers) {
    // A single-topic subscriber is sent as a one-name list pointing at the topic's own name.
    changes.Subscribe(handle, std::span<const std::string>(&subscriber->topic->name, 1),
                      subscriber->options);
  }
  for (const auto& [handle, multi] : m_multiSubscribers) {
    changes.Subscribe(handle, multi->prefixes, multi->options);
  }
}

void InstanceStorage::Shutdown() {
  {
    std::scoped_lock networkLock(m_networkMutex);
    {
      Lock lock(m_mutex);
      // Set under the storage mutex so AddListener and later starts refuse; unlike
      // StopNetworkLocked, topics and connections are kept.
      m_shutdown = true;
      m_network = nullptr;
    }
    m_networkOwner.reset();
    m_networkMode = 0;
  }
  std::shared_ptr<ListenerThread> thread;
  {
    Lock lock(m_mutex);
    thread = m_listenerThread;
  }
  // Stopped outside the storage mutex, like Remove, because a running callback may use the
  // storage.
  if (thread) thread->Stop();
}

}  // namespace wpi::nt::detail
