#pragma once

// The seam between an instance's local storage and its network side (the NT4 client or
// server). The storage tells the network side about this instance's own publishers,
// subscriptions, values and flushes through LocalChanges; the network side feeds what arrives
// from its peers back through the Remote* entry points. A process without a network backend
// keeps every instance local: the start functions then only record their settings.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pyx/nt/Event.h"
#include "pyx/nt/NtTypes.h"
#include "pyx/nt/Value.h"

namespace wpi::nt::net {

// Network modes of an instance (GetNetworkMode), as flags.
struct NetworkModeFlags {
  static constexpr unsigned kNone = 0x00;
  static constexpr unsigned kServer = 0x01;
  static constexpr unsigned kClient = 0x04;
  // A start was recorded but no network backend is registered.
  static constexpr unsigned kLocal = 0x10;
};

inline constexpr unsigned kDefaultPort = 5810;

struct ClientSettings {
  std::string identity;
  std::vector<std::pair<std::string, unsigned>> servers;  // host name and port, in order
};

struct ServerSettings {
  std::string persistFilename;
  std::string listenAddress;  // empty: every address
  std::string mdnsService;
  unsigned port = kDefaultPort;
};

// What an instance's own changes have queued for its network side's thread and it has not yet
// taken: a program that publishes, unpublishes and sets values faster than that thread runs
// would otherwise pile them up without bound. The storage lets a writer whose change took the
// backlog over its limit wait, once it has released the storage mutex, until the network
// side has taken half of it back (at most kMaxWait, after which the writer goes on: only a
// network side that has stopped running takes that long). The network side's own threads
// never make such changes, so the wait cannot hold up the work it waits for.
class ChangeBacklog {
 public:
  static constexpr std::chrono::milliseconds kMaxWait{1000};
  // A waiter looks again at least this often, so a wake-up that it missed costs no more.
  static constexpr std::chrono::milliseconds kRecheck{10};

  explicit ChangeBacklog(size_t limit) : m_limit(limit) {}
  ChangeBacklog(const ChangeBacklog&) = delete;
  ChangeBacklog& operator=(const ChangeBacklog&) = delete;

  size_t limit() const noexcept { return m_limit; }
  size_t bytes() const noexcept { return m_bytes.load(std::memory_order_relaxed); }
  bool Over() const noexcept { return bytes() > m_limit; }

  // Any thread: a change of about `bytes` was queued.
  void Add(size_t bytes) noexcept { m_bytes.fetch_add(bytes, std::memory_order_relaxed); }
  // The network side: a change queued with Add has been taken (or dropped).
  void Taken(size_t bytes) {
    const size_t before = m_bytes.fetch_sub(bytes, std::memory_order_relaxed);
    if (before > m_limit / 2 && before - bytes <= m_limit / 2) Notify();
  }
  // A writer, no lock of the kit held: waits while the backlog is over half its limit, for at
  // most kMaxWait, and not at all once the network side has closed it.
  void WaitForRoom() { WaitForRoomUntil(std::chrono::steady_clock::now() + kMaxWait); }
  // The same wait, given up at `deadline` (at once when that has passed).
  void WaitForRoomUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    while (!m_closed.load() && bytes() > m_limit / 2) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return;
      m_room.wait_for(lock,
                      std::min<std::chrono::steady_clock::duration>(kRecheck, deadline - now));
    }
  }
  // The network side is stopping: no writer waits any longer.
  void Close() {
    m_closed.store(true);
    Notify();
  }

 private:
  // Under the mutex when it is free, so that no waiter misses the wake-up. A thread that ends
  // the process from a signal handler may be holding it in WaitForRoom while its exit stops
  // the network side: then the waiters' rechecks stand in for it.
  void Notify() {
    std::unique_lock lock(m_mutex, std::try_to_lock);
    m_room.notify_all();
  }

  const size_t m_limit;
  std::atomic<size_t> m_bytes{0};
  std::atomic<bool> m_closed{false};
  std::mutex m_mutex;
  std::condition_variable m_room;
};

// One call of an interface built on the kit that may make several changes, under locks of its
// own: while the outermost scope of a thread lives, a change of that thread that leaves a
// backlog over its limit does not wait at its own end; the scope waits once, when it ends, and
// only until kMaxWait after the first such change. So the call as a whole waits no longer than one
// change would, and not while it holds its own locks, provided the scope is made before any of them
// is taken and ends after all are released. Without a scope every change waits as before.
class ChangeWaitScope {
 public:
  ChangeWaitScope() noexcept;
  ~ChangeWaitScope();
  ChangeWaitScope(const ChangeWaitScope&) = delete;
  ChangeWaitScope& operator=(const ChangeWaitScope&) = delete;

  // The storage, no lock of the kit held: a change left `backlog` over its limit. True when a
  // scope of this thread has taken the wait over.
  static bool TakeOver(const std::shared_ptr<ChangeBacklog>& backlog);

 private:
  // The instances of a process are few; a change of one more than this waits at once.
  static constexpr size_t kMaxOwed = 4;

  bool m_outermost;
  std::chrono::steady_clock::time_point m_deadline;  // set with the first wait owed
  std::shared_ptr<ChangeBacklog> m_owed[kMaxOwed];   // each at most once, in the first slots
};

// This instance's own changes, in the order they happen. Every call is made with the
// instance's storage mutex held: an implementation queues the work for its own thread and
// must not call back into the kit from inside.
class LocalChanges {
 public:
  virtual ~LocalChanges() = default;
  // A local publisher appeared. `properties` are the topic's properties.
  virtual void Publish(NT_Publisher publisher, NT_Topic topic, std::string_view name,
                       std::string_view typeStr, const nlohmann::json& properties,
                       const PubSubOptions& options) = 0;
  virtual void Unpublish(NT_Publisher publisher, NT_Topic topic) = 0;
  // A property update (a null value deletes that property) of a topic.
  virtual void SetProperties(NT_Topic topic, std::string_view name,
                             const nlohmann::json& update) = 0;
  // A subscription: a subscriber (one exact name) or a multi-subscriber (prefixes, with
  // options.prefixMatch set).
  virtual void Subscribe(NT_Handle subscriber, std::span<const std::string> topicNames,
                         const PubSubOptions& options) = 0;
  virtual void Unsubscribe(NT_Handle subscriber) = 0;
  // A value set through a publisher: local time stamp, 0 for a set-default.
  virtual void SetValue(NT_Publisher publisher, const Value& value) = 0;
  // Send what is pending now rather than at the next period.
  virtual void Flush() = 0;
};

// A running client or server of one instance. Destroying it stops it; it is destroyed outside
// the storage mutex, so its threads may still call the Remote* entry points while they wind
// down.
class NetworkMode : public LocalChanges {
 public:
  // Begins connecting or listening, after the storage has replayed its state into it. False
  // when it cannot run (no thread for its loop; a server that cannot listen), having said why
  // in one line; the storage then drops it.
  virtual bool Start() = 0;
  virtual void SetServers(std::span<const std::pair<std::string, unsigned>> servers) = 0;
  // The backlog of this instance's changes that writers wait on, if the side bounds it.
  virtual std::shared_ptr<ChangeBacklog> Backlog() const { return nullptr; }
};

// Builds the network side of instances. Registered once per process by the network layer.
class NetworkBackend {
 public:
  virtual std::unique_ptr<NetworkMode> MakeClient(NT_Inst inst, const ClientSettings& settings) = 0;
  virtual std::unique_ptr<NetworkMode> MakeServer(NT_Inst inst, const ServerSettings& settings) = 0;

 protected:
  ~NetworkBackend() = default;
};

// Registers the backend that later starts use (null: instances stay local). The backend must
// outlive every instance that it started.
void SetNetworkBackend(NetworkBackend* backend) noexcept;

// Entry points of the network side into an instance's storage. Each takes the storage mutex.
// A topic announced by the peer (or the answer to this instance's own publish). Returns its
// topic handle; the properties replace the local ones.
NT_Topic RemoteAnnounce(NT_Inst inst, std::string_view name, std::string_view typeStr,
                        const nlohmann::json& properties);
void RemoteUnannounce(NT_Inst inst, std::string_view name);
// A property update from the peer; a null value deletes that property.
void RemotePropertiesUpdate(NT_Inst inst, std::string_view name, const nlohmann::json& update);
// A value from the peer: its time in local microseconds, its server time as on the wire.
// Delivered to listeners as a 0x40 event.
void RemoteSetValue(NT_Topic topic, const Value& value);
// The connection is gone: every topic the peer announced is unannounced.
void RemoteClearAll(NT_Inst inst);
void RemoteConnected(NT_Inst inst, const ConnectionInfo& info);
void RemoteDisconnected(NT_Inst inst, const ConnectionInfo& info);
void RemoteTimeSync(NT_Inst inst, int64_t serverTimeOffset, int64_t rtt2, bool valid);
// Replays this instance's publishers (with their last local values) and subscriptions, as
// after a reconnection.
void ReplayLocal(NT_Inst inst, LocalChanges& changes);

}  // namespace wpi::nt::net
