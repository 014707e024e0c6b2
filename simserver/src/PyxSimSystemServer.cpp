#include "PyxSimSystemServer.h"

#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "pyx/nt/NetworkTableInstance.h"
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

  std::atomic<bool> running{false};
  wpi::nt::NT_Inst clientInstance = 0;
  wpi::nt::NT_Inst serverInstance = 0;
  // Never destroyed once started: the daemon runs until the process ends.
  std::unique_ptr<RobotDaemon> daemon;
  wpi::nt::StringPublisher teamPublisher;
  wpi::nt::DoublePublisher batteryPublisher;
};

std::atomic<PyxSimSystemServer*> gRunningServer{nullptr};

PyxSimSystemServer::PyxSimSystemServer() {
  clientInstance = wpi::nt::CreateInstance();
  serverInstance = wpi::nt::CreateInstance();
  const bool bindAll = gBindAll.load();
  wpi::nt::StartServer(serverInstance, {}, bindAll ? kAnyListenAddress : kLoopbackListenAddress, {},
                       kHubPort);

  daemon.reset(new (std::nothrow) RobotDaemon());
  if (!daemon) {
    return;
  }
  wpi::nt::SetServer(clientInstance, kLoopbackHostName, kHubPort);
  wpi::nt::StartClient(clientInstance, kDaemonIdentity);

  RobotDaemon::Callbacks callbacks;
  callbacks.OnMatchInfo = [](const MatchInfo&) {};
  callbacks.OnControlData = [](const ControlData&) {};
  const ncl::CommStatus status =
      daemon->InitAndStartComms(static_cast<int>(clientInstance), std::move(callbacks), bindAll);
  if (status != ncl::CommStatus::Ok) {
    daemon.reset();
    wpi::nt::StopClient(clientInstance);
    wpi::nt::DestroyInstance(clientInstance);
    running.store(false);
    return;
  }

  running.store(true);
  gRunningServer.store(this);
  const wpi::nt::NetworkTableInstance hub{serverInstance};
  teamPublisher = hub.GetStringTopic("/sys/team").Publish();
  batteryPublisher = hub.GetDoubleTopic("/sys/battery").Publish();
}

// Releases the two publishers at exit (battery first); the rest of the server stays until the
// kit's own exit-time teardown of its instances.
struct PublisherRelease {
  PyxSimSystemServer* server;
  ~PublisherRelease() {
    server->batteryPublisher = wpi::nt::DoublePublisher{};
    server->teamPublisher = wpi::nt::StringPublisher{};
  }
};

PyxSimSystemServer* RunningServer() {
  PyxSimSystemServer* server = gRunningServer.load();
  return server != nullptr && server->running.load() ? server : nullptr;
}

}  // namespace

int32_t InitializeSimSystemServer() {
  // Constructed by the first call, whatever its outcome, and never again; other callers wait
  // in the static initialisation until the start has ended.
  static PyxSimSystemServer* const server = new PyxSimSystemServer();
  static const PublisherRelease release{server};
  return server->running.load() ? kOk : kWrongState;
}

int32_t SetSimServerTeam(std::optional<std::string_view> team) {
  PyxSimSystemServer* server = RunningServer();
  if (server == nullptr) {
    return kWrongState;
  }
  server->teamPublisher.Set(team.value_or(std::string_view{}));
  return kOk;
}

int32_t SetSimServerBatteryVoltage(double volts) {
  PyxSimSystemServer* server = RunningServer();
  if (server == nullptr) {
    return kWrongState;
  }
  server->batteryPublisher.Set(volts);
  return kOk;
}

void SetSimServerBindAll(bool bindAll) { gBindAll.exchange(bindAll); }

bool GetSimServerBindAll() { return gBindAll.load(); }

}  // namespace pyx
