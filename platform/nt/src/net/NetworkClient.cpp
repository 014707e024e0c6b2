#include "NetworkClient.h"

#include <netdb.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "CountValuesSent.h"
#include "LinkStamps.h"
#include "OwnClientPorts.h"
#include "ServerCore.h"
#include "ValueCodec.h"
#include "WsConnection.h"
#include "pyx/net/EventLoopRunner.h"
#include "pyx/net/LoopQueue.h"
#include "pyx/net/uv/GetAddrInfo.h"
#include "pyx/net/uv/NetworkUtil.h"
#include "pyx/net/uv/Tcp.h"
#include "pyx/net/uv/Timer.h"
#include "pyx/net/websocket/Handshake.h"
#include "pyx/nt/wire/Protocol.h"
#include "pyx/nt/wire/ServerClock.h"
#include "pyx/nt/wire/TextMessages.h"
#include "pyx/platform/Clock.h"
#include "pyx/platform/Log.h"

namespace wpi::nt::net {

namespace uv = wpi::net::uv;
using wpi::net::LoopQueue;
namespace wire = pyx::nt::wire;

namespace {

// Reconnection delays: the first retry comes soon, later ones back off to the maximum.
constexpr uint64_t kFirstRetryMillis = 100;
constexpr uint64_t kMaxRetryMillis = 2000;
// Time-synchronisation requests while connected (they also keep 4.0 links alive).
constexpr uint64_t kTimeSyncMillis = 1000;
// Values are batched into binary frames of about this size at most, well below the frame limit
// of a server (kMaxWsMessageBytes).
constexpr size_t kMaxValueFrameBytes = size_t{1} << 20;
// A value goes into a frame that may hold nearly kMaxValueFrameBytes of others already; one
// whose message would not fit beside them is never sent: the server would close the link, and
// the value would go again at each reconnection. The C interface refuses such values at its
// exports; this is the kit's last guard.
constexpr size_t kMaxValueMessageBytes = kMaxWsMessageBytes - kMaxValueFrameBytes;

// The changes of this instance (publishes, subscriptions, values) that the loop has not taken
// yet, by their size: a writer that would go beyond waits for the loop (see ChangeBacklog).
// Far above what an honest program keeps queued: the loop takes a change in microseconds.
constexpr size_t kMaxQueuedChangeBytes = size_t{16} << 20;
// What a queued change takes beside its names and its value.
constexpr size_t kChangeOverheadBytes = 256;
// Text frames end once they are this long (a message longer than this goes alone). A server
// parses a text frame whole before it serves anything else, pings included: a burst of publishes
// (every topic again after a reconnection) in frames as long as a server takes would hold it up
// for as long as parsing megabytes takes.
constexpr size_t kTextFrameBytes = size_t{64} << 10;
// Output queued on the connection beyond which messages about topics and values wait in the
// client: far below the connection's write limit (kMaxPendingWriteBytes), so that the program's
// own volume never closes its link. Waiting, values of a publisher that keeps only its latest
// coalesce, those of one that sends every value are bounded (kMaxUnsentValueBytes), and the
// messages about topics fold (see Announcement). Time-sync requests are not held back.
constexpr size_t kMaxQueuedValueOutputBytes = size_t{4} << 20;
// A pass that builds messages for the server (the messages about topics, then the values)
// stops once it has run this long and goes on at the next loop turn: a burst (every topic and
// value again after a reconnection, thousands of topics published at once) built in one go
// would keep the loop from the server's pings for seconds on a loaded machine, and the server
// drops a link whose pings go unanswered for a second. The clock is read every
// kMessagesPerClockRead messages.
constexpr std::chrono::microseconds kSendSliceTime{2000};
constexpr unsigned kMessagesPerClockRead = 16;
// A pass over the values ends early only once it has sent at least this share of those that
// waited (1/kMinValueShare): the values left are moved to the front of the list after each
// pass, and that walk then costs no more than the sending did, however many wait.
constexpr size_t kMinValueShare = 8;
// Messages about topics that waited for the connection's output and were sent or folded away
// are dropped from the front of the list once there are this many, and more of them than of
// those that still wait: the list stays within twice what waits, and dropping costs little per
// message.
constexpr size_t kMinCompactedAnnouncements = 256;
// Values left in the queue by publishers that have gone are dropped once the queue has grown by
// this many since the last time (and has doubled): while the connection's output is full they
// are not walked over by a send, and a program that makes and drops publishers fast would pile
// them up.
constexpr size_t kMinPrunedValues = 1024;
// Values of publishers that send every value (console lines, reports, status), from their set
// on the caller's thread until they are in the connection's output: of one publisher, and of
// all together. A value that would take its publisher or all beyond them is dropped whole,
// never cut, and the later ones keep their order; each run of values dropped in a row is sent
// as one notice of its count in its place (the publisher's dropNotice) and said in a diagnostic
// line. A value of the largest size a server takes fits in a publisher's bound.
constexpr size_t kMaxUnsentValueBytesPerPublisher = size_t{8} << 20;
constexpr size_t kMaxUnsentValueBytes = size_t{16} << 20;
// A publisher that holds no more than this is never refused for the total: one that floods
// (the console) does not cut off those that send a value now and then (the program's status).
constexpr size_t kUnsentValueBytesAlwaysAdmitted = size_t{1} << 20;
// What a value is charged against kMaxUnsentValueBytes beyond its footprint (ValueFootprint).
constexpr size_t kValueOverheadBytes = 64;

// A run of values of one publisher dropped in a row; the notice of it goes where the run
// began. Open while the caller's thread may still add to it. The newest value of the run is
// kept (one per run, and only while no later value of the publisher was admitted): dropping
// the values in between keeps the bounds, but the last one set is what the server must end
// with, so it follows the notice, or waits as the publisher's last value for the next link.
struct DropRun {
  uint64_t count = 1;
  bool open = true;
  wpi::nt::Value newest;
};

// What a publisher that sends every value has charged against the bounds.
struct UnsentAccount {
  std::atomic<size_t> bytes{0};
  std::shared_ptr<DropRun> run;  // caller's side (storage mutex): the open run, if any
};

int64_t LocalNow() { return static_cast<int64_t>(pyx::util::NowMicros()); }

// Says when a send pass has used up its time (kSendSliceTime).
class SendSlice {
 public:
  SendSlice() : m_end(std::chrono::steady_clock::now() + kSendSliceTime) {}

  // Counts a message; true once the pass is over (and from then on).
  bool Over() {
    if (!m_over && ++m_messages % kMessagesPerClockRead == 0) {
      m_over = std::chrono::steady_clock::now() >= m_end;
    }
    return m_over;
  }

 private:
  std::chrono::steady_clock::time_point m_end;
  unsigned m_messages = 0;
  bool m_over = false;
};

// A queued change's share of the backlog, given back when its work has run or was dropped.
class BacklogCharge {
 public:
  BacklogCharge(ChangeBacklog& backlog, size_t bytes) noexcept
      : m_backlog(&backlog), m_bytes(kChangeOverheadBytes + bytes) {
    backlog.Add(m_bytes);
  }
  BacklogCharge(BacklogCharge&& other) noexcept
      : m_backlog(std::exchange(other.m_backlog, nullptr)), m_bytes(other.m_bytes) {}
  BacklogCharge& operator=(BacklogCharge&&) = delete;
  ~BacklogCharge() {
    if (m_backlog != nullptr) m_backlog->Taken(m_bytes);
  }

 private:
  ChangeBacklog* m_backlog;
  size_t m_bytes;
};

class ClientMode final : public NetworkMode {
 public:
  ClientMode(NT_Inst inst, ClientSettings settings)
      : m_inst(inst),
        m_identity(std::move(settings.identity)),
        m_servers(std::move(settings.servers)),
        m_queue(m_runner, [this] { AfterWork(); }) {
    m_runner.ExecSync([this](uv::Loop& loop) {
      m_retryTimer = uv::Timer::Create(loop);
      m_syncTimer = uv::Timer::Create(loop);
      m_sendTimer = uv::Timer::Create(loop);
      if (m_retryTimer) m_retryTimer->timeout.connect([this] { Connect(); });
      if (m_syncTimer) m_syncTimer->timeout.connect([this] { SendTimeSync(); });
      if (m_sendTimer) m_sendTimer->timeout.connect([this] { SendValues(LocalNow(), false); });
      UpdateDeferral();
    });
  }

  ~ClientMode() override {
    m_backlog->Close();
    m_runner.ExecSync([this](uv::Loop&) {
      m_stopping = true;
      m_open = false;
      for (auto* timer : {&m_retryTimer, &m_syncTimer, &m_sendTimer}) {
        if (*timer) (*timer)->Close();
      }
      if (m_ws) {
        m_ws->Detach();
        m_ws->Close(pyx::net::ws::kCloseGoingAway, "client stopped");
        m_ws.reset();
      }
      if (m_tcp) m_tcp->Close();
      m_ownPort.reset();
      m_queue.Close();
    });
    m_runner.Stop();
  }

  bool Start() override {
    if (!m_runner.Running()) return false;
    m_queue.Post([this] { Connect(); });
    return true;
  }

  void SetServers(std::span<const std::pair<std::string, unsigned>> servers) override {
    std::scoped_lock lock(m_serversMutex);
    m_servers.assign(servers.begin(), servers.end());
  }

  std::shared_ptr<ChangeBacklog> Backlog() const override { return m_backlog; }

  // ---- LocalChanges (storage mutex held: queue only) ----
  void Publish(NT_Publisher publisher, NT_Topic, std::string_view name, std::string_view typeStr,
               const nlohmann::json& properties, const PubSubOptions& options) override {
    if (options.sendAll) m_sendAll[publisher] = std::make_shared<UnsentAccount>();
    m_queue.Post([this, publisher, charge = Charge(name.size() + typeStr.size()),
                  rec = PublisherRecord{
                      std::string(name), std::string(typeStr), properties, options, {}, false}] {
      auto [slot, added] = m_publishers.try_emplace(publisher, rec);
      if (!added) {
        ForgetPeriod(slot->second.options.periodic);
        const uint64_t serial = slot->second.serial;  // its queued values still go
        const size_t publishAt = slot->second.publishAt;
        LinkStamps::Publisher stamps = slot->second.stamps;  // of the same topic
        slot->second = rec;
        slot->second.serial = serial;
        slot->second.publishAt = publishAt;
        slot->second.stamps = stamps;
      } else {
        slot->second.serial = ++m_lastSerial;
        slot->second.stamps = m_stamps.AddPublisher(rec.name);
      }
      m_periods.insert(rec.options.periodic);
      UpdateDeferral();
      if (m_open) {
        QueueAnnouncement(Announcement::kPublish, publisher, slot->second.publishAt, !added);
      }
    });
  }
  void Unpublish(NT_Publisher publisher, NT_Topic) override {
    m_sendAll.erase(publisher);
    m_queue.Post([this, publisher, charge = Charge(0)] {
      if (auto it = m_publishers.find(publisher); it != m_publishers.end()) {
        ForgetPeriod(it->second.options.periodic);
        if (m_open) WithdrawAnnouncement(Announcement::kUnpublish, publisher, it->second.publishAt);
        m_stamps.RemovePublisher(it->second.stamps);
        m_publishers.erase(it);
        // Its queued values are left out by the next pass over them, or once many have piled
        // up (a walk of every queued value for each unpublish would hold the loop for seconds
        // when a program floods values while it makes and drops many topics).
        m_unpublishedPending = true;
        PruneUnpublished();
      }
      UpdateDeferral();
    });
  }
  void SetProperties(NT_Topic, std::string_view name, const nlohmann::json& update) override {
    m_queue.Post([this, charge = Charge(name.size()), name = std::string(name), update] {
      for (auto& [handle, rec] : m_publishers) {
        if (rec.name != name) continue;
        for (const auto& [key, value] : update.items()) {
          if (value.is_null()) {
            rec.properties.erase(key);
          } else {
            rec.properties[key] = value;
          }
        }
      }
      if (m_open) QueueProperties(name, update);
    });
  }
  void Subscribe(NT_Handle subscriber, std::span<const std::string> names,
                 const PubSubOptions& options) override {
    m_queue.Post([this, subscriber, charge = Charge(NamesBytes(names)),
                  rec = SubscriptionRecord{std::vector<std::string>(names.begin(), names.end()),
                                           options}] {
      auto [slot, added] = m_subscriptions.try_emplace(subscriber, rec);
      if (!added) {
        const size_t subscribeAt = slot->second.subscribeAt;
        slot->second = rec;
        slot->second.subscribeAt = subscribeAt;
      }
      if (m_open) {
        QueueAnnouncement(Announcement::kSubscribe, subscriber, slot->second.subscribeAt, !added);
      }
    });
  }
  void Unsubscribe(NT_Handle subscriber) override {
    m_queue.Post([this, subscriber, charge = Charge(0)] {
      if (auto it = m_subscriptions.find(subscriber); it != m_subscriptions.end()) {
        if (m_open) {
          WithdrawAnnouncement(Announcement::kUnsubscribe, subscriber, it->second.subscribeAt);
        }
        m_subscriptions.erase(it);
      }
    });
  }
  // A value waits for its publisher's period or for a flush anyway, so it does not wake the
  // loop: the flush or the queue's deferral (the shortest period) collects it, one thread
  // wake-up less per flushed set.
  void SetValue(NT_Publisher publisher, const Value& value) override {
    const size_t footprint = ValueFootprint(value);
    size_t charge = 0;
    std::shared_ptr<UnsentAccount> account;
    if (auto sendAll = m_sendAll.find(publisher); sendAll != m_sendAll.end()) {
      charge = kValueOverheadBytes + footprint;
      if (!Admit(publisher, *sendAll->second, charge, value)) return;
      account = sendAll->second;
    }
    m_queue.Post(
        [this, publisher, value, charge, account = std::move(account),
         backlogCharge = Charge(footprint)]() mutable {
          auto it = m_publishers.find(publisher);
          const bool refused = it != m_publishers.end() && Unsendable(value, it->second);
          if (it == m_publishers.end() || !m_open || refused) {
            Discharge(account.get(), charge);
            if (it == m_publishers.end() || refused) return;
          }
          SetLast(it->second, value);
          if (m_open) QueueValue(publisher, it->second, value, false, charge, std::move(account));
        },
        /*wake=*/false);
    // A writer is about to wait for room: the loop must not wait for its deferral first.
    if (m_backlog->Over()) m_queue.Wake();
  }
  void Flush() override {
    m_queue.Post([this] { m_flushRequested = true; });
  }

  ClientWaiting Waiting() {
    ClientWaiting waiting;
    m_runner.ExecSync([&](uv::Loop&) {
      waiting.announcements = m_announcements.size() - m_announcementsSent;
      waiting.values = m_pending.size();
      waiting.held = m_open && m_ws && OutputFull();
      waiting.queuedBytes = m_ws ? m_ws->QueuedBytes() : 0;
    });
    return waiting;
  }

  // A frame from the server, handled as the connection's callbacks handle it.
  void Deliver(bool binary, std::span<const uint8_t> frame) {
    m_runner.ExecSync([&](uv::Loop&) {
      if (binary) {
        OnBinary(frame);
      } else {
        OnText({reinterpret_cast<const char*>(frame.data()), frame.size()});
      }
      AfterWork();
    });
  }

 private:
  struct PublisherRecord {
    std::string name;
    std::string typeStr;
    nlohmann::json properties;
    PubSubOptions options;
    Value last;                      // the last value set, resent after a reconnection
    bool lastOffline = false;        // it was set while no server was connected
    uint64_t lastSet = 0;            // when it was set, in the order of m_valuesSet
    size_t pendingAt = kNotPending;  // where its value waits in m_pending (keeps only the latest)
    size_t publishAt = kNotPending;  // where its publish waits in m_announcements
    uint64_t serial = 0;  // tells its queued values from those of a publisher of the same handle
    LinkStamps::Publisher stamps{};  // its topic's floor and its values' order (see LinkStamps)
  };
  static constexpr size_t kNotPending = std::numeric_limits<size_t>::max();
  struct SubscriptionRecord {
    std::vector<std::string> names;
    PubSubOptions options;
    size_t subscribeAt = kNotPending;  // where its subscribe waits in m_announcements
  };
  // A message about a topic or a subscription that waits for the connection's output; they go
  // in order, before the values that a send pass takes. A publish or subscribe is made from its
  // record when it goes, so it carries what the record holds then, and a record has one waiting
  // at most. An unpublish of a publisher whose publish still waits folds both away, unless the
  // server has the publisher from an earlier publish; the same for subscriptions. Updates of
  // one topic's properties merge into one message. What waits is thus bounded by the
  // publishers and subscriptions that the program has and the server knows, however many the
  // program makes and drops meanwhile.
  struct Announcement {
    enum Kind : uint8_t { kPublish, kUnpublish, kSubscribe, kUnsubscribe, kProperties, kFolded };
    Kind kind = kFolded;
    NT_Handle handle = 0;  // the publisher or subscriber
    bool again = false;    // a publish or subscribe of a handle that the server has already
    std::string name;      // of a properties update
    nlohmann::json update;
  };
  struct PendingValue {
    NT_Publisher publisher = 0;
    Value value;
    bool offline = false;  // goes out with the offline time stamp
    size_t charge = 0;     // against m_unsentValueBytes and the account
    std::shared_ptr<UnsentAccount> account;
    bool latestOnly = false;           // its publisher's pendingAt names it
    std::shared_ptr<DropRun> dropped;  // in place of a value: the notice of a run dropped
    uint64_t serial = 0;               // of its publisher's record
  };
  struct AnnouncedTopic {
    NT_Topic handle = 0;
    std::string name;
    std::string typeStr;
  };

  // ---- Queued changes ----

  BacklogCharge Charge(size_t bytes) { return BacklogCharge(*m_backlog, bytes); }

  static size_t NamesBytes(std::span<const std::string> names) {
    size_t bytes = 0;
    for (const std::string& name : names) bytes += name.size();
    return bytes;
  }

  // ---- Connecting ----

  void Connect() {
    if (m_stopping || m_ws || m_tcp) return;
    {
      std::scoped_lock lock(m_serversMutex);
      m_attempt = m_servers;
    }
    m_attemptIndex = 0;
    ResolveNext();
  }

  void ScheduleRetry() {
    if (m_stopping || !m_retryTimer) return;
    m_retryTimer->Start(uv::Timer::Time{m_retryMillis});
    m_retryMillis = std::min(m_retryMillis * 2, kMaxRetryMillis);
  }

  void ResolveNext() {
    if (m_stopping) return;
    if (m_attemptIndex >= m_attempt.size()) {
      ScheduleRetry();
      return;
    }
    const auto& [host, port] = m_attempt[m_attemptIndex++];
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    m_host = host;
    m_port = port;
    // The system's own clients name the loopback host: its addresses need no resolver, whose
    // worker threads libuv cannot do without (it ends the process when it cannot start them).
    if (LoopbackAddresses(host, port, m_addresses)) {
      m_addressIndex = 0;
      TryNextAddress();
      return;
    }
    uv::GetAddrInfo(
        *m_runner.GetLoop(),
        [this](uv::Error err, const addrinfo* result) {
          if (m_stopping) return;
          m_addresses.clear();
          if (!err) {
            for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
              sockaddr_storage addr{};
              std::memcpy(&addr, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof(addr)));
              m_addresses.push_back(addr);
            }
          }
          m_addressIndex = 0;
          TryNextAddress();
        },
        host, std::to_string(port), &hints);
  }

  // The addresses of a numeric address or of "localhost" (always the loopback addresses,
  // IPv4 first); false for a name that needs resolving.
  static bool LoopbackAddresses(const std::string& host, unsigned port,
                                std::vector<sockaddr_storage>& out) {
    out.clear();
    sockaddr_storage addr{};
    auto add = [&](const char* ip) {
      addr = {};
      if (uv_ip4_addr(ip, static_cast<int>(port), reinterpret_cast<sockaddr_in*>(&addr)) == 0 ||
          uv_ip6_addr(ip, static_cast<int>(port), reinterpret_cast<sockaddr_in6*>(&addr)) == 0) {
        out.push_back(addr);
        return true;
      }
      return false;
    };
    if (strcasecmp(host.c_str(), "localhost") == 0) {
      add("127.0.0.1");
      add("::1");
      return true;
    }
    return add(host.c_str());
  }

  void TryNextAddress() {
    if (m_stopping) return;
    if (m_addressIndex >= m_addresses.size()) {
      ResolveNext();
      return;
    }
    const sockaddr_storage& addr = m_addresses[m_addressIndex++];
    auto tcp = uv::Tcp::Create(*m_runner.GetLoop());
    if (!tcp) return;
    m_tcp = tcp;
    m_ownPort = OwnClientPort::Bind(*tcp, reinterpret_cast<const sockaddr&>(addr));
    tcp->error.connect([this, raw = tcp.get()](uv::Error) {
      if (m_tcp.get() != raw) return;
      m_tcp->Close();
      m_tcp.reset();
      m_ownPort.reset();
      TryNextAddress();
    });
    tcp->Connect(reinterpret_cast<const sockaddr&>(addr), [this, raw = tcp.get()] {
      if (m_tcp.get() != raw) return;
      OnTcpConnected();
    });
  }

  // A connection that cannot get its memory is given up, not the process: the socket closes
  // and the next attempt comes after the usual wait.
  void OnTcpConnected() {
    std::shared_ptr<uv::Tcp> tcp = std::move(m_tcp);
    tcp->error.disconnect_all();
    try {
      StartWebSocket(tcp);
    } catch (const std::bad_alloc&) {
      tcp->Close();
      m_ws.reset();
      m_ownPort.reset();
      pyx::util::PrintErr("NetworkTables: out of memory while connecting to %s:%u; trying again\n",
                          m_host.c_str(), m_port);
      ScheduleRetry();
    }
  }

  void StartWebSocket(const std::shared_ptr<uv::Tcp>& tcp) {
    std::string ip;
    unsigned port = 0;
    uv::AddrToName(tcp->GetPeer(), &ip, &port);
    m_info = ConnectionInfo{};
    m_info.remote_id = m_host + ":" + std::to_string(m_port);
    m_info.remote_ip = ip;
    m_info.remote_port = port;
    std::string hostHeader =
        (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
    std::string target =
        std::string(wire::kResourcePrefix) + pyx::net::ws::PercentEncode(m_identity);
    WsConnection::Callbacks callbacks;
    callbacks.open = [this](std::string_view subprotocol, std::string_view) {
      OnOpen(subprotocol);
    };
    callbacks.text = [this](std::string_view text) {
      OnText(text);
      AfterWork();
    };
    callbacks.binary = [this](std::span<const uint8_t> bytes) {
      OnBinary(bytes);
      AfterWork();
    };
    callbacks.written = [this] {
      if (m_held && !OutputFull()) SendValues(LocalNow(), false);
    };
    callbacks.closed = [this](std::string_view reason) { OnClosed(reason); };
    m_ws = WsConnection::StartClient(tcp, hostHeader, target, wire::kClientSubprotocols,
                                     std::move(callbacks));
  }

  void OnOpen(std::string_view subprotocol) {
    m_open = true;
    m_retryMillis = kFirstRetryMillis;
    const bool v41 = subprotocol == wire::kSubprotocolV41;
    if (v41) m_ws->EnableAliveness();
    m_info.last_update = LocalNow();
    m_info.protocol_version = v41 ? 0x0401 : 0x0400;
    m_stamps.Opened(LocalNow());
    RemoteConnected(m_inst, m_info);
    // Our own topics and subscriptions again, and the values that the server may lack.
    for (auto& [handle, rec] : m_publishers) {
      QueueAnnouncement(Announcement::kPublish, handle, rec.publishAt, false);
    }
    for (auto& [handle, rec] : m_subscriptions) {
      QueueAnnouncement(Announcement::kSubscribe, handle, rec.subscribeAt, false);
    }
    // A value set while no server was connected goes as such (it yields to a newer one that
    // the server has); one set while the old link was up keeps its own time. They go in the
    // order they were set in: two publishers' values of one topic may both be lifted to the
    // topic's floor, and of equal stamps the server keeps the one it reads last.
    std::vector<std::pair<const NT_Publisher, PublisherRecord>*> again;
    for (auto& entry : m_publishers) {
      if (entry.second.last.IsValid()) again.push_back(&entry);
    }
    std::ranges::sort(again, {}, [](const auto* entry) { return entry->second.lastSet; });
    for (auto* entry : again) {
      PublisherRecord& rec = entry->second;
      QueueValue(entry->first, rec, rec.last, rec.lastOffline && rec.last.time() != 0);
    }
    SendTimeSync();
    if (m_syncTimer) {
      m_syncTimer->Start(uv::Timer::Time{kTimeSyncMillis}, uv::Timer::Time{kTimeSyncMillis});
    }
    m_flushRequested = true;
    AfterWork();
  }

  void OnClosed(std::string_view reason) {
    const bool wasOpen = m_open;
    m_open = false;
    m_ws.reset();
    m_ownPort.reset();
    ClearPending();
    ClearAnnouncements();
    m_held = false;
    m_text.Clear();
    m_topics.clear();
    m_stamps.Closed();
    if (m_syncTimer) m_syncTimer->Stop();
    if (m_stopping) return;
    if (wasOpen) {
      pyx::util::PrintErr("NetworkTables: disconnected from %s: %.*s\n", m_info.remote_id.c_str(),
                          static_cast<int>(reason.size()), reason.data());
      RemoteClearAll(m_inst);
      RemoteDisconnected(m_inst, m_info);
    }
    // A connection that opened and closed again, or a refused upgrade: try the others later.
    ScheduleRetry();
  }

  // ---- Receiving ----

  void OnText(std::string_view frame) {
    m_serverMessages.clear();
    wire::TextParseReport report = wire::ParseServerMessages(frame, m_serverMessages);
    if (!report.clean() && m_diagnostics++ < 4) {
      pyx::util::PrintErr("NetworkTables: bad message from the server: %s (ignored)\n",
                          report.problem);
    }
    for (wire::ServerMessage& message : m_serverMessages) {
      if (auto* announce = std::get_if<wire::AnnounceMessage>(&message)) {
        NT_Topic handle =
            RemoteAnnounce(m_inst, announce->name, announce->type, announce->properties);
        if (handle != 0) {
          m_topics[announce->id] = AnnouncedTopic{handle, announce->name, announce->type};
        }
      } else if (auto* unannounce = std::get_if<wire::UnannounceMessage>(&message)) {
        m_topics.erase(unannounce->id);
        RemoteUnannounce(m_inst, unannounce->name);
      } else if (auto* props = std::get_if<wire::PropertiesMessage>(&message)) {
        RemotePropertiesUpdate(m_inst, props->name, props->update);
      }
    }
    m_serverMessages.clear();
  }

  void OnBinary(std::span<const uint8_t> frame) {
    m_decoder.Reset(frame);
    wire::BinaryMessage message;
    for (;;) {
      wire::BinaryStatus status = m_decoder.Next(message);
      if (status == wire::BinaryStatus::kEnd || status == wire::BinaryStatus::kStopped) break;
      if (status == wire::BinaryStatus::kSkipped) continue;
      if (message.id == wire::kTimeSyncId) {
        if (message.value.type == wire::WireType::kInt) {
          OnTimeAnswer(message.value.integer, message.timestamp);
        }
        continue;
      }
      auto it = m_topics.find(message.id);
      if (it == m_topics.end()) continue;
      Value value = FromWire(message.value, it->second.typeStr);
      if (!value.IsValid()) continue;
      const auto serverTime = static_cast<int64_t>(message.timestamp);
      value.SetServerTime(serverTime);
      value.SetTime(serverTime <= static_cast<int64_t>(kOfflineTimestamp)
                        ? serverTime
                        : m_stamps.clock().ToLocal(serverTime));
      RemoteSetValue(it->second.handle, value);
    }
  }

  // A server's answer to a time request. One that is not sane leaves the clock as it was (see
  // LinkStamps), and says so in a line.
  void OnTimeAnswer(int64_t echo, uint64_t serverTime) {
    const bool first = !m_stamps.clock().synchronized();
    switch (m_stamps.OnTimeAnswer(echo, serverTime, LocalNow())) {
      case wire::ClockAnswer::kTaken:
        RemoteTimeSync(m_inst, m_stamps.clock().offset(), m_stamps.clock().roundTrip() / 2, true);
        if (first) m_flushRequested = true;
        break;
      case wire::ClockAnswer::kSlower:
        break;
      case wire::ClockAnswer::kNotOurs:
        m_limitLog.Print(
            "NetworkTables: time answer from %s refused: it answers no request of this link (%lld)",
            m_info.remote_id.c_str(), static_cast<long long>(echo));
        break;
      case wire::ClockAnswer::kBadServerTime:
        m_limitLog.Print(
            "NetworkTables: time answer from %s refused: server time %llu is out of range",
            m_info.remote_id.c_str(), static_cast<unsigned long long>(serverTime));
        break;
    }
  }

  // ---- Messages about topics ----

  // A publish or subscribe of the record whose waiting one is at `at` (none is queued while one
  // waits: it is made from the record when it goes).
  void QueueAnnouncement(Announcement::Kind kind, NT_Handle handle, size_t& at, bool again) {
    if (at != kNotPending) return;
    at = m_announcements.size();
    m_announcements.push_back(Announcement{kind, handle, again, {}, {}});
  }

  // An unpublish or unsubscribe of the record whose waiting publish or subscribe is at `at`.
  void WithdrawAnnouncement(Announcement::Kind kind, NT_Handle handle, size_t& at) {
    if (at != kNotPending) {
      Announcement& waiting = m_announcements[at];
      at = kNotPending;
      const bool again = waiting.again;
      waiting = Announcement{};
      ++m_foldedAnnouncements;
      CompactAnnouncements();
      if (!again) return;  // the server never heard of it
    }
    m_announcements.push_back(Announcement{kind, handle, false, {}, {}});
  }

  // An update of a topic's properties joins the one of the same name that waits, if any, though
  // messages queued between them then come after it: a publish of that topic among them is made
  // from a record that has the update already.
  void QueueProperties(const std::string& name, const nlohmann::json& update) {
    if (auto it = m_propertiesAt.find(name); it != m_propertiesAt.end() && update.is_object()) {
      nlohmann::json& waiting = m_announcements[it->second].update;
      for (const auto& [key, value] : update.items()) waiting[key] = value;
      return;
    }
    if (update.is_object()) m_propertiesAt.emplace(name, m_announcements.size());
    m_announcements.push_back(Announcement{Announcement::kProperties, 0, false, name, update});
  }

  // Sends the messages that wait, in order, while the connection's output is below
  // kMaxQueuedValueOutputBytes; false (and m_held) when some still wait for its writes, or
  // false when the pass ran out of time (the rest goes on at the next loop turn, see
  // ContinueLater).
  bool SendAnnouncements() {
    if (!m_ws) return false;
    SendSlice slice;
    while (m_announcementsSent < m_announcements.size()) {
      if (OutputFull()) {
        SendText();
        m_held = true;
        CompactAnnouncements();
        return false;
      }
      // The frame being built waits for the rest: a pass is far shorter than a frame's worth.
      if (slice.Over()) {
        CompactAnnouncements();
        ContinueLater(false);
        return false;
      }
      Announcement& a = m_announcements[m_announcementsSent++];
      switch (a.kind) {
        case Announcement::kPublish:
          if (PublisherRecord* rec = FindRecord(a.handle)) {
            rec->publishAt = kNotPending;
            SendPublish(a.handle, *rec);
          }
          break;
        case Announcement::kSubscribe:
          if (auto it = m_subscriptions.find(a.handle); it != m_subscriptions.end()) {
            it->second.subscribeAt = kNotPending;
            SendSubscribe(a.handle, it->second);
          }
          break;
        case Announcement::kUnpublish:
          AddText(wire::UnpublishMessage{a.handle});
          break;
        case Announcement::kUnsubscribe:
          AddText(wire::UnsubscribeMessage{a.handle});
          break;
        case Announcement::kProperties:
          if (auto it = m_propertiesAt.find(a.name);
              it != m_propertiesAt.end() && it->second == m_announcementsSent - 1) {
            m_propertiesAt.erase(it);
          }
          AddText(wire::SetPropertiesMessage{std::move(a.name), std::move(a.update)});
          break;
        case Announcement::kFolded:
          --m_foldedAnnouncements;
          break;
      }
    }
    SendText();
    ClearAnnouncements();
    return true;
  }

  // Drops the messages that were sent or folded from the list once they are many (see
  // kMinCompactedAnnouncements), moving the records' places along.
  void CompactAnnouncements() {
    const size_t dropped = m_announcementsSent + m_foldedAnnouncements;
    if (dropped < kMinCompactedAnnouncements || dropped <= m_announcements.size() - dropped) {
      return;
    }
    size_t to = 0;
    for (size_t from = m_announcementsSent; from < m_announcements.size(); ++from) {
      Announcement& a = m_announcements[from];
      if (a.kind == Announcement::kFolded) continue;
      if (a.kind == Announcement::kPublish) {
        if (PublisherRecord* rec = FindRecord(a.handle)) rec->publishAt = to;
      } else if (a.kind == Announcement::kSubscribe) {
        if (auto it = m_subscriptions.find(a.handle); it != m_subscriptions.end()) {
          it->second.subscribeAt = to;
        }
      } else if (a.kind == Announcement::kProperties) {
        if (auto it = m_propertiesAt.find(a.name);
            it != m_propertiesAt.end() && it->second == from) {
          it->second = to;
        }
      }
      if (to != from) m_announcements[to] = std::move(a);
      ++to;
    }
    m_announcements.resize(to);
    m_announcementsSent = 0;
    m_foldedAnnouncements = 0;
  }

  // Nothing waits any longer (all went, or the connection closed); a burst's room is given back.
  void ClearAnnouncements() {
    if (m_announcements.empty()) return;
    if (m_announcementsSent < m_announcements.size()) {
      for (auto& [handle, rec] : m_publishers) rec.publishAt = kNotPending;
      for (auto& [handle, rec] : m_subscriptions) rec.subscribeAt = kNotPending;
    }
    m_announcements.clear();
    if (m_announcements.capacity() > kMinCompactedAnnouncements) {
      m_announcements.shrink_to_fit();
    }
    m_propertiesAt.clear();
    m_announcementsSent = 0;
    m_foldedAnnouncements = 0;
  }

  bool OutputFull() const {
    return !m_ws->IsOpen() || m_ws->QueuedBytes() >= kMaxQueuedValueOutputBytes;
  }

  // ---- Sending ----

  void SendPublish(NT_Publisher handle, const PublisherRecord& rec) {
    AddText(wire::PublishMessage{
        rec.name, handle, rec.typeStr,
        rec.properties.is_object() ? rec.properties : nlohmann::json::object()});
  }

  // Messages go out in text frames that the server takes whole: a burst (every topic again
  // after a reconnection, many publishers made at once) in several.
  void AddText(wire::ClientMessage message) {
    if (m_text.count() >= wire::kMaxMessagesPerFrame || m_text.size() >= kTextFrameBytes) {
      SendText();
    }
    if (m_text.TryAdd(message, wire::kMaxTextFrameBytes)) return;
    if (!m_text.empty()) {
      SendText();
      if (m_text.TryAdd(message, wire::kMaxTextFrameBytes)) return;
    }
    // Names and type strings are far below the limit; only properties can make one this long.
    m_limitLog.Print("NetworkTables: a message longer than a server takes was left out");
  }

  void SendText() {
    if (!m_text.empty() && m_ws) m_ws->SendText(m_text.Finish());
    m_text.Clear();
  }

  void SendSubscribe(NT_Handle handle, const SubscriptionRecord& rec) {
    wire::SubscribeMessage message;
    message.topics = rec.names;
    message.subuid = handle;
    message.options.periodic = rec.options.periodic;
    message.options.all = rec.options.sendAll;
    message.options.topicsOnly = rec.options.topicsOnly;
    message.options.prefix = rec.options.prefixMatch;
    AddText(std::move(message));
  }

  void SendTimeSync() {
    if (!m_open || !m_ws) return;
    m_sync.clear();
    wire::AppendBinaryMessage(m_sync, wire::kTimeSyncId, 0, wire::WireValue::Int(LocalNow()));
    m_ws->SendBinary(m_sync.bytes());
  }

  // A publisher that sends every value queues each; the others keep only their latest.
  void QueueValue(NT_Publisher handle, PublisherRecord& rec, const Value& value, bool offline,
                  size_t charge = 0, std::shared_ptr<UnsentAccount> account = nullptr) {
    if (!rec.options.sendAll && rec.pendingAt != kNotPending) {
      PendingValue& p = m_pending[rec.pendingAt];
      p.value = value;
      p.offline = offline;
      return;
    }
    if (!rec.options.sendAll) rec.pendingAt = m_pending.size();
    m_pending.push_back(PendingValue{
        handle, value, offline, charge, std::move(account), !rec.options.sendAll, {}, rec.serial});
    if (m_pendingSince == 0) m_pendingSince = LocalNow();
  }

  // Caller's thread, storage mutex held: whether a value of a publisher that sends every value
  // fits in the bound, charged to it if so; a value that does not is counted in the run of
  // dropped values, whose notice takes its place among the values.
  bool Admit(NT_Publisher publisher, UnsentAccount& account, size_t charge, const Value& value) {
    std::shared_ptr<DropRun>& run = account.run;
    const size_t own = account.bytes.load(std::memory_order_relaxed) + charge;
    const bool fits =
        own <= kUnsentValueBytesAlwaysAdmitted ||
        (own <= kMaxUnsentValueBytesPerPublisher &&
         m_unsentValueBytes.load(std::memory_order_relaxed) + charge <= kMaxUnsentValueBytes);
    if (fits) {
      if (run) {
        // This value comes after the run's newest: that one need not go.
        std::scoped_lock lock(m_dropMutex);
        run->open = false;
        run->newest = Value();
      }
      run.reset();
      account.bytes.fetch_add(charge, std::memory_order_relaxed);
      m_unsentValueBytes.fetch_add(charge, std::memory_order_relaxed);
      return true;
    }
    {
      std::scoped_lock lock(m_dropMutex);
      if (run && run->open) {
        ++run->count;
        run->newest = value;
        return false;
      }
    }
    run = std::make_shared<DropRun>();
    run->newest = value;
    m_queue.Post(
        [this, publisher, run] {
          auto it = m_publishers.find(publisher);
          if (it != m_publishers.end() && m_open) {
            m_pending.push_back(
                PendingValue{publisher, Value(), false, 0, nullptr, false, run, it->second.serial});
            if (m_pendingSince == 0) m_pendingSince = LocalNow();
          } else {
            // Offline, only the last value is kept anyway: the run's newest becomes it, and
            // nothing was lost for the server.
            KeepNewest(CloseRun(*run).newest, it == m_publishers.end() ? nullptr : &it->second);
          }
        },
        /*wake=*/false);
    return false;
  }

  // Ends a run of dropped values (loop thread): its count, and its newest value unless a later
  // value of the publisher was admitted since.
  struct ClosedRun {
    uint64_t count = 0;
    Value newest;
  };
  ClosedRun CloseRun(DropRun& run) {
    std::scoped_lock lock(m_dropMutex);
    run.open = false;
    return ClosedRun{run.count, std::exchange(run.newest, Value())};
  }

  // Whether a value is too large for any message to a server: it is never sent (one line says
  // so). `rec` is its publisher's record.
  bool Unsendable(const Value& value, const PublisherRecord& rec) {
    if (ValueMessageBound(value) <= kMaxValueMessageBytes) return false;
    m_limitLog.Print(
        "NetworkTables: value of about %zu bytes for \"%.200s\" not sent: larger than a message "
        "to the server may be",
        ValueMessageBound(value), rec.name.c_str());
    return true;
  }

  // The value that the publisher set last, resent after a reconnection.
  void SetLast(PublisherRecord& rec, const Value& value) {
    rec.last = value;
    rec.lastOffline = !m_open;
    rec.lastSet = ++m_valuesSet;
  }

  // The newest value of a run that cannot go now becomes its publisher's last value (null
  // `rec`: the publisher has gone), which the next link sends.
  void KeepNewest(const Value& newest, PublisherRecord* rec) {
    if (rec != nullptr && newest.IsValid() && !Unsendable(newest, *rec)) SetLast(*rec, newest);
  }

  void Discharge(UnsentAccount* account, size_t charge) {
    if (account == nullptr || charge == 0) return;
    account->bytes.fetch_sub(charge, std::memory_order_relaxed);
    m_unsentValueBytes.fetch_sub(charge, std::memory_order_relaxed);
  }

  // Every pending value is left out (the connection closed).
  void ClearPending() {
    for (PendingValue& p : m_pending) {
      // A run's newest value was set after every value of its publisher that is pending.
      if (p.dropped) {
        PublisherRecord* rec = FindRecord(p.publisher);
        KeepNewest(CloseRun(*p.dropped).newest,
                   rec != nullptr && rec->serial == p.serial ? rec : nullptr);
      }
      Release(p);
    }
    m_pending.clear();
    for (auto& [handle, rec] : m_publishers) rec.pendingAt = kNotPending;
    m_unpublishedPending = false;
    m_prunedPendingSize = 0;
  }

  // Whether the pending value at `at` is of a publisher unpublished since it was queued; it has
  // left m_pending then.
  bool LeftWithItsPublisher(PendingValue& p, size_t at) {
    PublisherRecord* rec = FindRecord(p.publisher);
    if (rec != nullptr && rec->serial == p.serial) return false;
    LeavePending(p, at, rec);
    return true;
  }

  // After an unpublish: the values of publishers that have gone leave m_pending once it has
  // grown enough since they last did (see kMinPrunedValues).
  void PruneUnpublished() {
    if (m_pending.size() < std::max(2 * m_prunedPendingSize, kMinPrunedValues)) return;
    size_t waiting = 0;
    for (size_t i = 0; i < m_pending.size(); ++i) {
      if (!LeftWithItsPublisher(m_pending[i], i)) KeepPending(i, waiting++);
    }
    m_pending.erase(m_pending.begin() + static_cast<ptrdiff_t>(waiting), m_pending.end());
    m_prunedPendingSize = m_pending.size();
    m_unpublishedPending = false;
    if (m_pending.empty()) m_pendingSince = 0;
  }

  // A pending value that leaves m_pending (sent, or left out): its charge and its run of drops
  // end.
  void Release(PendingValue& p) {
    Discharge(p.account.get(), p.charge);
    p.account.reset();
    if (p.dropped) {
      std::scoped_lock lock(m_dropMutex);
      p.dropped->open = false;
    }
  }

  // The same for the pending value at `at`, whose publisher's record is `rec` (null: none).
  void LeavePending(PendingValue& p, size_t at, PublisherRecord* rec) {
    Release(p);
    if (p.latestOnly && rec != nullptr && rec->pendingAt == at) rec->pendingAt = kNotPending;
  }

  PublisherRecord* FindRecord(NT_Publisher publisher) {
    auto it = m_publishers.find(publisher);
    return it == m_publishers.end() ? nullptr : &it->second;
  }

  // Moves the pending value at `from` to `to` (not after it).
  void KeepPending(size_t from, size_t to) {
    if (from != to) m_pending[to] = std::move(m_pending[from]);
    PendingValue& p = m_pending[to];
    if (!p.latestOnly) return;
    if (auto it = m_publishers.find(p.publisher);
        it != m_publishers.end() && it->second.pendingAt == from) {
      it->second.pendingAt = to;
    }
  }

  // What m_stamps keeps of the publisher whose record is `rec` (null: none).
  static LinkStamps::Publisher* StampsOf(PublisherRecord* rec) {
    return rec != nullptr ? &rec->stamps : nullptr;
  }

  // The notice of a run of dropped values of the publisher whose record is `rec`, and the run's
  // newest value, which goes after it (and is not counted as dropped) unless a later value of
  // the publisher follows anyway; either is invalid when there is none.
  struct RunEnd {
    Value notice;
    Value newest;
  };
  RunEnd EndRun(const PendingValue& p, PublisherRecord* rec) {
    ClosedRun run = CloseRun(*p.dropped);
    if (rec == nullptr) return {};
    RunEnd end;
    if (run.newest.IsValid() && !Unsendable(run.newest, *rec)) {
      end.newest = std::move(run.newest);
      --run.count;
    }
    if (run.count > 0) end.notice = DropNotice(run.count, *rec);
    return end;
  }

  // The notice of `count` values of the publisher whose record is `rec` dropped in a row;
  // invalid when the publisher gives none.
  Value DropNotice(uint64_t count, const PublisherRecord& rec) {
    Value notice;
    if (rec.options.dropNotice) notice = rec.options.dropNotice(count);
    if (notice.IsValid() && (notice.type() == rec.last.type() || !rec.last.IsValid())) {
      notice.SetTime(LocalNow());
      return notice;
    }
    // Without a notice in the topic itself, the count goes to the program's error output.
    m_limitLog.Print(
        "NetworkTables: %llu value%s of %s dropped: the server did not take them as fast as they "
        "were set",
        static_cast<unsigned long long>(count), count == 1 ? "" : "s", rec.name.c_str());
    return {};
  }

  // Values posted without a wake-up wait at most the shortest publisher period.
  void UpdateDeferral() {
    const auto micros = static_cast<int64_t>(SendPeriod() * 1e6);
    if (micros == m_deferralMicros) return;
    m_deferralMicros = micros;
    m_queue.SetDeferral(std::chrono::microseconds{micros});
  }

  // Called on every publish and unpublish and after every piece of work: the periods are kept
  // sorted, so a program with thousands of publishers does not cost a walk of them each time.
  double SendPeriod() const {
    const double period = m_periods.empty() ? kMaxPeriod : std::min(*m_periods.begin(), kMaxPeriod);
    return std::max(period, kMinPeriod);
  }

  void ForgetPeriod(double period) {
    if (auto it = m_periods.find(period); it != m_periods.end()) m_periods.erase(it);
  }

  // Sends the queued values that may go: all of them once the clock is synchronised (values
  // with the default time stamp may go before), while the connection's output is below
  // kMaxQueuedValueOutputBytes; the rest wait for its writes (m_held).
  void SendValues(int64_t now, bool atOnce) {
    if (!m_open || !m_ws) return;
    uint64_t unsent = 0;  // values in m_binary
    // Counted before the frame leaves: whoever sees a value arrive sees it counted.
    auto send = [&] {
      CountValuesSent(std::exchange(unsent, 0), atOnce);
      m_ws->SendBinary(m_binary.bytes());
      m_binary.clear();
    };
    auto append = [&](NT_Publisher publisher, uint64_t timestamp, const Value& value) {
      AppendValueMessage(m_binary, publisher, timestamp, value, m_scratch);
      ++unsent;
      // A burst (values queued while offline, a program writing faster than one period
      // carries) goes out in several frames: one above the server's frame limit would close
      // the link and lose every value in it.
      if (m_binary.size() >= kMaxValueFrameBytes) send();
    };
    m_binary.clear();
    // A pass that ran out of time goes on first, with the next drain.
    if (m_continue) {
      ContinueLater(atOnce);
      return;
    }
    // A value goes after its publish, and after every message about topics queued before it.
    if (!SendAnnouncements()) {
      if (m_continue) ContinueLater(atOnce);
      return;
    }
    m_held = OutputFull();
    if (m_held) return;
    // Values that must wait stay, compacted to the front in their order, so the list keeps its
    // capacity across flushes.
    size_t waiting = 0;
    const bool unpublished = std::exchange(m_unpublishedPending, false);
    SendSlice slice;
    bool sliced = false;  // the pass ran out of time: the rest goes at the next loop turn
    size_t sent = 0;      // values of this pass
    const size_t waited = m_pending.size();
    for (size_t i = 0; i < m_pending.size(); ++i) {
      PendingValue& p = m_pending[i];
      // Whether its publisher was unpublished since the value was queued.
      if (unpublished && LeftWithItsPublisher(p, i)) continue;
      if (!m_held && m_binary.empty() && OutputFull()) m_held = true;
      if (!m_held && !sliced) sliced = slice.Over() && sent * kMinValueShare >= waited;
      const bool isDefault = !p.dropped && p.value.time() == 0;
      if (m_held || sliced || (!isDefault && !m_stamps.clock().synchronized())) {
        KeepPending(i, waiting++);
        continue;
      }
      PublisherRecord* rec = FindRecord(p.publisher);
      if (p.dropped) {
        RunEnd end = EndRun(p, rec);
        LeavePending(p, i, rec);
        if (end.notice.IsValid()) {
          // Made just now, after the pass began: not a value set in the future.
          const int64_t madeAt = end.notice.time();
          append(p.publisher, m_stamps.Stamp(StampsOf(rec), madeAt, madeAt), end.notice);
        }
        if (end.newest.IsValid()) {
          SetLast(*rec, end.newest);
          append(p.publisher,
                 end.newest.time() == 0 ? kDefaultTimestamp
                                        : m_stamps.Stamp(StampsOf(rec), end.newest.time(), now),
                 end.newest);
        }
        ++sent;
        continue;
      }
      LeavePending(p, i, rec);
      uint64_t timestamp = kDefaultTimestamp;
      if (!isDefault) {
        timestamp = p.offline ? m_stamps.OfflineStamp(StampsOf(rec))
                              : m_stamps.Stamp(StampsOf(rec), p.value.time(), now);
      }
      append(p.publisher, timestamp, p.value);
      ++sent;
    }
    m_pending.erase(m_pending.begin() + static_cast<ptrdiff_t>(waiting), m_pending.end());
    m_prunedPendingSize = m_pending.size();
    m_pendingSince = m_pending.empty() ? 0 : now;
    m_lastSend = now;
    if (!m_binary.empty()) send();
    if (sliced && !m_held) ContinueLater(atOnce);
  }

  // A send pass ran out of time (see kSendSliceTime): it goes on with the next drain, at the
  // next loop turn, the loop having read the server in between. `atOnce`: values of the pass
  // were flushed.
  void ContinueLater(bool atOnce) {
    m_continue = true;
    m_continueAtOnce = m_continueAtOnce || atOnce;
    m_queue.Wake();
  }

  void AfterWork() {
    if (m_stopping) return;
    if (!m_open) {
      m_text.Clear();
      m_flushRequested = false;
      m_continue = false;
      m_continueAtOnce = false;
      return;
    }
    // The rest of a pass that ran out of time, with the flush it served.
    const bool resume = std::exchange(m_continue, false);
    const bool resumeAtOnce = std::exchange(m_continueAtOnce, false);
    SendAnnouncements();
    if (!m_ws || !m_ws->IsOpen()) return;  // a send failed: `closed` follows from the loop
    const int64_t now = LocalNow();
    const auto period = static_cast<int64_t>(SendPeriod() * 1e6);
    if (!m_pending.empty() && (m_flushRequested || resume || now - m_lastSend >= period)) {
      SendValues(now, m_flushRequested || resumeAtOnce);
    }
    m_flushRequested = false;
    if (m_sendTimer && !m_pending.empty() && m_stamps.clock().synchronized()) {
      int64_t wait = m_lastSend + period - now;
      m_sendTimer->Start(uv::Timer::Time{wait <= 0 ? 1 : static_cast<uint64_t>(wait / 1000 + 1)});
    }
  }

  static constexpr double kMinPeriod = 0.005;
  static constexpr double kMaxPeriod = 1.0;

  const NT_Inst m_inst;
  const std::string m_identity;
  std::mutex m_serversMutex;
  std::vector<std::pair<std::string, unsigned>> m_servers;  // guarded by m_serversMutex
  wpi::net::EventLoopRunner m_runner;

  // Loop thread only, from here on.
  bool m_stopping = false;
  std::shared_ptr<uv::Timer> m_retryTimer;
  std::shared_ptr<uv::Timer> m_syncTimer;
  std::shared_ptr<uv::Timer> m_sendTimer;
  int64_t m_deferralMicros = 0;  // the queue's deferral: values posted without a wake-up
  uint64_t m_retryMillis = kFirstRetryMillis;
  std::vector<std::pair<std::string, unsigned>> m_attempt;
  size_t m_attemptIndex = 0;
  std::string m_host;
  unsigned m_port = 0;
  std::vector<sockaddr_storage> m_addresses;
  size_t m_addressIndex = 0;
  std::shared_ptr<uv::Tcp> m_tcp;  // while connecting
  // The recorded address of the connection while it is connecting or open (null when it
  // is not to a server on this host).
  std::unique_ptr<OwnClientPort> m_ownPort;
  std::shared_ptr<WsConnection> m_ws;
  bool m_open = false;
  ConnectionInfo m_info;
  LinkStamps m_stamps;       // the link's clock, and the stamps of the values sent on it
  uint64_t m_valuesSet = 0;  // publishers' last values set so far
  unsigned m_diagnostics = 0;

  std::map<NT_Publisher, PublisherRecord> m_publishers;
  std::multiset<double> m_periods;  // of m_publishers, for SendPeriod
  std::map<NT_Handle, SubscriptionRecord> m_subscriptions;
  std::unordered_map<int64_t, AnnouncedTopic> m_topics;

  wire::TextFrameWriter m_text;
  bool m_held = false;  // values wait for the connection's output to be written
  // A send pass ran out of time and goes on with the next drain (see ContinueLater), for
  // values flushed (m_continueAtOnce) or not.
  bool m_continue = false;
  bool m_continueAtOnce = false;
  LimitLog m_limitLog;
  std::vector<wire::ServerMessage> m_serverMessages;
  wire::BinaryDecoder m_decoder;
  std::vector<PendingValue> m_pending;
  bool m_unpublishedPending = false;  // m_pending may hold values of unpublished publishers
  size_t m_prunedPendingSize = 0;     // of m_pending when those last left it
  std::vector<Announcement> m_announcements;
  size_t m_announcementsSent = 0;    // at the front of m_announcements
  size_t m_foldedAnnouncements = 0;  // behind those
  // Where the waiting properties update of a topic name is in m_announcements.
  std::unordered_map<std::string, size_t> m_propertiesAt;
  uint64_t m_lastSerial = 0;  // of the publisher records
  int64_t m_pendingSince = 0;
  int64_t m_lastSend = 0;
  bool m_flushRequested = false;
  pyx::util::SmallByteBuffer<1024> m_binary;
  pyx::util::SmallByteBuffer<64> m_sync;
  std::vector<std::string_view> m_scratch;
  // Charged by the changes in m_queue; outlives the work that m_queue drops.
  const std::shared_ptr<ChangeBacklog> m_backlog =
      std::make_shared<ChangeBacklog>(kMaxQueuedChangeBytes);
  // The caller's side of the values of publishers that send every value (the map is guarded by
  // the storage mutex, which every LocalChanges call holds): each publisher's account, and the
  // bytes of all charged to kMaxUnsentValueBytes.
  std::unordered_map<NT_Publisher, std::shared_ptr<UnsentAccount>> m_sendAll;
  std::atomic<size_t> m_unsentValueBytes{0};
  std::mutex m_dropMutex;  // guards every DropRun (caller's thread and loop thread)
  LoopQueue m_queue;       // last: its wake-ups use everything above
};

}  // namespace

std::unique_ptr<NetworkMode> MakeNetworkClient(NT_Inst inst, const ClientSettings& settings) {
  return std::make_unique<ClientMode>(inst, settings);
}

void DeliverServerFrame(NetworkMode& client, bool binary, std::span<const uint8_t> frame) {
  static_cast<ClientMode&>(client).Deliver(binary, frame);
}

ClientWaiting WaitingInClient(NetworkMode& client) {
  return static_cast<ClientMode&>(client).Waiting();
}

}  // namespace wpi::nt::net
