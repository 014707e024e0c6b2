#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include "ServerCore.h"
#include "WsConnection.h"
#include "pyx/net/DescriptorReserve.h"
#include "pyx/nt/NetworkInterface.h"

namespace wpi::nt::net {

// Open connections (clients, rtt connections and upgrades under way); a connection beyond this
// is closed as soon as it is accepted. A robot program, the daemon and a few dashboards with
// their rtt connections need a few dozen.
inline constexpr size_t kMaxConnections = 512;
// Of those, the slots that only this process's own clients (the daemon's and the robot
// program's connections, see OwnClientPorts.h) may take: other peers are refused once they
// hold the rest, so the system's clients get back onto the server after a drop. Two clients,
// each with a connection that may still be going away while its next one comes, need four.
inline constexpr size_t kReservedConnections = 8;

// What a hostile peer may take of the server; tests choose smaller ones.
struct ServerLimits {
  size_t maxConnections = kMaxConnections;
  size_t reservedConnections = kReservedConnections;  // within maxConnections
  // Descriptors that other peers may not take: a connection of theirs that would leave fewer
  // free under the process's limit is closed at once (see pyx/net/DescriptorReserve.h).
  uint64_t reservedDescriptors = wpi::net::kReservedDescriptors;
  std::chrono::milliseconds messageTimeout = kMessageTimeout;
  size_t maxAssemblyBytes = kMaxAssemblyBytes;
  size_t maxPendingWriteBytes = kMaxPendingWriteBytes;  // of each connection
  size_t maxQueuedOutputBytes = kMaxQueuedOutputBytes;  // of all connections together
  // Silence after which a version 4.0 or rtt connection is dropped.
  std::chrono::milliseconds quietTimeout = kQuietTimeout;
  CoreLimits core{};
};

// The NT4 server of an instance: listens on the settings' address and port on an event-loop
// thread of its own, with the instance as its local client.
std::unique_ptr<NetworkMode> MakeNetworkServer(NT_Inst inst, const ServerSettings& settings,
                                               const ServerLimits& limits = {});

}  // namespace wpi::nt::net
