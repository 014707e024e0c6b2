// A value set on client A reaches a listener callback on client B through the server (all
// three instances in this process, over loopback), with a flush after every set as the control
// path does; next to it, in the same run, a bare loopback UDP ping-pong between two threads.
// Each reports the median and the 99th percentile in microseconds as counters p50_us and
// p99_us.
//
// On a virtual machine a wake-up on another CPU can cost tens of microseconds, and the path
// through the server wakes five threads (A's loop, the server's loop, B's loop, B's listener
// thread, this thread) where the ping-pong wakes two. `taskset -c N` keeps every thread on one
// CPU and shows the cost of the code paths themselves.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "pyx/bench/LatencyReport.h"
#include "pyx/bench/LoopbackUdp.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace {

using pyx::bench::MicrosSince;
using pyx::bench::ReportPercentiles;
using wpi::nt::NetworkTableInstance;

constexpr size_t kDatagramBytes = 100;
constexpr auto kConnectTimeout = std::chrono::seconds(10);

void BM_BareLoopbackUdpPingPong(benchmark::State& state) {
  pyx::bench::BareUdpEcho echo;
  const int client = pyx::bench::LoopbackClientSocket();
  char buf[kDatagramBytes] = {};
  std::vector<double> us;
  for (auto _ : state) {
    if (!pyx::bench::UdpRoundTrip(client, echo.Address(), buf, sizeof(buf), us)) {
      state.SkipWithError("echo lost a datagram");
      break;
    }
  }
  close(client);
  ReportPercentiles(state, us);
}

unsigned FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = pyx::bench::Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool WaitFor(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void BM_SetToListenerThroughServer(benchmark::State& state) {
  const unsigned port = FreePort();
  auto server = NetworkTableInstance::Create();
  server.StartServer("", "127.0.0.1", "", port);
  auto a = NetworkTableInstance::Create();
  auto b = NetworkTableInstance::Create();
  for (auto inst : {a, b}) {
    inst.SetServer("127.0.0.1", port);
    inst.StartClient4(inst == a ? "benchA" : "benchB");
  }
  wpi::nt::PubSubOptions all;
  all.sendAll = true;
  auto pub = a.GetIntegerTopic("/bench/value").Publish();
  auto sub = b.GetIntegerTopic("/bench/value").Subscribe(-1, all);
  std::atomic<int64_t> received{-1};
  b.AddListener(sub, wpi::nt::EventFlags::kValueRemote, [&](const wpi::nt::Event& event) {
    if (const auto* data = event.GetValueEventData()) {
      received.store(data->value.GetInteger(), std::memory_order_release);
      received.notify_one();
    }
  });
  const bool ready = WaitFor([&] { return a.IsConnected() && b.IsConnected(); }) &&
                     WaitFor([&] { return a.GetServerTimeOffset().has_value(); }) && WaitFor([&] {
                       pub.Set(0);
                       a.Flush();
                       std::this_thread::sleep_for(std::chrono::milliseconds(5));
                       return received.load() == 0;
                     });
  std::vector<double> us;
  int64_t next = 1;
  if (!ready) {
    state.SkipWithError("the clients did not connect");
  } else {
    for (auto _ : state) {
      const int64_t value = next++;
      const auto start = std::chrono::steady_clock::now();
      pub.Set(value);
      a.Flush();
      for (int64_t seen = received.load(std::memory_order_acquire); seen != value;
           seen = received.load(std::memory_order_acquire)) {
        received.wait(seen, std::memory_order_acquire);
      }
      us.push_back(MicrosSince(start));
    }
  }
  NetworkTableInstance::Destroy(a);
  NetworkTableInstance::Destroy(b);
  NetworkTableInstance::Destroy(server);
  ReportPercentiles(state, us);
}

}  // namespace

BENCHMARK(BM_BareLoopbackUdpPingPong)->UseRealTime();
BENCHMARK(BM_SetToListenerThroughServer)->UseRealTime();
BENCHMARK_MAIN();
