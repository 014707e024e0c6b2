#include "pyx/transport/RobotConnection.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "pyx/net/DescriptorReserve.h"
#include "pyx/net/EventLoopRunner.h"
#include "pyx/platform/Clock.h"
#include "pyx/platform/Log.h"
#include "pyx/transport/LogLimiter.h"
#include "pyx/transport/PolledUdpSocket.h"
#include "pyx/transport/ProcessTiming.h"
#include "pyx/transport/TcpConnection.h"
#include "pyx/transport/UvDatapath.h"

namespace ncl {

using wpi::net::uv::Loop;

namespace {
// Ignored by SetCurrentThreadTimeCritical; kept for callers that pass a level.
constexpr int32_t kTimeCriticalLevel = 40;
constexpr const char* kLoopbackAddress = "127.0.0.1";
constexpr const char* kAnyAddress = "0.0.0.0";
}  // namespace

struct RobotConnection::Pimpl {
  // Shared with every accepted connection's disconnect handler and every posted send.
  struct TcpConnectionState {
    std::atomic<std::shared_ptr<TcpConnection>> dsConnection;
    std::mutex consoleMutex;
    std::vector<std::weak_ptr<TcpConnection>> consoleConnections;  // guarded by consoleMutex
    // Connect, replace, refuse and disconnect lines: peers choose how often (loop 1 only).
    LogLimiter connectionLog{kConnectionLinesPerSecond, "TCP connection"};
  };

  SingleThreadedDataBufferPool udpPool{kUdpBufferSize};  // loop 2 only
  SingleThreadedDataBufferPool tcpPool{kTcpBufferSize};  // loop 1 only
  bool closing = false;                                  // loop 1 only
  uint64_t dsAcceptedUs = 0;   // when the current driver-station connection came (loop 1 only)
  uint64_t lastRestartUs = 0;  // when the timeouts were last restarted (loop 2 only)
  Callbacks callbacks;
  wpi::net::EventLoopRunner tcpRunner;
  wpi::net::EventLoopRunner udpRunner;
  UvDatapath tcpDatapath;
  UvDatapath udpDatapath;
  UvDatapathTimer watchdogTimer;
  UvDatapathTimer disconnectTimer;
  std::chrono::milliseconds watchdogTimeout{0};
  std::chrono::milliseconds disconnectTimeout{0};
  PolledUdpSocket udpSocket;
  PolledUdpSocket udpSocket2;
  TcpListener dsListener;
  TcpListener consoleListener;
  std::shared_ptr<TcpConnectionState> tcpState = std::make_shared<TcpConnectionState>();

  ~Pimpl();

  CommStatus InitAndStartComms(Callbacks cbs, std::chrono::milliseconds watchdog,
                               std::chrono::milliseconds disconnect, bool bindAll);
  void RestartTimeouts();
  std::expected<size_t, int> SendUdp(wpi::net::uv::Buffer buffer, SocketInfo destination,
                                     AncillaryData ancillary, bool secondPort);
  void SendStreamData(StreamSendRequest request);
  void SendConsoleStream(StreamSendRequest request);
  void StopAllCallbacks();

  void HandleNewDsConnection(TcpNewConnectionContext& context);
  void HandleNewConsoleConnection(TcpNewConnectionContext& context);
  static void SendStreamDataOnLoop(TcpConnectionState& state, StreamSendRequest request);
  static void SendConsoleStreamOnLoop(TcpConnectionState& state, StreamSendRequest request);
  void OnWatchdogTimerExpired();
  void OnDisconnectTimerExpired();
  void OnUdpDatagram(SocketInfo peer, AncillaryData ancillary, DataBuffer buffer);
  void OnUdpDatagramSecondPort(SocketInfo peer, AncillaryData ancillary, DataBuffer buffer);
  static void DiscardUdpDatagram(SocketInfo peer, AncillaryData ancillary, DataBuffer buffer);
  static void OnDsDisconnected(const std::shared_ptr<TcpConnectionState>& state,
                               std::shared_ptr<TcpConnection> self, const std::string& address);
  static void OnConsoleDisconnected(const std::shared_ptr<TcpConnectionState>& state,
                                    std::shared_ptr<TcpConnection> self,
                                    const std::string& address);
};

CommStatus RobotConnection::Pimpl::InitAndStartComms(Callbacks cbs,
                                                     std::chrono::milliseconds watchdog,
                                                     std::chrono::milliseconds disconnect,
                                                     bool bindAll) {
  if (auto s = tcpDatapath.Init(tcpRunner); s != CommStatus::Ok) {
    return s;
  }
  if (auto s = udpDatapath.Init(udpRunner); s != CommStatus::Ok) {
    return s;
  }
  udpDatapath.RunSync([](Loop&) { SetCurrentThreadTimeCritical(kTimeCriticalLevel); });
  callbacks = std::move(cbs);
  if (auto s = watchdogTimer.Init(udpDatapath, [this] { OnWatchdogTimerExpired(); });
      s != CommStatus::Ok) {
    return s;
  }
  watchdogTimeout = watchdog;
  if (auto s = disconnectTimer.Init(udpDatapath, [this] { OnDisconnectTimerExpired(); });
      s != CommStatus::Ok) {
    return s;
  }
  disconnectTimeout = disconnect;

  const std::string address = bindAll ? kAnyAddress : kLoopbackAddress;
  PolledUdpCallbacks first;
  first.data = [this](SocketInfo peer, AncillaryData anc, DataBuffer buf) {
    OnUdpDatagram(peer, anc, std::move(buf));
  };
  if (auto s =
          udpSocket.InitAndStartReceive(udpDatapath, address, kUdpPort, &udpPool, std::move(first));
      s != CommStatus::Ok) {
    return s;
  }
  PolledUdpCallbacks second;
  if (bindAll) {
    second.data = [this](SocketInfo peer, AncillaryData anc, DataBuffer buf) {
      OnUdpDatagramSecondPort(peer, anc, std::move(buf));
    };
  } else {
    second.data = &Pimpl::DiscardUdpDatagram;
  }
  if (auto s = udpSocket2.InitAndStartReceive(udpDatapath, address, kUdpSecondPort, &udpPool,
                                              std::move(second));
      s != CommStatus::Ok) {
    return s;
  }
  if (auto s = dsListener.InitAndStartListening(
          tcpDatapath, kDsTcpPort, address,
          {[this](TcpNewConnectionContext& c) { HandleNewDsConnection(c); }});
      s != CommStatus::Ok) {
    return s;
  }
  if (auto s = consoleListener.InitAndStartListening(
          tcpDatapath, kConsoleTcpPort, address,
          {[this](TcpNewConnectionContext& c) { HandleNewConsoleConnection(c); }});
      s != CommStatus::Ok) {
    return s;
  }
  return CommStatus::Ok;
}

void RobotConnection::Pimpl::OnUdpDatagram(SocketInfo peer, AncillaryData ancillary,
                                           DataBuffer buffer) {
  callbacks.udpData(peer, ancillary, std::move(buffer), false);
}

void RobotConnection::Pimpl::OnUdpDatagramSecondPort(SocketInfo peer, AncillaryData ancillary,
                                                     DataBuffer buffer) {
  callbacks.udpData(peer, ancillary, std::move(buffer), true);
}

void RobotConnection::Pimpl::DiscardUdpDatagram(SocketInfo, AncillaryData, DataBuffer) {}

void RobotConnection::Pimpl::OnWatchdogTimerExpired() { callbacks.watchdogTimeout(); }

void RobotConnection::Pimpl::OnDisconnectTimerExpired() {
  if (!callbacks.disconnectTimeout()) {
    return;
  }
  // The state is captured by copy: the posted work may run while this object is being torn
  // down, after tcpState has been released. A connection that came after the last restart
  // came while the datagrams were missing: that is the driver station coming back, and it
  // keeps it.
  tcpDatapath.RunAsync([this, state = tcpState, silentSinceUs = lastRestartUs](Loop&) {
    if (closing) {
      return;
    }
    if (auto connection = state->dsConnection.load(); connection && dsAcceptedUs <= silentSinceUs) {
      connection->Shutdown();
    }
  });
}

void RobotConnection::Pimpl::RestartTimeouts() {
  lastRestartUs = pyx::util::NowMicros();
  watchdogTimer.UpdateTimeoutTime(watchdogTimeout);
  disconnectTimer.UpdateTimeoutTime(disconnectTimeout);
}

void RobotConnection::Pimpl::HandleNewDsConnection(TcpNewConnectionContext& context) {
  const std::string address = context.RemoteAddressString();
  auto connection = std::make_shared<TcpConnection>();
  auto previous = tcpState->dsConnection.exchange(connection);
  dsAcceptedUs = pyx::util::NowMicros();
  LogLimiter& log = tcpState->connectionLog;
  if (previous) {
    if (log.Allow(pyx::util::NowMicros())) {
      pyx::util::PrintOut("New connection replacing old connection\n");
    }
    previous->Shutdown();
  }
  if (log.Allow(pyx::util::NowMicros())) {
    pyx::util::PrintOut("New connection from remote %s\n", address.c_str());
  }
  TcpConnectionCallbacks cbs;
  cbs.data = [this](DataBuffer buffer) { callbacks.dsData(std::move(buffer)); };
  cbs.disconnected = [state = tcpState, self = connection, address]() mutable {
    OnDsDisconnected(state, std::move(self), address);
  };
  if (connection->Start(context, &tcpPool, std::move(cbs)) == CommStatus::Ok) {
    callbacks.dsConnected();
  }
}

void RobotConnection::Pimpl::HandleNewConsoleConnection(TcpNewConnectionContext& context) {
  const std::string address = context.RemoteAddressString();
  LogLimiter& log = tcpState->connectionLog;
  size_t viewers = 0;
  {
    std::scoped_lock lock{tcpState->consoleMutex};
    viewers = tcpState->consoleConnections.size();
  }
  const uint64_t descriptorLimit = wpi::net::DescriptorLimit();
  if (!AdmitConsoleViewer(viewers, context.Descriptor(), descriptorLimit)) {
    if (!log.Allow(pyx::util::NowMicros())) {
      return;
    }
    if (viewers >= kMaxConsoleConnections) {
      pyx::util::PrintOut("Console connection from remote %s refused: %zu viewers (at most %zu)\n",
                  address.c_str(), viewers, kMaxConsoleConnections);
    } else {
      pyx::util::PrintOut(
          "Console connection from remote %s refused: fewer than %llu descriptors would stay "
          "free under the process's limit of %llu\n",
          address.c_str(), static_cast<unsigned long long>(kReservedDescriptors),
          static_cast<unsigned long long>(descriptorLimit));
    }
    return;  // the untouched context closes the connection
  }
  auto connection = std::make_shared<TcpConnection>();
  if (log.Allow(pyx::util::NowMicros())) {
    pyx::util::PrintOut("New console connection from remote %s\n", address.c_str());
  }
  TcpConnectionCallbacks cbs;
  cbs.data = [](DataBuffer) {};  // console clients only listen
  cbs.disconnected = [state = tcpState, self = connection, address]() mutable {
    OnConsoleDisconnected(state, std::move(self), address);
  };
  if (connection->Start(context, &tcpPool, std::move(cbs)) == CommStatus::Ok) {
    std::scoped_lock lock{tcpState->consoleMutex};
    tcpState->consoleConnections.push_back(connection);
  }
}

void RobotConnection::Pimpl::OnDsDisconnected(const std::shared_ptr<TcpConnectionState>& state,
                                              std::shared_ptr<TcpConnection> self,
                                              const std::string& address) {
  if (state->connectionLog.Allow(pyx::util::NowMicros())) {
    pyx::util::PrintOut("TCP Disconnected from remote %s\n", address.c_str());
  }
  auto expected = self;
  state->dsConnection.compare_exchange_strong(expected, nullptr);
  expected.reset();
  // The last reference may go here; the connection is then destroyed inside its own close.
  self.reset();
}

void RobotConnection::Pimpl::OnConsoleDisconnected(const std::shared_ptr<TcpConnectionState>& state,
                                                   std::shared_ptr<TcpConnection> self,
                                                   const std::string& address) {
  if (state->connectionLog.Allow(pyx::util::NowMicros())) {
    pyx::util::PrintOut("TCP Console disconnected from remote %s\n", address.c_str());
  }
  {
    std::scoped_lock lock{state->consoleMutex};
    std::erase_if(state->consoleConnections, [&](const std::weak_ptr<TcpConnection>& w) {
      return !w.owner_before(self) && !self.owner_before(w);
    });
  }
  self.reset();
}

void RobotConnection::Pimpl::SendStreamDataOnLoop(TcpConnectionState& state,
                                                  StreamSendRequest request) {
  if (auto connection = state.dsConnection.load()) {
    connection->SendStream(std::move(request));
  }
}

void RobotConnection::Pimpl::SendConsoleStreamOnLoop(TcpConnectionState& state,
                                                     StreamSendRequest request) {
  std::vector<std::shared_ptr<TcpConnection>> targets;
  try {
    std::scoped_lock lock{state.consoleMutex};
    targets.reserve(state.consoleConnections.size());
    for (const auto& weak : state.consoleConnections) {
      if (auto connection = weak.lock()) {
        targets.push_back(std::move(connection));
      }
    }
  } catch (const std::bad_alloc&) {
    return;  // no memory for the list of viewers: this send is dropped
  }
  for (const auto& connection : targets) {
    connection->SendStream(request);
  }
  if (auto connection = state.dsConnection.load()) {
    connection->SendStream(std::move(request));
  }
}

void RobotConnection::Pimpl::SendStreamData(StreamSendRequest request) {
  if (tcpDatapath.IsOnLoopThread()) {
    SendStreamDataOnLoop(*tcpState, std::move(request));
    return;
  }
  // A post that cannot get its memory drops this send (the request goes back to its pool).
  try {
    tcpRunner.ExecAsync([state = tcpState, req = std::move(request)](Loop&) mutable {
      SendStreamDataOnLoop(*state, std::move(req));
    });
  } catch (const std::bad_alloc&) {
  }
}

void RobotConnection::Pimpl::SendConsoleStream(StreamSendRequest request) {
  if (tcpDatapath.IsOnLoopThread()) {
    SendConsoleStreamOnLoop(*tcpState, std::move(request));
    return;
  }
  try {
    tcpRunner.ExecAsync([state = tcpState, req = std::move(request)](Loop&) mutable {
      SendConsoleStreamOnLoop(*state, std::move(req));
    });
  } catch (const std::bad_alloc&) {
  }
}

std::expected<size_t, int> RobotConnection::Pimpl::SendUdp(wpi::net::uv::Buffer buffer,
                                                           SocketInfo destination,
                                                           AncillaryData ancillary,
                                                           bool secondPort) {
  return (secondPort ? udpSocket2 : udpSocket).Send(buffer, destination, ancillary);
}

void RobotConnection::Pimpl::StopAllCallbacks() {
  udpDatapath.RunSync([this](Loop&) {
    udpSocket.StopReceive();
    udpSocket2.StopReceive();
    watchdogTimer.CancelCurrentTimeout();
    disconnectTimer.CancelCurrentTimeout();
  });
  tcpDatapath.RunSync([this](Loop&) {
    closing = true;
    consoleListener.StopListening();
    dsListener.StopListening();
    if (auto connection = tcpState->dsConnection.load()) {
      connection->Shutdown();
    }
  });
}

RobotConnection::Pimpl::~Pimpl() {
  // Sends that callers handed to the TCP loop before they left may still wait in its queue;
  // they run to the end before the connections they use are closed here. No caller can hand
  // over more by now.
  tcpRunner.ExecSync([](Loop&) {});
  consoleListener = TcpListener{};
  dsListener = TcpListener{};
  std::vector<std::shared_ptr<TcpConnection>> consoles;
  {
    std::scoped_lock lock{tcpState->consoleMutex};
    for (const auto& weak : tcpState->consoleConnections) {
      if (auto connection = weak.lock()) {
        consoles.push_back(std::move(connection));
      }
    }
    tcpState->consoleConnections.clear();
  }
  for (const auto& connection : consoles) {
    connection->Close();
  }
  consoles.clear();
  if (auto connection = tcpState->dsConnection.exchange(nullptr)) {
    connection->Close();
  }
  // The members go in reverse order of declaration: sockets and timers before the datapaths,
  // the datapaths before their runners, the runners (which end the loop threads) before the
  // pools their loops used.
}

// A public operation's hold on the private state: the state is not destroyed while a holder
// that saw it exists. Entering costs two atomic operations and no lock, so the datagram path on
// loop 2 can use it too. Both sides use sequentially consistent order: a caller counts itself
// before it reads `live`, the teardown clears `live` before it reads the count, so either the
// caller sees no state or the teardown sees the caller.
class RobotConnection::Caller {
 public:
  explicit Caller(const RobotConnection& connection) : owner{connection} {
    owner.callers.fetch_add(1);
    state = owner.live.load();
  }
  ~Caller() {
    if (owner.callers.fetch_sub(1) == 1) {
      owner.callers.notify_all();
    }
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  Pimpl* State() const { return state; }

 private:
  const RobotConnection& owner;
  Pimpl* state = nullptr;
};

RobotConnection::RobotConnection() = default;

bool RobotConnection::AdmitConsoleViewer(size_t viewers, int descriptor, uint64_t descriptorLimit) {
  if (viewers >= kMaxConsoleConnections) {
    return false;
  }
  return !wpi::net::LeavesTooFewDescriptors(descriptor, descriptorLimit, kReservedDescriptors);
}

// The state is visible through `live` while the start still builds it. `started` is cleared
// before a new state is made visible and set once its start has finished, so a caller that saw
// the state and then finds the flag set uses a completely started state (the teardown waits
// for that caller). The flag is read after the caller has counted itself: read before, a stop
// and a new start could come in between, and the caller would see the new state unfinished.
RobotConnection::Pimpl* RobotConnection::StartedState(const Caller& caller) const {
  Pimpl* p = caller.State();
  if (p == nullptr || !started.load(std::memory_order_acquire)) {
    return nullptr;
  }
  return p;
}

RobotConnection::~RobotConnection() { Destroy(); }

void RobotConnection::Destroy() {
  // Clear the way in first, then wait for the operations already inside to leave. They never
  // wait for the teardown (at most for a loop, which still runs), so the wait ends.
  live.store(nullptr);
  for (uint32_t n = callers.load(); n != 0; n = callers.load()) {
    callers.wait(n);
  }
  pimpl.reset();
}

CommStatus RobotConnection::InitAndStartComms(Callbacks callbacks,
                                              std::chrono::milliseconds watchdogTimeout,
                                              std::chrono::milliseconds disconnectTimeout,
                                              bool bindAll) {
  started.store(false, std::memory_order_release);
  Destroy();
  pimpl = std::make_unique<Pimpl>();
  live.store(pimpl.get());
  const CommStatus status =
      pimpl->InitAndStartComms(std::move(callbacks), watchdogTimeout, disconnectTimeout, bindAll);
  if (status != CommStatus::Ok) {
    Destroy();
    return status;
  }
  started.store(true, std::memory_order_release);
  return CommStatus::Ok;
}

void RobotConnection::RestartTimeouts() {
  const Caller caller{*this};
  if (Pimpl* p = caller.State()) {
    p->RestartTimeouts();
  }
}

void RobotConnection::UpdateWatchdogTimeoutTime(std::chrono::milliseconds timeout) {
  const Caller caller{*this};
  if (Pimpl* p = caller.State()) {
    p->watchdogTimer.UpdateTimeoutTime(timeout);
  }
}

void RobotConnection::UpdateDisconnectTimeoutTime(std::chrono::milliseconds timeout) {
  const Caller caller{*this};
  if (Pimpl* p = caller.State()) {
    p->disconnectTimer.UpdateTimeoutTime(timeout);
  }
}

std::expected<size_t, int> RobotConnection::SendUdp(wpi::net::uv::Buffer buffer,
                                                    SocketInfo destination, AncillaryData ancillary,
                                                    bool secondPort) {
  const Caller caller{*this};
  // Loop 2 may answer a datagram that arrives while the start still runs: the socket that
  // delivered it was set up before it read anything. Other threads wait for a finished start.
  Pimpl* p = caller.State();
  if (p != nullptr && !p->udpRunner.IsLoopThread()) {
    p = StartedState(caller);
  }
  if (p == nullptr) {
    return std::unexpected(UV_EBADF);
  }
  return p->SendUdp(buffer, destination, ancillary, secondPort);
}

CommStatus RobotConnection::PreferUdpPeer(SocketInfo peer, bool secondPort) {
  const Caller caller{*this};
  Pimpl* p = caller.State();
  if (p == nullptr) {
    return CommStatus::Failed;
  }
  return (secondPort ? p->udpSocket2 : p->udpSocket).PreferPeer(peer);
}

void RobotConnection::SendStreamData(StreamSendRequest request) {
  const Caller caller{*this};
  if (Pimpl* p = StartedState(caller)) {
    p->SendStreamData(std::move(request));
  }
}

void RobotConnection::SendConsoleStream(StreamSendRequest request) {
  const Caller caller{*this};
  if (Pimpl* p = StartedState(caller)) {
    p->SendConsoleStream(std::move(request));
  }
}

void RobotConnection::StopAllCallbacks() {
  const Caller caller{*this};
  if (Pimpl* p = caller.State()) {
    p->StopAllCallbacks();
  }
}

void RobotConnection::Stop() {
  started.store(false, std::memory_order_release);
  Destroy();
}

RobotConnection::StreamCounts RobotConnection::GetStreamCounts() const {
  StreamCounts counts;
  const Caller caller{*this};
  Pimpl* p = StartedState(caller);
  if (p == nullptr) {
    return counts;
  }
  p->tcpDatapath.RunSync([&](Loop&) {
    auto add = [&](const TcpConnection& connection) {
      ++counts.connections;
      counts.largestQueue = std::max(counts.largestQueue, connection.QueuedBytes());
      counts.droppedSends += connection.DroppedSends();
    };
    if (auto ds = p->tcpState->dsConnection.load()) {
      add(*ds);
    }
    std::scoped_lock lock{p->tcpState->consoleMutex};
    for (const auto& weak : p->tcpState->consoleConnections) {
      if (auto connection = weak.lock()) {
        add(*connection);
      }
    }
  });
  return counts;
}

RobotConnection::PoolCounts RobotConnection::GetPoolCounts() const {
  PoolCounts counts;
  const Caller caller{*this};
  Pimpl* p = StartedState(caller);
  if (p == nullptr) {
    return counts;
  }
  p->udpDatapath.RunSync([&](Loop&) {
    counts.udpBlocks = p->udpPool.BlockCount();
    counts.udpFree = p->udpPool.FreeCount();
  });
  p->tcpDatapath.RunSync([&](Loop&) {
    counts.tcpBlocks = p->tcpPool.BlockCount();
    counts.tcpFree = p->tcpPool.FreeCount();
  });
  return counts;
}

}  // namespace ncl
