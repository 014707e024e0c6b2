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
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "DsBench.h"
#include "RobotDaemonImpl.h"
#include "pyx/bench/LoopbackUdp.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kDsPort = 1110;
// Bounds of the flooder: it stops with the benchmark, or after this many datagrams.
constexpr uint64_t kMaxFloodDatagrams = 100'000'000;

// The lines the process prints while it lives: stdout goes to a pipe whose lines are counted.
class PrintedLines {
 public:
  PrintedLines() {
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) return;
    saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    // One write a line, as on a terminal.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    close(fds[1]);
    readFd = fds[0];
    reader = std::thread{[this] {
      char buf[65536];
      for (ssize_t n = 0; (n = read(readFd, buf, sizeof(buf))) > 0;) {
        lines.fetch_add(static_cast<uint64_t>(std::count(buf, buf + n, '\n')));
      }
    }};
  }
  ~PrintedLines() {
    std::fflush(stdout);
    if (saved >= 0) {
      dup2(saved, STDOUT_FILENO);  // the pipe's last writer goes: the reader sees its end
      close(saved);
    }
    if (reader.joinable()) reader.join();
    if (readFd >= 0) close(readFd);
  }
  uint64_t Count() const { return lines.load(); }

 private:
  int saved = -1;
  int readFd = -1;
  std::atomic<uint64_t> lines{0};
  std::thread reader;
};

// Random datagrams of random length (0 to 1399 bytes) at full speed from one port.
class Flooder {
 public:
  Flooder()
      : thread{[this] {
          const int fd = pyx::bench::LoopbackClientSocket();
          const sockaddr_in to = pyx::bench::Loopback(kDsPort);
          std::mt19937 random{11};
          std::vector<uint8_t> bytes(1400);
          while (!stop.load(std::memory_order_relaxed) && sent.load() < kMaxFloodDatagrams) {
            const size_t length = random() % bytes.size();
            for (size_t i = 0; i < length; i += 4) {
              const uint32_t r = random();
              std::memcpy(&bytes[i], &r, std::min<size_t>(4, bytes.size() - i));
            }
            sendto(fd, bytes.data(), length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            sent.fetch_add(1, std::memory_order_relaxed);
          }
          close(fd);
        }} {}
  ~Flooder() {
    stop.store(true);
    thread.join();
  }
  uint64_t Sent() const { return sent.load(); }

 private:
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread thread;
};

void BM_DriverStationUnderFlood(benchmark::State& state) {
  PrintedLines printed;
  auto instance = wpi::nt::NetworkTableInstance::Create();
  auto daemon = std::make_unique<pyx::RobotDaemon::Pimpl>();
  pyx::RobotDaemon::Callbacks callbacks;
  callbacks.OnMatchInfo = [](const pyx::MatchInfo&) {};
  callbacks.OnControlData = [](const pyx::ControlData&) {};
  if (daemon->InitAndStartComms(static_cast<int>(instance.GetHandle()), std::move(callbacks),
                                false) != ncl::CommStatus::Ok) {
    state.SkipWithError("the daemon did not start (driver-station ports held?)");
    return;
  }
  const int fd = pyx::bench::LoopbackClientSocket();
  const sockaddr_in to = pyx::bench::Loopback(kDsPort);
  std::unique_ptr<Flooder> flooder;
  if (state.range(0) != 0) flooder = std::make_unique<Flooder>();
  const uint64_t linesBefore = printed.Count();
  uint64_t asked = 0;
  uint64_t answered = 0;
  uint16_t sequence = 0;
  const auto start = Clock::now();
  auto next = start;
  for (auto _ : state) {
    const auto datagram = pyx::bench::ControlDatagram(++sequence);
    sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
    ++asked;
    next += pyx::bench::kDsPeriod;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      uint8_t reply[1500];
      const ssize_t n = recv(fd, reply, sizeof(reply), 0);
      if (n > 4 && reply[0] == static_cast<uint8_t>(sequence >> 8) &&
          reply[1] == static_cast<uint8_t>(sequence)) {
        ++answered;
      }
    }
    std::this_thread::sleep_until(next);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t flooded = flooder ? flooder->Sent() : 0;
  const uint64_t lines = printed.Count() - linesBefore;
  flooder.reset();
  close(fd);
  daemon.reset();
  wpi::nt::NetworkTableInstance::Destroy(instance);
  std::fflush(stdout);
  state.counters["reply_ratio"] = static_cast<double>(answered) / static_cast<double>(asked);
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
