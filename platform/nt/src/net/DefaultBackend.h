#pragma once

// The kit's own network layer (NT4 over WebSocket), the backend that instances use unless a
// program registers another.

#include <memory>

#include "pyx/nt/NetworkInterface.h"

namespace wpi::nt::net {

class DefaultNetworkBackend final : public NetworkBackend {
 public:
  constexpr DefaultNetworkBackend() = default;
  std::unique_ptr<NetworkMode> MakeClient(NT_Inst inst, const ClientSettings& settings) override;
  std::unique_ptr<NetworkMode> MakeServer(NT_Inst inst, const ServerSettings& settings) override;
};

extern DefaultNetworkBackend gDefaultNetworkBackend;

}  // namespace wpi::nt::net
