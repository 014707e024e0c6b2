// The tail of the control path: driver-station datagram sent -> the robot program's new-data
// callback, through the C interface as a robot program uses it (the process starts the
// simulated system server, claims the main robot role and installs the callback), next to a
// bare loopback UDP ping-pong in the same run. Both are paced at the driver station's 50 Hz:
// each 20 ms period carries one datagram and, half a period later, one ping-pong, so every
// thread on either path has slept before its sample and both see the same load.
//
// Each placement runs in a child process of its own (the simulated server starts once per
// process): "unpinned" leaves the scheduler every CPU, "one-cpu" puts every thread on the CPU
// the child starts on. Printed per path: p50, p99, p99.9, max and the samples over 1 ms; and
// the values that the NetworkTables side sent when a period or deferral came due instead of at
// once (on this path every value is flushed or goes to a subscription that wants every value,
// so the figure should be 0).
//
//   simserver_control_tail_bench [--samples N] [--long] [--placement unpinned|one-cpu|both]
//                                [--samples-out PREFIX]
//
// The default is 1,500 samples per placement (30 s each). --long takes 30,000 (10 minutes per
// placement) and is run by hand. --samples-out writes each sample (start in ns of the
// monotonic clock, callback and ping-pong in us) to PREFIX-<placement>.txt for a closer look.
//
// Binds the driver-station ports and port 6810: run it in a network namespace of its own.

#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ApiRobotProgram.h"
#include "DsBench.h"
#include "pyx/bench/LoopbackUdp.h"
#include "pyx/nt/SendCounts.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kDefaultSamples = 1500;
constexpr size_t kLongSamples = 30000;
constexpr auto kCallbackWait = std::chrono::seconds(2);
constexpr int kWarmUpDatagrams = 20;  // the topic's announcement and the schema come first

std::mutex gMutex;
std::condition_variable gCv;
uint64_t gCallbacks = 0;          // guarded by gMutex
Clock::time_point gLastCallback;  // guarded by gMutex

void OnNewData() {
  const auto now = Clock::now();
  PYX_ControlData control;
  PYX_Joysticks joysticks;
  PYX_DsComms_GetControlDataWithJoysticks(&control, &joysticks);
  std::scoped_lock lock(gMutex);
  ++gCallbacks;
  gLastCallback = now;
  gCv.notify_all();
}

uint64_t Callbacks() {
  std::scoped_lock lock(gMutex);
  return gCallbacks;
}

// The time of the first callback after `count` callbacks, if one comes in time.
bool WaitCallbackAfter(uint64_t count, Clock::time_point& at) {
  std::unique_lock lock(gMutex);
  if (!gCv.wait_for(lock, kCallbackWait, [&] { return gCallbacks > count; })) return false;
  at = gLastCallback;
  return true;
}

struct Distribution {
  double p50 = 0;
  double p99 = 0;
  double p999 = 0;
  double max = 0;
  size_t over1ms = 0;
};

Distribution Summarize(std::vector<double> micros) {
  Distribution d;
  if (micros.empty()) return d;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1,
                           static_cast<size_t>(q * static_cast<double>(micros.size())))];
  };
  d.p50 = at(0.50);
  d.p99 = at(0.99);
  d.p999 = at(0.999);
  d.max = micros.back();
  d.over1ms = static_cast<size_t>(std::count_if(micros.begin(), micros.end(),
                                                [](double us) { return us > 1000.0; }));
  return d;
}

void PrintRow(FILE* out, const char* placement, const char* path, const Distribution& d,
              size_t count) {
  std::fprintf(out, "%-9s %-22s %7zu %9.0f %9.0f %9.0f %9.0f %8zu\n", placement, path, count, d.p50,
              d.p99, d.p999, d.max, d.over1ms);
}

bool PinToOneCpu() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
  int cpu = sched_getcpu();
  if (cpu < 0 || !CPU_ISSET(cpu, &allowed)) {
    for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed); ++cpu) {
    }
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return sched_setaffinity(0, sizeof(one), &one) == 0;
}

// One placement, in the calling (child) process. Returns the exit status.
// The table rows go to `out`; the simulated server writes its own lines to the standard output.
int RunPlacement(FILE* out, const char* placement, bool oneCpu, size_t samples,
                 const std::string& outPrefix) {
  // Before any thread starts, so that every thread of the process inherits the set.
  if (oneCpu && !PinToOneCpu()) {
    std::fprintf(stderr, "%s: cannot pin to one CPU\n", placement);
    return 1;
  }
  if (!pyx::bench::StartApiRobotProgram(&OnNewData)) {
    std::fprintf(stderr, "%s: the simulated server did not start (ports held?)\n", placement);
    return 1;
  }
  pyx::bench::BareUdpEcho echo;
  const int dsSocket = pyx::bench::LoopbackClientSocket();
  const int pingSocket = pyx::bench::LoopbackClientSocket();
  const sockaddr_in robot = pyx::bench::Loopback(1110);
  uint16_t sequence = 0;
  char reply[1500];
  auto send = [&] {
    const auto datagram = pyx::bench::ControlDatagram(++sequence);
    return sendto(dsSocket, datagram.data(), datagram.size(), 0,
                  reinterpret_cast<const sockaddr*>(&robot), sizeof(robot)) >= 0;
  };
  Clock::time_point at;
  for (int i = 0; i < kWarmUpDatagrams; ++i) {
    const uint64_t before = Callbacks();
    send();
    recv(dsSocket, reply, sizeof(reply), 0);
    WaitCallbackAfter(before, at);
    std::this_thread::sleep_for(pyx::bench::kDsPeriod);
  }

  std::vector<double> callback;
  std::vector<double> pingPong;
  std::vector<int64_t> starts;
  callback.reserve(samples);
  pingPong.reserve(samples);
  starts.reserve(samples);
  char ping[64] = {};
  const wpi::nt::ValueSendCounts sentBefore = wpi::nt::GetValueSendCounts();
  auto next = Clock::now();
  for (size_t i = 0; i < samples; ++i) {
    next += pyx::bench::kDsPeriod;
    std::this_thread::sleep_until(next);
    const uint64_t before = Callbacks();
    const auto start = Clock::now();
    if (!send() || !WaitCallbackAfter(before, at)) {
      std::fprintf(stderr, "%s: no callback for datagram %zu\n", placement, i);
      return 1;
    }
    callback.push_back(std::chrono::duration<double, std::micro>(at - start).count());
    starts.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         start.time_since_epoch()).count());
    recv(dsSocket, reply, sizeof(reply), 0);
    std::this_thread::sleep_until(next + pyx::bench::kDsPeriod / 2);
    if (!pyx::bench::UdpRoundTrip(pingSocket, echo.Address(), ping, 44, pingPong)) {
      std::fprintf(stderr, "%s: echo lost\n", placement);
      return 1;
    }
  }
  const wpi::nt::ValueSendCounts sentAfter = wpi::nt::GetValueSendCounts();
  close(dsSocket);
  close(pingSocket);

  if (!outPrefix.empty()) {
    const std::string path = outPrefix + "-" + placement + ".txt";
    if (FILE* f = std::fopen(path.c_str(), "w")) {
      for (size_t i = 0; i < callback.size(); ++i) {
        std::fprintf(f, "%lld %.1f %.1f\n", static_cast<long long>(starts[i]), callback[i],
                     pingPong[i]);
      }
      std::fclose(f);
    }
  }
  PrintRow(out, placement, "datagram->callback", Summarize(callback), callback.size());
  PrintRow(out, placement, "udp ping-pong", Summarize(pingPong), pingPong.size());
  std::fprintf(out, "%-9s values sent when a period or deferral came due: %llu (at once: %llu)\n",
              placement, static_cast<unsigned long long>(sentAfter.onPeriod - sentBefore.onPeriod),
              static_cast<unsigned long long>(sentAfter.atOnce - sentBefore.atOnce));
  std::fflush(out);
  std::fflush(stdout);
  // The simulated server and the robot program are not shut down: the process ends here.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  size_t samples = kDefaultSamples;
  std::string placement = "both";
  std::string outPrefix;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--long") {
      samples = kLongSamples;
    } else if (arg == "--samples" && i + 1 < argc) {
      samples = std::strtoul(argv[++i], nullptr, 10);
    } else if (arg == "--placement" && i + 1 < argc) {
      placement = argv[++i];
    } else if (arg == "--samples-out" && i + 1 < argc) {
      outPrefix = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--samples N] [--long] [--placement unpinned|one-cpu|both] "
                   "[--samples-out PREFIX]\n",
                   argv[0]);
      return 2;
    }
  }
  std::string table;
  int status = 0;
  for (const auto& [name, oneCpu] : {std::pair{"unpinned", false}, std::pair{"one-cpu", true}}) {
    if (placement != "both" && placement != name) continue;
    int fds[2];
    if (pipe(fds) != 0) return 1;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      FILE* out = fdopen(fds[1], "w");
      return out != nullptr ? RunPlacement(out, name, oneCpu, samples, outPrefix) : 1;
    }
    close(fds[1]);
    char buf[512];
    ssize_t n = 0;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) table.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int childStatus = 0;
    if (child < 0 || waitpid(child, &childStatus, 0) != child || !WIFEXITED(childStatus) ||
        WEXITSTATUS(childStatus) != 0) {
      status = 1;
    }
  }
  std::printf("%-9s %-22s %7s %9s %9s %9s %9s %8s\n%s", "placement", "path (50 Hz, us)", "count",
              "p50", "p99", "p99.9", "max", ">1ms", table.c_str());
  return status;
}
