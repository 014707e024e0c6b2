// Driver-station datagram sent -> the robot program's new-data callback, through the C
// interface exactly as a robot program uses it: the process starts the simulated system
// server, claims the main robot role and installs the callback. Next to it, in the same run, a
// bare loopback UDP ping-pong. Argument 1 paces both at the driver station's 50 Hz.
//
// Hand-offs on the path: the kernel wakes the transport's UDP loop; its flush wakes the
// daemon's NetworkTables client loop; the hub's server loop forwards the value; the robot
// program's client loop receives it; its listener thread swaps the control buffers and wakes
// the callback thread, which runs the callback. Six in all, against the ping-pong's two.
//
// Binds the driver-station ports and port 6810: nothing else may hold them during the run.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "ApiRobotProgram.h"
#include "DsBench.h"
#include "pyx/bench/LatencyReport.h"
#include "pyx/bench/LoopbackUdp.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex gMutex;
std::condition_variable gCv;
uint64_t gCallbacks = 0;

void OnNewData() {
  PYX_ControlData control;
  PYX_Joysticks joysticks;
  PYX_DsComms_GetControlDataWithJoysticks(&control, &joysticks);
  benchmark::DoNotOptimize(control);
  std::scoped_lock lock(gMutex);
  ++gCallbacks;
  gCv.notify_all();
}

bool WaitCallbacksAbove(uint64_t count) {
  std::unique_lock lock(gMutex);
  return gCv.wait_for(lock, std::chrono::seconds(2), [&] { return gCallbacks > count; });
}

uint64_t Callbacks() {
  std::scoped_lock lock(gMutex);
  return gCallbacks;
}

bool StartRobotProgram() {
  static const bool started = pyx::bench::StartApiRobotProgram(&OnNewData);
  return started;
}

void BM_BareUdpPingPong(benchmark::State& state) { pyx::bench::PacedUdpPingPong(state); }

void BM_DatagramToNewDataCallback(benchmark::State& state) {
  if (!StartRobotProgram()) {
    state.SkipWithError("the simulated server did not start (ports 1110/1740/6810 held?)");
    return;
  }
  const int fd = pyx::bench::LoopbackClientSocket();
  const sockaddr_in to = pyx::bench::Loopback(1110);
  uint16_t sequence = 0;
  char reply[1500];
  auto send = [&] {
    const auto datagram = pyx::bench::ControlDatagram(++sequence);
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
  };
  for (int i = 0; i < 20; ++i) {  // the topic's announcement and the schema come first
    const uint64_t before = Callbacks();
    send();
    recv(fd, reply, sizeof(reply), 0);
    WaitCallbacksAbove(before);
  }
  std::vector<double> micros;
  auto next = Clock::now();
  for (auto _ : state) {
    pyx::bench::Pace(state, next);
    const uint64_t before = Callbacks();
    const auto start = Clock::now();
    send();
    if (!WaitCallbacksAbove(before)) {
      state.SkipWithError("no callback");
      break;
    }
    micros.push_back(pyx::bench::MicrosSince(start));
    recv(fd, reply, sizeof(reply), 0);
  }
  close(fd);
  pyx::bench::ReportPercentiles(state, micros);
}

BENCHMARK(BM_BareUdpPingPong)->Arg(0)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_DatagramToNewDataCallback)->Arg(0)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_BareUdpPingPong)->Arg(1)->Iterations(250)->UseRealTime();
BENCHMARK(BM_DatagramToNewDataCallback)->Arg(1)->Iterations(250)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
