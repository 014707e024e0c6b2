/*
 * Implements the topic, publisher, subscriber, value and schema parts of one instance's storage.
 * Each public entry point takes the storage mutex, through a plain Lock for reads or a ChangeLock
 * where it may queue network work, then calls *Locked helpers that assume it is held. Publishers
 * and subscribers are owned by their handle maps, and topics hold raw pointers to them, so a
 * release unlinks the object from its topic before erasing it. Changes are mirrored to m_network
 * when installed and reported through the Notify helpers, and topics lose their value and are
 * freed as their users go.
 */
#include "Storage.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "pyx/platform/Clock.h"
#include "pyx/platform/Log.h"

namespace wpi::nt::detail {
namespace {

constexpr std::string_view kSchemaTopicPrefix = "/.schema/";

}  // namespace

// True when any prefix begins the name; an empty prefix list matches nothing, and an empty prefix
// matches every name.
bool MultiSubscriberData::Matches(std::string_view name) const noexcept {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& prefix) { return name.starts_with(prefix); });
}

// The index limit is clamped to 1..kMaxHandleIndex, so 0 becomes 1; the topic count limit starts
// equal to it.
InstanceStorage::InstanceStorage(uint32_t slot, NT_Inst handle, uint32_t topicIndexLimit)
    : m_slot(slot),
      m_handle(handle),
      m_topicIndexLimit(std::clamp<uint32_t>(topicIndexLimit, 1, kMaxHandleIndex)),
      m_topicLimit(m_topicIndexLimit) {}

// Lowering the limit only refuses later creations and frees nothing, so the count returned may
// exceed the new limit.
size_t InstanceStorage::SetTopicLimit(size_t limit) {
  Lock lock(m_mutex);
  m_topicLimit = std::min<size_t>(limit, m_topicIndexLimit);
  return m_topics.size();
}

InstanceStorage::~InstanceStorage() = default;

// ---- Lookups (storage mutex held) ----

TopicData* InstanceStorage::LookupTopic(NT_Handle handle) {
  // A handle of another kind or from another instance's slot is rejected before the map is
  // searched.
  if (KindOf(handle) != HandleKind::kTopic || InstanceOf(handle) != m_slot) return nullptr;
  auto it = m_topics.find(handle);
  return it == m_topics.end() ? nullptr : it->second.get();
}

TopicData* InstanceStorage::GetOrCreateTopic(std::string_view name, bool pin) {
  if (auto it = m_topicsByName.find(name); it != m_topicsByName.end()) {
    // Pinning is sticky: a lookup by name pins an existing topic, and nothing here unpins it.
    it->second->pinned |= pin;
    return it->second;
  }
  // Every topic here is held by something (see FreeIfUnusedLocked), so this is reached only with
  // that many live topics. A peer can keep asking: one line, then the count when it ends.
  if (m_topics.size() >= m_topicLimit) {
    // Post-increment: only the first refusal in a run prints; later ones are counted silently.
    if (m_topicsRefused++ == 0) {
      pyx::util::PrintErr("NetworkTables: out of topic handles (%zu topics); \"%.*s\" refused\n",
                          m_topics.size(), static_cast<int>(name.size()), name.data());
    }
    return nullptr;
  }
  // Reports the refusals after the first, e.g. five refusals then a success prints "4 more". The
  // counter resets even if the allocation below then fails.
  if (m_topicsRefused > 1) {
    pyx::util::PrintErr("NetworkTables: %llu more topics refused while out of topic handles\n",
                        static_cast<unsigned long long>(m_topicsRefused - 1));
  }
  m_topicsRefused = 0;
  const NT_Topic handle =
      AllocateHandle(HandleKind::kTopic, m_nextTopic, m_topics, m_topicIndexLimit);
  // Zero means no free index in the topic index space; AllocateHandle has already printed.
  if (handle == 0) return nullptr;
  auto topic = std::make_unique<TopicData>();
  topic->handle = handle;
  topic->name = name;
  topic->pinned = pin;
  // New topics are matched against existing prefix subscriptions here, since a multi-subscriber
  // scans topics only when it is created.
  for (auto& [multiHandle, multi] : m_multiSubscribers) {
    if (multi->Matches(topic->name)) topic->multiSubscribers.push_back(multi.get());
  }
  TopicData* raw = topic.get();
  // The name map's value points to the TopicData owned by m_topics, so FreeIfUnusedLocked erases
  // both entries together.
  m_topics.emplace(handle, std::move(topic));
  m_topicsByName.emplace(raw->name, raw);
  return raw;
}

PublisherData* InstanceStorage::LookupPublisher(NT_Handle handle) {
  auto it = m_publishers.find(handle);
  return it == m_publishers.end() ? nullptr : it->second.get();
}

SubscriberData* InstanceStorage::LookupSubscriber(NT_Handle handle) {
  auto it = m_subscribers.find(handle);
  return it == m_subscribers.end() ? nullptr : it->second.get();
}

MultiSubscriberData* InstanceStorage::LookupMultiSubscriber(NT_Handle handle) {
  auto it = m_multiSubscribers.find(handle);
  return it == m_multiSubscribers.end() ? nullptr : it->second.get();
}

// ---- Topics ----

NT_Topic InstanceStorage::GetTopic(std::string_view name) {
  Lock lock(m_mutex);
  // A name lookup always pins, so the returned handle stays valid for the instance's lifetime; 0
  // when the topic limit or handle space is exhausted.
  TopicData* topic = GetOrCreateTopic(name, true);
  return topic != nullptr ? topic->handle : 0;
}

std::vector<NT_Topic> InstanceStorage::GetTopics(std::string_view prefix, unsigned types) {
  Lock lock(m_mutex);
  std::vector<NT_Topic> result;
  for (const auto& [handle, topic] : m_topics) {
    // Only topics that exist (announced by the network or published here) are listed; a topic that
    // is merely looked up or subscribed is skipped.
    if (!topic->Exists() || !topic->name.starts_with(prefix)) continue;
    // `types` is tested as a bitmask of NT_Type values; 0 accepts every type.
    if (types != 0 && (topic->type & types) == 0) continue;
    result.push_back(topic->handle);
  }
  return result;
}

std::vector<TopicInfo> InstanceStorage::GetTopicInfos(std::string_view prefix, unsigned types) {
  Lock lock(m_mutex);
  std::vector<TopicInfo> result;
  for (const auto& [handle, topic] : m_topics) {
    if (!topic->Exists() || !topic->name.starts_with(prefix)) continue;
    if (types != 0 && (topic->type & types) == 0) continue;
    result.push_back(MakeTopicInfo(*topic));
  }
  return result;
}

std::optional<TopicInfo> InstanceStorage::GetTopicInfo(NT_Topic handle) {
  Lock lock(m_mutex);
  TopicData* topic = LookupTopic(handle);
  if (topic == nullptr) return std::nullopt;
  return MakeTopicInfo(*topic);
}

std::string InstanceStorage::GetTopicName(NT_Topic handle) {
  Lock lock(m_mutex);
  TopicData* topic = LookupTopic(handle);
  return topic != nullptr ? topic->name : std::string();
}

NT_Type InstanceStorage::GetTopicType(NT_Topic handle) {
  Lock lock(m_mutex);
  TopicData* topic = LookupTopic(handle);
  return topic != nullptr ? topic->type : NT_UNASSIGNED;
}

std::string InstanceStorage::GetTopicTypeString(NT_Topic handle) {
  Lock lock(m_mutex);
  TopicData* topic = LookupTopic(handle);
  return topic != nullptr ? topic->typeStr : std::string();
}

bool InstanceStorage::GetTopicExists(NT_Handle handle) {
  Lock lock(m_mutex);
  TopicData* topic = LookupTopic(handle);
  // Also accepts a publisher or subscriber handle and answers for its topic.
  if (topic == nullptr) {
    if (auto* pub = LookupPublisher(handle)) topic = pub->topic;
    if (auto* sub = LookupSubscriber(handle)) topic = sub->topic;
  }
  return topic != nullptr && topic->Exists();
}

nlohmann::json InstanceStorage::GetTopicProperty(NT_Topic handle, std::string_view name) {
  Lock lock(m_mutex);
  TopicData* topic = LookupTopic(handle);
  // An unknown handle yields JSON null, the same as an absent property.
  if (topic == nullptr) return nullptr;
  auto it = topic->properties.find(name);
  return it == topic->properties.end() ? nlohmann::json() : *it;
}

nlohmann::json InstanceStorage::GetTopicProperties(NT_Topic handle) {
  Lock lock(m_mutex);
  TopicData* topic = LookupTopic(handle);
  // An unknown handle yields an empty object, not null.
  return topic != nullptr ? topic->properties : nlohmann::json::object();
}

bool InstanceStorage::SetTopicProperties(NT_Topic handle, const nlohmann::json& update) {
  // Checked before taking the lock: a non-object update is refused with a message and touches
  // nothing.
  if (!update.is_object()) {
    pyx::util::PrintErr("NetworkTables: property update is not a JSON object\n");
    return false;
  }
  ChangeLock lock(*this);
  TopicData* topic = LookupTopic(handle);
  if (topic == nullptr) return false;
  // A local update is forwarded to the network side (sendToNetwork true).
  ApplyPropertiesLocked(*topic, update, true);
  return true;
}

uint64_t InstanceStorage::GetTopicUserValue(NT_Topic handle) {
  Lock lock(m_mutex);
  TopicData* topic = LookupTopic(handle);
  return topic != nullptr ? topic->userValue : 0;
}

void InstanceStorage::SetTopicUserValue(NT_Topic handle, uint64_t value) {
  Lock lock(m_mutex);
  // An unknown handle is ignored silently.
  if (TopicData* topic = LookupTopic(handle)) topic->userValue = value;
}

void InstanceStorage::RefreshPropertyFlags(TopicData& topic) {
  auto flag = [&](const char* name, bool whenAbsent) {
    auto it = topic.properties.find(name);
    // A missing or non-boolean property counts as absent, so {"cached": "yes"} leaves cached at
    // its default true.
    if (it == topic.properties.end() || !it->is_boolean()) return whenAbsent;
    return it->get<bool>();
  };
  topic.cached = flag("cached", true);
  topic.retained = flag("retained", false);
  topic.persistent = flag("persistent", false);
  // An uncached topic keeps no value, so turning caching off drops the stored copies at once.
  if (!topic.cached) {
    topic.lastValue = Value();
    topic.lastValueNetwork = Value();
    topic.lastValueFromNetwork = false;
  }
}

void InstanceStorage::ApplyPropertiesLocked(TopicData& topic, const nlohmann::json& update,
                                            bool sendToNetwork) {
  // An empty or non-object update changes, sends and notifies nothing.
  if (!update.is_object() || update.empty()) return;
  for (const auto& [key, value] : update.items()) {
    // JSON null deletes the key and any other value sets it, e.g. {"a": null, "b": 1} removes a
    // and sets b.
    if (value.is_null()) {
      topic.properties.erase(key);
    } else {
      topic.properties[key] = value;
    }
  }
  RefreshPropertyFlags(topic);
  // The network side receives the update as given, nulls included, not the merged object.
  if (sendToNetwork && m_network != nullptr)
    m_network->SetProperties(topic.handle, topic.name, update);
  // Property events go out only for a topic that exists.
  if (topic.Exists()) NotifyTopicLocked(topic, EventFlags::kProperties);
}

void InstanceStorage::ReplacePropertiesLocked(TopicData& topic, const nlohmann::json& properties) {
  // Replaces everything and neither notifies nor forwards; a non-object becomes {}.
  topic.properties = properties.is_object() ? properties : nlohmann::json::object();
  RefreshPropertyFlags(topic);
}

// ---- Publishers and subscribers ----

NT_Publisher InstanceStorage::Publish(NT_Topic handle, NT_Type type, std::string_view typeStr,
                                      const nlohmann::json& properties,
                                      const PubSubOptions& options) {
  ChangeLock lock(*this);
  TopicData* topic = LookupTopic(handle);
  if (topic == nullptr) return 0;
  return PublishLocked(*topic, type, typeStr, properties, options);
}

NT_Publisher InstanceStorage::PublishLocked(TopicData& topic, NT_Type type,
                                            std::string_view typeStr,
                                            const nlohmann::json& properties,
                                            const PubSubOptions& options) {
  // Both the type code and its string are required.
  if (type == NT_UNASSIGNED || typeStr.empty()) {
    pyx::util::PrintErr("NetworkTables: cannot publish \"%s\" without a type\n",
                        topic.name.c_str());
    return 0;
  }
  // A topic that exists with a type must be published with the same code and string; one without a
  // type takes any.
  if (topic.Exists() && topic.type != NT_UNASSIGNED &&
      (topic.type != type || topic.typeStr != typeStr)) {
    pyx::util::PrintErr("NetworkTables: cannot publish \"%s\" as \"%.*s\": it is \"%s\"\n",
                        topic.name.c_str(), static_cast<int>(typeStr.size()), typeStr.data(),
                        topic.typeStr.c_str());
    return 0;
  }
  // Zero means no free publisher index.
  NT_Publisher handle = AllocateHandle(HandleKind::kPublisher, m_nextPublisher, m_publishers);
  if (handle == 0) return 0;
  auto publisher = std::make_unique<PublisherData>();
  publisher->handle = handle;
  publisher->topic = &topic;
  publisher->type = type;
  publisher->options = options;

  // Captured before the push below, which by itself makes Exists() true.
  bool existed = topic.Exists();
  topic.publishers.push_back(publisher.get());
  // Only the publisher that makes the topic exist sets its type and properties; later publishers'
  // properties are not applied here.
  if (!existed) {
    topic.type = type;
    topic.typeStr = typeStr;
    // Not sent separately: the Publish call below carries the merged properties.
    if (properties.is_object()) ApplyPropertiesLocked(topic, properties, false);
  }
  if (m_network != nullptr) {
    m_network->Publish(handle, topic.handle, topic.name, topic.typeStr, topic.properties, options);
  }
  // The publish event fires only when this publisher made the topic exist.
  if (!existed) NotifyTopicLocked(topic, EventFlags::kPublish);
  // The map takes ownership last; the raw pointer already in topic.publishers stays valid because
  // the unique_ptr's object does not move.
  m_publishers.emplace(handle, std::move(publisher));
  return handle;
}

NT_Subscriber InstanceStorage::Subscribe(NT_Topic handle, NT_Type type, std::string_view typeStr,
                                         const PubSubOptions& options) {
  ChangeLock lock(*this);
  TopicData* topic = LookupTopic(handle);
  if (topic == nullptr) return 0;
  return SubscribeLocked(*topic, type, typeStr, options);
}

NT_Subscriber InstanceStorage::SubscribeLocked(TopicData& topic, NT_Type type,
                                               std::string_view typeStr,
                                               const PubSubOptions& options) {
  NT_Subscriber handle = AllocateHandle(HandleKind::kSubscriber, m_nextSubscriber, m_subscribers);
  if (handle == 0) return 0;
  auto subscriber = std::make_unique<SubscriberData>();
  subscriber->handle = handle;
  subscriber->topic = &topic;
  subscriber->type = type;
  subscriber->typeStr = typeStr;
  subscriber->options = options;
  // A single-topic subscription never matches by prefix, whatever the options said.
  subscriber->options.prefixMatch = false;
  topic.subscribers.push_back(subscriber.get());
  if (m_network != nullptr) {
    // Sent as a one-name list, the same call that multi-subscribers use with their prefixes.
    m_network->Subscribe(handle, std::span<const std::string>(&topic.name, 1), subscriber->options);
  }
  m_subscribers.emplace(handle, std::move(subscriber));
  return handle;
}

NT_MultiSubscriber InstanceStorage::SubscribeMultiple(std::span<const std::string_view> prefixes,
                                                      const PubSubOptions& options) {
  ChangeLock lock(*this);
  // The prefixes are copied into owned strings, which the multi-subscriber keeps after the call
  // returns.
  return SubscribeMultipleLocked(std::vector<std::string>(prefixes.begin(), prefixes.end()),
                                 options);
}

NT_MultiSubscriber InstanceStorage::SubscribeMultipleLocked(std::vector<std::string> prefixes,
                                                            const PubSubOptions& options) {
  NT_MultiSubscriber handle =
      AllocateHandle(HandleKind::kMultiSubscriber, m_nextMultiSubscriber, m_multiSubscribers);
  if (handle == 0) return 0;
  auto multi = std::make_unique<MultiSubscriberData>();
  multi->handle = handle;
  multi->prefixes = std::move(prefixes);
  multi->options = options;
  // A multi-subscriber always matches by prefix.
  multi->options.prefixMatch = true;
  // Existing topics are linked now; topics created later are linked by GetOrCreateTopic.
  for (auto& [topicHandle, topic] : m_topics) {
    if (multi->Matches(topic->name)) topic->multiSubscribers.push_back(multi.get());
  }
  if (m_network != nullptr) m_network->Subscribe(handle, multi->prefixes, multi->options);
  m_multiSubscribers.emplace(handle, std::move(multi));
  return handle;
}

void InstanceStorage::Release(NT_Handle handle) {
  ChangeLock lock(*this);
  ReleaseLocked(handle);
}

void InstanceStorage::ReleaseLocked(NT_Handle handle) {
  // A topic handle, any other kind and an unknown handle are ignored.
  switch (KindOf(handle)) {
    case HandleKind::kPublisher:
      if (auto* publisher = LookupPublisher(handle)) ReleasePublisherLocked(*publisher);
      break;
    case HandleKind::kSubscriber:
      if (auto* subscriber = LookupSubscriber(handle)) ReleaseSubscriberLocked(*subscriber);
      break;
    case HandleKind::kMultiSubscriber:
      if (auto* multi = LookupMultiSubscriber(handle)) ReleaseMultiSubscriberLocked(*multi);
      break;
    default:
      break;
  }
}

void InstanceStorage::ReleasePublisherLocked(PublisherData& publisher) {
  TopicData& topic = *publisher.topic;
  // The handle is copied because erasing it from m_publishers destroys the publisher.
  NT_Publisher handle = publisher.handle;
  // Unlinked first, so Exists() below reflects only the remaining publishers and the network's
  // announcement.
  EraseOne(topic.publishers, &publisher);
  if (m_network != nullptr) m_network->Unpublish(handle, topic.handle);
  // If others still publish the topic or the network announces it, it stays and may only lose its
  // value; otherwise it ceases with an unpublish event.
  if (topic.Exists()) {
    ResetIfUnusedLocked(topic);
  } else {
    TopicCeasedLocked(topic);
  }
  m_publishers.erase(handle);
  // May destroy the topic; `topic` must not be used after this call.
  FreeIfUnusedLocked(topic);
}

void InstanceStorage::ReleaseSubscriberLocked(SubscriberData& subscriber) {
  TopicData& topic = *subscriber.topic;
  NT_Subscriber handle = subscriber.handle;
  // Listeners are detached so none keeps a pointer to the released subscriber.
  for (ListenerData* listener : subscriber.listeners) listener->subscriber = nullptr;
  EraseOne(topic.subscribers, &subscriber);
  if (m_network != nullptr) m_network->Unsubscribe(handle);
  m_subscribers.erase(handle);
  ResetIfUnusedLocked(topic);
  FreeIfUnusedLocked(topic);
}

void InstanceStorage::ReleaseMultiSubscriberLocked(MultiSubscriberData& multi) {
  NT_MultiSubscriber handle = multi.handle;
  // Listeners are detached so none keeps a pointer to the released multi-subscriber.
  for (ListenerData* listener : multi.listeners) listener->multiSubscriber = nullptr;
  std::vector<TopicData*> matched;
  // Every topic is scanned, since the multi-subscriber keeps no list of its topics.
  for (auto& [topicHandle, topic] : m_topics) {
    auto it = std::find(topic->multiSubscribers.begin(), topic->multiSubscribers.end(), &multi);
    if (it == topic->multiSubscribers.end()) continue;
    topic->multiSubscribers.erase(it);
    matched.push_back(topic.get());
  }
  if (m_network != nullptr) m_network->Unsubscribe(handle);
  m_multiSubscribers.erase(handle);
  // No FreeIfUnusedLocked here: a prefix subscription never held these topics, so dropping it
  // cannot make one free.
  for (TopicData* topic : matched) ResetIfUnusedLocked(*topic);
}

void InstanceStorage::TopicCeasedLocked(TopicData& topic) {
  // The unpublish event is raised before the type and type string are cleared.
  NotifyTopicLocked(topic, EventFlags::kUnpublish);
  // Lets the next stored value become current whatever its time stamp, and hides the old value
  // from GetValue with currentOnly.
  topic.withdrawn = true;
  topic.type = NT_UNASSIGNED;
  topic.typeStr.clear();
  ResetIfUnusedLocked(topic);
}

// A topic that nobody here publishes or subscribes forgets its value, even while the server
// still announces it (as it does until it has answered this instance's last unpublish): no newer
// value reaches it, and a new publisher's default must find no value so that it is sent. Its
// name, handle, properties and user value stay until FreeIfUnusedLocked frees it.
void InstanceStorage::ResetIfUnusedLocked(TopicData& topic) {
  if (!topic.publishers.empty() || !topic.subscribers.empty() || !topic.multiSubscribers.empty()) {
    return;
  }
  topic.lastValue = Value();
  topic.lastValueNetwork = Value();
  topic.lastValueFromNetwork = false;
  topic.valueSeen = false;
}

// Names that peers announce and withdraw would otherwise stay for good, with their handles and
// properties: once nothing holds a topic (not pinned by a lookup by name, no publisher or
// subscriber here, not announced) it goes, with its value and user value. A prefix subscription
// does not hold it: matching topics are found again when one is created.
bool InstanceStorage::FreeIfUnusedLocked(TopicData& topic) {
  // Unlike ResetIfUnusedLocked, multi-subscribers are not checked.
  if (topic.pinned || topic.onNetwork || !topic.publishers.empty() || !topic.subscribers.empty()) {
    return false;
  }
  // Looked up by topic.name before m_topics.erase destroys the topic that owns that string.
  if (auto it = m_topicsByName.find(topic.name); it != m_topicsByName.end()) {
    m_topicsByName.erase(it);
  }
  m_topics.erase(topic.handle);
  return true;
}

NT_Topic InstanceStorage::GetTopicFromHandle(NT_Handle handle) {
  Lock lock(m_mutex);
  switch (KindOf(handle)) {
    case HandleKind::kTopic:
      // A topic handle is returned only while the topic is live.
      return LookupTopic(handle) != nullptr ? handle : 0;
    case HandleKind::kPublisher:
      if (auto* publisher = LookupPublisher(handle)) return publisher->topic->handle;
      return 0;
    case HandleKind::kSubscriber:
      if (auto* subscriber = LookupSubscriber(handle)) return subscriber->topic->handle;
      return 0;
    // A multi-subscriber has no single topic and yields 0, like any other kind.
    default:
      return 0;
  }
}

// ---- Values ----

namespace {

// Two values from the server are ordered by the server's clock, which stamped both: in local
// time, a later one could come out earlier, since the estimate of that clock that converts them
// may move between the two. A value without a server time (a default) is ordered by its local
// time, 0 as well.
bool AtLeastAsNew(const Value& value, bool fromNetwork, const Value& last, bool lastFromNetwork) {
  // Example: network values with server times 100 then 90: the second is older even if its
  // converted local time came out later.
  if (fromNetwork && lastFromNetwork && value.server_time() != 0 && last.server_time() != 0) {
    return value.server_time() >= last.server_time();
  }
  return value.time() >= last.time();
}

}  // namespace

void InstanceStorage::StoreValueLocked(TopicData& topic, const Value& value, bool fromNetwork) {
  // Set even for an uncached topic, so SetDefaultValue sees that a value was stored.
  topic.valueSeen = true;
  // The first value after a withdrawal is current whatever its time stamp: the copy kept from
  // before was stamped on another connection's clock (a server resends its values with their
  // original times, converted before the new link's clock is known; a publisher that comes
  // back replays a value stamped as set while offline), so comparing with it means nothing.
  const bool afterWithdrawal = std::exchange(topic.withdrawn, false);
  // An uncached topic stores nothing, yet the withdrawal flag above is still cleared.
  if (!topic.cached) return;
  // Otherwise the newest time stamp wins (equal times too), so a default (time 0) never
  // replaces a value.
  if (afterWithdrawal || !topic.lastValue.IsValid() ||
      AtLeastAsNew(value, fromNetwork, topic.lastValue, topic.lastValueFromNetwork)) {
    // Example: last local time 500; a new value at 500 replaces it and one at 400 does not, unless
    // the topic was withdrawn.
    topic.lastValue = value;
    topic.lastValueFromNetwork = fromNetwork;
  }
  if (!fromNetwork) {
    // The network's copy from before the withdrawal is not current either.
    if (afterWithdrawal) topic.lastValueNetwork = Value();
  } else if (afterWithdrawal || !topic.lastValueNetwork.IsValid() ||
             AtLeastAsNew(value, true, topic.lastValueNetwork, true)) {
    topic.lastValueNetwork = value;
  }
}

bool InstanceStorage::SetValue(NT_Publisher handle, const Value& value) {
  ChangeLock lock(*this);
  PublisherData* publisher = LookupPublisher(handle);
  if (publisher == nullptr) return false;
  Value stamped = value;
  // A zero time means now; e.g. time 1000 with a server offset of 50 gives server time 1050, and
  // with no offset known the server time equals the local time.
  if (stamped.time() == 0) stamped.SetTime(static_cast<int64_t>(pyx::util::NowMicros()));
  stamped.SetServerTime(stamped.time() + m_serverTimeOffset.value_or(0));
  return SetValueLocked(*publisher, stamped);
}

bool InstanceStorage::SetValueLocked(PublisherData& publisher, const Value& value) {
  // A value of another type than the publisher's is refused.
  if (value.type() != publisher.type) return false;
  TopicData& topic = *publisher.topic;
  // A repeat of a withdrawn value is not a duplicate: it makes the value current again.
  if (!publisher.options.keepDuplicates && topic.cached && !topic.withdrawn &&
      topic.lastValue.IsValid() && topic.lastValue == value) {
    // A suppressed duplicate still reports success, but it is neither sent nor notified.
    return true;
  }
  StoreValueLocked(topic, value, false);
  if (m_network != nullptr) m_network->SetValue(publisher.handle, value);
  NotifyValueLocked(topic, value, false);
  return true;
}

bool InstanceStorage::SetDefaultValue(NT_Publisher handle, const Value& value) {
  ChangeLock lock(*this);
  PublisherData* publisher = LookupPublisher(handle);
  if (publisher == nullptr || value.type() != publisher->type) return false;
  TopicData& topic = *publisher->topic;
  // Any value stored since the last reset, local or from the network, wins over a default.
  if (topic.valueSeen) return false;
  // Time 0 on both clocks: a default never overrides a value with a real time stamp.
  Value initial = value;
  initial.SetTime(0);
  initial.SetServerTime(0);
  StoreValueLocked(topic, initial, false);
  if (m_network != nullptr) m_network->SetValue(publisher->handle, initial);
  NotifyValueLocked(topic, initial, false);
  return true;
}

Value InstanceStorage::GetValue(NT_Handle handle, bool currentOnly) {
  Lock lock(m_mutex);
  auto latest = [currentOnly](const TopicData& topic, const Value& value) {
    // With currentOnly, a withdrawn topic reads as empty until a new value is stored.
    return currentOnly && topic.withdrawn ? Value() : value;
  };
  switch (KindOf(handle)) {
    case HandleKind::kSubscriber: {
      SubscriberData* subscriber = LookupSubscriber(handle);
      // A topics-only subscriber never sees values.
      if (subscriber == nullptr || subscriber->options.topicsOnly) return {};
      const TopicData& topic = *subscriber->topic;
      // excludeSelf reads only the copy that came from the network, skipping this instance's own
      // writes.
      const Value& value =
          subscriber->options.excludeSelf ? topic.lastValueNetwork : topic.lastValue;
      // A value of another type than the subscriber asked for reads as empty; NT_UNASSIGNED takes
      // any.
      return TypeMatches(subscriber->type, value) ? latest(topic, value) : Value();
    }
    case HandleKind::kPublisher: {
      PublisherData* publisher = LookupPublisher(handle);
      return publisher != nullptr ? latest(*publisher->topic, publisher->topic->lastValue)
                                  : Value();
    }
    case HandleKind::kTopic: {
      TopicData* topic = LookupTopic(handle);
      return topic != nullptr ? latest(*topic, topic->lastValue) : Value();
    }
    default:
      return {};
  }
}

// ---- Schemas ----

bool InstanceStorage::HasSchema(std::string_view name) {
  Lock lock(m_mutex);
  // True once a schema name was published here; names are never removed.
  return m_schemaPublishers.contains(name);
}

void InstanceStorage::AddSchema(std::string_view name, std::string_view typeStr,
                                std::span<const uint8_t> bytes) {
  Lock lock(m_mutex);
  // Does nothing after shutdown or for a name already published.
  if (m_shutdown || m_schemaPublishers.contains(name)) return;
  std::string topicName(kSchemaTopicPrefix);
  topicName += name;
  TopicData* topic = GetOrCreateTopic(topicName, true);
  if (topic == nullptr) return;
  NT_Publisher publisher =
      PublishLocked(*topic, NT_RAW, typeStr, nlohmann::json{{"retained", true}}, PubSubOptions{});
  // On failure the name is not recorded, so a later call can try again.
  if (publisher == 0) return;
  m_schemaPublishers.emplace(std::string(name), publisher);
  // Stamped with the local time now and the server offset, as SetValue does for a zero time; the
  // publisher was just created, so the lookup finds it.
  Value value = Value::MakeRaw(bytes, static_cast<int64_t>(pyx::util::NowMicros()));
  value.SetServerTime(value.time() + m_serverTimeOffset.value_or(0));
  SetValueLocked(*LookupPublisher(publisher), value);
}

}  // namespace wpi::nt::detail
