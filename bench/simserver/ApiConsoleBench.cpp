// Console lines per second from PYX_Console_WriteLine to a console viewer on port 1741, through
// the whole simulated server of the shared library (the robot program's client, the hub, the
// bridge, the daemon and the transport), every line received in sequence (none lost). Binds
// port 6810 and the driver-station ports.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "pyxcomm/pyxcomm.h"
#include "support/TestDriverStation.h"

namespace {

using namespace std::chrono_literals;

constexpr uint8_t kTagConsoleLine = 12;

// The server and the viewer, set up once for the process (the server starts only once).
struct Rig {
  Rig() {
    test::WaitForFreeDsPorts();
    test::Eventually([] { return test::TcpPortIsFree(6810); }, 30s);
    if (PYX_SimSystemServer_Initialize() != PYX_OK) return;
    const PYX_String identity{"console bench", 13};
    if (PYX_Initialize(&identity) != PYX_OK || !PYX_DsComms_WaitForSystemServer(5000)) return;
    console = std::make_unique<test::TcpFrameClient>(test::kConsolePort);
    ok = console->ok() && test::Eventually([&] {
           const PYX_String probe{"probe", 5};
           PYX_Console_WriteLine(&probe);
           return console->ReadFrame(50ms).has_value();
         });
    while (ok && console->ReadFrame(300ms)) {
    }
  }
  std::unique_ptr<test::TcpFrameClient> console;
  std::optional<uint16_t> expectSeq;
  bool ok = false;
};

Rig& TheRig() {
  static Rig rig;
  return rig;
}

void BM_ApiConsoleLinesToPort1741(benchmark::State& state) {
  Rig& rig = TheRig();
  if (!rig.ok) {
    state.SkipWithError("the simulated server or the console viewer did not start");
    return;
  }
  const int lines = static_cast<int>(state.range(0));
  const std::string text(40, 'x');
  const PYX_String line{text.data(), text.size()};
  int64_t lost = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> received{0};
    std::thread reader{[&] {
      for (int i = 0; i < lines; ++i) {
        auto f = rig.console->ReadFrame(10s);
        if (!f || f->id != kTagConsoleLine) return;
        const uint16_t seq = test::Be16(f->data, 4);
        if (rig.expectSeq && seq != *rig.expectSeq) return;
        rig.expectSeq = static_cast<uint16_t>(seq + 1);
        ++received;
      }
    }};
    for (int i = 0; i < lines; ++i) {
      PYX_Console_WriteLine(&line);
    }
    reader.join();
    const auto end = std::chrono::steady_clock::now();
    if (received != lines) {
      lost += lines - received;
      state.SkipWithError("console lines were lost or out of sequence");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetItemsProcessed(state.iterations() * lines);
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_ApiConsoleLinesToPort1741)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
