/*
 * Supplies the built-in backend as one global object, constant-initialized so it is usable before
 * any dynamic initialization runs; its two factories pass the instance handle and settings
 * straight to MakeNetworkClient and MakeNetworkServer.
 */
#include "DefaultBackend.h"

#include "NetworkClient.h"
#include "NetworkServer.h"

namespace wpi::nt::net {

constinit DefaultNetworkBackend gDefaultNetworkBackend;

std::unique_ptr<NetworkMode> DefaultNetworkBackend::MakeClient(NT_Inst inst,
                                                               const ClientSettings& settings) {
  return MakeNetworkClient(inst, settings);
}

std::unique_ptr<NetworkMode> DefaultNetworkBackend::MakeServer(NT_Inst inst,
                                                               const ServerSettings& settings) {
  return MakeNetworkServer(inst, settings);
}

}  // namespace wpi::nt::net
