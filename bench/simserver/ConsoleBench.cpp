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

#include "NetFixture.h"
#include "RobotDaemonImpl.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "support/TestDriverStation.h"

namespace {

using namespace std::chrono_literals;

// Lines sent in each iteration of the first benchmark; items processed is iterations times this,
// so throughput is reported as lines per second.
constexpr int kBatch = 10'000;

// A started daemon and a console viewer whose reader thread counts lines.
struct ConsoleRig {
  // Starts the daemon on a fresh NetworkTables instance only once the driver-station ports are
  // free, then connects the viewer; ok stays false if either step fails, and the benchmark skips
  // instead of measuring.
  ConsoleRig() {
    instance = wpi::nt::NetworkTableInstance::Create();
    ok = test::StartWhenDsPortsFree([&] {
      daemon = std::make_unique<pyx::RobotDaemon::Pimpl>();
      pyx::RobotDaemon::Callbacks cbs;
      cbs.OnMatchInfo = [](const pyx::MatchInfo&) {};
      cbs.OnControlData = [](const pyx::ControlData&) {};
      // The match and control callbacks do nothing, because this rig only drives the console path.
      return daemon->InitAndStartComms(static_cast<int>(instance.GetHandle()), std::move(cbs),
                                       false) == ncl::CommStatus::Ok;
    });
    if (!ok) {
      return;
    }
    console = std::make_unique<test::TcpFrameClient>(test::kConsolePort);
    // Each attempt sends one probe line and waits 50 ms for a frame, and Eventually repeats this
    // until a frame comes back.
    ok = console->ok() && test::Eventually([&] {
           daemon->SendConsoleLine("probe", std::chrono::microseconds{0});
           return console->ReadFrame(50ms).has_value();
         });
    // Drains any leftover probe frames until 200 ms pass with nothing read, so the first read in
    // ReadLines sees a benchmark line.
    while (console->ReadFrame(200ms)) {
    }
  }
  // Resets the daemon before destroying the instance whose handle it was given at start.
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
      // The sequence number is the big-endian 16-bit field at byte 4 of the frame data.
      const uint16_t seq = test::Be16(f->data, 4);
      // The first line read only sets the baseline. After that, each line must be exactly one
      // more, wrapping through the uint16_t cast, so 65535 is followed by 0.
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
  // Empty until the first line is read, then kept across calls, so continuity is also checked
  // across batches.
  std::optional<uint16_t> expectSeq;
  bool ok = false;
};

void BM_ConsoleLinesToPort1741(benchmark::State& state) {
  ConsoleRig rig;
  if (!rig.ok) {
    state.SkipWithError("daemon or console viewer did not start (ports held?)");
    return;
  }
  // The benchmark argument sets the line length, so each line is 20 or 200 'x' characters.
  const std::string line(static_cast<size_t>(state.range(0)), 'x');
  int64_t lost = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<bool> readOk{false};
    // The reader starts before sending, so the viewer drains while lines go out; the measured span
    // ends at join, after the last line is read or a check fails.
    std::thread reader{[&] { readOk = rig.ReadLines(kBatch); }};
    for (int i = 0; i < kBatch; ++i) {
      rig.daemon->SendConsoleLine(line, std::chrono::microseconds{i});
    }
    reader.join();
    const auto end = std::chrono::steady_clock::now();
    // On a gap, one lost batch is counted and the run stops; the failed iteration records no time.
    if (!readOk) {
      ++lost;
      state.SkipWithError("a console line was lost or out of sequence");
      break;
    }
    // With manual time, only the send-and-read span counts, never the rig setup.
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

// The whole path: the robot program's client sets "/Netcomm/Console/ConsoleLine" (as the
// console export does), the hub forwards it, the daemon's bridge hands it to the daemon, which
// writes it to the console viewer.
struct HubRig {
  HubRig() {
    // Three instances: a server on a free loopback port, the daemon's client and the program's
    // client; both clients must connect before the daemon starts.
    const unsigned port = ntnet_test::FreePort();
    hub = wpi::nt::NetworkTableInstance::Create();
    hub.StartServer({}, "127.0.0.1", {}, port);
    daemonInstance = wpi::nt::NetworkTableInstance::Create();
    daemonInstance.SetServer("127.0.0.1", port);
    daemonInstance.StartClient4("SimPyxCommDaemon");
    program = wpi::nt::NetworkTableInstance::Create();
    program.SetServer("127.0.0.1", port);
    program.StartClient4("robot program");
    pyx::RobotDaemon::Callbacks cbs;
    cbs.OnMatchInfo = [](const pyx::MatchInfo&) {};
    cbs.OnControlData = [](const pyx::ControlData&) {};
    ok = test::Eventually([&] { return daemonInstance.IsConnected() && program.IsConnected(); }) &&
         test::StartWhenDsPortsFree([&] {
           return daemon.InitAndStartComms(static_cast<int>(daemonInstance.GetHandle()), cbs,
                                           false) == ncl::CommStatus::Ok;
         });
    if (!ok) return;
    line = program.GetStringTopic("/Netcomm/Console/ConsoleLine")
               .Publish({.periodic = 0.005, .sendAll = true, .keepDuplicates = true});
    console = std::make_unique<test::TcpFrameClient>(test::kConsolePort);
    ok = console->ok() && test::Eventually([&] {
           line.Set("probe");
           return console->ReadFrame(50ms).has_value();
         });
    while (console->ReadFrame(300ms)) {
    }
  }
  // Stops the daemon before destroying its instance, and destroys both clients before the hub
  // server.
  ~HubRig() {
    daemon.StopComms();
    wpi::nt::NetworkTableInstance::Destroy(program);
    wpi::nt::NetworkTableInstance::Destroy(daemonInstance);
    wpi::nt::NetworkTableInstance::Destroy(hub);
  }

  wpi::nt::NetworkTableInstance hub;
  wpi::nt::NetworkTableInstance daemonInstance;
  wpi::nt::NetworkTableInstance program;
  pyx::RobotDaemon daemon;
  wpi::nt::StringPublisher line;
  std::unique_ptr<test::TcpFrameClient> console;
  bool ok = false;
};

void BM_ConsoleLinesFromTheRobotProgram(benchmark::State& state) {
  HubRig rig;
  if (!rig.ok) {
    state.SkipWithError("hub, daemon or console viewer did not start (ports held?)");
    return;
  }
  constexpr int kLines = 2'000;
  // Declared outside the loop, so sequence continuity is checked across iterations.
  std::optional<uint16_t> expectSeq;
  int64_t lost = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // The reader returns early on a timeout, a wrong tag or a gap, which leaves received short of
    // kLines.
    std::atomic<int> received{0};
    std::thread reader{[&] {
      for (int i = 0; i < kLines; ++i) {
        auto f = rig.console->ReadFrame(10s);
        if (!f || f->id != pyx::kTcpTagConsoleLine) return;
        const uint16_t seq = test::Be16(f->data, 4);
        if (expectSeq && seq != *expectSeq) return;
        expectSeq = static_cast<uint16_t>(seq + 1);
        ++received;
      }
    }};
    for (int i = 0; i < kLines; ++i) {
      rig.line.Set("line " + std::to_string(i));
    }
    // Sends the queued values at once instead of waiting for the 5 ms period.
    rig.program.Flush();
    reader.join();
    const auto end = std::chrono::steady_clock::now();
    if (received != kLines) {
      // Adds the shortfall; for example, a reader that stops after 1,990 lines adds 10.
      lost += kLines - received;
      state.SkipWithError("console lines were lost");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_ConsoleLinesFromTheRobotProgram)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
