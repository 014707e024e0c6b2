#pragma once

// The UDP side of the driver-station link kept by the daemon: the accepted driver station and
// its control snapshot, the request latches, the emergency-stop latch and the reply state.
// Touched only on the transport's UDP loop.

namespace pyx {

struct UdpLinkState {};

}  // namespace pyx
