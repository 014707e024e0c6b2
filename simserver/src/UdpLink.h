#pragma once

// The UDP side of the driver-station link kept by the daemon: the accepted driver station and
// its control snapshot, the request latches, the emergency-stop latch, the reply buffer with
// its battery record, and a reusable buffer for the CAN utilisation array. Touched only on the
// transport's UDP loop, one datagram or timeout at a time, so nothing here is locked.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <optional>

#include "pyx/platform/Log.h"
#include "pyx/platform/SmallVector.h"
#include "pyx/simserver/ControlDatagram.h"
#include "pyx/simserver/UdpReply.h"
#include "pyx/transport/LogLimiter.h"

namespace pyx {

// Error replies sent in one second, all senders together. Each one is a send any sender can
// earn (64 colliding senders once asked 500,000 a second, and took the loop from the accepted
// driver station); past the bound a rejected datagram is dropped without one until the second
// is over. An honest driver station that collides or sends a bad CRC still hears of it.
inline constexpr uint32_t kErrorRepliesPerSecond = 100;

// Counts the error replies of the current one-second window.
class ErrorReplyBudget {
 public:
  // Whether another error reply may go at nowUs (monotonic microseconds).
  bool Allow(uint64_t nowUs) {
    if (sent == 0 || nowUs - windowStart >= 1'000'000) {
      windowStart = nowUs;
      sent = 0;
    }
    if (sent >= kErrorRepliesPerSecond) return false;
    ++sent;
    return true;
  }

 private:
  uint64_t windowStart = 0;
  uint32_t sent = 0;
};

// A datagram that waited in the receive queue longer than the watchdog's period is not applied:
// its control is history (the process was stopped, or the loop held), and the driver station
// has sent newer datagrams since, which are read after it. It gets no reply either: an answer
// to a request that old would tell the driver station about a moment long gone, and to it the
// datagram is simply one lost on the way, which its protocol already expects.
inline constexpr uint64_t kMaxDatagramWaitUs = kWatchdogPeriodUs;

// Counts the datagrams dropped for their age. One line says how many, at most once a second,
// when a datagram is applied again (or the link times out): a stall gives one line.
class StaleDatagramCount {
 public:
  static constexpr uint64_t kLineIntervalUs = 1'000'000;

  void Add(uint64_t waitedUs) {
    ++dropped;
    longestUs = std::max(longestUs, waitedUs);
  }
  void Flush(uint64_t nowUs) {
    if (dropped == 0 || (lineUs != 0 && nowUs - lineUs < kLineIntervalUs)) return;
    pyx::util::PrintOut("%" PRIu64 " control datagrams dropped unapplied: they waited up to %" PRIu64
                " ms in the receive queue (more than %" PRIu64 " ms)\n",
                dropped, longestUs / 1000, kMaxDatagramWaitUs / 1000);
    lineUs = nowUs;
    dropped = 0;
    longestUs = 0;
  }

 private:
  uint64_t dropped = 0;
  uint64_t longestUs = 0;
  uint64_t lineUs = 0;
};

struct UdpLinkState {
  ControlLinkState link;
  // Replies go to whoever sent a datagram, so their send errors are rate limited.
  ncl::LogLimiter sendErrorLog{5, "UDP reply error"};
  ErrorReplyBudget errorReplies;
  StaleDatagramCount stale;
  // The sender whose datagrams have a receive queue of their own (the accepted driver
  // station), and on which port; none before the first acceptance.
  std::optional<ncl::SocketInfo> preferredPeer;
  bool preferredSecondPort = false;
  ncl::LogLimiter preferLog{1, "UDP peer queue error"};
  UdpReplyBuilder reply;
  util::SmallVector<double, 16> canUtilization;
};

}  // namespace pyx
