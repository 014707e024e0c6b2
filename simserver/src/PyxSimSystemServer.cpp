#include "PyxSimSystemServer.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/platform/Log.h"
#include "pyx/simserver/RobotDaemon.h"

namespace pyx {

namespace {

constexpr unsigned kHubPort = 6810;
constexpr std::string_view kDaemonIdentity = "SimPyxCommDaemon";
constexpr std::string_view kLoopbackHostName = "localhost";
// The hub accepts only local clients unless the bind-all switch opens it, as it does the
// driver-station sockets: it carries the control data and the process-id grant.
constexpr std::string_view kLoopbackListenAddress = "127.0.0.1";
constexpr std::string_view kAnyListenAddress = "";
constexpr int32_t kOk = 0;
constexpr int32_t kWrongState = -3;

std::atomic<bool> gBindAll{false};

class PyxSimSystemServer {
 public:
  PyxSimSystemServer();
  // Stops the daemon (joining its threads), then the two instances.
  void Stop();

  std::atomic<bool> running{false};
  wpi::nt::NT_Inst clientInstance = 0;
  wpi::nt::NT_Inst serverInstance = 0;
  std::unique_ptr<RobotDaemon> daemon;
  wpi::nt::StringPublisher teamPublisher;
  wpi::nt::DoublePublisher batteryPublisher;
};

std::atomic<PyxSimSystemServer*> gRunningServer{nullptr};

// The exports' hold on the server: the count of calls under way, with kStopping set once the
// server is being stopped. A thread that ends the process from inside a call (a signal handler
// that calls exit()) never leaves it, so the stop waits only for the calls of other threads.
constexpr uint32_t kStopping = 1u << 31;
std::atomic<uint32_t> gUsers{0};
thread_local uint32_t tHeldUses = 0;

class ServerUse {
 public:
  ServerUse() {
    ++tHeldUses;
    if ((gUsers.fetch_add(1, std::memory_order_acquire) & kStopping) != 0) {
      Leave();
      return;
    }
    PyxSimSystemServer* server = gRunningServer.load();
    m_server = server != nullptr && server->running.load() ? server : nullptr;
  }
  ~ServerUse() {
    if (m_left) return;
    Leave();
  }
  ServerUse(const ServerUse&) = delete;
  ServerUse& operator=(const ServerUse&) = delete;

  // False once the server is being stopped.
  explicit operator bool() const { return !m_left; }

  // The running server, or null.
  PyxSimSystemServer* Server() const { return m_server; }

 private:
  void Leave() {
    m_left = true;
    --tHeldUses;
    if ((gUsers.fetch_sub(1, std::memory_order_release) & kStopping) != 0) gUsers.notify_all();
  }

  PyxSimSystemServer* m_server = nullptr;
  bool m_left = false;
};

PyxSimSystemServer::PyxSimSystemServer() {
  clientInstance = wpi::nt::CreateInstance();
  serverInstance = wpi::nt::CreateInstance();
  const bool bindAll = gBindAll.load();
  // A hub that cannot listen (another process holds the port, no thread for its loop) is a
  // failed start: the daemon and the program would talk to whatever holds the port. The hub
  // said why in one line.
  if (!wpi::nt::StartServer(serverInstance, {},
                            bindAll ? kAnyListenAddress : kLoopbackListenAddress, {}, kHubPort)) {
    wpi::nt::DestroyInstance(clientInstance);
    wpi::nt::DestroyInstance(serverInstance);
    clientInstance = 0;
    serverInstance = 0;
    return;
  }

  daemon.reset(new (std::nothrow) RobotDaemon());
  if (!daemon) {
    pyx::util::WriteErr("Simulated system server: no memory for the robot daemon\n");
    return;
  }
  wpi::nt::SetServer(clientInstance, kLoopbackHostName, kHubPort);
  ncl::CommStatus status = ncl::CommStatus::Failed;
  if (wpi::nt::StartClient(clientInstance, kDaemonIdentity)) {
    RobotDaemon::Callbacks callbacks;
    callbacks.OnMatchInfo = [](const MatchInfo&) {};
    callbacks.OnControlData = [](const ControlData&) {};
    status =
        daemon->InitAndStartComms(static_cast<int>(clientInstance), std::move(callbacks), bindAll);
  }
  if (status != ncl::CommStatus::Ok) {
    daemon.reset();
    wpi::nt::StopClient(clientInstance);
    wpi::nt::DestroyInstance(clientInstance);
    clientInstance = 0;
    running.store(false);
    return;
  }

  // The setters reach the server through gRunningServer: what they use is in place first.
  const wpi::nt::NetworkTableInstance hub{serverInstance};
  teamPublisher = hub.GetStringTopic("/sys/team").Publish();
  batteryPublisher = hub.GetDoubleTopic("/sys/battery").Publish();
  running.store(true);
  gRunningServer.store(this);
}

void PyxSimSystemServer::Stop() {
  running.store(false);
  batteryPublisher = wpi::nt::DoublePublisher{};
  teamPublisher = wpi::nt::StringPublisher{};
  daemon.reset();
  if (clientInstance != 0) {
    wpi::nt::StopClient(clientInstance);
    wpi::nt::DestroyInstance(clientInstance);
    clientInstance = 0;
  }
  if (serverInstance != 0) {
    wpi::nt::DestroyInstance(serverInstance);
    serverInstance = 0;
  }
}

// In a child forked while the server ran, its threads do not exist: the child neither reaches
// nor stops it (stopping would join threads that never end there).
void AbandonInChild() noexcept { gUsers.store(kStopping | tHeldUses, std::memory_order_relaxed); }

// Stops what the first start started when the process exits or the library is unloaded: the
// daemon's loop threads must have ended before the library's code goes. Registered by that
// start, so it runs before the kit's own exit-time teardown of its instance table.
struct ServerStop {
  PyxSimSystemServer* server;
  ~ServerStop() {
    if ((gUsers.fetch_or(kStopping, std::memory_order_acq_rel) & kStopping) != 0) return;
    const uint32_t own = kStopping | tHeldUses;
    for (uint32_t users = gUsers.load(std::memory_order_acquire); users != own;
         users = gUsers.load(std::memory_order_acquire)) {
      gUsers.wait(users, std::memory_order_acquire);
    }
    server->Stop();
  }
};

}  // namespace

int32_t InitializeSimSystemServer() {
  ServerUse use;
  if (!use) return kWrongState;
  // Constructed by the first call, whatever its outcome, and never again; other callers wait
  // in the static initialisation until the start has ended. The server's memory is kept: a
  // handle may still name it after the stop.
  static PyxSimSystemServer* const server = [] {
    auto* made = new PyxSimSystemServer();
    pthread_atfork(nullptr, nullptr, &AbandonInChild);
    return made;
  }();
  static const ServerStop stop{server};
  return server->running.load() ? kOk : kWrongState;
}

int32_t SetSimServerTeam(std::optional<std::string_view> team) {
  ServerUse use;
  PyxSimSystemServer* server = use.Server();
  if (server == nullptr) {
    return kWrongState;
  }
  server->teamPublisher.Set(team.value_or(std::string_view{}));
  return kOk;
}

int32_t SetSimServerBatteryVoltage(double volts) {
  ServerUse use;
  PyxSimSystemServer* server = use.Server();
  if (server == nullptr) {
    return kWrongState;
  }
  server->batteryPublisher.Set(volts);
  return kOk;
}

void SetSimServerBindAll(bool bindAll) { gBindAll.exchange(bindAll); }

bool GetSimServerBindAll() { return gBindAll.load(); }

}  // namespace pyx
