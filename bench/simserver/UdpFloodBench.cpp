// The daemon's UDP loop under floods on port 1110, next to the accepted driver station at
// 50 Hz. One iteration is one driver-station period: a control datagram, then its reply awaited
// until the next tick. The argument picks the flood:
//   0  none (the baseline of the same run);
//   1  one thread of random datagrams at full speed;
//   2  random datagrams from 6 processes of 4 sockets each, all at full speed;
//   3  valid control datagrams (good CRCs, another station byte) from 4 processes of 16
//      sockets each: 64 colliding senders that each earn an error reply.
// The driver station is accepted before a flood starts. Counters: reply_ratio (replies to the
// driver station / datagrams it sent; the goal is at least 0.995), max_gap_ms (the longest
// stretch without a reply), ds_wake_late_ms (the most the driver station's own thread woke
// late for a period), watchdog_trips (the published control word lost its watchdog bit
// while the driver station sent), takeovers (snapshots published from a flooder's datagram),
// cpu_pct (the whole server process, in percent of one core), lines_per_s (lines the server
// printed a second), flood_per_s (datagrams the flooders sent a second). Run it unpinned and
// under `taskset -c 0`. PYX_FLOOD_BENCH_PERIODS sets the periods of each case (default 250).
//
// Binds the driver-station ports: nothing else may hold them during the run. The flood
// processes send to loopback only and stop after kFloodSeconds or kMaxDatagramsPerProcess,
// whichever comes first, or when the run ends; they die with the benchmark.

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "FloodBench.h"
#include "NtSystem.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/transport/ProcessTiming.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kDsPort = 1110;
constexpr int64_t kDefaultPeriods = 250;
// Bounds of every flood process, whatever happens to the benchmark.
constexpr int kFloodSeconds = 60;
constexpr uint64_t kMaxDatagramsPerProcess = 100'000'000;
// The station byte of the colliding flood (the driver station sends 0).
constexpr uint8_t kFloodStation = 4;

enum FloodKind : int64_t { kNone = 0, kOneThread = 1, kManyProcesses = 2, kColliding = 3 };

// What the flood processes and the benchmark share, in memory mapped before the fork.
struct SharedFloodState {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
};

// The colliding flood's datagram: the driver station's, from another station, CRCs redone.
std::vector<uint8_t> CollidingDatagram(uint16_t sequence) {
  std::vector<uint8_t> d = pyx::bench::ControlDatagram(sequence);
  d[5] = kFloodStation;
  const uint32_t header = pyx::Crc32c(d.data(), 28, 0);
  for (int i = 0; i < 4; ++i) d[28 + i] = static_cast<uint8_t>(header >> (8 * i));
  return d;
}

// Flood processes, each with its own sockets, sending to `port` until stopped or bounded.
class ProcessFlood {
 public:
  ProcessFlood(int processes, int socketsEach, bool valid) {
    void* memory = mmap(nullptr, sizeof(SharedFloodState), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    shared = new (memory) SharedFloodState;
    const std::vector<uint8_t> validBytes = CollidingDatagram(1);
    for (int p = 0; p < processes; ++p) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        Run(socketsEach, valid, validBytes, static_cast<uint32_t>(p));
        _exit(0);
      }
      if (pid > 0) children.push_back(pid);
    }
  }
  ~ProcessFlood() {
    if (shared != nullptr) shared->stop.store(true);
    for (const pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
    }
    if (shared != nullptr) munmap(shared, sizeof(SharedFloodState));
  }
  ProcessFlood(const ProcessFlood&) = delete;
  ProcessFlood& operator=(const ProcessFlood&) = delete;

  uint64_t Sent() const { return shared != nullptr ? shared->sent.load() : 0; }

 private:
  // In the child: plain system calls on memory that was there before the fork.
  void Run(int socketsEach, bool valid, const std::vector<uint8_t>& validBytes, uint32_t stream) {
    std::array<int, 64> fds{};
    const int count = std::min<int>(socketsEach, static_cast<int>(fds.size()));
    for (int i = 0; i < count; ++i)
      fds[static_cast<size_t>(i)] = pyx::bench::LoopbackClientSocket();
    const sockaddr_in to = pyx::bench::Loopback(kDsPort);
    std::array<uint8_t, 1400> random{};
    std::mt19937 generator{stream + 17};
    const auto end = Clock::now() + std::chrono::seconds(kFloodSeconds);
    uint64_t sent = 0;
    while (!shared->stop.load(std::memory_order_relaxed) && sent < kMaxDatagramsPerProcess) {
      for (int i = 0; i < count; ++i) {
        const uint8_t* bytes = validBytes.data();
        size_t length = validBytes.size();
        if (!valid) {
          length = generator() % random.size();
          for (size_t b = 0; b < length; b += 4) {
            const uint32_t r = generator();
            std::memcpy(&random[b], &r, std::min<size_t>(4, random.size() - b));
          }
          bytes = random.data();
        }
        sendto(fds[static_cast<size_t>(i)], bytes, length, 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof(to));
      }
      sent += static_cast<uint64_t>(count);
      shared->sent.fetch_add(static_cast<uint64_t>(count), std::memory_order_relaxed);
      // Every few thousand datagrams: the time bound.
      if ((sent & 0xFFF) < static_cast<uint64_t>(count) && Clock::now() > end) break;
    }
    for (int i = 0; i < count; ++i) close(fds[static_cast<size_t>(i)]);
  }

  SharedFloodState* shared = nullptr;
  std::vector<pid_t> children;
};

// Counts, on the UDP loop, what the published snapshots show.
struct SnapshotWatch {
  std::atomic<bool> counting{false};
  std::atomic<uint64_t> watchdogTrips{0};
  std::atomic<uint64_t> takeovers{0};
  bool watchdogWasActive = false;  // UDP loop only

  void OnControlData(const pyx::ControlData& data) {
    const bool active = (data.controlWord & pyx::kWordWatchdogActive) != 0;
    const uint16_t station = (data.controlWord & pyx::kWordAllianceMask) >> pyx::kWordAllianceShift;
    if (counting.load(std::memory_order_relaxed)) {
      if (watchdogWasActive && !active) watchdogTrips.fetch_add(1);
      if (station == kFloodStation) takeovers.fetch_add(1);
    }
    watchdogWasActive = active;
  }
};

void SetNormalPriority() {
  const sched_param normal{};
  pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_DriverStationUnderFlood(benchmark::State& state) {
  const auto kind = static_cast<FloodKind>(state.range(0));
  pyx::bench::PrintedLines printed;
  auto instance = wpi::nt::NetworkTableInstance::Create();
  SnapshotWatch watch;
  auto daemon = std::make_unique<pyx::RobotDaemon::Pimpl>();
  pyx::RobotDaemon::Callbacks callbacks;
  callbacks.OnMatchInfo = [](const pyx::MatchInfo&) {};
  callbacks.OnControlData = [&watch](const pyx::ControlData& data) { watch.OnControlData(data); };
  if (daemon->InitAndStartComms(static_cast<int>(instance.GetHandle()), std::move(callbacks),
                                false) != ncl::CommStatus::Ok) {
    daemon.reset();
    wpi::nt::NetworkTableInstance::Destroy(instance);
    state.SkipWithError("the daemon did not start (driver-station ports held?)");
    return;
  }
  const int fd = pyx::bench::LoopbackClientSocket();
  const sockaddr_in to = pyx::bench::Loopback(kDsPort);

  // A driver station runs on a machine of its own: here its thread gets the priority of the
  // server's UDP loop, so that the flood processes on this machine do not delay its own sends.
  // ds_wake_late_ms shows what is left of that.
  const bool raised = ncl::SetCurrentThreadTimeCritical(0);
  // The driver station is the accepted sender before any flood starts.
  pyx::bench::DsTally warmUp;
  auto next = Clock::now();
  for (int i = 0; i < 50 && warmUp.answered == 0; ++i) {
    next += pyx::bench::kDsPeriod;
    pyx::bench::DsPeriod(fd, to, next, warmUp);
  }

  // The flooders start at normal priority: a thread or process inherits its creator's.
  if (raised) SetNormalPriority();
  std::unique_ptr<pyx::bench::Flooder> flooder;
  std::unique_ptr<ProcessFlood> processes;
  if (kind == kOneThread) flooder = std::make_unique<pyx::bench::Flooder>(kDsPort);
  if (kind == kManyProcesses) processes = std::make_unique<ProcessFlood>(6, 4, false);
  if (kind == kColliding) processes = std::make_unique<ProcessFlood>(4, 16, true);
  if (raised) ncl::SetCurrentThreadTimeCritical(0);
  const uint64_t linesBefore = printed.Count();
  watch.counting.store(true);
  pyx::bench::DsTally tally;
  tally.sequence = warmUp.sequence;
  const double cpuBefore = CpuSeconds();
  const auto start = Clock::now();
  next = start;
  auto lastAnswer = start;
  double maxGapMs = 0;
  // How late the driver station itself woke for a period: a loaded machine delays the sender
  // too, and that is not the server's doing.
  double maxWakeLateMs = 0;
  for (auto _ : state) {
    next += pyx::bench::kDsPeriod;
    const uint64_t answeredBefore = tally.answered;
    pyx::bench::DsPeriod(fd, to, next, tally);
    const auto now = Clock::now();
    if (tally.answered != answeredBefore) lastAnswer = now;
    maxGapMs =
        std::max(maxGapMs, std::chrono::duration<double, std::milli>(now - lastAnswer).count());
    std::this_thread::sleep_until(next);
    maxWakeLateMs = std::max(
        maxWakeLateMs, std::chrono::duration<double, std::milli>(Clock::now() - next).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = CpuSeconds() - cpuBefore;
  watch.counting.store(false);
  if (raised) SetNormalPriority();
  const uint64_t flooded = (flooder ? flooder->Sent() : 0) + (processes ? processes->Sent() : 0);
  const uint64_t lines = printed.Count() - linesBefore;
  flooder.reset();
  processes.reset();
  close(fd);
  daemon.reset();
  wpi::nt::NetworkTableInstance::Destroy(instance);
  state.counters["reply_ratio"] = tally.Ratio();
  state.counters["late_replies"] = static_cast<double>(tally.late);
  state.counters["max_gap_ms"] = maxGapMs;
  state.counters["ds_wake_late_ms"] = maxWakeLateMs;
  state.counters["watchdog_trips"] = static_cast<double>(watch.watchdogTrips.load());
  state.counters["takeovers"] = static_cast<double>(watch.takeovers.load());
  state.counters["cpu_pct"] = 100.0 * cpu / seconds;
  state.counters["lines_per_s"] = static_cast<double>(lines) / seconds;
  state.counters["flood_per_s"] = static_cast<double>(flooded) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t periods = kDefaultPeriods;
  if (const char* text = std::getenv("PYX_FLOOD_BENCH_PERIODS")) {
    periods = std::max<int64_t>(1, std::strtoll(text, nullptr, 10));
  }
  benchmark::RegisterBenchmark("BM_DriverStationUnderFlood", BM_DriverStationUnderFlood)
      ->Arg(kNone)
      ->Arg(kOneThread)
      ->Arg(kManyProcesses)
      ->Arg(kColliding)
      ->Iterations(periods)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
