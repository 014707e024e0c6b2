#pragma once

#include <memory>

#include "pyx/nt/NetworkInterface.h"

namespace wpi::nt::net {

// The NT4 server of an instance: listens on the settings' address and port on an event-loop
// thread of its own, with the instance as its local client.
std::unique_ptr<NetworkMode> MakeNetworkServer(NT_Inst inst, const ServerSettings& settings);

}  // namespace wpi::nt::net
