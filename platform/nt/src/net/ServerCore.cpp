#include "ServerCore.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <utility>
#include <variant>

#include "ValueCodec.h"

namespace wpi::nt::net {

namespace wire = pyx::nt::wire;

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
  Value last;  // cached topics: the value with the largest time stamp

  void RefreshFlags() {
    auto flag = [&](const char* key, bool fallback) {
      auto it = properties.find(key);
      return it != properties.end() && it->is_boolean() ? it->get<bool>() : fallback;
    };
    cached = flag("cached", true);
    retained = flag("retained", false);
    persistent = flag("persistent", false);
    if (!cached) last = Value();
  }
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
  pyx::util::SmallByteBuffer<512> binary;
  unsigned* diagnostics = nullptr;     // shared by the clients of one name
  std::unordered_set<Topic*> created;  // the topics that count against this client
  uint8_t limitsReached = 0;           // Limit bits

  bool IsLocal() const noexcept { return output == nullptr; }

  bool Matches(const Subscription& sub, std::string_view topicName) const {
    for (const std::string& entry : sub.names) {
      if (sub.options.prefix ? topicName.starts_with(entry) : topicName == entry) return true;
    }
    return false;
  }
};

ServerCore::ServerCore(LocalSink* local) : m_local(local) {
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
    std::fprintf(stderr, "%s (and %llu such lines not printed)\n", line,
                 static_cast<unsigned long long>(m_suppressed));
    m_suppressed = 0;
  } else {
    std::fprintf(stderr, "%s\n", line);
  }
}

void ServerCore::Diagnose(Client& client, const char* what) {
  unsigned& count = *client.diagnostics;
  if (count < kMaxDiagnosticsPerClient) {
    std::fprintf(stderr, "NetworkTables server: client \"%s\": %s (ignored)\n", client.name.c_str(),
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
  if (uniqueName != nullptr) *uniqueName = unique;
  m_clients.emplace(id, std::move(client));
  return id;
}

void ServerCore::RemoveClient(uint32_t id) {
  if (id == 0) return;
  auto it = m_clients.find(id);
  if (it == m_clients.end()) return;
  std::unique_ptr<Client> client = std::move(it->second);
  m_clients.erase(it);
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
    --topic->publishers;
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
  if (client == nullptr || client->IsLocal()) return;
  m_messages.clear();
  wire::TextParseReport report = wire::ParseClientMessages(frame, m_messages);
  if (!report.clean()) Diagnose(*client, report.problem);
  for (wire::ClientMessage& message : m_messages) {
    if (auto* pub = std::get_if<wire::PublishMessage>(&message)) {
      Publish(*client, pub->pubuid, pub->name, pub->type, pub->properties);
    } else if (auto* unpub = std::get_if<wire::UnpublishMessage>(&message)) {
      Unpublish(*client, unpub->pubuid);
    } else if (auto* props = std::get_if<wire::SetPropertiesMessage>(&message)) {
      SetProperties(client, props->name, props->update);
    } else if (auto* sub = std::get_if<wire::SubscribeMessage>(&message)) {
      Subscribe(*client, sub->subuid, Subscription{std::move(sub->topics), sub->options});
    } else if (auto* unsub = std::get_if<wire::UnsubscribeMessage>(&message)) {
      Unsubscribe(*client, unsub->subuid);
    }
  }
  m_messages.clear();
  FlushOutputs();
}

void ServerCore::HandleBinary(uint32_t id, std::span<const uint8_t> frame, int64_t now) {
  Client* client = LookupClient(id);
  if (client == nullptr || client->IsLocal()) return;
  m_decoder.Reset(frame);
  wire::BinaryMessage message;
  for (;;) {
    wire::BinaryStatus status = m_decoder.Next(message);
    if (status == wire::BinaryStatus::kEnd) break;
    if (status == wire::BinaryStatus::kStopped) {
      Diagnose(*client, m_decoder.problem());
      break;
    }
    if (status == wire::BinaryStatus::kSkipped) {
      Diagnose(*client, m_decoder.problem());
      continue;
    }
    if (message.id == wire::kTimeSyncId) {
      wire::AppendBinaryMessage(client->binary, wire::kTimeSyncId, static_cast<uint64_t>(now),
                                message.value);
      continue;
    }
    auto pub = client->publishers.find(message.id);
    if (pub == client->publishers.end()) {
      Diagnose(*client, "value for an unknown publisher");
      continue;
    }
    Value value = FromWire(message.value, pub->second->typeStr);
    if (!value.IsValid()) {
      Diagnose(*client, "value of the wrong type");
      continue;
    }
    SetValue(*client, message.id, value, static_cast<int64_t>(message.timestamp));
  }
  FlushOutputs();
}

bool ServerCore::AnswerTimeSync(std::span<const uint8_t> frame, int64_t now,
                                pyx::util::ByteBuffer& answer) {
  wire::BinaryDecoder decoder(frame);
  wire::BinaryMessage message;
  bool any = false;
  for (;;) {
    wire::BinaryStatus status = decoder.Next(message);
    if (status == wire::BinaryStatus::kEnd || status == wire::BinaryStatus::kStopped) break;
    if (status != wire::BinaryStatus::kMessage || message.id != wire::kTimeSyncId) continue;
    any |= wire::AppendBinaryMessage(answer, wire::kTimeSyncId, static_cast<uint64_t>(now),
                                     message.value);
  }
  return any;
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
  if (created) {
    for (auto& [id, other] : m_clients) {
      if (other.get() != &client) AddTopicInterest(*other, *topic);
    }
  }
  // The publisher is told the topic's id whether or not it subscribed.
  Announce(client, *topic, pubuid);
  if (created) AddTopicInterest(client, *topic);
}

void ServerCore::Unpublish(Client& client, int64_t pubuid) {
  auto it = client.publishers.find(pubuid);
  if (it == client.publishers.end()) return;
  Topic* topic = it->second;
  client.publishers.erase(it);
  --topic->publishers;
  DeleteIfUnused(*topic);
}

void ServerCore::SetProperties(Client* client, std::string_view name,
                               const nlohmann::json& update) {
  Topic* topic = FindTopic(name);
  if (topic == nullptr || !update.is_object()) return;
  for (const auto& [key, value] : update.items()) {
    if (value.is_null()) {
      topic->properties.erase(key);
    } else {
      topic->properties[key] = value;
    }
  }
  topic->RefreshFlags();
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
      other->text.Add(wire::ServerMessage{wire::PropertiesMessage{topic->name, update, requester}});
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
  m_touched.clear();
  auto [it, added] = client.subscriptions.try_emplace(subuid);
  if (!added) {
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
  // weak value that lost is not passed on either; real values always are, in the order they
  // came, since a publisher's clock estimate may step back a little between two of them.
  const bool newest = !topic.last.IsValid() || timestamp >= topic.last.time();
  if (!newest && timestamp <= kWeakTimestamp) return;
  if (topic.cached && newest) topic.last = value;
  for (auto& [id, other] : m_clients) {
    if (other.get() == &client) continue;
    auto interest = other->interests.find(&topic);
    if (interest == other->interests.end() || !interest->second.values) continue;
    QueueValue(*other, topic, interest->second, value);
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

void ServerCore::AddTopicInterest(Client& client, Topic& topic) {
  uint32_t matching = 0;
  uint32_t valueMatching = 0;
  uint32_t allMatching = 0;
  for (const auto& [subuid, sub] : client.subscriptions) {
    if (!client.Matches(sub, topic.name)) continue;
    ++matching;
    if (!sub.options.topicsOnly) {
      ++valueMatching;
      if (sub.options.all) ++allMatching;
    }
  }
  // The local client sees every topic (its instance reports them to its listeners).
  if (matching == 0 && !client.IsLocal() && !client.interests.contains(&topic)) return;
  Interest& interest = client.interests[&topic];
  interest.matching = matching;
  interest.valueMatching = valueMatching;
  interest.allMatching = allMatching;
  SettleInterest(client, topic, true);
}

void ServerCore::SettleInterest(Client& client, Topic& topic, bool sendCached) {
  Interest& interest = client.interests[&topic];
  const bool hadValues = interest.values;
  interest.values = interest.valueMatching > 0;
  interest.all = interest.allMatching > 0;
  // The local client sees every topic (its instance reports them to its listeners).
  const bool subscribed = interest.matching > 0 || client.IsLocal();
  if (subscribed && !interest.announced) Announce(client, topic, std::nullopt);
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
  client.text.Add(wire::ServerMessage{
      wire::AnnounceMessage{topic.name, topic.id, topic.typeStr, topic.properties, pubuid}});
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
        client->text.Add(wire::ServerMessage{wire::UnannounceMessage{topic.name, topic.id}});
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
    return;
  }
  interest.pendingValue = value;
  if (!interest.pending) {
    interest.pending = true;
    client.pendingTopics.push_back(&topic);
  }
}

void ServerCore::WriteValue(Client& client, Topic& topic, const Value& value) {
  if (!AppendValueMessage(client.binary, topic.id, static_cast<uint64_t>(value.server_time()),
                          value, m_scratch)) {
    Diagnose(client, "value too large to send");
  }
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
      if (interest.pending && interest.values) WriteValue(*client, *topic, interest.pendingValue);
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
    if (client->IsLocal()) continue;
    if (!client->text.empty()) {
      client->output->SendText(client->text.Finish());
      client->text.Clear();
    }
    if (!client->binary.empty()) {
      client->output->SendBinary(client->binary.bytes());
      client->binary.clear();
    }
  }
}

}  // namespace wpi::nt::net
