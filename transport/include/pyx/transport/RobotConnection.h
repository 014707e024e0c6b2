#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>

#include "pyx/net/DescriptorReserve.h"
#include "pyx/net/uv/Buffer.h"
#include "pyx/transport/DataBufferPool.h"
#include "pyx/transport/StreamSendRequest.h"
#include "pyx/transport/TransportTypes.h"

namespace ncl {

// The robot side of the driver-station link. Loop 1 serves TCP: a listener on port 1740 for
// the driver station (one connection at a time; a newer one replaces the older) and one on
// port 1741 for console viewers. Loop 2 serves UDP on ports 1110 and 1115 and the two
// one-shot link timeouts, at time-critical priority. Everything is bound to 127.0.0.1 unless
// bindAll is set (then 0.0.0.0, and datagrams on port 1115 are delivered too).
class RobotConnection {
 public:
  static constexpr uint16_t kUdpPort = 1110;
  static constexpr uint16_t kUdpSecondPort = 1115;
  static constexpr uint16_t kDsTcpPort = 1740;
  static constexpr uint16_t kConsoleTcpPort = 1741;
  static constexpr uint64_t kUdpBufferSize = 1480;
  static constexpr uint64_t kTcpBufferSize = 4096;
  // Console viewers connected at once. A newcomer past it is closed at once (one line, rate
  // limited); the viewers already there keep their lines. With each viewer's write queue
  // bounded (TcpConnection::kMaxQueuedWriteBytes) this also bounds the send buffers that
  // viewers that never read can hold.
  static constexpr size_t kMaxConsoleConnections = 16;
  // Descriptors kept free for the rest of the process (the hub's clients, the driver station's
  // connection, files): a viewer whose descriptor leaves fewer than these under the process's
  // limit is closed like one past the cap.
  static constexpr uint64_t kReservedDescriptors = wpi::net::kReservedDescriptors;
  // Lines about TCP connections opened and closed, all peers together, at most this many a
  // second; the rest are counted in one line.
  static constexpr uint32_t kConnectionLinesPerSecond = 10;

  // Whether a new console viewer may stay, with `viewers` already connected, the new one on
  // `descriptor`, under a limit of `descriptorLimit` open descriptors.
  static bool AdmitConsoleViewer(size_t viewers, int descriptor, uint64_t descriptorLimit);

  // All five must be set. The buffers handed to udpData and dsData belong to the callee and
  // must be dropped on the thread that received them.
  struct Callbacks {
    // Loop 2: a datagram on port 1110 (secondPort false) or, with bindAll, 1115 (true).
    std::function<void(SocketInfo, AncillaryData, DataBuffer, bool)> udpData;
    // Loop 2: the watchdog timer expired.
    std::function<void()> watchdogTimeout;
    // Loop 2: the disconnect timer expired. Returns whether the timeout stands: only then is
    // the driver-station connection shut down (posted to loop 1), and only when it was there
    // at the last RestartTimeouts. A timer that the callee finds early (and re-arms), or a
    // connection made while the datagrams were missing, is the driver station coming back: it
    // keeps its connection.
    std::function<bool()> disconnectTimeout;
    // Loop 1: a new driver-station connection was started.
    std::function<void()> dsConnected;
    // Loop 1: bytes from the current driver-station connection.
    std::function<void(DataBuffer)> dsData;
  };

  // Buffer counts of the receive pools, for diagnostics.
  struct PoolCounts {
    size_t udpBlocks = 0;
    size_t udpFree = 0;
    size_t tcpBlocks = 0;
    size_t tcpFree = 0;
  };

  // The write queues of the open TCP connections, for diagnostics.
  struct StreamCounts {
    size_t connections = 0;     // driver station and console viewers
    size_t largestQueue = 0;    // bytes waiting in the fullest write queue
    uint64_t droppedSends = 0;  // requests dropped on full queues, over the open connections
  };

  RobotConnection();
  ~RobotConnection();
  RobotConnection(const RobotConnection&) = delete;
  RobotConnection& operator=(const RobotConnection&) = delete;

  // Starts both loops and all four endpoints; on failure everything opened is closed again
  // and both loop threads have ended. Not on a loop thread.
  CommStatus InitAndStartComms(Callbacks callbacks, std::chrono::milliseconds watchdogTimeout,
                               std::chrono::milliseconds disconnectTimeout, bool bindAll);

  // Loop 2: restart both timeouts from now with their periods.
  void RestartTimeouts();
  // Loop 2: restart one timeout with the given time (the stored period is unchanged).
  void UpdateWatchdogTimeoutTime(std::chrono::milliseconds timeout);
  void UpdateDisconnectTimeoutTime(std::chrono::milliseconds timeout);

  // Loop 2 only: the datagrams of `peer` on port 1110 (or 1115) get a receive queue of their
  // own that is read first (see PolledUdpSocket::PreferPeer); the accepted driver station's
  // datagrams then never wait behind a flood from other senders. Failed when not started or
  // the queue could not be made (the peer's datagrams then share the port's queue).
  CommStatus PreferUdpPeer(SocketInfo peer, bool secondPort);

  // Sends a datagram from port 1110 (or 1115). Inline on loop 2, else run there and awaited.
  // Bytes sent or an errno value; UV_EBADF before a start, and off loop 2 also (not started)
  // until the start has returned Ok. On loop 2 datagrams that arrive during a start can be
  // answered.
  std::expected<size_t, int> SendUdp(wpi::net::uv::Buffer buffer, SocketInfo destination,
                                     AncillaryData ancillary, bool secondPort);

  // Any thread: write the request on the driver-station connection (dropped when none, and
  // until a start has returned Ok).
  void SendStreamData(StreamSendRequest request);
  // Any thread: write the request on every console connection, then the driver-station one
  // (dropped until a start has returned Ok).
  void SendConsoleStream(StreamSendRequest request);

  // Neither loop thread: stop reading datagrams, both timers, both listeners and the
  // driver-station connection. Console connections stay open until Stop.
  void StopAllCallbacks();
  // Neither loop thread: close everything and end both loop threads.
  void Stop();

  // Neither loop thread. All zero (not started) until a start has returned Ok, also while
  // InitAndStartComms runs on another thread.
  StreamCounts GetStreamCounts() const;

  // Neither loop thread. All zero (not started) until a start has returned Ok, also while
  // InitAndStartComms runs on another thread.
  PoolCounts GetPoolCounts() const;

  struct Pimpl;

 private:
  class Caller;

  void Destroy();
  // The caller's state when a start has completed, else null.
  Pimpl* StartedState(const Caller& caller) const;

  std::unique_ptr<Pimpl> pimpl;
  std::atomic<bool> started{false};
  // The private state as seen by the public operations, on any thread; cleared before it is
  // destroyed.
  std::atomic<Pimpl*> live{nullptr};
  // Public operations that may be using the state seen through `live`; the teardown waits for
  // them to leave before it destroys the state.
  mutable std::atomic<uint32_t> callers{0};
};

}  // namespace ncl
