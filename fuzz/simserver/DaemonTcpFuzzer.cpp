// Bytes from the driver station's TCP connection through the daemon itself: the chunks go to
// HandleTcpData as the transport hands them over, and every frame on to its handling (match
// info and joystick descriptors published on the daemon's NetworkTables instance, game data
// for the datagrams, robot requests, the ready tag whose answers are built on the daemon loop).
// The first byte says how many of the following bytes are chunk sizes; a chunk size of 0
// stands for a new connection (the frame reader and the ready state start over).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "RobotDaemonImpl.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/transport/DataBufferPool.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::atomic<size_t> longestEventName{0};

// One daemon for the whole run, as the driver station meets it: started on a NetworkTables
// instance of its own, without the transport (nothing here binds a port; its sends are
// dropped). It lives until the process ends.
pyx::RobotDaemon::Pimpl& Daemon() {
  static pyx::RobotDaemon::Pimpl* daemon = [] {
    auto instance = wpi::nt::NetworkTableInstance::Create();
    auto* d = new pyx::RobotDaemon::Pimpl();
    d->callbacks.OnMatchInfo = [](const pyx::MatchInfo& info) {
      longestEventName.store(std::max(longestEventName.load(), info.eventName.size()));
    };
    d->callbacks.OnControlData = [](const pyx::ControlData&) {};
    d->server.Start(static_cast<int>(instance.GetHandle()), d->MakeServerCallbacks());
    return d;
  }();
  return *daemon;
}

void Feed(pyx::RobotDaemon::Pimpl& daemon, ncl::SingleThreadedDataBufferPool& pool,
          std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ncl::DataBuffer buffer = pool.Wrap(pool.TryAcquire());
    Check(!buffer.Empty());
    const size_t n = std::min<size_t>(bytes.size(), buffer.Length());
    std::memcpy(buffer.Data(), bytes.data(), n);
    buffer.SetLength(n);
    daemon.HandleTcpData(std::move(buffer));
    bytes = bytes.subspan(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  pyx::RobotDaemon::Pimpl& daemon = Daemon();
  static ncl::SingleThreadedDataBufferPool pool{ncl::RobotConnection::kTcpBufferSize};
  const size_t cutCount = std::min<size_t>(data[0] % 16, size - 1);
  const std::span<const uint8_t> cuts{data + 1, cutCount};
  std::span<const uint8_t> stream{data + 1 + cutCount, size - 1 - cutCount};

  daemon.OnDsConnected();
  for (uint8_t cut : cuts) {
    if (cut == 0) {
      daemon.OnDsConnected();
      continue;
    }
    const size_t n = std::min<size_t>(cut, stream.size());
    Feed(daemon, pool, stream.first(n));
    stream = stream.subspan(n);
  }
  Feed(daemon, pool, stream);

  // What the frames posted to the daemon loop has run once this returns; requests that came
  // while answers were waiting were folded into them, and nothing stays pending.
  daemon.daemonLoop.ExecSync([](wpi::net::uv::Loop&) {});
  Check(!daemon.readyAnswersPending.load());
  Check(!daemon.versionsPending[0].load() && !daemon.versionsPending[1].load());
  Check(longestEventName.load() <= pyx::kMaxEventNameBytes);
  return 0;
}
