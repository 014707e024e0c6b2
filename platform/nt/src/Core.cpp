/*
 * Forwards each public NetworkTables call to the instance storage that owns its handle.
 * LookupInstance maps a handle of any kind to its instance. A null result (0, a stale handle or a
 * destroyed instance) becomes a neutral return: 0, an empty container, false, nullopt or an
 * unassigned Value. Calls that take an instance handle check its kind first, because
 * LookupInstance checks only the generation of instance handles and would otherwise accept a topic
 * or publisher handle as if it named its instance. The returned shared_ptr keeps the storage alive
 * for the whole call, even if DestroyInstance runs at the same time on another thread.
 */
#include "pyx/nt/Core.h"

#include "Handle.h"
#include "InstanceTable.h"
#include "pyx/platform/Clock.h"

namespace wpi::nt {

using detail::LookupInstance;

NT_Inst CreateInstance() { return detail::CreateInstance(); }

void DestroyInstance(NT_Inst inst) { detail::DestroyInstance(inst); }

// Accepts a handle of any kind and answers with the handle of the instance it belongs to, or 0
// when that instance is gone.
NT_Inst GetInstanceFromHandle(NT_Handle handle) {
  auto instance = LookupInstance(handle);
  return instance ? instance->Handle() : 0;
}

int64_t Now() { return static_cast<int64_t>(pyx::util::NowMicros()); }

// The kind check keeps a topic or publisher handle from reaching its instance here, since
// LookupInstance would resolve it like an instance handle.
size_t SetTopicLimitForTesting(NT_Inst inst, size_t limit) {
  if (detail::KindOf(inst) != detail::HandleKind::kInstance) return 0;
  auto instance = LookupInstance(inst);
  return instance ? instance->SetTopicLimit(limit) : 0;
}

NT_Topic GetTopic(NT_Inst inst, std::string_view name) {
  if (detail::KindOf(inst) != detail::HandleKind::kInstance) return 0;
  auto instance = LookupInstance(inst);
  return instance ? instance->GetTopic(name) : 0;
}

std::vector<NT_Topic> GetTopics(NT_Inst inst, std::string_view prefix, unsigned types) {
  if (detail::KindOf(inst) != detail::HandleKind::kInstance) return {};
  auto instance = LookupInstance(inst);
  return instance ? instance->GetTopics(prefix, types) : std::vector<NT_Topic>();
}

std::vector<TopicInfo> GetTopicInfo(NT_Inst inst, std::string_view prefix, unsigned types) {
  if (detail::KindOf(inst) != detail::HandleKind::kInstance) return {};
  auto instance = LookupInstance(inst);
  return instance ? instance->GetTopicInfos(prefix, types) : std::vector<TopicInfo>();
}

// Topic-based calls do no kind check of their own; a handle of another kind still reaches its
// instance, and the storage decides what to answer.
std::optional<TopicInfo> GetTopicInfo(NT_Topic topic) {
  auto instance = LookupInstance(topic);
  return instance ? instance->GetTopicInfo(topic) : std::nullopt;
}

std::string GetTopicName(NT_Topic topic) {
  auto instance = LookupInstance(topic);
  return instance ? instance->GetTopicName(topic) : std::string();
}

NT_Type GetTopicType(NT_Topic topic) {
  auto instance = LookupInstance(topic);
  return instance ? instance->GetTopicType(topic) : NT_UNASSIGNED;
}

std::string GetTopicTypeString(NT_Topic topic) {
  auto instance = LookupInstance(topic);
  return instance ? instance->GetTopicTypeString(topic) : std::string();
}

bool GetTopicExists(NT_Handle handle) {
  auto instance = LookupInstance(handle);
  return instance && instance->GetTopicExists(handle);
}

nlohmann::json GetTopicProperty(NT_Topic topic, std::string_view name) {
  auto instance = LookupInstance(topic);
  return instance ? instance->GetTopicProperty(topic, name) : nlohmann::json();
}

// Wraps the single property in a one-key object so that every property change goes through
// SetTopicProperties, e.g. name "cached" and value false give the update {"cached": false}.
void SetTopicProperty(NT_Topic topic, std::string_view name, const nlohmann::json& value) {
  nlohmann::json update = nlohmann::json::object();
  update[std::string(name)] = value;
  SetTopicProperties(topic, update);
}

// Deletion is expressed as a null value in the update object.
void DeleteTopicProperty(NT_Topic topic, std::string_view name) {
  SetTopicProperty(topic, name, nullptr);
}

nlohmann::json GetTopicProperties(NT_Topic topic) {
  auto instance = LookupInstance(topic);
  return instance ? instance->GetTopicProperties(topic) : nlohmann::json::object();
}

bool SetTopicProperties(NT_Topic topic, const nlohmann::json& update) {
  auto instance = LookupInstance(topic);
  return instance && instance->SetTopicProperties(topic, update);
}

void SetTopicCached(NT_Topic topic, bool value) { SetTopicProperty(topic, "cached", value); }

// Defaults to true: an absent or non-boolean property reads as null, and !is_boolean() then makes
// the result true. Only an explicit false turns caching off.
bool GetTopicCached(NT_Topic topic) {
  nlohmann::json value = GetTopicProperty(topic, "cached");
  return !value.is_boolean() || value.get<bool>();
}

// False removes the property instead of storing false; GetTopicRetained reads an absent property
// as false, so both forms read the same.
void SetTopicRetained(NT_Topic topic, bool value) {
  if (value) {
    SetTopicProperty(topic, "retained", true);
  } else {
    DeleteTopicProperty(topic, "retained");
  }
}

// Unlike the cached flag, an absent or non-boolean value reads as false.
bool GetTopicRetained(NT_Topic topic) {
  nlohmann::json value = GetTopicProperty(topic, "retained");
  return value.is_boolean() && value.get<bool>();
}

void SetTopicPersistent(NT_Topic topic, bool value) {
  if (value) {
    SetTopicProperty(topic, "persistent", true);
  } else {
    DeleteTopicProperty(topic, "persistent");
  }
}

bool GetTopicPersistent(NT_Topic topic) {
  nlohmann::json value = GetTopicProperty(topic, "persistent");
  return value.is_boolean() && value.get<bool>();
}

// The user value is kept per topic, so only topic handles are accepted here; any other kind gets
// 0.
uint64_t GetTopicUserValue(NT_Topic topic) {
  if (detail::KindOf(topic) != detail::HandleKind::kTopic) return 0;
  auto instance = LookupInstance(topic);
  return instance ? instance->GetTopicUserValue(topic) : 0;
}

void SetTopicUserValue(NT_Topic topic, uint64_t value) {
  if (detail::KindOf(topic) != detail::HandleKind::kTopic) return;
  if (auto instance = LookupInstance(topic)) instance->SetTopicUserValue(topic, value);
}

// Publish is PublishEx with an empty property object.
NT_Publisher Publish(NT_Topic topic, NT_Type type, std::string_view typeStr,
                     const PubSubOptions& options) {
  return PublishEx(topic, type, typeStr, nlohmann::json::object(), options);
}

NT_Publisher PublishEx(NT_Topic topic, NT_Type type, std::string_view typeStr,
                       const nlohmann::json& properties, const PubSubOptions& options) {
  auto instance = LookupInstance(topic);
  return instance ? instance->Publish(topic, type, typeStr, properties, options) : 0;
}

NT_Subscriber Subscribe(NT_Topic topic, NT_Type type, std::string_view typeStr,
                        const PubSubOptions& options) {
  auto instance = LookupInstance(topic);
  return instance ? instance->Subscribe(topic, type, typeStr, options) : 0;
}

// Takes a list of prefixes instead of a topic, so the instance handle is checked for its kind
// before the lookup.
NT_MultiSubscriber SubscribeMultiple(NT_Inst inst, std::span<const std::string_view> prefixes,
                                     const PubSubOptions& options) {
  if (detail::KindOf(inst) != detail::HandleKind::kInstance) return 0;
  auto instance = LookupInstance(inst);
  return instance ? instance->SubscribeMultiple(prefixes, options) : 0;
}

// Accepts any handle kind; the storage decides what the handle names and how it is released.
void Release(NT_Handle pubsub) {
  if (auto instance = LookupInstance(pubsub)) instance->Release(pubsub);
}

NT_Topic GetTopicFromHandle(NT_Handle pubsub) {
  auto instance = LookupInstance(pubsub);
  return instance ? instance->GetTopicFromHandle(pubsub) : 0;
}

bool SetEntryValue(NT_Publisher publisher, const Value& value) {
  auto instance = LookupInstance(publisher);
  return instance && instance->SetValue(publisher, value);
}

bool SetDefaultEntryValue(NT_Publisher publisher, const Value& value) {
  auto instance = LookupInstance(publisher);
  return instance && instance->SetDefaultValue(publisher, value);
}

Value GetEntryValue(NT_Handle handle) {
  auto instance = LookupInstance(handle);
  return instance ? instance->GetValue(handle) : Value();
}

// Differs from GetEntryValue only by passing true as the second argument, which GetEntryValue
// leaves at its default.
Value GetCurrentEntryValue(NT_Handle handle) {
  auto instance = LookupInstance(handle);
  return instance ? instance->GetValue(handle, true) : Value();
}

NT_Listener AddListener(NT_Handle handle, unsigned mask, ListenerCallback callback) {
  auto instance = LookupInstance(handle);
  return instance ? instance->AddListener(handle, mask, std::move(callback)) : 0;
}

// A prefix listener is bound to an instance, not to a topic, so the handle must be of instance
// kind.
NT_Listener AddListener(NT_Inst inst, std::span<const std::string_view> prefixes, unsigned mask,
                        ListenerCallback callback) {
  if (detail::KindOf(inst) != detail::HandleKind::kInstance) return 0;
  auto instance = LookupInstance(inst);
  return instance ? instance->AddPrefixListener(prefixes, mask, std::move(callback)) : 0;
}

// Only listener handles are passed on, so a topic or publisher handle never reaches
// RemoveListener.
void RemoveListener(NT_Listener listener) {
  if (detail::KindOf(listener) != detail::HandleKind::kListener) return;
  if (auto instance = LookupInstance(listener)) instance->RemoveListener(listener);
}

namespace {

// Shared by the network calls below: the same instance-kind check that the earlier functions write
// out inline, followed by the lookup.
std::shared_ptr<detail::InstanceStorage> LookupInstanceHandle(NT_Inst inst) {
  if (detail::KindOf(inst) != detail::HandleKind::kInstance) return nullptr;
  return LookupInstance(inst);
}

}  // namespace

// Wraps the one name and port in the list form that SetServers takes.
void SetServer(NT_Inst inst, std::string_view serverName, unsigned port) {
  if (auto instance = LookupInstanceHandle(inst)) {
    instance->SetServers({{std::string(serverName), port}});
  }
}

bool StartClient(NT_Inst inst, std::string_view identity) {
  auto instance = LookupInstanceHandle(inst);
  return instance && instance->StartClient(identity);
}

bool StartServer(NT_Inst inst, std::string_view persistFilename, std::string_view listenAddress,
                 std::string_view mdnsService, unsigned port) {
  auto instance = LookupInstanceHandle(inst);
  // The settings are built in the order persistFilename, listenAddress, mdnsService, port, so the
  // fields of ServerSettings must keep that order.
  return instance && instance->StartServer(net::ServerSettings{std::string(persistFilename),
                                                               std::string(listenAddress),
                                                               std::string(mdnsService), port});
}

void StopClient(NT_Inst inst) {
  if (auto instance = LookupInstanceHandle(inst)) instance->StopClient();
}

void StopServer(NT_Inst inst) {
  if (auto instance = LookupInstanceHandle(inst)) instance->StopServer();
}

unsigned GetNetworkMode(NT_Inst inst) {
  auto instance = LookupInstanceHandle(inst);
  return instance ? instance->GetNetworkMode() : 0;
}

void Flush(NT_Inst inst) {
  if (auto instance = LookupInstanceHandle(inst)) instance->Flush();
}

std::optional<int64_t> GetServerTimeOffset(NT_Inst inst) {
  auto instance = LookupInstanceHandle(inst);
  return instance ? instance->GetServerTimeOffset() : std::nullopt;
}

std::vector<ConnectionInfo> GetConnections(NT_Inst inst) {
  auto instance = LookupInstanceHandle(inst);
  return instance ? instance->GetConnections() : std::vector<ConnectionInfo>();
}

// True when at least one connection is listed; building that list is the price of the check.
bool IsConnected(NT_Inst inst) { return !GetConnections(inst).empty(); }

bool HasSchema(NT_Inst inst, std::string_view name) {
  auto instance = LookupInstanceHandle(inst);
  return instance && instance->HasSchema(name);
}

void AddSchema(NT_Inst inst, std::string_view name, std::string_view typeStr,
               std::span<const uint8_t> schema) {
  if (auto instance = LookupInstanceHandle(inst)) instance->AddSchema(name, typeStr, schema);
}

}  // namespace wpi::nt

namespace wpi::nt::net {

using detail::LookupInstance;

// Entry points through which the network layer feeds remote announcements, values, connections and
// time sync into the storage. Calls keyed by instance use LookupInstanceHandle from the enclosing
// namespace.
NT_Topic RemoteAnnounce(NT_Inst inst, std::string_view name, std::string_view typeStr,
                        const nlohmann::json& properties) {
  auto instance = LookupInstanceHandle(inst);
  return instance ? instance->RemoteAnnounce(name, typeStr, properties) : 0;
}

void RemoteUnannounce(NT_Inst inst, std::string_view name) {
  if (auto instance = LookupInstanceHandle(inst)) instance->RemoteUnannounce(name);
}

void RemotePropertiesUpdate(NT_Inst inst, std::string_view name, const nlohmann::json& update) {
  if (auto instance = LookupInstanceHandle(inst)) instance->RemotePropertiesUpdate(name, update);
}

// Keyed by topic handle, so the kind is checked against kTopic instead of kInstance.
void RemoteSetValue(NT_Topic topic, const Value& value) {
  if (detail::KindOf(topic) != detail::HandleKind::kTopic) return;
  if (auto instance = LookupInstance(topic)) instance->RemoteSetValue(topic, value);
}

void RemoteClearAll(NT_Inst inst) {
  if (auto instance = LookupInstanceHandle(inst)) instance->RemoteClearAll();
}

void RemoteConnected(NT_Inst inst, const ConnectionInfo& info) {
  if (auto instance = LookupInstanceHandle(inst)) instance->RemoteConnected(info);
}

void RemoteDisconnected(NT_Inst inst, const ConnectionInfo& info) {
  if (auto instance = LookupInstanceHandle(inst)) instance->RemoteDisconnected(info);
}

void RemoteTimeSync(NT_Inst inst, int64_t serverTimeOffset, int64_t rtt2, bool valid) {
  if (auto instance = LookupInstanceHandle(inst))
    instance->RemoteTimeSync(serverTimeOffset, rtt2, valid);
}

// The changes are passed by non-const reference, so the storage may alter them while replaying.
void ReplayLocal(NT_Inst inst, LocalChanges& changes) {
  if (auto instance = LookupInstanceHandle(inst)) instance->ReplayLocal(changes);
}

}  // namespace wpi::nt::net
