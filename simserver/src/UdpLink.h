#pragma once

// The UDP side of the driver-station link kept by the daemon: the accepted driver station and
// its control snapshot, the request latches, the emergency-stop latch, the reply buffer with
// its battery record, and a reusable buffer for the CAN utilisation array. Touched only on the
// transport's UDP loop, one datagram or timeout at a time, so nothing here is locked.

#include "pyx/platform/SmallVector.h"
#include "pyx/simserver/ControlDatagram.h"
#include "pyx/simserver/UdpReply.h"
#include "pyx/transport/LogLimiter.h"

namespace pyx {

struct UdpLinkState {
  ControlLinkState link;
  // Replies go to whoever sent a datagram, so their send errors are rate limited.
  ncl::LogLimiter sendErrorLog{5, "UDP reply error"};
  UdpReplyBuilder reply;
  util::SmallVector<double, 16> canUtilization;
};

}  // namespace pyx
