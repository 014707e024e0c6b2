// Round trip of one datagram through the transport (datagram in, udpData callback, reply out
// with SendUdp from inside the callback) next to a bare loopback UDP echo on plain sockets, in
// the same run. Each reports the median and the 99th percentile of the round trip in
// microseconds as counters p50_us and p99_us.
//
// On a virtual machine a wakeup on another CPU can cost tens of microseconds, which then
// dominates every figure here (the echo thread or the loop thread may or may not land on the
// client's CPU). `taskset -c N` keeps every thread on one CPU and leaves the cost of the code
// paths alone; the epoll echo shows what waiting in an event loop costs by itself.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "pyx/transport/ProcessTiming.h"
#include "pyx/transport/RobotConnection.h"

namespace {

// About the size of a control datagram.
constexpr size_t kDatagramBytes = 100;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A client socket bound to an ephemeral loopback port, with a receive timeout so that a lost
// datagram ends the run instead of hanging it.
int ClientSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

void ReportPercentiles(benchmark::State& state, std::vector<double>& rttUs) {
  if (rttUs.empty()) {
    return;
  }
  std::sort(rttUs.begin(), rttUs.end());
  const auto at = [&](double q) {
    return rttUs[std::min(rttUs.size() - 1,
                          static_cast<size_t>(q * static_cast<double>(rttUs.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

// Sends one datagram to port and waits for the reply; false when none came back.
bool RoundTrip(int fd, const sockaddr_in& to, char* buf, std::vector<double>& rttUs) {
  const auto start = std::chrono::steady_clock::now();
  if (sendto(fd, buf, kDatagramBytes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
    return false;
  }
  if (recv(fd, buf, kDatagramBytes, 0) != static_cast<ssize_t>(kDatagramBytes)) {
    return false;
  }
  rttUs.push_back(
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  return true;
}

void BM_BareLoopbackUdpEcho(benchmark::State& state) {
  const int server = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  timeval tv{0, 100'000};
  setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::atomic<bool> running{true};
  std::thread echo{[&] {
    // Same priority treatment as the transport's datagram thread.
    ncl::SetCurrentThreadTimeCritical(0);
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
  const int client = ClientSocket();
  char buf[kDatagramBytes] = {};
  std::vector<double> rtt;
  for (auto _ : state) {
    if (!RoundTrip(client, a, buf, rtt)) {
      state.SkipWithError("echo lost a datagram");
      break;
    }
  }
  running = false;
  echo.join();
  close(client);
  close(server);
  ReportPercentiles(state, rtt);
}

// The bare echo again, but waiting in epoll_wait as an event loop does: separates the cost of
// the wakeup path from the cost of the transport's code.
void BM_BareEpollUdpEcho(benchmark::State& state) {
  const int server = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a = Loopback(0);
  bind(server, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
  const int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  epoll_ctl(ep, EPOLL_CTL_ADD, server, &ev);
  std::atomic<bool> running{true};
  std::thread echo{[&] {
    ncl::SetCurrentThreadTimeCritical(0);
    char buf[2048];
    epoll_event ready{};
    while (running.load(std::memory_order_relaxed)) {
      if (epoll_wait(ep, &ready, 1, 100) <= 0) {
        continue;
      }
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      const ssize_t n =
          recvfrom(server, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n >= 0) {
        sendto(server, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
      }
    }
  }};
  const int client = ClientSocket();
  char buf[kDatagramBytes] = {};
  std::vector<double> rtt;
  for (auto _ : state) {
    if (!RoundTrip(client, a, buf, rtt)) {
      state.SkipWithError("echo lost a datagram");
      break;
    }
  }
  running = false;
  echo.join();
  close(client);
  close(ep);
  close(server);
  ReportPercentiles(state, rtt);
}

void BM_TransportUdpRoundTrip(benchmark::State& state) {
  ncl::RobotConnection connection;
  ncl::RobotConnection::Callbacks cbs;
  cbs.udpData = [&connection](ncl::SocketInfo peer, ncl::AncillaryData anc, ncl::DataBuffer buf,
                              bool second) {
    // As the daemon does for an accepted control datagram: restart the timeouts, then reply
    // from the address the request arrived on.
    connection.RestartTimeouts();
    static_cast<void>(connection.SendUdp(buf.GetBuffer(), peer, anc, second));
  };
  cbs.watchdogTimeout = [] {};
  cbs.disconnectTimeout = [] {};
  cbs.dsConnected = [] {};
  cbs.dsData = [](ncl::DataBuffer) {};
  if (connection.InitAndStartComms(std::move(cbs), std::chrono::milliseconds{125},
                                   std::chrono::milliseconds{500}, false) != ncl::CommStatus::Ok) {
    state.SkipWithError("the driver-station ports are in use");
    return;
  }
  const int client = ClientSocket();
  const sockaddr_in to = Loopback(ncl::RobotConnection::kUdpPort);
  char buf[kDatagramBytes] = {};
  std::vector<double> rtt;
  for (auto _ : state) {
    if (!RoundTrip(client, to, buf, rtt)) {
      state.SkipWithError("transport lost a datagram");
      break;
    }
  }
  close(client);
  connection.StopAllCallbacks();
  connection.Stop();
  ReportPercentiles(state, rtt);
}

}  // namespace

BENCHMARK(BM_BareLoopbackUdpEcho)->UseRealTime();
BENCHMARK(BM_BareEpollUdpEcho)->UseRealTime();
BENCHMARK(BM_TransportUdpRoundTrip)->UseRealTime();
BENCHMARK_MAIN();
