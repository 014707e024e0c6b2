#pragma once

#include <memory>

#include "pyx/nt/NetworkInterface.h"

namespace wpi::nt::net {

// The NT4 client of an instance: connects to the first server of its list that answers, on
// an event-loop thread of its own, and reconnects with a growing delay when the link is lost.
std::unique_ptr<NetworkMode> MakeNetworkClient(NT_Inst inst, const ClientSettings& settings);

}  // namespace wpi::nt::net
