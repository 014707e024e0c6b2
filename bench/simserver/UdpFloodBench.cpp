// The daemon's UDP loop under a flood of invalid datagrams from another port, next to the
// accepted driver station at 50 Hz. One iteration is one driver-station period: a control
// datagram, then its reply awaited until the next tick. Argument 0 runs without the flood (the
// baseline of the same run), 1 with a sender of random datagrams at full speed.
// Counters: reply_ratio (replies to the driver station / datagrams it sent; the goal is at
// least 0.99), lines_per_s (lines the server printed a second; the goal is a few),
// flood_per_s (datagrams the flooder sent a second). Run it unpinned and under `taskset -c 0`.
//
// Binds the driver-station ports: nothing else may hold them during the run.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "FloodBench.h"
#include "NtSystem.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kDsPort = 1110;

void BM_DriverStationUnderFlood(benchmark::State& state) {
  pyx::bench::PrintedLines printed;
  auto instance = wpi::nt::NetworkTableInstance::Create();
  auto daemon = pyx::bench::StartDaemon(instance);
  if (!daemon) {
    wpi::nt::NetworkTableInstance::Destroy(instance);
    state.SkipWithError("the daemon did not start (driver-station ports held?)");
    return;
  }
  const int fd = pyx::bench::LoopbackClientSocket();
  const sockaddr_in to = pyx::bench::Loopback(kDsPort);
  std::unique_ptr<pyx::bench::Flooder> flooder;
  if (state.range(0) != 0) flooder = std::make_unique<pyx::bench::Flooder>(kDsPort);
  const uint64_t linesBefore = printed.Count();
  pyx::bench::DsTally tally;
  const auto start = Clock::now();
  auto next = start;
  for (auto _ : state) {
    next += pyx::bench::kDsPeriod;
    pyx::bench::DsPeriod(fd, to, next, tally);
    std::this_thread::sleep_until(next);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t flooded = flooder ? flooder->Sent() : 0;
  const uint64_t lines = printed.Count() - linesBefore;
  flooder.reset();
  close(fd);
  daemon.reset();
  wpi::nt::NetworkTableInstance::Destroy(instance);
  state.counters["reply_ratio"] = tally.Ratio();
  state.counters["late_replies"] = static_cast<double>(tally.late);
  state.counters["lines_per_s"] = static_cast<double>(lines) / seconds;
  state.counters["flood_per_s"] = static_cast<double>(flooded) / seconds;
}
BENCHMARK(BM_DriverStationUnderFlood)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(250)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
