#pragma once

// The local storage of one NetworkTables instance: its topics with their values and
// properties, its publishers, subscribers, multi-subscribers and listeners, and the rules that
// turn every change into listener events and into work for the network side. Everything here
// is guarded by the instance's storage mutex.

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Handle.h"
#include "ListenerThread.h"
#include "pyx/nt/Event.h"
#include "pyx/nt/NetworkInterface.h"
#include "pyx/nt/NtTypes.h"
#include "pyx/nt/Value.h"
#include "pyx/platform/Log.h"

namespace wpi::nt::detail {

struct PublisherData;
struct SubscriberData;
struct MultiSubscriberData;
struct ListenerData;

struct TopicData {
  NT_Topic handle = 0;
  std::string name;
  NT_Type type = NT_UNASSIGNED;
  std::string typeStr;
  nlohmann::json properties = nlohmann::json::object();
  // Derived from the properties.
  bool cached = true;
  bool retained = false;
  bool persistent = false;

  Value lastValue;  // latest value (cached topics only)
  bool lastValueFromNetwork = false;
  Value lastValueNetwork;  // latest value that came from the network (cached topics only)
  bool valueSeen = false;  // any value since the topic was last reset (set-default's test)
  uint64_t userValue = 0;  // changed only by SetTopicUserValue
  bool onNetwork = false;  // announced by the network side
  // Looked up by name here: the program may keep the handle and use it at any time later, so
  // the topic stays for the instance's lifetime. Topics that only the network brought are freed
  // once nothing holds them (FreeIfUnusedLocked).
  bool pinned = false;
  bool withdrawn = false;  // unpublished, and no value stored since (GetCurrentEntryValue's test)

  std::vector<PublisherData*> publishers;
  std::vector<SubscriberData*> subscribers;
  std::vector<MultiSubscriberData*> multiSubscribers;  // those whose prefixes match the name

  bool Exists() const noexcept { return onNetwork || !publishers.empty(); }
};

struct PublisherData {
  NT_Publisher handle = 0;
  TopicData* topic = nullptr;
  NT_Type type = NT_UNASSIGNED;
  PubSubOptions options;
};

struct SubscriberData {
  NT_Subscriber handle = 0;
  TopicData* topic = nullptr;
  NT_Type type = NT_UNASSIGNED;  // NT_UNASSIGNED accepts values of every type
  std::string typeStr;
  PubSubOptions options;
  std::vector<ListenerData*> listeners;
};

struct MultiSubscriberData {
  NT_MultiSubscriber handle = 0;
  std::vector<std::string> prefixes;
  PubSubOptions options;
  std::vector<ListenerData*> listeners;

  bool Matches(std::string_view name) const noexcept;
};

struct ListenerData {
  NT_Listener handle = 0;
  unsigned mask = 0;
  NT_Handle target = 0;  // the handle the listener was added on (the events' subentry)
  SubscriberData* subscriber = nullptr;
  MultiSubscriberData* multiSubscriber = nullptr;
  bool onInstance = false;  // connection and time-sync events
  NT_Handle owned = 0;      // internal subscriber or multi-subscriber released with it
};

// Removes the first occurrence of an item from a list of pointers.
template <typename T>
void EraseOne(std::vector<T*>& list, const T* item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
}

// Whether a subscriber of a type accepts a value (NT_UNASSIGNED accepts every type).
inline bool TypeMatches(NT_Type wanted, const Value& value) {
  return wanted == NT_UNASSIGNED || wanted == value.type();
}

// Implemented in Storage.cpp (topics, publishers, subscribers, values, schemas),
// StorageEvents.cpp (listeners and their events) and StorageNetwork.cpp (the network side).
class InstanceStorage {
 public:
  // `topicIndexLimit`: the highest index a topic handle may take; smaller only in tests.
  InstanceStorage(uint32_t slot, NT_Inst handle, uint32_t topicIndexLimit = kMaxHandleIndex);
  ~InstanceStorage();
  InstanceStorage(const InstanceStorage&) = delete;
  InstanceStorage& operator=(const InstanceStorage&) = delete;

  NT_Inst Handle() const noexcept { return m_handle; }
  // The most topics held at once, at most the handle space. Returns how many are held. Tests
  // only.
  size_t SetTopicLimit(size_t limit);

  // Topics.
  NT_Topic GetTopic(std::string_view name);
  std::vector<NT_Topic> GetTopics(std::string_view prefix, unsigned types);
  std::vector<TopicInfo> GetTopicInfos(std::string_view prefix, unsigned types);
  std::optional<TopicInfo> GetTopicInfo(NT_Topic topic);
  std::string GetTopicName(NT_Topic topic);
  NT_Type GetTopicType(NT_Topic topic);
  std::string GetTopicTypeString(NT_Topic topic);
  bool GetTopicExists(NT_Handle handle);
  nlohmann::json GetTopicProperty(NT_Topic topic, std::string_view name);
  nlohmann::json GetTopicProperties(NT_Topic topic);
  bool SetTopicProperties(NT_Topic topic, const nlohmann::json& update);
  uint64_t GetTopicUserValue(NT_Topic topic);
  void SetTopicUserValue(NT_Topic topic, uint64_t value);

  // Publishers and subscribers.
  NT_Publisher Publish(NT_Topic topic, NT_Type type, std::string_view typeStr,
                       const nlohmann::json& properties, const PubSubOptions& options);
  NT_Subscriber Subscribe(NT_Topic topic, NT_Type type, std::string_view typeStr,
                          const PubSubOptions& options);
  NT_MultiSubscriber SubscribeMultiple(std::span<const std::string_view> prefixes,
                                       const PubSubOptions& options);
  // Releases a publisher, subscriber or multi-subscriber.
  void Release(NT_Handle handle);
  NT_Topic GetTopicFromHandle(NT_Handle handle);
  bool SetValue(NT_Publisher publisher, const Value& value);
  bool SetDefaultValue(NT_Publisher publisher, const Value& value);
  // `currentOnly`: nothing once the topic was unpublished, until a new value is stored.
  Value GetValue(NT_Handle handle, bool currentOnly = false);

  // Listeners. RemoveListener waits for a running callback (see ListenerThread::Remove).
  NT_Listener AddListener(NT_Handle handle, unsigned mask, ListenerCallback callback);
  NT_Listener AddPrefixListener(std::span<const std::string_view> prefixes, unsigned mask,
                                ListenerCallback callback);
  void RemoveListener(NT_Listener listener);

  // Schemas: "/.schema/<name>" topics, one per name, published for the instance's lifetime.
  bool HasSchema(std::string_view name);
  void AddSchema(std::string_view name, std::string_view typeStr, std::span<const uint8_t> bytes);

  // Network side.
  void SetServers(std::vector<std::pair<std::string, unsigned>> servers);
  // Whether the instance now runs in that mode (false: it cannot, and stays local).
  bool StartClient(std::string_view identity);
  bool StartServer(const net::ServerSettings& settings);
  void StopClient();
  void StopServer();
  unsigned GetNetworkMode();
  void Flush();
  std::optional<int64_t> GetServerTimeOffset();
  std::vector<ConnectionInfo> GetConnections();

  // Entry points of the network side (see NetworkInterface.h).
  NT_Topic RemoteAnnounce(std::string_view name, std::string_view typeStr,
                          const nlohmann::json& properties);
  void RemoteUnannounce(std::string_view name);
  void RemotePropertiesUpdate(std::string_view name, const nlohmann::json& update);
  void RemoteSetValue(NT_Topic topic, const Value& value);
  void RemoteClearAll();
  void RemoteConnected(const ConnectionInfo& info);
  void RemoteDisconnected(const ConnectionInfo& info);
  void RemoteTimeSync(int64_t serverTimeOffset, int64_t rtt2, bool valid);
  void ReplayLocal(net::LocalChanges& changes);

  // Stops the network side and the listener thread; the instance is being destroyed.
  void Shutdown();

 private:
  using Lock = std::unique_lock<std::mutex>;

  // The storage mutex, for an entry point that may queue a change for the network side. Once
  // the mutex is released, a writer whose change left that side's backlog over its limit waits
  // for room (see net::ChangeBacklog), or leaves that wait to the change-wait scope that its
  // thread is in (net::ChangeWaitScope).
  class ChangeLock {
   public:
    explicit ChangeLock(InstanceStorage& storage) : m_storage(storage), m_lock(storage.m_mutex) {}
    ~ChangeLock() {
      if (!m_storage.m_backlog || !m_storage.m_backlog->Over()) return;
      std::shared_ptr<net::ChangeBacklog> backlog = m_storage.m_backlog;
      m_lock.unlock();
      if (!net::ChangeWaitScope::TakeOver(backlog)) backlog->WaitForRoom();
    }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;

   private:
    InstanceStorage& m_storage;
    Lock m_lock;
  };

  TopicData* LookupTopic(NT_Handle handle);
  // `pin`: the program asked for the topic by name (see TopicData::pinned).
  TopicData* GetOrCreateTopic(std::string_view name, bool pin);
  PublisherData* LookupPublisher(NT_Handle handle);
  SubscriberData* LookupSubscriber(NT_Handle handle);
  MultiSubscriberData* LookupMultiSubscriber(NT_Handle handle);
  template <typename Map>
  NT_Handle AllocateHandle(HandleKind kind, uint32_t& next, const Map& inUse,
                           uint32_t limit = kMaxHandleIndex) const;

  NT_Publisher PublishLocked(TopicData& topic, NT_Type type, std::string_view typeStr,
                             const nlohmann::json& properties, const PubSubOptions& options);
  bool SetValueLocked(PublisherData& publisher, const Value& value);
  NT_Listener AddListenerLocked(ListenerData data, ListenerCallback callback);
  void ReplayLocalLocked(net::LocalChanges& changes);
  void StopNetworkLocked();  // m_networkMutex held
  // Installs and starts a client or server (`flag`); m_networkMutex held.
  bool StartNetworkLocked(std::unique_ptr<net::NetworkMode> mode, unsigned flag);
  void NotifyInstanceLocked(unsigned kind, const Event& prototype);
  NT_Subscriber SubscribeLocked(TopicData& topic, NT_Type type, std::string_view typeStr,
                                const PubSubOptions& options);
  NT_MultiSubscriber SubscribeMultipleLocked(std::vector<std::string> prefixes,
                                             const PubSubOptions& options);
  void ReleaseLocked(NT_Handle handle);
  void ReleasePublisherLocked(PublisherData& publisher);
  void ReleaseSubscriberLocked(SubscriberData& subscriber);
  void ReleaseMultiSubscriberLocked(MultiSubscriberData& multi);

  void ApplyPropertiesLocked(TopicData& topic, const nlohmann::json& update, bool sendToNetwork);
  void ReplacePropertiesLocked(TopicData& topic, const nlohmann::json& properties);
  static void RefreshPropertyFlags(TopicData& topic);
  void TopicCeasedLocked(TopicData& topic);
  void ResetIfUnusedLocked(TopicData& topic);
  // Frees a topic that nothing holds any more; true when it did (the reference is then gone).
  bool FreeIfUnusedLocked(TopicData& topic);
  // The network side has gone or lost its peer: every topic it announced is unannounced.
  void ClearNetworkTopicsLocked();
  void StoreValueLocked(TopicData& topic, const Value& value, bool fromNetwork);

  // Event generation (storage mutex held).
  TopicInfo MakeTopicInfo(const TopicData& topic) const;
  void NotifyTopicLocked(TopicData& topic, unsigned kind);
  void NotifyValueLocked(TopicData& topic, const Value& value, bool fromNetwork);
  void NotifyListenerValueLocked(const ListenerData& listener, TopicData& topic, const Value& value,
                                 unsigned kind, unsigned extraFlags);
  bool SubscriberAccepts(const SubscriberData& subscriber, const Value& value,
                         bool fromNetwork) const;
  void ImmediateEventsLocked(const ListenerData& listener);
  void ImmediateTopicLocked(const ListenerData& listener, TopicData& topic,
                            const PubSubOptions& options, NT_Type type);
  std::shared_ptr<ListenerThread> ListenerThreadLocked();

  const uint32_t m_slot;
  const NT_Inst m_handle;
  std::mutex m_mutex;  // the storage mutex

  // Keyed by handle, so in the order of creation until the index wraps. Indices are handed out
  // by a cursor that goes round the whole index space, skipping those in use: a freed topic's
  // handle comes back only after every other free index has been handed out (over a million
  // topics later), so a handle kept by mistake does not reach the next topic created.
  std::map<NT_Topic, std::unique_ptr<TopicData>> m_topics;
  const uint32_t m_topicIndexLimit;
  size_t m_topicLimit;  // at most m_topicIndexLimit; lower only in tests (SetTopicLimit)
  uint32_t m_nextTopic = 1;
  uint64_t m_topicsRefused = 0;  // creations refused since the last one that succeeded
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const noexcept {
      return std::hash<std::string_view>{}(name);
    }
  };
  std::unordered_map<std::string, TopicData*, NameHash, std::equal_to<>> m_topicsByName;
  std::unordered_map<NT_Handle, std::unique_ptr<PublisherData>> m_publishers;
  std::unordered_map<NT_Handle, std::unique_ptr<SubscriberData>> m_subscribers;
  std::unordered_map<NT_Handle, std::unique_ptr<MultiSubscriberData>> m_multiSubscribers;
  std::unordered_map<NT_Handle, std::unique_ptr<ListenerData>> m_listeners;
  std::vector<ListenerData*> m_instanceListeners;
  uint32_t m_nextPublisher = 1;
  uint32_t m_nextSubscriber = 1;
  uint32_t m_nextMultiSubscriber = 1;
  uint32_t m_nextListener = 1;

  std::shared_ptr<ListenerThread> m_listenerThread;  // created with the first listener
  std::map<std::string, NT_Publisher, std::less<>> m_schemaPublishers;

  // Network side. m_networkMutex serialises starting and stopping (which run outside the
  // storage mutex, since a network side calls back into the storage); m_network is read under
  // the storage mutex.
  std::mutex m_networkMutex;
  unsigned m_networkMode = 0;
  std::string m_identity;
  std::vector<std::pair<std::string, unsigned>> m_servers;
  std::unique_ptr<net::NetworkMode> m_networkOwner;
  net::NetworkMode* m_network = nullptr;
  std::shared_ptr<net::ChangeBacklog> m_backlog;  // m_network's, if it bounds its backlog
  std::optional<int64_t> m_serverTimeOffset;
  std::vector<ConnectionInfo> m_connections;
  bool m_shutdown = false;
};

template <typename Map>
NT_Handle InstanceStorage::AllocateHandle(HandleKind kind, uint32_t& next, const Map& inUse,
                                          uint32_t limit) const {
  for (uint32_t tries = 0; tries < limit; ++tries) {
    uint32_t index = next;
    next = next >= limit ? 1 : next + 1;
    NT_Handle handle = MakeHandle(kind, m_slot, index);
    if (!inUse.contains(handle)) return handle;
  }
  pyx::util::PrintErr("NetworkTables: out of handles\n");
  return 0;
}

}  // namespace wpi::nt::detail
