// Listener events of an instance's storage: which listeners an event reaches, the immediate
// events of a new listener, and adding and removing listeners.

#include "Storage.h"

#include <utility>

namespace wpi::nt::detail {

// ---- Events (storage mutex held) ----

std::shared_ptr<ListenerThread> InstanceStorage::ListenerThreadLocked() {
  // Created on first need, so an instance that never gets a listener never owns a listener thread;
  // the Notify entry points below return early while it is null, because no listener can have been
  // registered yet.
  if (!m_listenerThread) m_listenerThread = std::make_shared<ListenerThread>();
  return m_listenerThread;
}

TopicInfo InstanceStorage::MakeTopicInfo(const TopicData& topic) const {
  // Each call serializes the properties to a fresh JSON string, which is why callers build it only
  // when some listener wants it.
  return TopicInfo{topic.handle, topic.name, topic.type, topic.typeStr, topic.properties.dump()};
}

// Reaches listeners attached to the topic's single-topic subscribers and to its multi-subscribers;
// a listener whose mask shares no bit with kind is skipped.
void InstanceStorage::NotifyTopicLocked(TopicData& topic, unsigned kind) {
  if (!m_listenerThread) return;
  std::optional<TopicInfo> info;
  auto notify = [&](const std::vector<ListenerData*>& listeners) {
    for (const ListenerData* listener : listeners) {
      if ((listener->mask & kind) == 0) continue;
      // Built at most once per call and only when some listener passes the mask test, so a topic
      // nobody listens to costs no properties dump; every queued event gets the same info.
      if (!info) info = MakeTopicInfo(topic);
      m_listenerThread->Enqueue(Event(listener->handle, kind, *info));
    }
  };
  for (const SubscriberData* subscriber : topic.subscribers) notify(subscriber->listeners);
  for (const MultiSubscriberData* multi : topic.multiSubscribers) notify(multi->listeners);
}

// A topics-only subscriber gets no values, and an excludeSelf subscriber gets only values from the
// network; otherwise the value's type must fit the subscriber's type.
bool InstanceStorage::SubscriberAccepts(const SubscriberData& subscriber, const Value& value,
                                        bool fromNetwork) const {
  if (subscriber.options.topicsOnly) return false;
  if (subscriber.options.excludeSelf && !fromNetwork) return false;
  return TypeMatches(subscriber.type, value);
}

// Precondition: the listener thread exists, since this does not check it; extraFlags is added to
// the event's flags but takes no part in the mask test, so kImmediate never filters a listener
// out.
void InstanceStorage::NotifyListenerValueLocked(const ListenerData& listener, TopicData& topic,
                                                const Value& value, unsigned kind,
                                                unsigned extraFlags) {
  if ((listener.mask & kind) == 0) return;
  m_listenerThread->Enqueue(Event(listener.handle, kind | extraFlags,
                                  ValueEventData{topic.handle, listener.target, value}));
}

void InstanceStorage::NotifyValueLocked(TopicData& topic, const Value& value, bool fromNetwork) {
  if (!m_listenerThread) return;
  // Example: a value from a peer gives kValueRemote, so a listener whose mask holds only
  // kValueLocal receives nothing for it.
  const unsigned kind = fromNetwork ? EventFlags::kValueRemote : EventFlags::kValueLocal;
  for (const SubscriberData* subscriber : topic.subscribers) {
    if (subscriber->listeners.empty() || !SubscriberAccepts(*subscriber, value, fromNetwork)) {
      continue;
    }
    for (const ListenerData* listener : subscriber->listeners) {
      NotifyListenerValueLocked(*listener, topic, value, kind, 0);
    }
  }
  // Multi-subscribers get the same topicsOnly and excludeSelf filters as SubscriberAccepts but no
  // type test.
  for (const MultiSubscriberData* multi : topic.multiSubscribers) {
    if (multi->listeners.empty() || multi->options.topicsOnly ||
        (multi->options.excludeSelf && !fromNetwork)) {
      continue;
    }
    for (const ListenerData* listener : multi->listeners) {
      NotifyListenerValueLocked(*listener, topic, value, kind, 0);
    }
  }
}

// The prototype carries the payload; each copy is stamped with the receiving listener's handle and
// gets kind as its only flag.
void InstanceStorage::NotifyInstanceLocked(unsigned kind, const Event& prototype) {
  if (!m_listenerThread) return;
  for (const ListenerData* listener : m_instanceListeners) {
    if ((listener->mask & kind) == 0) continue;
    Event event = prototype;
    event.listener = listener->handle;
    event.flags = kind;
    m_listenerThread->Enqueue(std::move(event));
  }
}

// Precondition: the listener thread exists; only AddListenerLocked reaches here, after creating
// it.
void InstanceStorage::ImmediateTopicLocked(const ListenerData& listener, TopicData& topic,
                                           const PubSubOptions& options, NT_Type type) {
  // A publish event is queued only for a topic that currently exists, so subscribing to a name
  // nobody has announced gives no immediate publish.
  if ((listener.mask & EventFlags::kPublish) != 0 && topic.Exists()) {
    m_listenerThread->Enqueue(Event(listener.handle, EventFlags::kPublish | EventFlags::kImmediate,
                                    MakeTopicInfo(topic)));
  }
  if ((listener.mask & EventFlags::kValueAll) == 0 || options.topicsOnly || !topic.cached) return;
  // With excludeSelf the last network value is replayed and counted as remote; otherwise the last
  // value is replayed with its own origin.
  const bool fromNetwork = options.excludeSelf || topic.lastValueFromNetwork;
  const Value& value = options.excludeSelf ? topic.lastValueNetwork : topic.lastValue;
  // No value event when that value is invalid, for instance when no network value has arrived yet,
  // or when it does not fit the requested type.
  if (!value.IsValid() || !TypeMatches(type, value)) return;
  // The value's own origin when the listener asked for it, else the kind it did ask for.
  unsigned kind = fromNetwork ? EventFlags::kValueRemote : EventFlags::kValueLocal;
  // Example: the last value is remote but the mask holds only kValueLocal; kind becomes
  // kValueLocal, which is never zero because the test above required some value bit, so the mask
  // test in NotifyListenerValueLocked passes.
  if ((listener.mask & kind) == 0) kind = listener.mask & EventFlags::kValueAll;
  NotifyListenerValueLocked(listener, topic, value, kind, EventFlags::kImmediate);
}

void InstanceStorage::ImmediateEventsLocked(const ListenerData& listener) {
  // The branches are tried in order, so a listener with a subscriber is treated only as a
  // single-topic listener.
  if ((listener.mask & EventFlags::kImmediate) == 0) return;
  if (listener.subscriber != nullptr) {
    const SubscriberData& subscriber = *listener.subscriber;
    ImmediateTopicLocked(listener, *subscriber.topic, subscriber.options, subscriber.type);
  } else if (listener.multiSubscriber != nullptr) {
    const MultiSubscriberData& multi = *listener.multiSubscriber;
    // Every known topic whose name the multi-subscriber matches is replayed, including topics that
    // do not currently exist, which then can only get a value event.
    for (auto& [handle, topic] : m_topics) {
      if (multi.Matches(topic->name)) {
        ImmediateTopicLocked(listener, *topic, multi.options, NT_UNASSIGNED);
      }
    }
  } else if (listener.onInstance) {
    if ((listener.mask & EventFlags::kConnected) != 0) {
      // One immediate connected event per connection currently held.
      for (const ConnectionInfo& info : m_connections) {
        m_listenerThread->Enqueue(
            Event(listener.handle, EventFlags::kConnected | EventFlags::kImmediate, info));
      }
    }
    // Sent only while an offset is known; the round-trip field is 0 because only the offset is
    // stored.
    if ((listener.mask & EventFlags::kTimeSync) != 0 && m_serverTimeOffset) {
      m_listenerThread->Enqueue(Event(listener.handle,
                                      EventFlags::kTimeSync | EventFlags::kImmediate,
                                      TimeSyncEventData{*m_serverTimeOffset, 0, true}));
    }
  }
}

// ---- Listeners ----

NT_Listener InstanceStorage::AddListener(NT_Handle handle, unsigned mask,
                                         ListenerCallback callback) {
  // Every failure returns 0: after shutdown, an unknown handle, another instance's handle, or a
  // handle kind that cannot be listened to.
  Lock lock(m_mutex);
  if (m_shutdown) return 0;
  ListenerData data;
  data.mask = mask;
  data.target = handle;
  switch (KindOf(handle)) {
    case HandleKind::kTopic: {
      // A listener on a topic subscribes it for its own sake: to values only when it asked for
      // value events.
      TopicData* topic = LookupTopic(handle);
      if (topic == nullptr) return 0;
      PubSubOptions options;
      // A listener without value bits gets a topics-only subscription, so the network side is not
      // asked for values nobody will see.
      options.topicsOnly = (mask & EventFlags::kValueAll) == 0;
      // Kept in owned so that removing the listener, or a failure below, releases this
      // subscription too.
      data.owned = SubscribeLocked(*topic, NT_UNASSIGNED, "", options);
      data.subscriber = LookupSubscriber(data.owned);
      if (data.subscriber == nullptr) return 0;
      break;
    }
    case HandleKind::kSubscriber:
      data.subscriber = LookupSubscriber(handle);
      if (data.subscriber == nullptr) return 0;
      break;
    case HandleKind::kMultiSubscriber:
      data.multiSubscriber = LookupMultiSubscriber(handle);
      if (data.multiSubscriber == nullptr) return 0;
      break;
    case HandleKind::kInstance:
      // Only this instance's own handle is accepted.
      if (handle != m_handle) return 0;
      data.onInstance = true;
      break;
    default:
      return 0;
  }
  return AddListenerLocked(std::move(data), std::move(callback));
}

NT_Listener InstanceStorage::AddPrefixListener(std::span<const std::string_view> prefixes,
                                               unsigned mask, ListenerCallback callback) {
  Lock lock(m_mutex);
  if (m_shutdown) return 0;
  PubSubOptions options;
  options.topicsOnly = (mask & EventFlags::kValueAll) == 0;
  ListenerData data;
  data.mask = mask;
  // The prefixes are copied into owned strings because the span of views need not outlive this
  // call.
  data.owned =
      SubscribeMultipleLocked(std::vector<std::string>(prefixes.begin(), prefixes.end()), options);
  data.multiSubscriber = LookupMultiSubscriber(data.owned);
  if (data.multiSubscriber == nullptr) return 0;
  // Events of a prefix listener name the multi-subscriber it owns as their target.
  data.target = data.owned;
  return AddListenerLocked(std::move(data), std::move(callback));
}

NT_Listener InstanceStorage::AddListenerLocked(ListenerData data, ListenerCallback callback) {
  NT_Listener handle = AllocateHandle(HandleKind::kListener, m_nextListener, m_listeners);
  if (handle == 0) {
    // The subscription made for this listener is released, so a failed add leaves no orphan
    // subscriber behind.
    if (data.owned != 0) ReleaseLocked(data.owned);
    return 0;
  }
  // Without a thread to call it the listener is refused (said in one line by the thread).
  if (!ListenerThreadLocked()->Add(handle, std::move(callback))) {
    if (data.owned != 0) ReleaseLocked(data.owned);
    return 0;
  }
  auto listener = std::make_unique<ListenerData>(std::move(data));
  listener->handle = handle;
  // These pushes are what make the Notify functions reach the listener; the pointer stays valid
  // after the unique_ptr moves into the map because the object itself does not move.
  if (listener->subscriber != nullptr) listener->subscriber->listeners.push_back(listener.get());
  if (listener->multiSubscriber != nullptr) {
    listener->multiSubscriber->listeners.push_back(listener.get());
  }
  if (listener->onInstance) m_instanceListeners.push_back(listener.get());
  // Queued while the storage mutex is held, so no notification can interleave and the immediate
  // events come before any later event for this listener.
  ImmediateEventsLocked(*listener);
  m_listeners.emplace(handle, std::move(listener));
  return handle;
}

// An unknown handle returns quietly, so removing a listener twice is harmless.
void InstanceStorage::RemoveListener(NT_Listener handle) {
  std::shared_ptr<ListenerThread> thread;
  {
    Lock lock(m_mutex);
    auto it = m_listeners.find(handle);
    if (it == m_listeners.end()) return;
    ListenerData& listener = *it->second;
    // The raw pointers are taken out of every vector before erase frees the ListenerData; a
    // pointer left behind would be followed by the next notification.
    if (listener.subscriber != nullptr) EraseOne(listener.subscriber->listeners, &listener);
    if (listener.multiSubscriber != nullptr) {
      EraseOne(listener.multiSubscriber->listeners, &listener);
    }
    if (listener.onInstance) EraseOne(m_instanceListeners, &listener);
    // Copied first because erase destroys the listener that holds it.
    NT_Handle owned = listener.owned;
    m_listeners.erase(it);
    if (owned != 0) ReleaseLocked(owned);
    // Held as a shared_ptr so the thread object stays alive once the mutex is released.
    thread = m_listenerThread;
  }
  // Outside the storage mutex: the callback that may be running can use the storage.
  if (thread) thread->Remove(handle);
}

}  // namespace wpi::nt::detail
