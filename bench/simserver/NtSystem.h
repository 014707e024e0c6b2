#pragma once

// The NetworkTables side of the simulated system for the daemon's benchmarks: the hub on
// loopback port 6810, the daemon's client instance and a robot program's client instance, both
// connected to it (the constructor waits up to 5 s). Destroyed robot first, hub last.

#include <chrono>
#include <memory>
#include <thread>

#include "RobotDaemonImpl.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace pyx::bench {

class NtSystem {
 public:
  static constexpr unsigned kHubPort = 6810;

  NtSystem() {
    hub.StartServer({}, "127.0.0.1", {}, kHubPort);
    daemonNt.SetServer("127.0.0.1", kHubPort);
    daemonNt.StartClient4("SimPyxCommDaemon");
    robot.SetServer("127.0.0.1", kHubPort);
    robot.StartClient4("robot");
    for (int i = 0; i < 500 && !(daemonNt.IsConnected() && robot.IsConnected()); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~NtSystem() {
    wpi::nt::NetworkTableInstance::Destroy(robot);
    wpi::nt::NetworkTableInstance::Destroy(daemonNt);
    wpi::nt::NetworkTableInstance::Destroy(hub);
  }
  NtSystem(const NtSystem&) = delete;
  NtSystem& operator=(const NtSystem&) = delete;

  wpi::nt::NetworkTableInstance hub = wpi::nt::NetworkTableInstance::Create();
  wpi::nt::NetworkTableInstance daemonNt = wpi::nt::NetworkTableInstance::Create();
  wpi::nt::NetworkTableInstance robot = wpi::nt::NetworkTableInstance::Create();
};

// A daemon started on `instance` with callbacks that do nothing, as the simulated system starts
// it; empty when the start failed (the driver-station ports held?).
inline std::unique_ptr<RobotDaemon::Pimpl> StartDaemon(wpi::nt::NetworkTableInstance& instance) {
  auto daemon = std::make_unique<RobotDaemon::Pimpl>();
  RobotDaemon::Callbacks callbacks;
  callbacks.OnMatchInfo = [](const MatchInfo&) {};
  callbacks.OnControlData = [](const ControlData&) {};
  if (daemon->InitAndStartComms(static_cast<int>(instance.GetHandle()), std::move(callbacks),
                                false) != ncl::CommStatus::Ok) {
    daemon.reset();
  }
  return daemon;
}

}  // namespace pyx::bench
