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

#include "pyx/nt/NetworkTableInstance.h"

namespace {

using wpi::nt::NetworkTableInstance;

constexpr size_t kDatagramBytes = 100;
constexpr auto kConnectTimeout = std::chrono::seconds(10);

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  const auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

double MicrosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_BareLoopbackUdpPingPong(benchmark::State& state) {
  const int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{0, 100'000};
  setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::atomic<bool> running{true};
  std::thread echo{[&] {
    char buf[2048];
    while (running.load(std::memory_order_relaxed)) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      const ssize_t n =
          recvfrom(server, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n >= 0) {
        sendto(server, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    }
  }};
  const int client = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in c = Loopback(0);
  bind(client, reinterpret_cast<sockaddr*>(&c), sizeof(c));
  timeval ctv{2, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &ctv, sizeof(ctv));
  char buf[kDatagramBytes] = {};
  std::vector<double> us;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (sendto(client, buf, sizeof(buf), 0, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) < 0 ||
        recv(client, buf, sizeof(buf), 0) != static_cast<ssize_t>(sizeof(buf))) {
      state.SkipWithError("echo lost a datagram");
      break;
    }
    us.push_back(MicrosSince(start));
  }
  running = false;
  echo.join();
  close(client);
  close(server);
  ReportPercentiles(state, us);
}

unsigned FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(0);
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
