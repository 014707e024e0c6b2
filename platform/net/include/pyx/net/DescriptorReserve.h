#pragma once

// What a listener does when the process runs short of descriptors. An accepted connection
// that would leave fewer than a reserve of descriptors free is closed at once, unless it is one
// of the system's own clients: strangers can then never take the last descriptors, and the
// system's clients can always come back. A listener whose accept fails (no descriptor at all,
// the kernel out of memory) closes its socket, says so once, and listens again after
// kListenRetryDelay: libuv calls a listener with the error and accepts again at once, for as long
// as the accept fails, until the socket is closed; the loop would serve nothing else.

#include <chrono>
#include <cstdint>

namespace wpi::net {

// Descriptors kept free for the rest of the process (the system's own connections, files).
inline constexpr uint64_t kReservedDescriptors = 64;
// How long a listener that could not accept stays closed before it listens again.
inline constexpr std::chrono::milliseconds kListenRetryDelay{250};

// The process's limit of open descriptors (the soft limit), or UINT64_MAX when there is none
// or it cannot be read.
uint64_t DescriptorLimit();

// Whether a connection accepted on `descriptor` leaves fewer than `reserve` descriptors free
// under `limit`. Descriptors are handed out lowest first, so one numbered n means n are open
// below it.
constexpr bool LeavesTooFewDescriptors(int descriptor, uint64_t limit, uint64_t reserve) {
  return descriptor >= 0 && limit != UINT64_MAX &&
         static_cast<uint64_t>(descriptor) + reserve >= limit;
}

}  // namespace wpi::net
