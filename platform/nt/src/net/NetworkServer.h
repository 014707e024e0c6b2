#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "ServerCore.h"
#include "WsConnection.h"
#include "pyx/nt/NetworkInterface.h"

namespace wpi::nt::net {

// Open connections (clients, rtt connections and upgrades under way); a connection beyond this
// is closed as soon as it is accepted. A robot program, the daemon and a few dashboards with
// their rtt connections need a few dozen.
inline constexpr size_t kMaxConnections = 512;

// What a hostile peer may take of the server; tests choose smaller ones.
struct ServerLimits {
  size_t maxConnections = kMaxConnections;
  std::chrono::milliseconds messageTimeout = kMessageTimeout;
  size_t maxAssemblyBytes = kMaxAssemblyBytes;
  CoreLimits core{};
};

// The NT4 server of an instance: listens on the settings' address and port on an event-loop
// thread of its own, with the instance as its local client.
std::unique_ptr<NetworkMode> MakeNetworkServer(NT_Inst inst, const ServerSettings& settings,
                                               const ServerLimits& limits = {});

}  // namespace wpi::nt::net
