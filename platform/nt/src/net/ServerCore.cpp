#include "ServerCore.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <set>
#include <utility>
#include <variant>

#include "CountValuesSent.h"
#include "ValueCodec.h"
#include "WsConnection.h"
#include "pyx/platform/Log.h"

namespace wpi::nt::net {

namespace wire = pyx::nt::wire;

static_assert(kMaxSentMessageBytes == kMaxWsMessageBytes,
              "the server sends no message that its peers refuse");
static_assert(wire::kMaxTextFrameBytes <= kMaxWsMessageBytes);
// After a pause a connection still hands over the rest of the read under way: at most one
// message that began before it and the rest of a read buffer (libuv asks for 64 KiB).
static_assert(kPauseInputBytesPerClient + kMaxWsMessageBytes + (size_t{64} << 10) <=
                  kMaxQueuedInputBytesPerClient,
              "a paused client stays under the drop limit");
static_assert(kResumeInputBytesPerClient < kPauseInputBytesPerClient);
// A value sent below the skip mark fits under the connection's limit, with room to spare for
// the announcements and the latest-only values that are not held to the mark.
static_assert(kSkipSubscriberOutputBytes + kMaxSentMessageBytes < kMaxPendingWriteBytes,
              "a value sent to a slow client of this process never drops it");
static_assert(kReleaseSubscriberOutputBytes < kHoldSubscriberOutputBytes &&
              kHoldSubscriberOutputBytes < kSkipSubscriberOutputBytes);

struct ServerCore::Topic {
  std::string name;
  int64_t id = 0;
  std::string typeStr;
  nlohmann::json properties = nlohmann::json::object();
  bool cached = true;
  bool retained = false;
  bool persistent = false;
  size_t publishers = 0;
  // Whom the topic counts against: the client that created it while that one is connected,
  // then (kept without a publisher) the departed clients' room, or nobody.
  enum class Charge : uint8_t { kNone, kClient, kDeparted };
  Charge charge = Charge::kNone;
  uint32_t creator = 0;
  NT_Topic localHandle = 0;
  Value last;               // cached topics: the value with the largest time stamp
  uint32_t lastSetter = 0;  // the client that set `last`, and its publisher
  int64_t lastPubuid = 0;
  // The encoded size of `last`, charged to the server's total and to the client that set it
  // while that one is connected (null: the local client, or one that left).
  size_t lastBytes = 0;
  Client* lastOwner = nullptr;

  void RefreshFlags() {
    auto flag = [&](const char* key, bool fallback) {
      auto it = properties.find(key);
      return it != properties.end() && it->is_boolean() ? it->get<bool>() : fallback;
    };
    cached = flag("cached", true);
    retained = flag("retained", false);
    persistent = flag("persistent", false);
  }
};

// A frame of a client, or what is left of it, waiting for a slice.
struct ServerCore::QueuedFrame {
  bool binary = false;
  bool parsed = false;
  std::string text;                           // text, until parsed into `messages`
  std::vector<wire::ClientMessage> messages;  // ... from `next` on
  size_t next = 0;
  std::vector<uint8_t> bytes;  // binary: the messages not yet run
  size_t charge = 0;           // bytes counted against the queue limits
};

struct ServerCore::Client {
  uint32_t id = 0;
  std::string name;
  std::string requestedName;
  bool v41 = true;
  ClientOutput* output = nullptr;  // null: the local client
  std::unordered_map<int64_t, Topic*> publishers;
  std::unordered_map<int64_t, Subscription> subscriptions;
  std::multiset<double> periods;  // of the subscriptions that want values
  std::unordered_map<Topic*, Interest> interests;
  std::vector<Topic*> pendingTopics;  // topics with a value waiting for the period
  int64_t lastPeriodicSend = 0;
  wire::TextFrameWriter text;
  // Replaced by a new one when a large message grew it.
  std::unique_ptr<pyx::util::SmallByteBuffer<512>> binary =
      std::make_unique<pyx::util::SmallByteBuffer<512>>();
  unsigned* diagnostics = nullptr;     // shared by the clients of one name
  std::unordered_set<Topic*> created;  // the topics that count against this client
  uint8_t limitsReached = 0;           // Limit bits
  size_t patterns = 0;                 // names and prefixes of its subscriptions
  size_t patternBytes = 0;
  size_t valueBytes = 0;                  // of the topics' last values that it set
  std::unordered_set<Topic*> valuesHeld;  // ... those topics
  std::deque<QueuedFrame> queued;         // frames waiting for their turn
  size_t queuedBytes = 0;
  bool queueFull = false;    // its waiting frames reached the pause mark
  uint32_t heldBy = 0;       // slow subscribers that hold it back
  bool inputPaused = false;  // told to PauseInput
  bool dropped = false;
  bool own = false;  // a client of this process
  // The clients it holds back (as a slow subscriber of this process), by id: a client that
  // left meanwhile is simply not found.
  std::vector<uint32_t> holding;
  uint64_t valuesSkipped = 0;  // not sent to it for its unsent output, not said yet

  bool IsLocal() const noexcept { return output == nullptr; }
};

// Counts the messages of one slice and says when it is over.
class ServerCore::Slice {
 public:
  explicit Slice(const CoreLimits& limits)
      : m_limits(limits), m_start(std::chrono::steady_clock::now()) {}

  // Whether the next message has to wait; when not, it counts as run.
  bool Over() {
    if (m_done >= m_limits.minMessagesPerSlice &&
        std::chrono::steady_clock::now() - m_start >= m_limits.sliceTime) {
      return true;
    }
    ++m_done;
    return false;
  }

 private:
  const CoreLimits& m_limits;
  const std::chrono::steady_clock::time_point m_start;
  size_t m_done = 0;
};

// The subscriptions of every client by the names and prefixes they hold, so that a new topic
// finds the subscriptions that match it at a cost that depends on its name and on those
// matches, not on the other subscriptions. Prefixes live in a radix tree: a node's label
// continues its parent's, and a topic name walks down the one path of labels it starts with.
struct ServerCore::PatternIndex {
  struct Entry {
    Client* client;
    const Subscription* subscription;
    bool operator==(const Entry&) const = default;
  };
  struct Node {
    std::string label;  // what this node adds to its parent's prefix
    Node* parent = nullptr;
    std::vector<Entry> entries;  // subscriptions with the node's prefix
    std::map<unsigned char, std::unique_ptr<Node>> children;  // by their label's first byte
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };

  std::unordered_map<std::string, std::vector<Entry>, StringHash, std::equal_to<>> exact;
  Node root;

  void Add(Client& client, const Subscription& sub) {
    const Entry entry{&client, &sub};
    for (const std::string& name : sub.names) {
      if (sub.options.prefix) {
        Insert(name)->entries.push_back(entry);
      } else {
        exact[name].push_back(entry);
      }
    }
  }

  void Remove(Client& client, const Subscription& sub) {
    const Entry entry{&client, &sub};
    for (const std::string& name : sub.names) {
      if (sub.options.prefix) {
        if (Node* node = Find(name)) {
          Erase(node->entries, entry);
          Prune(node);
        }
      } else if (auto it = exact.find(name); it != exact.end()) {
        Erase(it->second, entry);
        if (it->second.empty()) exact.erase(it);
      }
    }
  }

  // Calls `visit` for each subscription entry that matches the name: an entry per matching
  // subscription, since a subscription's names and prefixes match disjoint sets of topics.
  template <typename Visit>
  void ForEachMatch(std::string_view name, Visit&& visit) const {
    if (auto it = exact.find(name); it != exact.end()) {
      for (const Entry& entry : it->second) visit(entry);
    }
    const Node* node = &root;
    size_t at = 0;
    for (;;) {
      for (const Entry& entry : node->entries) visit(entry);
      if (at == name.size()) return;
      auto child = node->children.find(static_cast<unsigned char>(name[at]));
      if (child == node->children.end()) return;
      const std::string& label = child->second->label;
      if (name.compare(at, label.size(), label) != 0) return;
      at += label.size();
      node = child->second.get();
    }
  }

 private:
  static void Erase(std::vector<Entry>& entries, const Entry& entry) {
    auto it = std::find(entries.begin(), entries.end(), entry);
    if (it == entries.end()) return;
    *it = entries.back();
    entries.pop_back();
  }

  static size_t Common(std::string_view a, std::string_view b) {
    size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
  }

  // The node of the prefix, made (splitting a label) when there is none.
  Node* Insert(std::string_view prefix) {
    Node* node = &root;
    while (!prefix.empty()) {
      auto& slot = node->children[static_cast<unsigned char>(prefix[0])];
      if (!slot) {
        slot = std::make_unique<Node>();
        slot->label = prefix;
        slot->parent = node;
        return slot.get();
      }
      Node* child = slot.get();
      const size_t common = Common(child->label, prefix);
      if (common < child->label.size()) {
        // The child's label goes beyond the prefix or departs from it: a node for their
        // common part takes its place.
        auto middle = std::make_unique<Node>();
        middle->label = child->label.substr(0, common);
        middle->parent = node;
        std::unique_ptr<Node> moved = std::move(slot);
        moved->label.erase(0, common);
        moved->parent = middle.get();
        middle->children.emplace(static_cast<unsigned char>(moved->label[0]), std::move(moved));
        slot = std::move(middle);
        child = slot.get();
      }
      prefix.remove_prefix(common);
      node = child;
    }
    return node;
  }

  Node* Find(std::string_view prefix) {
    Node* node = &root;
    while (!prefix.empty()) {
      auto it = node->children.find(static_cast<unsigned char>(prefix[0]));
      if (it == node->children.end() || !prefix.starts_with(it->second->label)) return nullptr;
      prefix.remove_prefix(it->second->label.size());
      node = it->second.get();
    }
    return node;
  }

  // Removes nodes that hold nothing, and merges a node left with one child into it.
  void Prune(Node* node) {
    while (node != &root && node->entries.empty()) {
      Node* parent = node->parent;
      const auto key = static_cast<unsigned char>(node->label[0]);
      if (node->children.empty()) {
        parent->children.erase(key);
      } else if (node->children.size() == 1) {
        std::unique_ptr<Node> only = std::move(node->children.begin()->second);
        only->label.insert(0, node->label);
        only->parent = parent;
        parent->children[key] = std::move(only);  // frees `node`
        return;
      } else {
        return;
      }
      node = parent;
    }
  }
};

ServerCore::ServerCore(LocalSink* local, const CoreLimits& limits)
    : m_local(local),
      m_limits(limits),
      m_index(std::make_unique<PatternIndex>()),
      m_encoded(std::make_unique<pyx::util::SmallByteBuffer<512>>()) {
  auto client = std::make_unique<Client>();
  client->id = 0;
  client->name = "(server)";
  client->diagnostics = &m_otherDiagnostics;
  m_clients.emplace(0, std::move(client));
}

ServerCore::~ServerCore() = default;

ServerCore::Client* ServerCore::LookupClient(uint32_t id) {
  auto it = m_clients.find(id);
  return it == m_clients.end() ? nullptr : it->second.get();
}

ServerCore::Topic* ServerCore::FindTopic(std::string_view name) {
  auto it = m_topicsByName.find(name);
  return it == m_topicsByName.end() ? nullptr : it->second.get();
}

void LimitLog::Print(const char* format, ...) {
  const auto now = std::chrono::steady_clock::now();
  if (now - m_windowStart >= std::chrono::seconds(1)) {
    m_windowStart = now;
    m_inWindow = 0;
  }
  if (m_inWindow >= kMaxLimitLinesPerSecond) {
    ++m_suppressed;
    return;
  }
  ++m_inWindow;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  if (m_suppressed > 0) {
    pyx::util::PrintErr("%s (and %llu such lines not printed)\n", line,
                        static_cast<unsigned long long>(m_suppressed));
    m_suppressed = 0;
  } else {
    pyx::util::PrintErr("%s\n", line);
  }
}

void ServerCore::Diagnose(Client& client, const char* what) {
  unsigned& count = *client.diagnostics;
  if (count < kMaxDiagnosticsPerClient) {
    pyx::util::PrintErr("NetworkTables server: client \"%s\": %s (ignored)\n", client.name.c_str(),
                        what);
  } else if (count == kMaxDiagnosticsPerClient) {
    m_limitLog.Print(
        "NetworkTables server: client \"%s\" reached the limit of %u diagnostic lines; "
        "its further problems are ignored silently",
        client.name.c_str(), kMaxDiagnosticsPerClient);
  } else {
    return;
  }
  ++count;
}

void ServerCore::ReachLimit(Client& client, Limit limit, size_t bound, const char* what) {
  if ((client.limitsReached & limit) != 0) return;
  client.limitsReached |= limit;
  m_limitLog.Print(
      "NetworkTables server: client \"%s\" reached the limit of %zu %s; more are refused",
      client.name.c_str(), bound, what);
}

unsigned* ServerCore::DiagnosticCount(const std::string& name) {
  auto it = m_diagnosticsByName.find(name);
  if (it != m_diagnosticsByName.end()) return &it->second;
  if (m_diagnosticsByName.size() >= kMaxDiagnosedNames) return &m_otherDiagnostics;
  // Elements of an unordered map keep their address while the map grows.
  return &m_diagnosticsByName.emplace(name, 0).first->second;
}

// ---- Clients ----

uint32_t ServerCore::AddClient(std::string_view name, bool v41, ClientOutput* output,
                               std::string* uniqueName) {
  std::string requested{name};
  NameUse& use = m_nameUses[requested];
  ++use.clients;
  std::string unique = requested;
  while (m_namesInUse.contains(unique)) unique = requested + "@" + std::to_string(use.next++);
  m_namesInUse.insert(unique);
  uint32_t id = m_nextClientId++;
  if (m_nextClientId == 0) m_nextClientId = 1;
  auto client = std::make_unique<Client>();
  client->id = id;
  client->name = unique;
  client->requestedName = std::move(requested);
  client->diagnostics = DiagnosticCount(client->requestedName);
  client->v41 = v41;
  client->output = output;
  client->own = output != nullptr && output->IsOwnClient();
  if (uniqueName != nullptr) *uniqueName = unique;
  m_clients.emplace(id, std::move(client));
  return id;
}

void ServerCore::RemoveClient(uint32_t id) {
  if (id == 0) return;
  auto it = m_clients.find(id);
  if (it == m_clients.end()) return;
  ReleaseHeld(*it->second);
  std::unique_ptr<Client> client = std::move(it->second);
  m_clients.erase(it);
  for (const auto& [subuid, sub] : client->subscriptions) m_index->Remove(*client, sub);
  m_queuedInputBytes -= client->queuedBytes;
  std::erase(m_busy, id);
  // Its topics' last values stay charged to the server's total only.
  for (Topic* topic : client->valuesHeld) topic->lastOwner = nullptr;
  m_namesInUse.erase(client->name);
  if (auto use = m_nameUses.find(client->requestedName);
      use != m_nameUses.end() && --use->second.clients == 0) {
    m_nameUses.erase(use);
  }
  // The topics it created count against nobody now; those it leaves without publishers are
  // kept only if they are retained and there is room, and never when it reached its budget.
  std::vector<Topic*> touched(client->created.begin(), client->created.end());
  for (Topic* topic : touched) topic->charge = Topic::Charge::kNone;
  // The implicit unpublish of each of the lost client's publishers.
  for (const auto& [pubuid, topic] : client->publishers) {
    PublisherGone(*client, pubuid, *topic);
    touched.push_back(topic);
  }
  client->publishers.clear();
  std::sort(touched.begin(), touched.end(),
            [](const Topic* a, const Topic* b) { return a->id < b->id; });
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  const bool flooded = (client->limitsReached & kLimitClientTopics) != 0;
  for (Topic* topic : touched) DeleteIfUnused(*topic, flooded && client->created.contains(topic));
  FlushOutputs();
}

// ---- Frames ----

void ServerCore::HandleText(uint32_t id, std::string_view frame) {
  Client* client = LookupClient(id);
  if (client == nullptr || client->IsLocal() || client->dropped) return;
  try {
    Slice slice(m_limits);
    if (client->queued.empty()) {
      // The usual case: the frame runs at once, and only what the slice leaves is kept.
      m_messages.clear();
      wire::TextParseReport report = wire::ParseClientMessages(frame, m_messages);
      if (!report.clean()) Diagnose(*client, report.problem);
      size_t next = 0;
      if (!RunText(*client, m_messages, next, slice)) {
        QueuedFrame rest;
        rest.parsed = true;
        rest.messages = std::move(m_messages);
        rest.next = next;
        m_messages.clear();
        Enqueue(*client, std::move(rest), frame.size());
      }
      m_messages.clear();
    } else {
      // Its turn comes with the next slice of waiting frames (which knows the time that the
      // answers to time requests among them need).
      QueuedFrame queued;
      queued.text = frame;
      Enqueue(*client, std::move(queued), frame.size());
    }
  } catch (const std::bad_alloc&) {
    DropClient(*client, "out of memory while handling its message");
  }
  FlushOutputs();
}

void ServerCore::HandleBinary(uint32_t id, std::span<const uint8_t> frame, int64_t now) {
  Client* client = LookupClient(id);
  if (client == nullptr || client->IsLocal() || client->dropped) return;
  try {
    Slice slice(m_limits);
    if (client->queued.empty()) {
      size_t offset = 0;
      if (!RunBinary(*client, frame, offset, slice, now)) {
        QueuedFrame rest;
        rest.binary = true;
        rest.bytes.assign(frame.begin() + static_cast<std::ptrdiff_t>(offset), frame.end());
        const size_t bytes = rest.bytes.size();
        Enqueue(*client, std::move(rest), bytes);
      }
    } else {
      // Its turn comes with the next slice of waiting frames: run here, every frame that a
      // read brings would add a slice, and one read of many frames would hold the loop up.
      QueuedFrame queued;
      queued.binary = true;
      queued.bytes.assign(frame.begin(), frame.end());
      Enqueue(*client, std::move(queued), frame.size());
    }
  } catch (const std::bad_alloc&) {
    DropClient(*client, "out of memory while handling its values");
  }
  FlushOutputs();
}

void ServerCore::ContinueQueued(int64_t now) {
  Slice slice(m_limits);
  // Each client waiting at the start gets its turn at most once, so that the slice ends.
  for (size_t turns = m_busy.size(); turns > 0 && !m_busy.empty(); --turns) {
    const uint32_t id = m_busy.front();
    m_busy.pop_front();
    Client* client = LookupClient(id);
    if (client == nullptr || client->queued.empty()) continue;
    bool done = false;
    try {
      done = RunQueued(*client, slice, now);
    } catch (const std::bad_alloc&) {
      DropClient(*client, "out of memory while handling its messages");
      continue;
    }
    if (!done) {
      m_busy.push_back(id);
      break;
    }
  }
  FlushOutputs();
}

bool ServerCore::Enqueue(Client& client, QueuedFrame frame, size_t bytes) {
  if (client.queuedBytes + bytes > m_limits.maxQueuedInputBytesPerClient ||
      m_queuedInputBytes + bytes > m_limits.maxQueuedInputBytes) {
    DropClient(client, "its messages waiting to be handled are over the limit");
    return false;
  }
  frame.charge = bytes;
  if (client.queued.empty()) m_busy.push_back(client.id);
  client.queued.push_back(std::move(frame));
  client.queuedBytes += bytes;
  m_queuedInputBytes += bytes;
  if (!client.queueFull && client.queuedBytes >= m_limits.pauseInputBytesPerClient) {
    client.queueFull = true;
    SettlePause(client);
  }
  return true;
}

bool ServerCore::RunQueued(Client& client, Slice& slice, int64_t now) {
  while (!client.queued.empty()) {
    QueuedFrame& frame = client.queued.front();
    bool done = false;
    if (frame.binary) {
      size_t offset = 0;
      done = RunBinary(client, frame.bytes, offset, slice, now);
      if (!done) {
        frame.bytes.erase(frame.bytes.begin(),
                          frame.bytes.begin() + static_cast<std::ptrdiff_t>(offset));
      }
    } else {
      if (!frame.parsed) {
        if (slice.Over()) return false;
        wire::TextParseReport report = wire::ParseClientMessages(frame.text, frame.messages);
        if (!report.clean()) Diagnose(client, report.problem);
        frame.parsed = true;
        frame.text = std::string();
      }
      done = RunText(client, frame.messages, frame.next, slice);
    }
    if (!done) return false;
    client.queuedBytes -= frame.charge;
    m_queuedInputBytes -= frame.charge;
    client.queued.pop_front();
    if (client.queueFull && client.queuedBytes <= m_limits.resumeInputBytesPerClient) {
      client.queueFull = false;
      SettlePause(client);
    }
  }
  return true;
}

bool ServerCore::RunText(Client& client, std::vector<wire::ClientMessage>& messages, size_t& next,
                         Slice& slice) {
  for (; next < messages.size(); ++next) {
    if (client.dropped) return true;
    if (slice.Over()) return false;
    HandleMessage(client, messages[next]);
  }
  return true;
}

void ServerCore::HandleMessage(Client& client, wire::ClientMessage& message) {
  // What the message makes the server tell the others (announcements, properties) holds this
  // client back when a slow client of this process is among them.
  struct Origin {
    Client*& origin;
    Client* const outer;
    Origin(Client*& o, Client& c) : origin(o), outer(std::exchange(o, &c)) {}
    ~Origin() { origin = outer; }
    Origin(const Origin&) = delete;
    Origin& operator=(const Origin&) = delete;
  } origin(m_origin, client);
  if (auto* pub = std::get_if<wire::PublishMessage>(&message)) {
    Publish(client, pub->pubuid, pub->name, pub->type, pub->properties);
  } else if (auto* unpub = std::get_if<wire::UnpublishMessage>(&message)) {
    Unpublish(client, unpub->pubuid);
  } else if (auto* props = std::get_if<wire::SetPropertiesMessage>(&message)) {
    SetProperties(&client, props->name, props->update);
  } else if (auto* sub = std::get_if<wire::SubscribeMessage>(&message)) {
    Subscribe(client, sub->subuid, Subscription{std::move(sub->topics), sub->options});
  } else if (auto* unsub = std::get_if<wire::UnsubscribeMessage>(&message)) {
    Unsubscribe(client, unsub->subuid);
  }
}

bool ServerCore::RunBinary(Client& client, std::span<const uint8_t> frame, size_t& offset,
                           Slice& slice, int64_t now) {
  m_decoder.Reset(frame.subspan(offset));
  wire::BinaryMessage message;
  for (;;) {
    if (client.dropped) return true;
    // A frame whose messages have all run leaves nothing to wait, however long they took:
    // an empty rest would hold the client's next frames back for a loop turn.
    if (offset + m_decoder.offset() >= frame.size()) break;
    if (slice.Over()) {
      offset += m_decoder.offset();
      return false;
    }
    wire::BinaryStatus status = m_decoder.Next(message);
    if (status == wire::BinaryStatus::kEnd) break;
    if (status == wire::BinaryStatus::kStopped) {
      Diagnose(client, m_decoder.problem());
      break;
    }
    if (status == wire::BinaryStatus::kSkipped) {
      Diagnose(client, m_decoder.problem());
      continue;
    }
    HandleValue(client, message, now);
  }
  offset = frame.size();
  return true;
}

void ServerCore::HandleValue(Client& client, const wire::BinaryMessage& message, int64_t now) {
  if (message.id == wire::kTimeSyncId) {
    // The answer echoes the request's value, so it is checked like a value: a frame of many
    // requests is answered in messages that each fit.
    ForgetEncoded();
    m_encoded->clear();
    if (!wire::AppendBinaryMessage(*m_encoded, wire::kTimeSyncId, static_cast<uint64_t>(now),
                                   message.value) ||
        m_encoded->size() > m_limits.maxMessageBytes) {
      return;
    }
    if (client.binary->size() + m_encoded->size() > m_limits.maxMessageBytes) {
      FlushClient(client);
    }
    client.binary->append(m_encoded->bytes());
    return;
  }
  auto pub = client.publishers.find(message.id);
  if (pub == client.publishers.end()) {
    Diagnose(client, "value for an unknown publisher");
    return;
  }
  Value value = FromWire(message.value, pub->second->typeStr);
  if (!value.IsValid()) {
    Diagnose(client, "value of the wrong type");
    return;
  }
  SetValue(client, message.id, value, static_cast<int64_t>(message.timestamp));
}

void ServerCore::DropClient(Client& client, const char* why) {
  if (client.dropped) return;
  client.dropped = true;
  m_queuedInputBytes -= client.queuedBytes;
  client.queuedBytes = 0;
  client.queued.clear();
  std::erase(m_busy, client.id);
  // Half-built frames are not sent.
  client.text.Clear();
  client.binary->clear();
  m_limitLog.Print("NetworkTables server: client \"%s\" dropped: %s", client.name.c_str(), why);
  ReleaseHeld(client);
  if (client.output != nullptr) client.output->Drop(why);
}

void ServerCore::SettlePause(Client& client) {
  const bool pause = client.queueFull || client.heldBy != 0;
  if (pause == client.inputPaused || client.output == nullptr || client.dropped) return;
  client.inputPaused = pause;
  client.output->PauseInput(pause);
}

size_t ServerCore::UnsentBytes(const Client& client) {
  return client.output->UnsentBytes() + client.binary->size() +
         (client.text.empty() ? 0 : client.text.size());
}

bool ServerCore::RoomForEveryValue(Client& subscriber) {
  if (UnsentBytes(subscriber) < m_limits.skipSubscriberOutputBytes) return true;
  ++subscriber.valuesSkipped;
  return false;
}

void ServerCore::HoldBack(Client& publisher, Client& subscriber) {
  if (!subscriber.own || &publisher == &subscriber || publisher.IsLocal() || publisher.dropped ||
      UnsentBytes(subscriber) < m_limits.holdSubscriberOutputBytes ||
      std::find(subscriber.holding.begin(), subscriber.holding.end(), publisher.id) !=
          subscriber.holding.end()) {
    return;
  }
  subscriber.holding.push_back(publisher.id);
  ++publisher.heldBy;
  SettlePause(publisher);
}

void ServerCore::OutputWritten(uint32_t id) {
  Client* client = LookupClient(id);
  if (client == nullptr || (client->holding.empty() && client->valuesSkipped == 0) ||
      UnsentBytes(*client) > m_limits.releaseSubscriberOutputBytes) {
    return;
  }
  ReleaseHeld(*client);
}

void ServerCore::ReleaseHeld(Client& subscriber) {
  std::vector<uint32_t> held = std::move(subscriber.holding);
  subscriber.holding.clear();
  for (uint32_t id : held) {
    if (Client* publisher = LookupClient(id)) {
      --publisher->heldBy;
      SettlePause(*publisher);
    }
  }
  if (subscriber.valuesSkipped != 0) {
    m_limitLog.Print(
        "NetworkTables server: %llu values not sent to client \"%s\": its unsent output was "
        "over %zu bytes",
        static_cast<unsigned long long>(subscriber.valuesSkipped), subscriber.name.c_str(),
        m_limits.skipSubscriberOutputBytes);
    subscriber.valuesSkipped = 0;
  }
}

void ServerCore::AnswerTimeSync(std::span<const uint8_t> frame, int64_t now,
                                pyx::util::ByteBuffer& answer, size_t maxMessageBytes,
                                const std::function<void(std::span<const uint8_t>)>& send) {
  wire::BinaryDecoder decoder(frame);
  wire::BinaryMessage message;
  pyx::util::SmallByteBuffer<64> one;
  answer.clear();
  for (;;) {
    wire::BinaryStatus status = decoder.Next(message);
    if (status == wire::BinaryStatus::kEnd || status == wire::BinaryStatus::kStopped) break;
    if (status != wire::BinaryStatus::kMessage || message.id != wire::kTimeSyncId) continue;
    one.clear();
    if (!wire::AppendBinaryMessage(one, wire::kTimeSyncId, static_cast<uint64_t>(now),
                                   message.value) ||
        one.size() > maxMessageBytes) {
      continue;
    }
    if (answer.size() + one.size() > maxMessageBytes) {
      send(answer.bytes());
      answer.clear();
    }
    answer.append(one.bytes());
  }
  if (!answer.empty()) send(answer.bytes());
}

// ---- Messages ----

void ServerCore::Publish(Client& client, int64_t pubuid, std::string_view name,
                         std::string_view typeStr, const nlohmann::json& properties) {
  if (client.publishers.contains(pubuid)) {
    Diagnose(client, "publish with a pubuid in use");
    return;
  }
  if (client.publishers.size() >= kMaxPublishersPerClient) {
    ReachLimit(client, kLimitPublishers, kMaxPublishersPerClient, "publishers");
    return;
  }
  if (typeStr.empty()) {
    Diagnose(client, "publish without a type");
    return;
  }
  Topic* topic = FindTopic(name);
  bool created = false;
  if (topic == nullptr) {
    if (AnnounceBytes(name, typeStr, properties.is_object() ? properties : nlohmann::json()) >
        m_limits.maxTextBytes) {
      Diagnose(client, "publish of a topic whose announcement would be too large to send");
      return;
    }
    if (!client.IsLocal() && client.created.size() >= kMaxTopicsPerClient) {
      ReachLimit(client, kLimitClientTopics, kMaxTopicsPerClient, "topics of one client");
      return;
    }
    if (m_topicsByName.size() >= kMaxTopics) {
      ReachLimit(client, kLimitTopics, kMaxTopics, "topics of the server");
      return;
    }
    auto owned = std::make_unique<Topic>();
    topic = owned.get();
    topic->name = name;
    topic->id = m_nextTopicId++;
    topic->typeStr = typeStr;
    if (properties.is_object()) topic->properties = properties;
    topic->RefreshFlags();
    topic->charge = Topic::Charge::kClient;
    topic->creator = client.id;
    client.created.insert(topic);
    m_topicsById.emplace(topic->id, topic);
    m_topicsByName.emplace(topic->name, std::move(owned));
    created = true;
  } else if (topic->typeStr != typeStr) {
    Diagnose(client, "publish with a type other than the topic's");
    return;
  }
  ++topic->publishers;
  client.publishers.emplace(pubuid, topic);
  MatchCounts own;
  if (created) AddTopicInterests(*topic, &client, own);
  // The publisher is told the topic's id whether or not it subscribed.
  Announce(client, *topic, pubuid);
  if (created) SetInterest(client, *topic, own);
}

void ServerCore::Unpublish(Client& client, int64_t pubuid) {
  auto it = client.publishers.find(pubuid);
  if (it == client.publishers.end()) return;
  Topic* topic = it->second;
  client.publishers.erase(it);
  PublisherGone(client, pubuid, *topic);
  DeleteIfUnused(*topic);
}

void ServerCore::PublisherGone(const Client& client, int64_t pubuid, Topic& topic) {
  --topic.publishers;
  if (topic.publishers > 0 && !topic.retained && !topic.persistent && topic.last.IsValid() &&
      topic.lastSetter == client.id && topic.lastPubuid == pubuid) {
    ReleaseValue(topic);
  }
}

void ServerCore::SetProperties(Client* client, std::string_view name,
                               const nlohmann::json& update) {
  Topic* topic = FindTopic(name);
  if (topic == nullptr || !update.is_object()) return;
  nlohmann::json properties = topic->properties;
  for (const auto& [key, value] : update.items()) {
    if (value.is_null()) {
      properties.erase(key);
    } else {
      properties[key] = value;
    }
  }
  // Every client that is told about the topic later must be able to read its announcement.
  if (AnnounceBytes(topic->name, topic->typeStr, properties) > m_limits.maxTextBytes) {
    if (client != nullptr) Diagnose(*client, "properties that would be too large to send");
    return;
  }
  topic->properties = std::move(properties);
  topic->RefreshFlags();
  if (!topic->cached) ReleaseValue(*topic);
  for (auto& [id, other] : m_clients) {
    Interest* interest = nullptr;
    if (auto it = other->interests.find(topic); it != other->interests.end()) {
      interest = &it->second;
    }
    const bool requester = other.get() == client;
    if (!requester && (interest == nullptr || !interest->announced)) continue;
    if (other->IsLocal()) {
      // The instance applied its own update already.
      if (requester) continue;
      if (m_local != nullptr) m_local->PropertiesUpdate(topic->name, update);
    } else {
      AddText(*other, wire::ServerMessage{wire::PropertiesMessage{topic->name, update, requester}});
    }
  }
  DeleteIfUnused(*topic);
}

void ServerCore::Subscribe(Client& client, int64_t subuid, Subscription subscription) {
  if (!client.subscriptions.contains(subuid) &&
      client.subscriptions.size() >= kMaxSubscriptionsPerClient) {
    ReachLimit(client, kLimitSubscriptions, kMaxSubscriptionsPerClient, "subscriptions");
    return;
  }
  double& periodic = subscription.options.periodic;
  if (!std::isfinite(periodic) || periodic < kMinPeriodSeconds) periodic = kMinPeriodSeconds;
  if (periodic > kMaxPeriodSeconds) periodic = kMaxPeriodSeconds;
  // Sorted without repeats, and for prefixes without an entry that extends another (it would
  // match nothing more): the entries' matches are then disjoint and come in name order.
  std::vector<std::string>& names = subscription.names;
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (subscription.options.prefix) {
    size_t kept = 0;
    for (size_t i = 0; i < names.size(); ++i) {
      if (kept > 0 && names[i].starts_with(names[kept - 1])) continue;
      if (i != kept) names[kept] = std::move(names[i]);
      ++kept;
    }
    names.resize(kept);
  }
  size_t patterns = client.patterns + names.size();
  size_t patternBytes = client.patternBytes;
  for (const std::string& name : names) patternBytes += name.size();
  auto known = client.subscriptions.find(subuid);
  if (known != client.subscriptions.end()) {
    patterns -= known->second.names.size();
    for (const std::string& name : known->second.names) patternBytes -= name.size();
  }
  if (!client.IsLocal() && (patterns > m_limits.maxPatternsPerClient ||
                            patternBytes > m_limits.maxPatternBytesPerClient)) {
    if ((client.limitsReached & kLimitPatterns) == 0) {
      client.limitsReached |= kLimitPatterns;
      m_limitLog.Print(
          "NetworkTables server: client \"%s\" reached the limit of %zu topic names and "
          "prefixes (%zu bytes) in its subscriptions; more are refused",
          client.name.c_str(), m_limits.maxPatternsPerClient, m_limits.maxPatternBytesPerClient);
    }
    return;
  }
  client.patterns = patterns;
  client.patternBytes = patternBytes;
  m_touched.clear();
  auto [it, added] = client.subscriptions.try_emplace(subuid);
  if (!added) {
    m_index->Remove(client, it->second);
    // A known subuid: the new subscription replaces the old one.
    MatchTopics(it->second, m_matched);
    for (Topic* topic : m_matched) CountMatch(client, *topic, it->second, -1);
    m_touched = m_matched;
    if (!it->second.options.topicsOnly) {
      client.periods.erase(client.periods.find(it->second.options.periodic));
    }
  }
  it->second = std::move(subscription);
  const Subscription& sub = it->second;
  m_index->Add(client, sub);
  if (!sub.options.topicsOnly) client.periods.insert(sub.options.periodic);
  MatchTopics(sub, m_matched);
  for (Topic* topic : m_matched) CountMatch(client, *topic, sub, 1);
  if (m_touched.empty()) {
    m_touched.swap(m_matched);
  } else {
    m_touched.insert(m_touched.end(), m_matched.begin(), m_matched.end());
    std::sort(m_touched.begin(), m_touched.end(),
              [](const Topic* a, const Topic* b) { return a->name < b->name; });
    m_touched.erase(std::unique(m_touched.begin(), m_touched.end()), m_touched.end());
  }
  for (Topic* topic : m_touched) SettleInterest(client, *topic, true);
}

void ServerCore::Unsubscribe(Client& client, int64_t subuid) {
  auto it = client.subscriptions.find(subuid);
  if (it == client.subscriptions.end()) return;
  m_index->Remove(client, it->second);
  client.patterns -= it->second.names.size();
  for (const std::string& name : it->second.names) client.patternBytes -= name.size();
  MatchTopics(it->second, m_touched);
  for (Topic* topic : m_touched) CountMatch(client, *topic, it->second, -1);
  if (!it->second.options.topicsOnly) {
    client.periods.erase(client.periods.find(it->second.options.periodic));
  }
  client.subscriptions.erase(it);
  // Topics stay announced; values stop unless another subscription still wants them.
  for (Topic* topic : m_touched) SettleInterest(client, *topic, false);
}

void ServerCore::SetValue(Client& client, int64_t pubuid, const Value& received,
                          int64_t timestamp) {
  auto it = client.publishers.find(pubuid);
  if (it == client.publishers.end()) return;
  Topic& topic = *it->second;
  Value value = received;
  value.SetTime(timestamp);
  value.SetServerTime(timestamp);
  // The retained value is the one with the largest time stamp (equal ones too), so a default
  // (0) or a value set while its publisher was offline (1) never replaces a real one. Such a
  // weak value that lost is not passed on either. A real value that lost is passed on, in the
  // order values came, when the client that set the current value sent it (a publisher's
  // clock estimate may step back a little between two of its values), and on a topic that
  // keeps no value; on a cached topic, an older value of another client is stale for every
  // subscriber, who has the newer one: such as what a client's old link still brings after the
  // client came back over a new link and set the topic there.
  const bool newest = !topic.last.IsValid() || timestamp >= topic.last.time();
  if (!newest && (timestamp <= kWeakTimestamp || topic.lastSetter != client.id)) return;
  // A value that no message can carry would make every subscriber's connection fail, now
  // and at each reconnection if it were kept.
  if (!Encode(topic.id, value) || m_encoded->size() > m_limits.maxMessageBytes) {
    m_limitLog.Print(
        "NetworkTables server: client \"%s\": value of %zu bytes for \"%.200s\" refused: larger "
        "than the message limit of %zu bytes",
        client.name.c_str(), m_encoded->size(), topic.name.c_str(), m_limits.maxMessageBytes);
    return;
  }
  if (topic.cached && newest) {
    const size_t bytes = std::max(m_encoded->size(), ValueFootprint(value));
    if (!ChargeValue(client.IsLocal() ? nullptr : &client, topic, bytes)) {
      if ((client.limitsReached & kLimitValueBytes) == 0) {
        client.limitsReached |= kLimitValueBytes;
        m_limitLog.Print(
            "NetworkTables server: client \"%s\": value for \"%.200s\" refused: the values "
            "kept would pass the limit of %zu bytes for one client or %zu in all",
            client.name.c_str(), topic.name.c_str(), m_limits.maxValueBytesPerClient,
            m_limits.maxValueBytes);
      }
      return;
    }
    topic.last = value;
    topic.lastSetter = client.id;
    topic.lastPubuid = pubuid;
  }
  for (auto& [id, other] : m_clients) {
    if (other.get() == &client) continue;
    auto interest = other->interests.find(&topic);
    if (interest == other->interests.end() || !interest->second.values) continue;
    // A slow client of this process that takes every value holds the publisher back rather
    // than fall behind without bound.
    const bool every = other->own && interest->second.all;
    if (every && !RoomForEveryValue(*other)) {
      HoldBack(client, *other);
      continue;
    }
    QueueValue(*other, topic, interest->second, value);
    if (every) HoldBack(client, *other);
  }
}

// ---- Local client ----

void ServerCore::LocalPublish(NT_Publisher publisher, std::string_view name,
                              std::string_view typeStr, const nlohmann::json& properties) {
  Publish(*m_clients.at(0), publisher, name, typeStr, properties);
  FlushOutputs();
}

void ServerCore::LocalUnpublish(NT_Publisher publisher) {
  Unpublish(*m_clients.at(0), publisher);
  FlushOutputs();
}

void ServerCore::LocalSetProperties(std::string_view name, const nlohmann::json& update) {
  Topic* topic = FindTopic(name);
  if (topic == nullptr) return;
  SetProperties(m_clients.at(0).get(), name, update);
  FlushOutputs();
}

void ServerCore::LocalSubscribe(NT_Handle subscriber, std::span<const std::string> names,
                                const PubSubOptions& options) {
  Subscription sub;
  sub.names.assign(names.begin(), names.end());
  sub.options.periodic = options.periodic;
  sub.options.all = options.sendAll;
  sub.options.topicsOnly = options.topicsOnly;
  sub.options.prefix = options.prefixMatch;
  Subscribe(*m_clients.at(0), subscriber, std::move(sub));
  FlushOutputs();
}

void ServerCore::LocalUnsubscribe(NT_Handle subscriber) {
  Unsubscribe(*m_clients.at(0), subscriber);
}

void ServerCore::LocalSetValue(NT_Publisher publisher, const Value& value, int64_t now) {
  // The server's clock is the time base: a local time stamp is a server time stamp. A
  // default keeps 0.
  int64_t timestamp = value.time() == 0 ? 0 : value.time();
  if (timestamp > now) timestamp = now;
  SetValue(*m_clients.at(0), publisher, value, timestamp);
  FlushOutputs();
}

// ---- Interest and sending ----

void ServerCore::MatchTopics(const Subscription& subscription, std::vector<Topic*>& out) {
  out.clear();
  for (const std::string& entry : subscription.names) {
    if (subscription.options.prefix) {
      for (auto it = m_topicsByName.lower_bound(entry);
           it != m_topicsByName.end() && it->first.starts_with(entry); ++it) {
        out.push_back(it->second.get());
      }
    } else if (Topic* topic = FindTopic(entry)) {
      out.push_back(topic);
    }
  }
}

void ServerCore::CountMatch(Client& client, Topic& topic, const Subscription& subscription,
                            int delta) {
  Interest& interest = client.interests[&topic];
  const auto step = static_cast<uint32_t>(delta);  // modular: -1 steps down
  interest.matching += step;
  if (!subscription.options.topicsOnly) {
    interest.valueMatching += step;
    if (subscription.options.all) interest.allMatching += step;
  }
}

void ServerCore::AddTopicInterests(Topic& topic, Client* publisher, MatchCounts& publisherCounts) {
  m_matchCounts.clear();
  // The local client sees every topic (its instance reports them to its listeners).
  m_matchCounts.try_emplace(m_clients.at(0).get());
  m_index->ForEachMatch(topic.name, [this](const PatternIndex::Entry& entry) {
    MatchCounts& counts = m_matchCounts[entry.client];
    ++counts.matching;
    if (!entry.subscription->options.topicsOnly) {
      ++counts.valueMatching;
      if (entry.subscription->options.all) ++counts.allMatching;
    }
  });
  for (const auto& [client, counts] : m_matchCounts) {
    if (client == publisher) {
      publisherCounts = counts;
    } else {
      SetInterest(*client, topic, counts);
    }
  }
}

void ServerCore::SetInterest(Client& client, Topic& topic, const MatchCounts& counts) {
  if (counts.matching == 0 && !client.IsLocal() && !client.interests.contains(&topic)) return;
  Interest& interest = client.interests[&topic];
  interest.matching = counts.matching;
  interest.valueMatching = counts.valueMatching;
  interest.allMatching = counts.allMatching;
  SettleInterest(client, topic, true);
}

void ServerCore::SettleInterest(Client& client, Topic& topic, bool sendCached) {
  Interest& interest = client.interests[&topic];
  const bool hadValues = interest.values;
  const bool hadAll = interest.all;
  interest.values = interest.valueMatching > 0;
  interest.all = interest.allMatching > 0;
  // The local client sees every topic (its instance reports them to its listeners).
  const bool subscribed = interest.matching > 0 || client.IsLocal();
  if (subscribed && !interest.announced) Announce(client, topic, std::nullopt);
  // A value that waits for the period goes now that every value is wanted: left waiting, it
  // would follow the values that came after it. (The topic stays in the client's list of
  // pending topics; the periodic send skips it.)
  if (interest.all && !hadAll && interest.pending) {
    WriteValue(client, topic, interest.pendingValue);
    CountValuesSent(1, true);
    interest.pending = false;
    interest.pendingValue = Value();
  }
  if (sendCached && interest.values && !hadValues && topic.last.IsValid()) {
    QueueValue(client, topic, interest, topic.last);
  }
}

void ServerCore::Announce(Client& client, Topic& topic, std::optional<int64_t> pubuid) {
  Interest& interest = client.interests[&topic];
  const bool first = !interest.announced;
  interest.announced = true;
  if (client.IsLocal()) {
    if (first && m_local != nullptr) {
      topic.localHandle = m_local->Announce(topic.name, topic.typeStr, topic.properties);
    }
    return;
  }
  if (!first && !pubuid) return;
  AddText(client, wire::ServerMessage{wire::AnnounceMessage{topic.name, topic.id, topic.typeStr,
                                                            topic.properties, pubuid}});
}

void ServerCore::DeleteIfUnused(Topic& topic, bool dropKept) {
  if (topic.publishers > 0) return;
  if ((topic.retained || topic.persistent) && !dropKept) {
    if (topic.charge != Topic::Charge::kNone) return;
    if (m_departedTopics < kMaxDepartedTopics) {
      topic.charge = Topic::Charge::kDeparted;
      ++m_departedTopics;
      return;
    }
  }
  ReleaseValue(topic);
  if (topic.charge == Topic::Charge::kClient) {
    if (Client* creator = LookupClient(topic.creator)) creator->created.erase(&topic);
  } else if (topic.charge == Topic::Charge::kDeparted) {
    --m_departedTopics;
  }
  for (auto& [id, client] : m_clients) {
    auto it = client->interests.find(&topic);
    if (it == client->interests.end()) continue;
    if (it->second.announced) {
      if (client->IsLocal()) {
        if (m_local != nullptr) m_local->Unannounce(topic.name);
      } else {
        AddText(*client, wire::ServerMessage{wire::UnannounceMessage{topic.name, topic.id}});
      }
    }
    std::erase(client->pendingTopics, &topic);
    client->interests.erase(it);
  }
  m_topicsById.erase(topic.id);
  auto node = m_topicsByName.find(topic.name);
  if (node != m_topicsByName.end()) m_topicsByName.erase(node);
}

void ServerCore::QueueValue(Client& client, Topic& topic, Interest& interest, const Value& value) {
  if (client.IsLocal()) {
    if (m_local != nullptr && topic.localHandle != 0)
      m_local->ValueUpdate(topic.localHandle, value);
    return;
  }
  if (interest.all) {
    WriteValue(client, topic, value);
    CountValuesSent(1, true);
    return;
  }
  interest.pendingValue = value;
  if (!interest.pending) {
    interest.pending = true;
    client.pendingTopics.push_back(&topic);
  }
}

void ServerCore::WriteValue(Client& client, Topic& topic, const Value& value) {
  if (!Encode(topic.id, value)) {
    Diagnose(client, "value that cannot be encoded");
    return;
  }
  // A large message goes from where it was encoded, after what waits before it: copied into
  // the client's frame first, it would cost the loop as much again.
  if (m_encoded->size() > kMaxKeptEncodeBytes) {
    FlushClient(client);
    client.output->SendBinary(m_encoded->bytes());
    return;
  }
  // Values that arrive are checked against the limit, so a message fits alone.
  if (client.binary->size() + m_encoded->size() > m_limits.maxMessageBytes) FlushClient(client);
  client.binary->append(m_encoded->bytes());
}

namespace {

// Where a value's payload lies; null for a value without one (a scalar, an empty array).
const void* PayloadAddress(const Value& value) {
  switch (value.type()) {
    case NT_STRING:
      return value.GetString().data();
    case NT_RAW:
      return value.GetRaw().data();
    case NT_BOOLEAN_ARRAY:
      return value.GetBooleanArray().data();
    case NT_INTEGER_ARRAY:
      return value.GetIntegerArray().data();
    case NT_FLOAT_ARRAY:
      return value.GetFloatArray().data();
    case NT_DOUBLE_ARRAY:
      return value.GetDoubleArray().data();
    case NT_STRING_ARRAY:
      return value.GetStringArray().data();
    default:
      return nullptr;
  }
}

}  // namespace

bool ServerCore::Encode(int64_t id, const Value& value) {
  const void* payload = PayloadAddress(value);
  if (payload != nullptr && id == m_encodedId && value.type() == m_encodedValue.type() &&
      value.server_time() == m_encodedValue.server_time() &&
      payload == PayloadAddress(m_encodedValue)) {
    return true;
  }
  ForgetEncoded();
  if (m_encoded->capacity() > kMaxKeptEncodeBytes) {
    m_encoded = std::make_unique<pyx::util::SmallByteBuffer<512>>();
  }
  m_encoded->clear();
  if (!AppendValueMessage(*m_encoded, id, static_cast<uint64_t>(value.server_time()), value,
                          m_scratch)) {
    return false;
  }
  if (payload != nullptr && m_encoded->size() > kMaxKeptEncodeBytes) {
    m_encodedValue = value;
    m_encodedId = id;
  }
  return true;
}

void ServerCore::ForgetEncoded() noexcept {
  m_encodedValue = Value();
  m_encodedId = 0;
}

bool ServerCore::ChargeValue(Client* owner, Topic& topic, size_t bytes) {
  // What the new value replaces counts as given back, if the same client holds it.
  const size_t mine = topic.lastOwner == owner ? topic.lastBytes : 0;
  if (owner != nullptr) {
    const size_t kept = owner->valueBytes - mine + bytes;
    if (kept > m_limits.maxValueBytesPerClient) return false;
    if (kept > m_limits.valueBytesAlwaysKept &&
        m_valueBytes - topic.lastBytes + bytes > m_limits.maxValueBytes) {
      return false;
    }
  }
  ReleaseValue(topic);
  topic.lastBytes = bytes;
  topic.lastOwner = owner;
  m_valueBytes += bytes;
  if (owner != nullptr) {
    owner->valueBytes += bytes;
    owner->valuesHeld.insert(&topic);
  }
  return true;
}

void ServerCore::ReleaseValue(Topic& topic) {
  if (Client* owner = topic.lastOwner) {
    owner->valueBytes -= topic.lastBytes;
    owner->valuesHeld.erase(&topic);
  }
  m_valueBytes -= topic.lastBytes;
  topic.lastBytes = 0;
  topic.lastOwner = nullptr;
  topic.last = Value();
}

void ServerCore::AddText(Client& client, const wire::ServerMessage& message) {
  if (m_origin != nullptr) HoldBack(*m_origin, client);
  if (client.text.count() >= m_limits.maxTextMessages) FlushClient(client);
  if (client.text.TryAdd(message, m_limits.maxTextBytes)) return;
  if (!client.text.empty()) {
    FlushClient(client);
    if (client.text.TryAdd(message, m_limits.maxTextBytes)) return;
  }
  // Topics and properties that arrive are checked against the limit; this is what is left,
  // such as an answer to properties that filled a whole message.
  Diagnose(client, "a message to it too large to send was left out");
}

size_t ServerCore::AnnounceBytes(std::string_view name, std::string_view typeStr,
                                 const nlohmann::json& properties) {
  // Whatever the id and pubuid, they and the keys take less than this.
  constexpr size_t kFrame = 160;
  return kFrame + name.size() + typeStr.size() +
         properties.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size();
}

double ServerCore::PeriodOf(const Client& client) const {
  return client.periods.empty() ? kMaxPeriodSeconds
                                : std::min(kMaxPeriodSeconds, *client.periods.begin());
}

std::optional<int64_t> ServerCore::SendDue(int64_t now) {
  std::optional<int64_t> next;
  for (auto& [id, client] : m_clients) {
    if (client->pendingTopics.empty()) continue;
    const auto period = static_cast<int64_t>(PeriodOf(*client) * 1e6);
    const int64_t due = client->lastPeriodicSend + period;
    if (due > now) {
      next = next ? std::min(*next, due) : due;
      continue;
    }
    for (Topic* topic : client->pendingTopics) {
      Interest& interest = client->interests[topic];
      if (interest.pending && interest.values) {
        WriteValue(*client, *topic, interest.pendingValue);
        CountValuesSent(1, false);
      }
      interest.pending = false;
      interest.pendingValue = Value();
    }
    client->pendingTopics.clear();
    client->lastPeriodicSend = now;
  }
  FlushOutputs();
  return next;
}

void ServerCore::FlushOutputs() {
  for (auto& [id, client] : m_clients) {
    if (!client->IsLocal()) FlushClient(*client);
  }
  // A large message has gone to everyone it was for: its room and its value are given back.
  if (m_encoded->capacity() > kMaxKeptEncodeBytes) {
    ForgetEncoded();
    m_encoded = std::make_unique<pyx::util::SmallByteBuffer<512>>();
  }
}

void ServerCore::FlushClient(Client& client) {
  if (!client.text.empty()) {
    client.output->SendText(client.text.Finish());
    client.text.Clear();
  }
  if (client.text.capacity() > kMaxKeptEncodeBytes) client.text = wire::TextFrameWriter();
  if (!client.binary->empty()) {
    client.output->SendBinary(client.binary->bytes());
    client.binary->clear();
  }
  if (client.binary->capacity() > kMaxKeptEncodeBytes) {
    client.binary = std::make_unique<pyx::util::SmallByteBuffer<512>>();
  }
}

}  // namespace wpi::nt::net
