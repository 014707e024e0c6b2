// The daemon's UDP entry points before control datagrams are handled: datagrams are dropped
// unanswered and the link timeouts change nothing.

#include "RobotDaemonImpl.h"

namespace pyx {

void RobotDaemon::Pimpl::UdpCallback(ncl::SocketInfo /*source*/, ncl::AncillaryData /*ancillary*/,
                                     ncl::DataBuffer /*datagram*/, bool /*secondPort*/) {}

void RobotDaemon::Pimpl::OnWatchdogTimeout() {}

void RobotDaemon::Pimpl::OnDisconnectTimeout() {}

}  // namespace pyx
