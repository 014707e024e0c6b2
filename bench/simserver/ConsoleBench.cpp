// Console lines per second from the daemon to a console viewer on port 1741, with every line
// received and its sequence number checked (none lost). Each iteration sends a batch and
// waits until the viewer has read all of it; the time counted runs to the last line read.
// Binds the driver-station ports on loopback: run it while nothing else holds them.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "RobotDaemonImpl.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "support/TestDriverStation.h"

namespace {

using namespace std::chrono_literals;

constexpr int kBatch = 10'000;

// A started daemon and a console viewer whose reader thread counts lines.
struct ConsoleRig {
  ConsoleRig() {
    instance = wpi::nt::NetworkTableInstance::Create();
    daemon = std::make_unique<pyx::RobotDaemon::Pimpl>();
    pyx::RobotDaemon::Callbacks cbs;
    cbs.OnMatchInfo = [](const pyx::MatchInfo&) {};
    cbs.OnControlData = [](const pyx::ControlData&) {};
    ok = daemon->InitAndStartComms(static_cast<int>(instance.GetHandle()), std::move(cbs), false) ==
         ncl::CommStatus::Ok;
    if (!ok) {
      return;
    }
    console = std::make_unique<test::TcpFrameClient>(test::kConsolePort);
    ok = console->ok() && test::Eventually([&] {
           daemon->SendConsoleLine("probe", std::chrono::microseconds{0});
           return console->ReadFrame(50ms).has_value();
         });
    while (console->ReadFrame(200ms)) {
    }
  }
  ~ConsoleRig() {
    daemon.reset();
    wpi::nt::NetworkTableInstance::Destroy(instance);
  }

  // Reads n console lines; false when one is missing or out of sequence.
  bool ReadLines(int n) {
    for (int i = 0; i < n; ++i) {
      auto f = console->ReadFrame(10s);
      if (!f || f->id != pyx::kTcpTagConsoleLine) {
        return false;
      }
      const uint16_t seq = test::Be16(f->data, 4);
      if (expectSeq && seq != *expectSeq) {
        return false;
      }
      expectSeq = static_cast<uint16_t>(seq + 1);
    }
    return true;
  }

  wpi::nt::NetworkTableInstance instance;
  std::unique_ptr<pyx::RobotDaemon::Pimpl> daemon;
  std::unique_ptr<test::TcpFrameClient> console;
  std::optional<uint16_t> expectSeq;
  bool ok = false;
};

void BM_ConsoleLinesToPort1741(benchmark::State& state) {
  ConsoleRig rig;
  if (!rig.ok) {
    state.SkipWithError("daemon or console viewer did not start (ports held?)");
    return;
  }
  const std::string line(static_cast<size_t>(state.range(0)), 'x');
  int64_t lost = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> readOk{false};
    std::thread reader{[&] { readOk = rig.ReadLines(kBatch); }};
    for (int i = 0; i < kBatch; ++i) {
      rig.daemon->SendConsoleLine(line, std::chrono::microseconds{i});
    }
    reader.join();
    const auto end = std::chrono::steady_clock::now();
    if (!readOk) {
      ++lost;
      state.SkipWithError("a console line was lost or out of sequence");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["lost_batches"] = static_cast<double>(lost);
}
BENCHMARK(BM_ConsoleLinesToPort1741)
    ->Arg(20)
    ->Arg(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
