#pragma once

// The NetworkTables kit's operations by handle. The typed classes (NetworkTableInstance.h and
// the headers it includes) are thin wrappers over these. Every operation is safe from any
// thread; an operation on 0 or a stale handle does nothing and returns an empty result.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pyx/nt/Event.h"
#include "pyx/nt/NtTypes.h"
#include "pyx/nt/Value.h"

namespace wpi::nt {

// ---- Instances ----
// A new, empty instance; there is no process-wide default instance. 0 when none is free.
NT_Inst CreateInstance();
// Stops the instance's network side and listener thread and releases everything it holds.
// Its handles then name nothing.
void DestroyInstance(NT_Inst inst);
// The instance that a handle of any kind belongs to, 0 when there is none.
NT_Inst GetInstanceFromHandle(NT_Handle handle);
// The kit's clock: monotonic microseconds, the time base of local value time stamps.
int64_t Now();
// For tests of what runs out of topics: from now on the instance holds at most `limit` topics
// (those it holds stay), and a new name is refused as when the topic handles run out: its
// topic handle is 0. A limit at or above the handle space (SIZE_MAX) gives that space back.
// Returns how many topics the instance holds (0 for no instance).
size_t SetTopicLimitForTesting(NT_Inst inst, size_t limit);

// ---- Topics ----
// The topic of that name, created (without type, value or publisher) if it is new.
NT_Topic GetTopic(NT_Inst inst, std::string_view name);
// Topics that exist (are published here or announced by the network) whose names begin with
// the prefix; `types` is an OR of type codes, 0 for all.
std::vector<NT_Topic> GetTopics(NT_Inst inst, std::string_view prefix, unsigned types);
std::vector<TopicInfo> GetTopicInfo(NT_Inst inst, std::string_view prefix, unsigned types);
std::optional<TopicInfo> GetTopicInfo(NT_Topic topic);
std::string GetTopicName(NT_Topic topic);
NT_Type GetTopicType(NT_Topic topic);
std::string GetTopicTypeString(NT_Topic topic);
// Whether the topic (of a topic, publisher or subscriber handle) is published anywhere.
bool GetTopicExists(NT_Handle handle);
// A property's value, null when absent.
nlohmann::json GetTopicProperty(NT_Topic topic, std::string_view name);
void SetTopicProperty(NT_Topic topic, std::string_view name, const nlohmann::json& value);
void DeleteTopicProperty(NT_Topic topic, std::string_view name);
nlohmann::json GetTopicProperties(NT_Topic topic);
// Merges an update into the properties (a null value deletes that property); false when the
// update is not a JSON object or the handle names no topic.
bool SetTopicProperties(NT_Topic topic, const nlohmann::json& update);
void SetTopicCached(NT_Topic topic, bool value);
bool GetTopicCached(NT_Topic topic);
void SetTopicRetained(NT_Topic topic, bool value);
bool GetTopicRetained(NT_Topic topic);
void SetTopicPersistent(NT_Topic topic, bool value);
bool GetTopicPersistent(NT_Topic topic);

// The unsigned 64-bit value that the kit keeps in every topic record for its user: 0 until
// set, and 0 for anything that is not a topic handle of a live instance. Read and written
// under the instance's storage mutex; publishing, unpublishing, values and the reset of an
// unused topic leave it alone.
uint64_t GetTopicUserValue(NT_Topic topic);
void SetTopicUserValue(NT_Topic topic, uint64_t value);

// ---- Publishers and subscribers ----
// 0 when the topic is already published with another type or type string (one diagnostic
// line on standard error).
NT_Publisher Publish(NT_Topic topic, NT_Type type, std::string_view typeStr,
                     const PubSubOptions& options = {});
// Publish with initial properties, applied when this publish makes the topic exist.
NT_Publisher PublishEx(NT_Topic topic, NT_Type type, std::string_view typeStr,
                       const nlohmann::json& properties, const PubSubOptions& options = {});
// A subscriber of a type (NT_UNASSIGNED: any type): values of other types are not delivered.
NT_Subscriber Subscribe(NT_Topic topic, NT_Type type, std::string_view typeStr,
                        const PubSubOptions& options = {});
// Every topic whose name begins with one of the prefixes.
NT_MultiSubscriber SubscribeMultiple(NT_Inst inst, std::span<const std::string_view> prefixes,
                                     const PubSubOptions& options = {});
// Releases a publisher, subscriber or multi-subscriber. When the last publisher of a topic
// goes, the topic is unpublished (unless the network still announces it).
void Release(NT_Handle pubsub);
NT_Topic GetTopicFromHandle(NT_Handle pubsub);

// Sets a value through a publisher; a time of 0 is stamped with Now(). False when the handle
// is not a publisher or the value's type is not the publisher's. Without keep-duplicates a
// value equal to the topic's latest one is dropped.
bool SetEntryValue(NT_Publisher publisher, const Value& value);
// Sets the value with time 0 when the topic has had no value yet; false otherwise.
bool SetDefaultEntryValue(NT_Publisher publisher, const Value& value);
// The latest value of a subscriber's (or publisher's, or topic's) topic; NT_UNASSIGNED when
// there is none, when the topic is not cached, or when its type is not the subscriber's.
Value GetEntryValue(NT_Handle handle);
// As GetEntryValue, but NT_UNASSIGNED from the moment the topic is unpublished (withdrawn, or
// gone with the connection) until a new value is stored: a withdrawn value is not current.
Value GetCurrentEntryValue(NT_Handle handle);

// ---- Listeners ----
// A callback on a topic, subscriber or multi-subscriber handle (topic and value events of
// what it covers) or on an instance handle (connection and time-sync events). Callbacks run
// on the instance's listener thread, started by its first listener, one at a time in the
// order of the events. 0 when the handle names nothing.
NT_Listener AddListener(NT_Handle handle, unsigned mask, ListenerCallback callback);
// A callback on every topic whose name begins with one of the prefixes.
NT_Listener AddListener(NT_Inst inst, std::span<const std::string_view> prefixes, unsigned mask,
                        ListenerCallback callback);
// Returns once no call of the listener's callback runs and none will start. From inside a
// callback (on the listener thread) it returns at once: the call that runs is the caller's
// own and finishes normally; no later call starts.
void RemoveListener(NT_Listener listener);

// ---- Network ----
// The server that the client connects to.
void SetServer(NT_Inst inst, std::string_view serverName, unsigned port);
// Starts the instance as an NT4 client with an identity. Does nothing when the instance
// already runs as client or server. Whether it runs as client now: false when its thread could
// not be started (said in one line; the instance stays local and may be started again).
bool StartClient(NT_Inst inst, std::string_view identity);
// Starts the instance as an NT4 server. Empty names select the defaults: no persistence file,
// every address, no mDNS announcement. Whether it runs as server now: false when it cannot
// listen on the port or start its thread (said in one line; the instance stays local).
bool StartServer(NT_Inst inst, std::string_view persistFilename, std::string_view listenAddress,
                 std::string_view mdnsService, unsigned port);
void StopClient(NT_Inst inst);
void StopServer(NT_Inst inst);
// An OR of net::NetworkModeFlags.
unsigned GetNetworkMode(NT_Inst inst);
// Sends pending values now instead of at the next period.
void Flush(NT_Inst inst);
// Server time = local time + offset, once the clock is synchronised.
std::optional<int64_t> GetServerTimeOffset(NT_Inst inst);
std::vector<ConnectionInfo> GetConnections(NT_Inst inst);
bool IsConnected(NT_Inst inst);

// ---- Schemas ----
// Whether the instance holds a schema of that name.
bool HasSchema(NT_Inst inst, std::string_view name);
// Publishes a schema as the retained raw topic "/.schema/<name>" with the given type string;
// one schema per name: adding a name the instance already holds changes nothing.
void AddSchema(NT_Inst inst, std::string_view name, std::string_view typeStr,
               std::span<const uint8_t> schema);

}  // namespace wpi::nt
