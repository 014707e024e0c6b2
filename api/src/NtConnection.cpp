#include "NtConnection.h"

#include "pyxcomm/pyxcomm.h"

namespace pyx::api {
namespace {

NtConnectionState& GetNtConnectionState() {
  // Built on first use by the first caller; destroyed at exit before the kit's instance table
  // (which only frees the identity: the client is not stopped).
  static NtConnectionState state;
  return state;
}

void EnsureNtClientConfigured(NtConnectionState& state) {
  if (state.instance) return;
  state.instance = wpi::nt::NetworkTableInstance::Create();
  state.instance.SetServer(kSystemServerHost, kSystemServerPort);
}

}  // namespace

NtConnectionState& GetNtConnection() {
  NtConnectionState& state = GetNtConnectionState();
  std::lock_guard lock(state.mutex);
  EnsureNtClientConfigured(state);
  return state;
}

int32_t InitializeWithIdentity(std::string_view identity) {
  NtConnectionState& state = GetNtConnectionState();
  std::lock_guard lock(state.mutex);
  EnsureNtClientConfigured(state);
  if (state.identity.empty()) {
    state.identity.assign(identity);
    state.instance.StartClient4(state.identity);
    return PYX_OK;
  }
  return state.identity == identity ? PYX_OK : PYX_ERR_STATE;
}

}  // namespace pyx::api
