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

#include "pyx/bench/LatencyReport.h"
#include "pyx/bench/LoopbackUdp.h"
#include "pyx/transport/ProcessTiming.h"
#include "pyx/transport/RobotConnection.h"

namespace {

// About the size of a control datagram.
constexpr size_t kDatagramBytes = 100;

using pyx::bench::Loopback;
using pyx::bench::ReportPercentiles;

int ClientSocket() { return pyx::bench::LoopbackClientSocket(); }

bool RoundTrip(int fd, const sockaddr_in& to, char* buf, std::vector<double>& rttUs) {
  return pyx::bench::UdpRoundTrip(fd, to, buf, kDatagramBytes, rttUs);
}

void BM_BareLoopbackUdpEcho(benchmark::State& state) {
  // Same priority treatment as the transport's datagram thread.
  pyx::bench::BareUdpEcho echo([] { ncl::SetCurrentThreadTimeCritical(0); });
  const int client = ClientSocket();
  char buf[kDatagramBytes] = {};
  std::vector<double> rtt;
  for (auto _ : state) {
    if (!RoundTrip(client, echo.Address(), buf, rtt)) {
      state.SkipWithError("echo lost a datagram");
      break;
    }
  }
  close(client);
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
  cbs.disconnectTimeout = [] { return true; };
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
