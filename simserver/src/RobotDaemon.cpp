#include "pyx/simserver/RobotDaemon.h"

#include <utility>

#include "RobotDaemonImpl.h"
#include "pyx/net/Hostname.h"
#include "pyx/platform/Clock.h"
#include "pyx/platform/Log.h"
#include "pyx/transport/ProcessTiming.h"

namespace pyx {

namespace {

// The instance name of the driver-station service announcement, and the controller host name
// that a team number stands for in the driver station's conventions.
constexpr std::string_view kServiceInstanceName = "pyx-controller";
constexpr std::string_view kDsServiceType = "_PyxCore._tcp";
constexpr std::string_view kConsoleServiceType = "_PyxCoreConsole._tcp";
constexpr std::string_view kTeamHostServiceType = "_pyx._tcp";
constexpr std::string_view kTeamHostRtServiceType = "_pyx-rt._tcp";

std::string TeamHostName(std::string_view team) { return "pyx-" + std::string{team} + "-ctrl"; }

// The one byte of every heartbeat datagram; libuv reads it while a send is in flight.
constexpr char kHeartbeatByte = 0x01;

}  // namespace

// ---- Handle ------------------------------------------------------------------------------------

RobotDaemon::RobotDaemon() noexcept = default;

RobotDaemon::~RobotDaemon() { StopComms(); }

ncl::CommStatus RobotDaemon::InitAndStartComms(int ntInstance, Callbacks callbacks, bool bindAll) {
  pimpl.reset();
  pimpl = std::make_unique<Pimpl>();
  const ncl::CommStatus status =
      pimpl->InitAndStartComms(ntInstance, std::move(callbacks), bindAll);
  if (status != ncl::CommStatus::Ok) {
    pimpl.reset();
  }
  return status;
}

void RobotDaemon::StopComms() {
  std::unique_ptr<Pimpl> stopping = std::move(pimpl);
  stopping.reset();
}

// ---- Private part ------------------------------------------------------------------------------

RobotDaemon::Pimpl::Pimpl()
    : consoleAnnouncer{wpi::net::GetHostname(), kConsoleServiceType, kConsoleServicePort},
      daemonStartUs{util::NowMicros()},
      screen{AnsiTerminal::Create()} {}

RobotDaemon::Pimpl::~Pimpl() {
  // Callbacks first, so that nothing re-enters while the parts they use go away; then the
  // daemon loop (closing the heartbeat and the second timer and joining its thread) before the
  // transport, whose sends the loop's work may still be making.
  server.Stop();
  connection.StopAllCallbacks();
  daemonLoop.Stop();
  connection.Stop();
  server.Stop();
  heartbeatTimer.reset();
  secondTimer.reset();
  heartbeatRequest.reset();
  heartbeatSocket.reset();
  screen.reset();
}

ncl::CommStatus RobotDaemon::Pimpl::InitAndStartComms(int ntInstance, Callbacks newCallbacks,
                                                      bool newBindAll) {
  callbacks = std::move(newCallbacks);
  bindAll = newBindAll;
  imageVersion = "Simulation";

  // A daemon loop without its thread (the runner said why) cannot run the daemon.
  if (!daemonLoop.Running() || !server.Start(ntInstance, MakeServerCallbacks())) {
    server.Stop();
    daemonLoop.Stop();
    return ncl::CommStatus::Failed;
  }

  ncl::RobotConnection::Callbacks transport;
  transport.udpData = [this](ncl::SocketInfo source, ncl::AncillaryData ancillary,
                             ncl::DataBuffer datagram, bool secondPort) {
    UdpCallback(source, ancillary, std::move(datagram), secondPort);
  };
  transport.watchdogTimeout = [this] { OnWatchdogTimeout(); };
  transport.disconnectTimeout = [this] { return OnDisconnectTimeout(); };
  transport.dsConnected = [this] { OnDsConnected(); };
  transport.dsData = [this](ncl::DataBuffer chunk) { HandleTcpData(std::move(chunk)); };
  const ncl::CommStatus status = connection.InitAndStartComms(std::move(transport), kWatchdogPeriod,
                                                              kDisconnectPeriod, bindAll);
  if (status != ncl::CommStatus::Ok) {
    server.Stop();
    daemonLoop.Stop();
    return status;
  }

  daemonLoop.ExecSync([this](wpi::net::uv::Loop& loop) {
    StartHeartbeat(loop);
    StartSecondTimer(loop);
  });

  ncl::SetupProcessTiming();

  if (bindAll) {
    // No team value can exist yet (the team topic is published only after this start), so
    // the daemon loop does not touch these announcers concurrently.
    if (consoleAnnouncer.HasImplementation()) {
      consoleAnnouncer.Start();
      serviceAnnouncer.reset();
      serviceAnnouncer.emplace(kServiceInstanceName, kDsServiceType, kDsServicePort);
      serviceAnnouncer->Start();
    } else {
      pyx::util::PrintOut("mDNS Implementation not found\n");
    }
  }

  server.SetServerReady();
  return ncl::CommStatus::Ok;
}

void RobotDaemon::Pimpl::StartHeartbeat(wpi::net::uv::Loop& loop) {
  heartbeatSocket = wpi::net::uv::Udp::Create(loop, AF_INET);
  if (!heartbeatSocket) {
    return;
  }
  heartbeatSocket->Connect("127.0.0.1", kHeartbeatPort);
  heartbeatRequest = std::make_shared<wpi::net::uv::UdpSendReq>();
  heartbeatTimer = wpi::net::uv::Timer::Create(loop);
  if (!heartbeatTimer) {
    return;
  }
  heartbeatTimer->timeout.connect([this] {
    // A send still in flight keeps the shared request; skip this beat rather than reuse it.
    if (heartbeatRequest.use_count() > 1) {
      return;
    }
    const wpi::net::uv::Buffer beat{const_cast<char*>(&kHeartbeatByte), 1};
    heartbeatSocket->Send(nullptr, std::span{&beat, 1}, heartbeatRequest);
  });
  heartbeatTimer->Start(kHeartbeatPeriod, kHeartbeatPeriod);
}

void RobotDaemon::Pimpl::StartSecondTimer(wpi::net::uv::Loop& loop) {
  secondTimer = wpi::net::uv::Timer::Create(loop);
  if (!secondTimer) {
    return;
  }
  secondTimer->timeout.connect([this] { OnSecondTimer(); });
  secondTimer->Start(kSecondTimerFirst, kSecondTimerPeriod);
}

void RobotDaemon::Pimpl::OnSecondTimer() {
  SendToDs([](auto& out) { EncodeKeepAliveFrame(out); });

  SystemStats& stats = systemStats.WriterSlot();
  stats.reserved = 0;
  stats.cpuUtilization = static_cast<float>(server.GetCpuUtilization());
  stats.freeMemory = static_cast<uint64_t>(server.GetFreeRam());
  stats.freeStorage = static_cast<uint64_t>(server.GetFreeStorage());
  systemStats.Publish();

  if (bindAll) {
    UpdateTeamAnnouncers();
  }
}

void RobotDaemon::Pimpl::UpdateTeamAnnouncers() {
  std::optional<std::string> team = server.GetTeam();
  if (team == lastTeam) {
    return;
  }
  teamHostAnnouncer.reset();
  teamHostRtAnnouncer.reset();
  serviceAnnouncer.reset();
  if (team) {
    if (!team->empty()) {
      pyx::util::PrintOut("Team changed to %.*s\n", static_cast<int>(team->size()), team->data());
      const std::string host = TeamHostName(*team);
      teamHostAnnouncer.emplace(host, kTeamHostServiceType, kTeamHostServicePort);
      teamHostAnnouncer->Start();
      teamHostRtAnnouncer.emplace(host, kTeamHostRtServiceType, kTeamHostRtServicePort);
      teamHostRtAnnouncer->Start();
    } else {
      pyx::util::PrintOut("Team empty\n");
    }
    const std::pair<std::string, std::string> txt[] = {{"team", *team}};
    serviceAnnouncer.emplace(kServiceInstanceName, kDsServiceType, kDsServicePort, txt);
    serviceAnnouncer->Start();
  } else {
    pyx::util::PrintOut("Team cleared\n");
  }
  lastTeam = std::move(team);
}

void RobotDaemon::Pimpl::HandleRobotRequest(tc::RobotRequest::Type request) {
  using Type = tc::RobotRequest::Type;
  // The driver station can send these as fast as it likes: their lines are rate limited.
  const char* line = nullptr;
  switch (request) {
    case Type::CodeReboot:
      if (CanRequestCodeReboot()) {
        line = "TCP code reboot requested\n";
      }
      break;
    case Type::HardReboot:
      line = "TCP hard reboot requested\n";
      break;
    case Type::RequestVersions:
      RequestVersions(true);
      break;
    case Type::CodeStop:
      line = "TCP code stop requested\n";
      break;
    default:
      break;
  }
  if (line != nullptr && tcpLog.Allow(util::NowMicros())) {
    pyx::util::WriteOut(line);
  }
}

void RobotDaemon::Pimpl::RequestVersions(bool full) {
  if (versionsPending[full].exchange(true)) {
    return;
  }
  const bool posted = Post([this, full] {
    // Cleared before the list is built: a request that comes while it is sent gets its own.
    versionsPending[full].store(false);
    SendVersions(full);
  });
  if (!posted) {
    versionsPending[full].store(false);
  }
}

void RobotDaemon::Pimpl::NoteSendDropped() {
  if (!sendsDropping.exchange(true)) {
    pyx::util::PrintOut("Send buffers exhausted (%zu bytes): dropping output\n",
                static_cast<size_t>(kMaxSendBuffers * kSendBufferSize));
  }
}

bool RobotDaemon::Pimpl::CanRequestCodeReboot() {
  // The clock is read under the lock: read before it, a grant made on the other thread in
  // between would lie after `now`, and the difference would wrap into a second grant.
  std::scoped_lock lock{codeRebootMutex};
  const uint64_t now = codeRebootClock();
  if (lastCodeRebootUs == 0 || now - lastCodeRebootUs >= kCodeRebootIntervalUs) {
    lastCodeRebootUs = now;
    return true;
  }
  return false;
}

}  // namespace pyx
