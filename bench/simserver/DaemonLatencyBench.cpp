// Latency of the daemon's UDP path on loopback, next to a bare UDP ping-pong in the same run:
//   - datagram sent -> reply received (two thread hand-offs, as the ping-pong: the kernel wakes
//     the transport's UDP loop, whose reply wakes the sender);
//   - datagram sent -> a robot program's listener sees the control data (five hand-offs: the
//     UDP loop, the flush waking the daemon's NetworkTables client loop, the hub's server loop,
//     the robot instance's client loop, and its listener thread, where the API swaps its
//     control buffers; the API's new-data callback runs one wake-up later, on a thread of its
//     own).
// Argument 1 paces the datagrams at the driver station's 50 Hz, so that every thread has slept
// a whole period before each one, as with a real driver station; the ping-pong is paced the
// same way. Run it under `taskset -c 0` for the one-CPU placement.
//
// Binds the driver-station ports and port 6810: nothing else may hold them during the run.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DsBench.h"
#include "NtSystem.h"
#include "RobotDaemonImpl.h"
#include "pyx/bench/LatencyReport.h"
#include "pyx/bench/LoopbackUdp.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kDsPort = 1110;

// The simulated server as PyxSimSystemServer builds it, plus a robot program's instance that
// listens to the control data.
class System {
 public:
  System() {
    daemon = pyx::bench::StartDaemon(nt.daemonNt);
    ok = daemon != nullptr;
    hasUserCode = nt.robot.GetBooleanTopic("/Netcomm/Status/HasUserCode").Publish();
    hasUserCode.Set(true);
    controlData = nt.robot.GetProtobufTopic<pyx::ControlData>("/Netcomm/Control/ControlData")
                      .Subscribe({}, {.periodic = 0.005, .sendAll = true});
    // Decoded on the listener thread, as the API does before its callback.
    listener = nt.robot.AddListener(controlData, wpi::nt::EventFlags::kValueRemote,
                                    [this](const wpi::nt::Event&) {
                                      const pyx::ControlData control = controlData.Get();
                                      std::scoped_lock lock(mutex);
                                      benchmark::DoNotOptimize(control);
                                      ++seen;
                                      cv.notify_all();
                                    });
  }

  ~System() {
    // First: the callback reads the subscriber and the members below, which go before the
    // robot's instance does.
    wpi::nt::NetworkTableInstance::RemoveListener(listener);
    daemon.reset();
    controlData = {};
    hasUserCode = {};
  }

  // Waits for the listener to have seen more than `count` values.
  bool WaitSeen(uint64_t count) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(2), [&] { return seen > count; });
  }
  uint64_t Seen() {
    std::scoped_lock lock(mutex);
    return seen;
  }

  bool ok = false;

 private:
  pyx::bench::NtSystem nt;  // first: destroyed after everything that uses it
  std::unique_ptr<pyx::RobotDaemon::Pimpl> daemon;
  wpi::nt::BooleanPublisher hasUserCode;
  wpi::nt::ProtobufSubscriber<pyx::ControlData> controlData;
  wpi::nt::NT_Listener listener = 0;
  std::mutex mutex;
  std::condition_variable cv;
  uint64_t seen = 0;
};

void BM_BareUdpPingPong(benchmark::State& state) { pyx::bench::PacedUdpPingPong(state); }

void BM_DatagramToReply(benchmark::State& state) {
  System system;
  if (!system.ok) {
    state.SkipWithError("the daemon did not start (driver-station ports held?)");
    return;
  }
  const int fd = pyx::bench::LoopbackClientSocket();
  const sockaddr_in to = pyx::bench::Loopback(kDsPort);
  std::vector<double> micros;
  uint16_t sequence = 0;
  char reply[1500];
  auto next = Clock::now();
  for (auto _ : state) {
    pyx::bench::Pace(state, next);
    const auto datagram = pyx::bench::ControlDatagram(++sequence);
    const auto start = Clock::now();
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
    if (recv(fd, reply, sizeof(reply), 0) < 24) {
      state.SkipWithError("no reply");
      break;
    }
    micros.push_back(pyx::bench::MicrosSince(start));
  }
  close(fd);
  pyx::bench::ReportPercentiles(state, micros);
}

void BM_DatagramToRobotListener(benchmark::State& state) {
  System system;
  if (!system.ok) {
    state.SkipWithError("the daemon did not start (driver-station ports held?)");
    return;
  }
  const int fd = pyx::bench::LoopbackClientSocket();
  const sockaddr_in to = pyx::bench::Loopback(kDsPort);
  std::vector<double> micros;
  uint16_t sequence = 0;
  char reply[1500];
  // Warm up: the first value also registers the schema and announces the topic.
  for (int i = 0; i < 20; ++i) {
    const auto datagram = pyx::bench::ControlDatagram(++sequence);
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
    recv(fd, reply, sizeof(reply), 0);
    system.WaitSeen(system.Seen());
  }
  auto next = Clock::now();
  for (auto _ : state) {
    pyx::bench::Pace(state, next);
    const uint64_t before = system.Seen();
    const auto datagram = pyx::bench::ControlDatagram(++sequence);
    const auto start = Clock::now();
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
    if (!system.WaitSeen(before)) {
      state.SkipWithError("the robot program's listener saw nothing");
      break;
    }
    micros.push_back(pyx::bench::MicrosSince(start));
    recv(fd, reply, sizeof(reply), 0);
  }
  close(fd);
  pyx::bench::ReportPercentiles(state, micros);
}

// Unpaced runs take more samples; paced ones 250 (5 s each).
// CPU seconds of this process (all threads) and of the calling thread.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
double ThreadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Load: the driver station sends at `rate` datagrams a second for `seconds` (argument 0: rate,
// argument 1: seconds) and counts the replies; reported are the replies missing and the CPU
// the server side used, in percent of one core (the process minus the sending thread; the
// robot program's instance and the hub are counted in, as they run in the process).
void BM_Load(benchmark::State& state) {
  System system;
  if (!system.ok) {
    state.SkipWithError("the daemon did not start (driver-station ports held?)");
    return;
  }
  const auto rate = static_cast<double>(state.range(0));
  const auto seconds = static_cast<double>(state.range(1));
  const int fd = pyx::bench::LoopbackClientSocket();
  const sockaddr_in to = pyx::bench::Loopback(kDsPort);
  const auto period = std::chrono::duration<double>(1.0 / rate);
  std::atomic<uint64_t> received{0};
  std::atomic<bool> sending{true};
  std::thread receiver([&] {
    char reply[1500];
    while (sending.load() || received.load() < 1) {
      if (recv(fd, reply, sizeof(reply), 0) > 0) {
        received.fetch_add(1);
      } else if (!sending.load()) {
        break;
      }
    }
  });
  uint64_t sent = 0;
  for (auto _ : state) {
    const double processBefore = ProcessCpuSeconds();
    const double senderBefore = ThreadCpuSeconds();
    const auto begin = Clock::now();
    auto next = begin;
    uint16_t sequence = 0;
    while (Clock::now() - begin < std::chrono::duration<double>(seconds)) {
      const auto datagram = pyx::bench::ControlDatagram(++sequence);
      sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof(to));
      ++sent;
      next += std::chrono::duration_cast<Clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last replies
    const double used = ProcessCpuSeconds() - processBefore - (ThreadCpuSeconds() - senderBefore);
    state.counters["server_cpu_percent"] = 100.0 * used / seconds;
  }
  sending = false;
  receiver.join();
  close(fd);
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["missing_replies"] = static_cast<double>(sent - received.load());
}

BENCHMARK(BM_BareUdpPingPong)->Arg(0)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_DatagramToReply)->Arg(0)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_DatagramToRobotListener)->Arg(0)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_BareUdpPingPong)->Arg(1)->Iterations(250)->UseRealTime();
BENCHMARK(BM_DatagramToReply)->Arg(1)->Iterations(250)->UseRealTime();
BENCHMARK(BM_DatagramToRobotListener)->Arg(1)->Iterations(250)->UseRealTime();
BENCHMARK(BM_Load)->Args({10'000, 10})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Load)->Args({50, 10})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
