// The robot program's main road through the C interface, with our kit's NT4 server on port
// 6810 in this process playing the system server (the interface's own instance is its client
// over loopback):
//  - a control value set on the server until the program's new-data callback runs, next to a
//    bare loopback UDP ping-pong in the same run (p50_us, p99_us);
//  - PYX_DsComms_GetControlDataWithJoysticks while values arrive at 1 kHz (p50_us, p99_us):
//    the reader only copies the front buffer and never waits for a decode;
//  - PYX_Console_WriteLine throughput, counted only once every line has reached a subscriber
//    on the server (a lost line fails the run).
//
// Run it pinned (`taskset -c 0`) and unpinned: pinned shows the cost of the code paths, while
// unpinned adds the cross-CPU wake-ups of the client, server and listener threads.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "pyx/bench/LatencyReport.h"
#include "pyx/bench/LoopbackUdp.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/ProtobufTopic.h"
#include "pyx/schema/ProtobufTypes.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using pyx::bench::MicrosSince;
using pyx::bench::ReportPercentiles;
using namespace std::chrono_literals;

constexpr unsigned kSystemServerPort = 6810;
constexpr auto kWaitTimeout = 10s;
constexpr uint64_t kConsoleCheckEvery = 256;
constexpr uint64_t kConsoleWindow = 20000;

wpi::nt::PubSubOptions EveryValue() {
  wpi::nt::PubSubOptions options;
  options.periodic = 0.005;
  options.sendAll = true;
  options.keepDuplicates = true;
  return options;
}

template <typename Done>
bool WaitFor(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

std::atomic<uint64_t> gCallbacks{0};
void CountCallback() { gCallbacks.fetch_add(1, std::memory_order_release); }

// The system server and the library's connection to it, set up once for the process (the
// interface's state is process-wide).
struct Setup {
  wpi::nt::NetworkTableInstance server = wpi::nt::NetworkTableInstance::Create();
  wpi::nt::ProtobufPublisher<pyx::ControlData> control;
  bool ready = false;

  Setup() {
    server.StartServer("", "127.0.0.1", "", kSystemServerPort);
    PYX_String id{"bench", 5};
    if (PYX_Initialize(&id) != PYX_OK) return;
    PYX_InitializeAllSubscribers();
    ready = WaitFor([&] { return !wpi::nt::GetConnections(server.GetHandle()).empty(); });
    if (!ready) {
      std::fprintf(stderr, "no connection on port %u (is another server holding it?)\n",
                   kSystemServerPort);
      return;
    }
    control = server.GetProtobufTopic<pyx::ControlData>("/Netcomm/Control/ControlData")
                  .Publish(EveryValue());
    PYX_DsComms_SetNewDataCallback(&CountCallback);
    // The first value also settles the library's subscription.
    const uint64_t before = gCallbacks.load();
    control.Set(Sample(0));
    server.Flush();
    ready = WaitFor([&] { return gCallbacks.load() > before; });
  }

  static pyx::ControlData Sample(uint16_t n) {
    pyx::ControlData data;
    data.controlWord = 0x21;
    data.matchTime = n;
    data.gameData = "LRL";
    data.joystickCount = 6;
    for (auto& joystick : data.joysticks) {
      joystick.availableAxes = pyx::kAxisMask;
      joystick.axisCount = pyx::kMaxAxes;
      joystick.axes.fill(static_cast<int16_t>(n));
      joystick.availableButtons = ~uint64_t{0};
      joystick.buttonCount = 64;
      joystick.buttons = n;
    }
    return data;
  }
};

Setup& GetSetup() {
  static Setup setup;
  return setup;
}

void BM_BareLoopbackUdpPingPong(benchmark::State& state) {
  pyx::bench::BareUdpEcho echo;
  const int client = pyx::bench::LoopbackClientSocket();
  char buf[100] = {};
  std::vector<double> us;
  for (auto _ : state) {
    if (!pyx::bench::UdpRoundTrip(client, echo.Address(), buf, sizeof(buf), us)) {
      state.SkipWithError("echo lost a datagram");
      break;
    }
  }
  ReportPercentiles(state, us);
}
BENCHMARK(BM_BareLoopbackUdpPingPong)->UseRealTime();

void BM_ServerSetToNewDataCallback(benchmark::State& state) {
  Setup& setup = GetSetup();
  if (!setup.ready) {
    state.SkipWithError("the system server or the library's client did not come up");
    return;
  }
  std::vector<double> us;
  uint16_t n = 1;
  for (auto _ : state) {
    const uint64_t before = gCallbacks.load(std::memory_order_acquire);
    const auto start = std::chrono::steady_clock::now();
    setup.control.Set(Setup::Sample(n++));
    setup.server.Flush();
    if (!WaitFor([&] { return gCallbacks.load(std::memory_order_acquire) > before; })) {
      state.SkipWithError("a control value did not reach the callback");
      break;
    }
    us.push_back(MicrosSince(start));
  }
  ReportPercentiles(state, us);
}
BENCHMARK(BM_ServerSetToNewDataCallback)->UseRealTime();

void BM_GetControlDataWithJoysticksAt1kHz(benchmark::State& state) {
  Setup& setup = GetSetup();
  if (!setup.ready) {
    state.SkipWithError("the system server or the library's client did not come up");
    return;
  }
  std::atomic<bool> running{true};
  std::thread publisher([&] {
    auto next = std::chrono::steady_clock::now();
    for (uint16_t n = 1; running.load(); ++n) {
      setup.control.Set(Setup::Sample(n));
      setup.server.Flush();
      next += 1ms;
      std::this_thread::sleep_until(next);
    }
  });
  const uint64_t before = gCallbacks.load();
  std::vector<double> us;
  PYX_ControlData control;
  PYX_Joysticks joysticks;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int32_t status = PYX_DsComms_GetControlDataWithJoysticks(&control, &joysticks);
    us.push_back(MicrosSince(start));
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(joysticks);
  }
  running.store(false);
  publisher.join();
  // Values that came while the callback ran share its next call, so this is at most the
  // number of values that arrived.
  state.counters["callbacks"] = static_cast<double>(gCallbacks.load() - before);
  ReportPercentiles(state, us);
}
BENCHMARK(BM_GetControlDataWithJoysticksAt1kHz)->UseRealTime()->MinTime(1.0);

void BM_ConsoleWriteLine(benchmark::State& state) {
  Setup& setup = GetSetup();
  if (!setup.ready) {
    state.SkipWithError("the system server or the library's client did not come up");
    return;
  }
  std::atomic<uint64_t> received{0};
  auto sub =
      setup.server.GetStringTopic("/Netcomm/Console/ConsoleLine").Subscribe("", EveryValue());
  const wpi::nt::NT_Listener listener = setup.server.AddListener(
      sub, wpi::nt::EventFlags::kValueRemote,
      [&](const wpi::nt::Event&) { received.fetch_add(1, std::memory_order_relaxed); });
  // The subscription reaches the library before the first counted line.
  const PYX_String probe{"probe", 5};
  PYX_Console_WriteLine(&probe);
  if (!WaitFor([&] { return received.load() > 0; })) {
    state.SkipWithError("the console topic did not reach the server");
  }
  const uint64_t base = received.load();
  const char text[] = "robot program console line with a little text in it";
  const PYX_String line{text, sizeof text - 1};
  uint64_t written = 0;
  const auto start = std::chrono::steady_clock::now();
  bool lost = false;
  for (auto _ : state) {
    PYX_Console_WriteLine(&line);
    // The rate that counts is the one the whole path sustains: at most a window of lines is
    // on its way at any time.
    if (++written % kConsoleCheckEvery == 0 &&
        !WaitFor([&] { return written - (received.load() - base) <= kConsoleWindow; })) {
      lost = true;
      break;
    }
  }
  // Throughput counts a line only once the server holds it: wait for the last one.
  if (lost || !WaitFor([&] { return received.load() - base >= written; })) {
    std::fprintf(stderr, "written %llu received %llu\n", static_cast<unsigned long long>(written),
                 static_cast<unsigned long long>(received.load() - base));
    state.SkipWithError("lines were lost");
  }
  // Lines per second from the first write until the server has received the last line.
  const double seconds = MicrosSince(start) / 1e6;
  state.counters["delivered_per_s"] = static_cast<double>(written) / seconds;
  state.SetItemsProcessed(static_cast<int64_t>(written));
  const uint64_t arrived = received.load() - base;
  state.counters["lost"] = arrived >= written ? 0.0 : static_cast<double>(written - arrived);
  wpi::nt::NetworkTableInstance::RemoveListener(listener);
}
BENCHMARK(BM_ConsoleWriteLine)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
