#pragma once

// The NT4 server's state without sockets: topics with their publishers, properties and
// retained values, the connected clients with their subscriptions, and what each client is
// sent. The event-loop side feeds it frames and hands its output to the connections; the
// server's own instance takes part as the local client through LocalSink. Single-threaded:
// everything runs on the server's loop thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pyx/nt/NtTypes.h"
#include "pyx/nt/Value.h"
#include "pyx/nt/wire/BinaryMessages.h"
#include "pyx/nt/wire/TextMessages.h"
#include "pyx/platform/ByteBuffer.h"

namespace wpi::nt::net {

// The largest message sent to a client: the largest that a peer accepts, the kit's client
// included (kMaxWsMessageBytes). Text frames are held to what the kit's client reads of one
// (pyx::nt::wire::kMaxTextFrameBytes and kMaxMessagesPerFrame): it ignores a longer one whole.
inline constexpr size_t kMaxSentMessageBytes = size_t{8} << 20;

// Bounds on what one peer can make the server keep. An honest system stays far below each:
// the robot program and the daemon together create a few hundred topics.
//
// All topics; a new topic beyond this is refused.
inline constexpr size_t kMaxTopics = 65536;
// Topics that one connected client created and that still count against it; a new topic
// beyond this is refused. Well under kMaxTopics, so that one client (or a few) never uses up
// the room that other clients need for their own topics.
inline constexpr size_t kMaxTopicsPerClient = 8192;
// Retained or persistent topics kept without a publisher after the client that created them
// left. A topic that would go beyond this is deleted like an ordinary one, so that clients
// that come and go cannot fill the server. The topics of a client that reached its own budget
// are never kept this way: they go with it.
inline constexpr size_t kMaxDepartedTopics = 4096;
inline constexpr size_t kMaxPublishersPerClient = 16384;
inline constexpr size_t kMaxSubscriptionsPerClient = 4096;
// The topic names and prefixes in one client's subscriptions together, by count and by bytes;
// a subscription that would take the client beyond either is refused. The daemon and the robot
// program subscribe with a few dozen.
inline constexpr size_t kMaxPatternsPerClient = 16384;
inline constexpr size_t kMaxPatternBytesPerClient = size_t{256} << 10;
// Bytes of the values kept as topics' last values (their encoded size, or what they take in
// memory when that is more), of the values that
// one client set and of all of them, those of departed clients included. A value that would
// take its client or the server beyond them is refused: neither kept nor passed on. An honest
// system keeps well under a megabyte.
inline constexpr size_t kMaxValueBytesPerClient = size_t{64} << 20;
inline constexpr size_t kMaxValueBytes = size_t{256} << 20;
// A client that keeps no more than this is never refused for the server's total: clients that
// fill the total do not cut off those that keep a few values, and the server's own instance
// is never refused.
inline constexpr size_t kValueBytesAlwaysKept = size_t{1} << 20;
// A frame's messages run a slice at a time so that one large frame does not hold up the other
// clients: a slice ends after this much time, once it ran at least kMinMessagesPerSlice
// messages, and the rest waits for the next loop turn. (A single message costs at most a few
// milliseconds: a subscription of kMaxTopicsPerSubscribe prefixes.)
inline constexpr std::chrono::microseconds kSliceTime{2000};
inline constexpr size_t kMinMessagesPerSlice = 1;
// Frames that wait for their turn, of one client and of all: a client whose waiting frames
// would go beyond them is dropped.
inline constexpr size_t kMaxQueuedInputBytesPerClient = size_t{16} << 20;
inline constexpr size_t kMaxQueuedInputBytes = size_t{64} << 20;
// A client whose waiting frames reach this is no longer read (ClientOutput::PauseInput) until
// they are down to kResumeInputBytesPerClient: a client that writes faster than the server
// handles is held back by its socket, and its own bounds take over, instead of being dropped.
// What can still arrive after the pause (the rest of the read under way: at most one message
// that began before it, of up to the message limit, and the read buffer) keeps the client under
// kMaxQueuedInputBytesPerClient; see the check in ServerCore.cpp. Slices drain the queue every
// loop turn, so a pause lasts as long as the server takes to run these bytes.
inline constexpr size_t kPauseInputBytesPerClient = kMaxQueuedInputBytesPerClient / 4;
inline constexpr size_t kResumeInputBytesPerClient = kPauseInputBytesPerClient / 4;
// A client of this process (the daemon, the robot program) whose unsent output (what its
// connection has not written yet, and what the server has not handed to it) reaches this holds
// back the clients that make the server send it more: the publishers of the values it takes
// every one of, and the clients whose publishes and properties it is told of. The server stops
// reading them (ClientOutput::PauseInput) until that output is down to
// kReleaseSubscriberOutputBytes. TCP then holds the publishers back, and their own bounds
// decide what to drop (whole values, counted), instead of the system's own subscriber being
// dropped for what it owes (kMaxPendingWriteBytes). A stranger that reads slowly holds nobody
// back: it is dropped at its limit, as before.
inline constexpr size_t kHoldSubscriberOutputBytes = size_t{4} << 20;
inline constexpr size_t kReleaseSubscriberOutputBytes = kHoldSubscriberOutputBytes / 4;
// What the held publishers' frames that the server had already taken still bring is sent too,
// unless that client's unsent output is past this: such a value is then not sent to it, but
// counted, and the count said in one line once its output has gone (a slow client of this
// process is not dropped for the values of others). Below the connection's limit by more than
// one message, so that a value sent below this mark always fits.
inline constexpr size_t kSkipSubscriberOutputBytes = size_t{16} << 20;
// An encode buffer that grew beyond this for a large message gives its memory back once the
// message is sent.
inline constexpr size_t kMaxKeptEncodeBytes = size_t{64} << 10;
// Subscription periods are held within these bounds (seconds).
inline constexpr double kMinPeriodSeconds = 0.005;
inline constexpr double kMaxPeriodSeconds = 60.0;
// Time stamps up to this one are weak: 0 marks a default, 1 a value set while offline.
inline constexpr int64_t kWeakTimestamp = 1;
// Diagnostic lines printed for bad messages per client name (a client that connects again
// under its name goes on counting); later ones are only counted.
inline constexpr unsigned kMaxDiagnosticsPerClient = 4;
// Client names whose diagnostics are counted apart; clients under further names share one
// count, so that a peer that changes its name at each connection cannot grow the table.
inline constexpr size_t kMaxDiagnosedNames = 1024;
// Lines about peers that reach a limit, per second; beyond it they are counted and the count
// is printed with the next line allowed.
inline constexpr unsigned kMaxLimitLinesPerSecond = 5;

// Prints the lines about peers at a limit, at most kMaxLimitLinesPerSecond a second.
class LimitLog {
 public:
  // printf-style format and arguments, without the line end.
  [[gnu::format(printf, 2, 3)]] void Print(const char* format, ...);

 private:
  std::chrono::steady_clock::time_point m_windowStart;
  unsigned m_inWindow = 0;
  uint64_t m_suppressed = 0;
};

// What the server holds for its clients; tests choose smaller ones.
struct CoreLimits {
  // The largest message sent: what every peer accepts.
  size_t maxMessageBytes = kMaxSentMessageBytes;
  size_t maxTextBytes = pyx::nt::wire::kMaxTextFrameBytes;
  size_t maxTextMessages = pyx::nt::wire::kMaxMessagesPerFrame;
  size_t maxPatternsPerClient = kMaxPatternsPerClient;
  size_t maxPatternBytesPerClient = kMaxPatternBytesPerClient;
  size_t maxValueBytesPerClient = kMaxValueBytesPerClient;
  size_t maxValueBytes = kMaxValueBytes;
  size_t valueBytesAlwaysKept = kValueBytesAlwaysKept;
  std::chrono::microseconds sliceTime = kSliceTime;
  size_t minMessagesPerSlice = kMinMessagesPerSlice;
  size_t maxQueuedInputBytesPerClient = kMaxQueuedInputBytesPerClient;
  size_t maxQueuedInputBytes = kMaxQueuedInputBytes;
  size_t pauseInputBytesPerClient = kPauseInputBytesPerClient;
  size_t resumeInputBytesPerClient = kResumeInputBytesPerClient;
  size_t holdSubscriberOutputBytes = kHoldSubscriberOutputBytes;
  size_t releaseSubscriberOutputBytes = kReleaseSubscriberOutputBytes;
  size_t skipSubscriberOutputBytes = kSkipSubscriberOutputBytes;
};

// Where a remote client's frames go.
class ClientOutput {
 public:
  virtual void SendText(std::string_view text) = 0;
  virtual void SendBinary(std::span<const uint8_t> bytes) = 0;
  // The server gives the client up (it is removed when its connection has closed); its
  // further frames are ignored. `reason` is for the close frame.
  virtual void Drop(std::string_view reason) { (void)reason; }
  // The client's waiting frames reached CoreLimits::pauseInputBytesPerClient: its further
  // frames should wait in its connection (true) until the server has run most of them (false).
  // Frames that come meanwhile are still taken, up to the drop limit.
  virtual void PauseInput(bool paused) { (void)paused; }
  // Bytes handed over that the connection has not written yet.
  virtual size_t UnsentBytes() const { return 0; }
  // The client is one of this process's own: a slow one holds back the publishers of what it
  // takes every value of (kHoldSubscriberOutputBytes).
  virtual bool IsOwnClient() const { return false; }

 protected:
  ~ClientOutput() = default;
};

// The server's own instance, as a client of the server.
class LocalSink {
 public:
  // A topic appeared; returns the instance's topic handle.
  virtual NT_Topic Announce(std::string_view name, std::string_view typeStr,
                            const nlohmann::json& properties) = 0;
  virtual void Unannounce(std::string_view name) = 0;
  virtual void PropertiesUpdate(std::string_view name, const nlohmann::json& update) = 0;
  // A value of a topic that the instance subscribed to (time and server time are set).
  virtual void ValueUpdate(NT_Topic topic, const Value& value) = 0;

 protected:
  ~LocalSink() = default;
};

class ServerCore {
 public:
  // `local` may be null (no local participant).
  explicit ServerCore(LocalSink* local, const CoreLimits& limits = {});
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // A remote client joined under `name`; returns its id (never 0) and the unique name.
  uint32_t AddClient(std::string_view name, bool v41, ClientOutput* output,
                     std::string* uniqueName);
  // The client is gone: each of its publishers is unpublished.
  void RemoveClient(uint32_t id);

  // A text or binary frame from a client. `now` is the server's time (microseconds). What
  // does not fit in a slice waits, with the client's later frames behind it, for
  // ContinueQueued.
  void HandleText(uint32_t id, std::string_view frame);
  void HandleBinary(uint32_t id, std::span<const uint8_t> frame, int64_t now);
  // Whether some client's frames wait; ContinueQueued runs one slice of them, the clients
  // taking turns.
  bool HasQueuedInput() const noexcept { return !m_busy.empty(); }
  void ContinueQueued(int64_t now);
  // Some of the client's output has been written: the clients it held back are read again
  // once what it has left is down to CoreLimits::releaseSubscriberOutputBytes.
  void OutputWritten(uint32_t id);
  // The time-synchronisation requests of a frame on an rtt connection: their answers are
  // collected in `answer` and handed to `send` in messages of at most `maxMessageBytes` (a
  // frame of many requests gets more bytes back than it holds); an answer that alone would
  // pass the limit is not sent.
  static void AnswerTimeSync(std::span<const uint8_t> frame, int64_t now,
                             pyx::util::ByteBuffer& answer, size_t maxMessageBytes,
                             const std::function<void(std::span<const uint8_t>)>& send);

  // The server's own instance: its publishers, subscriptions and values, by handle.
  void LocalPublish(NT_Publisher publisher, std::string_view name, std::string_view typeStr,
                    const nlohmann::json& properties);
  void LocalUnpublish(NT_Publisher publisher);
  void LocalSetProperties(std::string_view name, const nlohmann::json& update);
  void LocalSubscribe(NT_Handle subscriber, std::span<const std::string> names,
                      const PubSubOptions& options);
  void LocalUnsubscribe(NT_Handle subscriber);
  void LocalSetValue(NT_Publisher publisher, const Value& value, int64_t now);

  // Sends the periodic values that are due at `now`, then every pending frame. Returns when
  // the next periodic send is due, if one is waiting.
  std::optional<int64_t> SendDue(int64_t now);
  // Sends the pending frames of every client (values that wait for their period stay).
  void FlushOutputs();

  size_t TopicCount() const noexcept { return m_topicsByName.size(); }
  // Retained or persistent topics kept for clients that left.
  size_t DepartedTopicCount() const noexcept { return m_departedTopics; }
  // Bytes of the kept values, and of the waiting frames.
  size_t ValueBytes() const noexcept { return m_valueBytes; }
  size_t QueuedInputBytes() const noexcept { return m_queuedInputBytes; }

 private:
  struct Topic;
  struct Client;
  struct QueuedFrame;
  struct PatternIndex;
  class Slice;
  struct Subscription {
    std::vector<std::string> names;
    pyx::nt::wire::SubscribeOptions options;
  };
  // What a client wants of one topic. The counts are kept up to date as subscriptions come
  // and go, so a change touches only the topics that the changed subscription matches.
  struct Interest {
    uint32_t matching = 0;       // subscriptions that match the topic
    uint32_t valueMatching = 0;  // ... of them those that want values
    uint32_t allMatching = 0;    // ... of them those that want every value
    bool announced = false;
    bool values = false;  // some subscription wants its values
    bool all = false;     // ... every one of them
    bool pending = false;
    Value pendingValue;
  };

  // One use of a client name: how many connected clients asked for it, and the next number
  // to try for a unique `name@N`. It lives while a client of that name is connected, so each
  // number is tried at most once and a join costs constant time.
  struct NameUse {
    size_t clients = 0;
    unsigned next = 1;
  };
  // Limits that a client is told about once.
  enum Limit : uint8_t {
    kLimitTopics = 1,
    kLimitClientTopics = 2,
    kLimitPublishers = 4,
    kLimitSubscriptions = 8,
    kLimitPatterns = 16,
    kLimitValueBytes = 32,
  };
  // What the subscriptions of one client that match a topic want of it.
  struct MatchCounts {
    uint32_t matching = 0;
    uint32_t valueMatching = 0;
    uint32_t allMatching = 0;
  };

  Client* LookupClient(uint32_t id);
  Topic* FindTopic(std::string_view name);
  void Diagnose(Client& client, const char* what);
  // The client reached a limit: refused, with one line the first time.
  void ReachLimit(Client& client, Limit limit, size_t bound, const char* what);
  unsigned* DiagnosticCount(const std::string& name);

  // Queues a frame behind the client's waiting ones; false when that would pass a limit (the
  // client is dropped then).
  bool Enqueue(Client& client, QueuedFrame frame, size_t bytes);
  // Runs the client's waiting frames within the slice; false when the slice ended first.
  bool RunQueued(Client& client, Slice& slice, int64_t now);
  // Runs text messages from `next` on; false when the slice ended first.
  bool RunText(Client& client, std::vector<pyx::nt::wire::ClientMessage>& messages, size_t& next,
               Slice& slice);
  // Runs binary messages from `offset` on; false when the slice ended first.
  bool RunBinary(Client& client, std::span<const uint8_t> frame, size_t& offset, Slice& slice,
                 int64_t now);
  void HandleMessage(Client& client, pyx::nt::wire::ClientMessage& message);
  void HandleValue(Client& client, const pyx::nt::wire::BinaryMessage& message, int64_t now);
  // Gives the client up: see ClientOutput::Drop.
  void DropClient(Client& client, const char* why);
  // Tells the client's connection whether to read, from why it should not: its waiting frames
  // or a slow subscriber that holds it back.
  void SettlePause(Client& client);
  // What waits to be written to a remote client.
  static size_t UnsentBytes(const Client& client);
  // Before a value that `subscriber`, a client of this process, takes every one of: false
  // when it is not sent for the subscriber's unsent output (counted).
  bool RoomForEveryValue(Client& subscriber);
  // After such a value, or before an announcement or properties that another client's message
  // makes the server send: holds that client back while the subscriber, a client of this
  // process, has much output unsent.
  void HoldBack(Client& publisher, Client& subscriber);
  // The subscriber's output has gone (or the subscriber goes): the publishers it held back
  // are read again, and the values it was not sent are said.
  void ReleaseHeld(Client& subscriber);
  // A value for the topic's last value: charged to `owner` (null: to nobody but the total).
  bool ChargeValue(Client* owner, Topic& topic, size_t bytes);
  void ReleaseValue(Topic& topic);
  // Adds a message to the client's text frame, sending the frame first when it would grow
  // beyond the message limit.
  void AddText(Client& client, const pyx::nt::wire::ServerMessage& message);
  // Sends the client's pending text, then its values.
  void FlushClient(Client& client);
  // The encoded size of the topic's announcement.
  static size_t AnnounceBytes(std::string_view name, std::string_view typeStr,
                              const nlohmann::json& properties);

  void Publish(Client& client, int64_t pubuid, std::string_view name, std::string_view typeStr,
               const nlohmann::json& properties);
  void Unpublish(Client& client, int64_t pubuid);
  // One publisher of the topic is gone (unpublished, or its client left). A value it set goes
  // with it when the topic lives on through other publishers only, unless the topic is retained
  // or persistent (as it keeps its value without any publisher): they set none since, and a
  // client that comes back over a new link while the server still has the old one (it has not
  // read that link's end yet), or that replaced a publisher meanwhile, must not find the old
  // publisher's value on a topic whose current publisher set none.
  void PublisherGone(const Client& client, int64_t pubuid, Topic& topic);
  void SetProperties(Client* client, std::string_view name, const nlohmann::json& update);
  void Subscribe(Client& client, int64_t subuid, Subscription subscription);
  void Unsubscribe(Client& client, int64_t subuid);
  void SetValue(Client& client, int64_t pubuid, const Value& value, int64_t timestamp);

  // The topics that `subscription` matches, each once, in name order (its entries are
  // normalised by Subscribe).
  void MatchTopics(const Subscription& subscription, std::vector<Topic*>& out);
  void CountMatch(Client& client, Topic& topic, const Subscription& subscription, int delta);
  // A new topic: counts the subscriptions of every client but `publisher` that match it,
  // and the publisher's in `publisherCounts`.
  void AddTopicInterests(Topic& topic, Client* publisher, MatchCounts& publisherCounts);
  void SetInterest(Client& client, Topic& topic, const MatchCounts& counts);
  // Brings the client's view of the topic in line with its counts: announces it to a new
  // subscriber, and (`sendCached`) sends the cached value to one that newly wants values.
  void SettleInterest(Client& client, Topic& topic, bool sendCached);
  void Announce(Client& client, Topic& topic, std::optional<int64_t> pubuid);
  // Deletes a topic left without publishers unless it is retained or persistent and there is
  // room to keep it; `dropKept` deletes it even then.
  void DeleteIfUnused(Topic& topic, bool dropKept = false);
  void QueueValue(Client& client, Topic& topic, Interest& interest, const Value& value);
  void WriteValue(Client& client, Topic& topic, const Value& value);
  // Encodes the value message into m_encoded; false when it cannot be encoded. A large value
  // that m_encoded holds already for the same topic is not encoded again (see m_encodedValue).
  bool Encode(int64_t id, const Value& value);
  // m_encoded is about to hold something else.
  void ForgetEncoded() noexcept;
  double PeriodOf(const Client& client) const;

  LocalSink* m_local;
  const CoreLimits m_limits;
  std::unique_ptr<PatternIndex> m_index;
  size_t m_valueBytes = 0;
  size_t m_queuedInputBytes = 0;
  std::deque<uint32_t> m_busy;  // clients whose frames wait, in turn
  std::unique_ptr<pyx::util::SmallByteBuffer<512>> m_encoded;
  // The large value (more than kMaxKeptEncodeBytes encoded) whose message for topic
  // m_encodedId m_encoded holds: a value of megabytes is checked against the message limit and
  // then sent to each subscriber, and encoding it each time held the loop for as long again.
  // Holding the value keeps its payload, so a payload at the same address is the same one.
  Value m_encodedValue;
  int64_t m_encodedId = 0;
  std::unordered_map<Client*, MatchCounts> m_matchCounts;
  std::map<std::string, std::unique_ptr<Topic>, std::less<>> m_topicsByName;
  std::unordered_map<int64_t, Topic*> m_topicsById;
  int64_t m_nextTopicId = 1;
  std::map<uint32_t, std::unique_ptr<Client>> m_clients;  // 0 is the local client
  uint32_t m_nextClientId = 1;
  std::unordered_set<std::string> m_namesInUse;  // unique names of the remote clients
  std::unordered_map<std::string, NameUse> m_nameUses;
  std::unordered_map<std::string, unsigned> m_diagnosticsByName;
  unsigned m_otherDiagnostics = 0;  // names beyond kMaxDiagnosedNames, and the local client
  size_t m_departedTopics = 0;
  LimitLog m_limitLog;
  Client* m_origin = nullptr;  // the client whose text message runs
  pyx::nt::wire::BinaryDecoder m_decoder;
  std::vector<pyx::nt::wire::ClientMessage> m_messages;
  std::vector<std::string_view> m_scratch;
  std::vector<Topic*> m_matched;
  std::vector<Topic*> m_touched;
};

}  // namespace wpi::nt::net
