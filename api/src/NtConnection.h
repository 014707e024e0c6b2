#pragma once

// The process-wide NetworkTables connection of the C interface: one instance of its own (never
// a default instance), configured as a client of the system server on the loopback host, port
// 6810, and started at most once, with the identity of the first successful start.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "pyx/nt/NetworkTableInstance.h"

namespace pyx::api {

inline constexpr std::string_view kSystemServerHost = "localhost";
inline constexpr unsigned kSystemServerPort = 6810;

struct NtConnectionState {
  wpi::nt::NetworkTableInstance instance;  // 0 until first configured
  std::string identity;                    // empty until the client is started
  std::mutex mutex;                        // guards both
};

// The connection state with its instance created and configured (no connection is attempted
// until a start). Every family calls this before it creates its own process-wide object, so the
// instance exists before any topic of the interface is published or subscribed.
NtConnectionState& GetNtConnection();

// The common core of the start functions: 0 when the client is (now or already) started with
// this identity, PYX_ERR_STATE when it was started with another one. `identity` is not empty.
int32_t InitializeWithIdentity(std::string_view identity);

}  // namespace pyx::api
