#pragma once

// The simulated controller's daemon: it owns the driver-station transport, the NetworkTables
// bridge, the character screen and an event-loop thread of its own, and ties them together.
// A handle over a private part that exists only while the daemon is started.

#include <functional>
#include <memory>

#include "pyx/schema/Records.h"
#include "pyx/transport/TransportTypes.h"

namespace pyx {

class RobotDaemon {
 public:
  // Both members must be set. OnMatchInfo runs on the transport's TCP loop before a match
  // information record is published; OnControlData on its UDP loop before each control
  // record is published.
  struct Callbacks {
    std::function<void(const MatchInfo&)> OnMatchInfo;
    std::function<void(const ControlData&)> OnControlData;
  };

  RobotDaemon() noexcept;
  ~RobotDaemon();
  RobotDaemon(const RobotDaemon&) = delete;
  RobotDaemon& operator=(const RobotDaemon&) = delete;

  // Builds a fresh private part (an existing one is destroyed first) and starts it: the bridge
  // on ntInstance, the transport, the heartbeat and the once-a-second work, and last the
  // server-ready flag. On failure the private part is destroyed again before this returns and
  // the transport's status is returned. bindAll opens the driver-station sockets on every
  // interface instead of the loopback address only.
  ncl::CommStatus InitAndStartComms(int ntInstance, Callbacks callbacks, bool bindAll);
  // Tears the started daemon down; nothing when there is none.
  void StopComms();
  bool IsStarted() const noexcept { return pimpl != nullptr; }

  struct Pimpl;

 private:
  std::unique_ptr<Pimpl> pimpl;
};

}  // namespace pyx
