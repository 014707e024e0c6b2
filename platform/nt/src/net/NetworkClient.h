#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "pyx/nt/NetworkInterface.h"

namespace wpi::nt::net {

// The NT4 client of an instance: connects to the first server of its list that answers, on
// an event-loop thread of its own, and reconnects with a growing delay when the link is lost.
std::unique_ptr<NetworkMode> MakeNetworkClient(NT_Inst inst, const ClientSettings& settings);

// Hands a client made by MakeNetworkClient one text or binary frame as if its server had sent
// it, and returns once the client has handled it on its loop thread: for harnesses that drive
// the handling of a server's messages without a server.
void DeliverServerFrame(NetworkMode& client, bool binary, std::span<const uint8_t> frame);

// What waits in a client made by MakeNetworkClient for its connection's output to be written:
// messages about topics (those folded away included, until they are dropped from the list) and
// values. For harnesses that check its bounds.
struct ClientWaiting {
  size_t announcements = 0;
  size_t values = 0;
  bool held = false;  // the connection's output is full: what comes next waits
  size_t queuedBytes = 0;  // in the connection's output, not yet taken by the socket
};
ClientWaiting WaitingInClient(NetworkMode& client);

}  // namespace wpi::nt::net
