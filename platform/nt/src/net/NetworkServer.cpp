#include "NetworkServer.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "OwnClientPorts.h"
#include "ServerCore.h"
#include "WsConnection.h"
#include "pyx/net/DescriptorReserve.h"
#include "pyx/net/EventLoopRunner.h"
#include "pyx/net/LoopQueue.h"
#include "pyx/net/uv/NetworkUtil.h"
#include "pyx/net/uv/Tcp.h"
#include "pyx/net/uv/Timer.h"
#include "pyx/nt/wire/Protocol.h"
#include "pyx/platform/Clock.h"
#include "pyx/platform/Log.h"

namespace wpi::nt::net {

namespace uv = wpi::net::uv;
using wpi::net::LoopQueue;
namespace wire = pyx::nt::wire;

namespace {

int64_t ServerNow() { return static_cast<int64_t>(pyx::util::NowMicros()); }

// A numeric IPv4 or IPv6 address with a port.
bool ParseAddress(const std::string& ip, unsigned port, sockaddr_storage& out) {
  out = {};
  if (uv_ip4_addr(ip.c_str(), static_cast<int>(port), reinterpret_cast<sockaddr_in*>(&out)) == 0) {
    return true;
  }
  return uv_ip6_addr(ip.c_str(), static_cast<int>(port), reinterpret_cast<sockaddr_in6*>(&out)) ==
         0;
}

class ServerMode;

// After sending failed for want of memory, the server tries again this much later.
constexpr int64_t kRetryAfterOutOfMemoryMicros = 100'000;

// One accepted connection: a client of the server, or an rtt connection that only answers
// time-synchronisation requests.
struct ServerConnection final : ClientOutput {
  std::shared_ptr<WsConnection> ws;
  uint32_t id = 0;  // 0 until the upgrade made it a client
  bool rtt = false;
  ConnectionInfo info;
  std::string peerIp;
  unsigned peerPort = 0;
  bool own = false;  // a client of this process

  void SendText(std::string_view text) override {
    if (ws) ws->SendText(text);
  }
  void SendBinary(std::span<const uint8_t> bytes) override {
    if (ws) ws->SendBinary(bytes);
  }
  void Drop(std::string_view reason) override {
    if (ws) ws->Close(pyx::net::ws::kClosePolicyViolation, reason);
  }
  void PauseInput(bool paused) override {
    if (ws) ws->PauseReading(paused);
  }
  size_t UnsentBytes() const override { return ws ? ws->QueuedBytes() : 0; }
  bool IsOwnClient() const override { return own; }
};

class ServerMode final : public NetworkMode, private LocalSink {
 public:
  ServerMode(NT_Inst inst, ServerSettings settings, const ServerLimits& limits)
      : m_inst(inst),
        m_settings(std::move(settings)),
        m_limits(limits),
        m_assembly{.limit = limits.maxAssemblyBytes},
        m_output(limits.maxQueuedOutputBytes),
        m_core(this, limits.core),
        m_queue(m_runner, [this] { ContinueQueued(); }) {
    m_runner.ExecSync([this](uv::Loop& loop) {
      m_timer = uv::Timer::Create(loop);
      if (m_timer) m_timer->timeout.connect([this] { AfterWork(); });
      m_listenTimer = uv::Timer::Create(loop);
      if (m_listenTimer) m_listenTimer->timeout.connect([this] { Listen(); });
    });
  }

  ~ServerMode() override {
    m_runner.ExecSync([this](uv::Loop&) {
      m_stopping = true;
      if (m_listener) m_listener->Close();
      if (m_timer) m_timer->Close();
      if (m_listenTimer) m_listenTimer->Close();
      for (auto& [raw, conn] : m_connections) {
        conn->ws->Detach();
        conn->ws->Abort("server stopped");
      }
      m_connections.clear();
      m_queue.Close();
    });
    m_runner.Stop();
  }

  bool Start() override {
    if (!m_runner.Running()) return false;
    // The server's clock is the time base of every value it serves.
    RemoteTimeSync(m_inst, 0, 0, true);
    // The instance's state replayed so far is in place before the first client can come.
    bool listening = false;
    m_runner.ExecSync([&](uv::Loop&) {
      ApplyLocalChanges();
      Listen();
      listening = m_listener != nullptr;
    });
    return listening;
  }
  void SetServers(std::span<const std::pair<std::string, unsigned>>) override {}

  // ---- LocalChanges (storage mutex held: queue only) ----
  void Publish(NT_Publisher publisher, NT_Topic, std::string_view name, std::string_view typeStr,
               const nlohmann::json& properties, const PubSubOptions&) override {
    m_queue.Post([this, publisher, name = std::string(name), type = std::string(typeStr),
                  properties] { m_core.LocalPublish(publisher, name, type, properties); });
  }
  void Unpublish(NT_Publisher publisher, NT_Topic) override {
    m_queue.Post([this, publisher] { m_core.LocalUnpublish(publisher); });
  }
  void SetProperties(NT_Topic, std::string_view name, const nlohmann::json& update) override {
    m_queue.Post(
        [this, name = std::string(name), update] { m_core.LocalSetProperties(name, update); });
  }
  void Subscribe(NT_Handle subscriber, std::span<const std::string> names,
                 const PubSubOptions& options) override {
    m_queue.Post([this, subscriber, names = std::vector<std::string>(names.begin(), names.end()),
                  options] { m_core.LocalSubscribe(subscriber, names, options); });
  }
  void Unsubscribe(NT_Handle subscriber) override {
    m_queue.Post([this, subscriber] { m_core.LocalUnsubscribe(subscriber); });
  }
  void SetValue(NT_Publisher publisher, const Value& value) override {
    m_queue.Post([this, publisher, value] { m_core.LocalSetValue(publisher, value, ServerNow()); });
  }
  void Flush() override { m_queue.Wake(); }

 private:
  // ---- LocalSink (loop thread, storage mutex not held) ----
  NT_Topic Announce(std::string_view name, std::string_view typeStr,
                    const nlohmann::json& properties) override {
    return RemoteAnnounce(m_inst, name, typeStr, properties);
  }
  void Unannounce(std::string_view name) override { RemoteUnannounce(m_inst, name); }
  void PropertiesUpdate(std::string_view name, const nlohmann::json& update) override {
    RemotePropertiesUpdate(m_inst, name, update);
  }
  void ValueUpdate(NT_Topic topic, const Value& value) override { RemoteSetValue(topic, value); }

  // The addresses to try, in order: the one given (a host name resolves to its addresses,
  // the first that binds wins), or for an empty address every address of the host.
  std::vector<sockaddr_storage> ListenAddresses() const {
    std::vector<sockaddr_storage> out;
    sockaddr_storage addr;
    if (m_settings.listenAddress.empty()) {
      // Dual-stack where the host has IPv6, else IPv4 only.
      for (const char* any : {"::", "0.0.0.0"}) {
        if (ParseAddress(any, m_settings.port, addr)) out.push_back(addr);
      }
      return out;
    }
    if (ParseAddress(m_settings.listenAddress, m_settings.port, addr)) {
      out.push_back(addr);
      return out;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const std::string port = std::to_string(m_settings.port);
    if (::getaddrinfo(m_settings.listenAddress.c_str(), port.c_str(), &hints, &result) != 0) {
      return out;
    }
    for (const addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
      addr = {};
      std::memcpy(&addr, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof(addr)));
      out.push_back(addr);
    }
    ::freeaddrinfo(result);
    return out;
  }

  // The first listen says why it fails, address by address. After an accept error (see
  // PauseListening) it runs again from the timer until it succeeds, silent: the pause said so.
  void Listen() {
    if (m_stopping || m_listener) return;
    const bool quiet = m_paused;
    std::vector<sockaddr_storage> addresses = ListenAddresses();
    if (addresses.empty()) {
      if (!quiet) {
        pyx::util::PrintErr("NetworkTables server: no address for \"%s\"\n",
                     m_settings.listenAddress.c_str());
      }
      RetryListen();
      return;
    }
    for (const sockaddr_storage& addr : addresses) {
      std::string ip;
      unsigned port = 0;
      uv::AddrToName(addr, &ip, &port);
      auto listener = uv::Tcp::Create(*m_runner.GetLoop());
      if (!listener) {
        if (!quiet) {
          pyx::util::PrintErr("NetworkTables server: cannot listen on %s port %u: no handle\n",
                       ip.c_str(), port);
        }
        break;
      }
      uv::Error failure;
      listener->error.connect([&failure](uv::Error err) { failure = err; });
      listener->Bind(reinterpret_cast<const sockaddr&>(addr));
      if (!failure) listener->Listen();
      if (failure) {
        if (!quiet) {
          pyx::util::PrintErr("NetworkTables server: cannot listen on %s port %u: %s\n",
                       ip.c_str(), port, failure.str());
        }
        listener->Close();
        continue;
      }
      listener->error.disconnect_all();
      listener->error.connect([this](uv::Error err) { PauseListening(err); });
      listener->connection.connect([this] { Accept(); });
      m_listener = std::move(listener);
      if (m_paused) {
        m_paused = false;
        m_limitLog.Print("NetworkTables server: listening again on %s port %u", ip.c_str(), port);
      }
      return;
    }
    RetryListen();
  }

  // Only a server that listened once tries again: a first listen that fails is a failed start.
  void RetryListen() {
    if (m_paused && m_listenTimer) {
      m_listenTimer->Start(
          uv::Timer::Time{static_cast<uint64_t>(wpi::net::kListenRetryDelay.count())});
    }
  }

  // An accept failed (no descriptor left, the kernel out of memory). libuv calls the listener
  // again at once for as long as the accept fails, so the loop would serve nothing else: the
  // socket is closed, and opened again a little later.
  void PauseListening(uv::Error err) {
    if (m_stopping || !m_listener) return;
    m_listener->Close();
    m_listener.reset();
    m_paused = true;
    m_limitLog.Print(
        "NetworkTables server: cannot accept a connection on port %u (%s); listening "
        "again in %lld ms",
        m_settings.port, err.str(), static_cast<long long>(wpi::net::kListenRetryDelay.count()));
    RetryListen();
  }

  void Accept() {
    if (!m_listener || m_stopping) return;
    auto tcp = m_listener->Accept();
    if (!tcp) {
      // The pending connection was not taken: libuv stops watching the socket until it is.
      PauseListening(uv::Error{UV_ENOMEM});
      return;
    }
    try {
      Admit(tcp);
    } catch (const std::bad_alloc&) {
      m_limitLog.Print("NetworkTables server: connection refused: out of memory");
      tcp->Close();
    }
  }

  void Admit(const std::shared_ptr<uv::Tcp>& tcp) {
    auto owned = std::make_unique<ServerConnection>();
    ServerConnection* conn = owned.get();
    const sockaddr_storage peer = tcp->GetPeer();
    uv::AddrToName(peer, &conn->peerIp, &conn->peerPort);
    conn->own = IsOwnClientPort(peer);
    const size_t strangerLimit =
        m_limits.maxConnections - std::min(m_limits.reservedConnections, m_limits.maxConnections);
    const bool full =
        conn->own ? m_connections.size() >= m_limits.maxConnections : m_strangers >= strangerLimit;
    if (!full && !conn->own) {
      uv_os_fd_t fd = -1;
      const uint64_t limit = wpi::net::DescriptorLimit();
      if (uv_fileno(tcp->GetRawHandle(), &fd) == 0 &&
          wpi::net::LeavesTooFewDescriptors(fd, limit, m_limits.reservedDescriptors)) {
        m_limitLog.Print(
            "NetworkTables server: connection from %s port %u refused: fewer than %zu descriptors "
            "would stay free under the process's limit of %llu (kept for this process's own "
            "clients)",
            conn->peerIp.c_str(), conn->peerPort, static_cast<size_t>(m_limits.reservedDescriptors),
            static_cast<unsigned long long>(limit));
        tcp->Close();
        return;
      }
    }
    if (full) {
      // Said once each time the server comes to the limit.
      if (!m_atConnectionLimit) {
        m_atConnectionLimit = true;
        m_limitLog.Print(
            "NetworkTables server: connection from %s port %u refused: the limit of %zu open "
            "connections is reached (%zu of them kept for this process's own clients)",
            conn->peerIp.c_str(), conn->peerPort, m_limits.maxConnections,
            m_limits.maxConnections - strangerLimit);
      }
      tcp->Close();
      return;
    }
    WsConnection::Callbacks callbacks;
    callbacks.open = [this, conn](std::string_view subprotocol, std::string_view resource) {
      OnOpen(*conn, subprotocol, resource);
    };
    callbacks.text = [this, conn](std::string_view text) {
      ApplyLocalChanges();
      Guarded(*conn, [&] {
        if (conn->id != 0) m_core.HandleText(conn->id, text);
      });
      AfterWork();
    };
    callbacks.binary = [this, conn](std::span<const uint8_t> bytes) {
      if (conn->rtt) {
        Guarded(*conn, [&] {
          ServerCore::AnswerTimeSync(
              bytes, ServerNow(), *m_rttAnswer, m_limits.core.maxMessageBytes,
              [conn](std::span<const uint8_t> answer) { conn->SendBinary(answer); });
          if (m_rttAnswer->capacity() > kMaxKeptEncodeBytes) {
            m_rttAnswer = std::make_unique<pyx::util::SmallByteBuffer<64>>();
          }
        });
        return;
      }
      ApplyLocalChanges();
      Guarded(*conn, [&] {
        if (conn->id != 0) m_core.HandleBinary(conn->id, bytes, ServerNow());
      });
      AfterWork();
    };
    callbacks.written = [this, conn] {
      if (conn->id != 0) m_core.OutputWritten(conn->id);
    };
    callbacks.closed = [this, conn](std::string_view reason) {
      if (reason == kMessageTimedOut) {
        m_limitLog.Print(
            "NetworkTables server: connection from %s port %u closed: a message was not "
            "complete within the limit of %lld ms",
            conn->peerIp.c_str(), conn->peerPort,
            static_cast<long long>(m_limits.messageTimeout.count()));
      } else if (reason == kAssemblyFull) {
        m_limitLog.Print(
            "NetworkTables server: connection from %s port %u closed: unfinished messages would "
            "hold more than the limit of %zu bytes",
            conn->peerIp.c_str(), conn->peerPort, m_limits.maxAssemblyBytes);
      } else if (reason == kPeerDoesNotRead) {
        m_limitLog.Print(
            "NetworkTables server: connection from %s port %u closed: its unsent output would "
            "pass the limit of %zu bytes",
            conn->peerIp.c_str(), conn->peerPort, m_limits.maxPendingWriteBytes);
      } else if (reason == kOutputFull) {
        m_limitLog.Print(
            "NetworkTables server: connection from %s port %u closed: it held the most of the "
            "output of all connections, which would pass the limit of %zu bytes",
            conn->peerIp.c_str(), conn->peerPort, m_limits.maxQueuedOutputBytes);
      } else if (reason == kNoPong) {
        m_limitLog.Print(
            "NetworkTables server: connection from %s port %u closed: it answered nothing "
            "within %lld ms of a ping",
            conn->peerIp.c_str(), conn->peerPort,
            static_cast<long long>(conn->info.protocol_version == 0x0401
                                       ? kPongTimeout.count()
                                       : m_limits.quietTimeout.count()));
      } else if (reason == kOutOfMemory) {
        m_limitLog.Print("NetworkTables server: connection from %s port %u closed: out of memory",
                         conn->peerIp.c_str(), conn->peerPort);
      }
      m_dead.push_back(conn);
      m_queue.Wake();
    };
    m_connections.emplace(conn, std::move(owned));
    if (!conn->own) ++m_strangers;
    try {
      conn->ws = WsConnection::StartServer(tcp, wire::kServerSubprotocols, wire::kResourcePrefix,
                                           std::move(callbacks), m_limits.messageTimeout,
                                           &m_assembly, m_limits.maxPendingWriteBytes, &m_output);
    } catch (const std::bad_alloc&) {
      if (!conn->own) --m_strangers;
      m_connections.erase(conn);
      throw;
    }
    conn->ws->SetOwnClient(conn->own);
  }

  // Runs the work for a client's frame; when it fails for want of memory the client goes, the
  // server stays.
  template <typename Work>
  void Guarded(ServerConnection& conn, Work&& work) {
    try {
      work();
    } catch (const std::bad_alloc&) {
      if (conn.ws) conn.ws->Abort(kOutOfMemory);
    }
  }

  void OnOpen(ServerConnection& conn, std::string_view subprotocol, std::string_view resource) {
    const bool v41 = subprotocol == wire::kSubprotocolV41;
    if (!v41) {
      conn.ws->EnableAliveness(std::min(kQuietPingInterval, m_limits.quietTimeout / 2),
                               m_limits.quietTimeout);
    }
    if (subprotocol == wire::kSubprotocolRtt) {
      conn.rtt = true;
      return;
    }
    std::string name;
    conn.id = m_core.AddClient(resource, v41, &conn, &name);
    conn.info.remote_id = name;
    conn.info.remote_ip = conn.peerIp;
    conn.info.remote_port = conn.peerPort;
    conn.info.last_update = ServerNow();
    conn.info.protocol_version = v41 ? 0x0401 : 0x0400;
    if (v41) conn.ws->EnableAliveness();
    RemoteConnected(m_inst, conn.info);
  }

  // Before a client's message: the instance's changes made so far go first. A subscription
  // of the instance that was made before a client sent a value must see that value. The
  // loop's poll alone does not ensure it: while the loop is busy, a client's socket that got a
  // message before the subscription's wake-up is reported ahead of that wake-up, and the value
  // that the client sent after it is read together with the message.
  void ApplyLocalChanges() { m_queue.RunQueued(); }

  // A slice of the clients' frames that wait; the loop serves the others before the next.
  void ContinueQueued() {
    if (m_stopping) return;
    if (m_core.HasQueuedInput()) m_core.ContinueQueued(ServerNow());
    AfterWork();
  }

  // After every piece of work: drop the connections that closed, send what is due and set
  // the timer for the next periodic send.
  void AfterWork() {
    if (m_stopping) return;
    while (!m_dead.empty()) {
      ServerConnection* conn = m_dead.back();
      m_dead.pop_back();
      auto it = m_connections.find(conn);
      if (it == m_connections.end()) continue;
      std::unique_ptr<ServerConnection> owned = std::move(it->second);
      m_connections.erase(it);
      if (!owned->own) --m_strangers;
      m_atConnectionLimit = false;
      if (owned->id != 0) {
        m_core.RemoveClient(owned->id);
        RemoteDisconnected(m_inst, owned->info);
      }
    }
    std::optional<int64_t> next;
    try {
      next = m_core.SendDue(ServerNow());
    } catch (const std::bad_alloc&) {
      // What was due stays unsent (a connection that could not queue its part is dropped by
      // its own send); the next turn tries again.
      m_limitLog.Print("NetworkTables server: out of memory while sending; retrying later");
      next = ServerNow() + kRetryAfterOutOfMemoryMicros;
    }
    if (m_core.HasQueuedInput()) m_queue.Wake();
    if (!m_timer) return;
    if (next) {
      int64_t waitMicros = *next - ServerNow();
      uint64_t waitMillis = waitMicros <= 0 ? 1 : static_cast<uint64_t>((waitMicros + 999) / 1000);
      m_timer->Start(uv::Timer::Time{waitMillis});
    } else {
      m_timer->Stop();
    }
  }

  const NT_Inst m_inst;
  const ServerSettings m_settings;
  const ServerLimits m_limits;
  AssemblyBudget m_assembly;  // before the connections, which charge it until they close
  OutputBudget m_output;      // likewise
  wpi::net::EventLoopRunner m_runner;
  // Loop thread only, from here on.
  ServerCore m_core;
  std::shared_ptr<uv::Tcp> m_listener;
  std::shared_ptr<uv::Timer> m_timer;
  std::shared_ptr<uv::Timer> m_listenTimer;  // listens again after an accept error
  bool m_paused = false;                     // not listening since an accept error
  std::unordered_map<ServerConnection*, std::unique_ptr<ServerConnection>> m_connections;
  std::vector<ServerConnection*> m_dead;
  size_t m_strangers = 0;  // connections in m_connections that are not this process's clients
  std::unique_ptr<pyx::util::SmallByteBuffer<64>> m_rttAnswer =
      std::make_unique<pyx::util::SmallByteBuffer<64>>();
  bool m_stopping = false;
  bool m_atConnectionLimit = false;
  LimitLog m_limitLog;
  LoopQueue m_queue;  // last: its wake-ups use everything above
};

}  // namespace

std::unique_ptr<NetworkMode> MakeNetworkServer(NT_Inst inst, const ServerSettings& settings,
                                               const ServerLimits& limits) {
  return std::make_unique<ServerMode>(inst, settings, limits);
}

}  // namespace wpi::nt::net
