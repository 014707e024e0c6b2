// Hand-offs into the time-critical UDP loop with every thread of the process on one CPU. The
// loop runs at real-time priority (where the system allows it), so when it is woken it preempts
// the ordinary thread that woke it; a hand-off that needed the sender to run again before the
// loop could go on would hold the CPU until the kernel throttles real-time threads (about a
// second). Ordinary threads post datagram sends to the loop and stream data to the TCP loop at
// a high rate; the kernel's receive stamp of each datagram against the time its send was
// posted gives the length of every hand-off.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CapturedOutput.h"
#include "LoopbackPeers.h"
#include "OneCpu.h"
#include "pyx/transport/RobotConnection.h"

using namespace std::chrono_literals;
using ncl::AncillaryData;
using ncl::CommStatus;
using ncl::DataBuffer;
using ncl::RobotConnection;
using ncl::SocketInfo;

namespace {

constexpr auto kLoad = 3s;

int64_t RealTimeNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

TEST(LoopHandOff, TheTimeCriticalLoopNeverWaitsForAnOrdinarySenderOnItsCpu) {
  const std::pair<int, uint16_t> ports[] = {{SOCK_DGRAM, RobotConnection::kUdpPort},
                                            {SOCK_DGRAM, RobotConnection::kUdpSecondPort},
                                            {SOCK_STREAM, RobotConnection::kDsTcpPort},
                                            {SOCK_STREAM, RobotConnection::kConsoleTcpPort}};
  for (const auto& [type, port] : ports) {
    ASSERT_TRUE(test::PortIsFree(type, port))
        << (type == SOCK_DGRAM ? "UDP" : "TCP") << " port " << port
        << " is held by another process; the driver-station transport tests need it free";
  }
  const bool realTime = test::RealTimeAllowed() && !test::kSanitizerRuntime;
  if (!realTime) {
    std::printf(
        "%s: the UDP loop runs at an ordinary priority and the hand-off path is "
        "exercised without the real-time preemption\n",
        test::kSanitizerRuntime ? "built with a sanitizer"
                                : "real-time priority is not permitted here");
  }
  test::PinnedProcess pin;
  ASSERT_TRUE(pin.pinned()) << "the process could not be pinned to one CPU";

  // Receives the datagrams with the kernel's stamp of their arrival; on loopback that is the
  // moment the loop's send ran.
  test::UdpPeer sink;
  ASSERT_TRUE(sink.ok());
  int one = 1;
  ASSERT_EQ(setsockopt(sink.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one)), 0);
  int big = 4 << 20;
  setsockopt(sink.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));

  ncl::StreamSendRequestPool requests{4096};
  std::atomic<int> dsConnects{0};
  RobotConnection connection;
  RobotConnection::Callbacks callbacks;
  callbacks.udpData = [](SocketInfo, AncillaryData, DataBuffer, bool) {};
  callbacks.watchdogTimeout = [] {};
  callbacks.disconnectTimeout = [] { return true; };
  callbacks.dsConnected = [&] { ++dsConnects; };
  callbacks.dsData = [](DataBuffer) {};
  test::CaptureStdout();
  ASSERT_EQ(connection.InitAndStartComms(std::move(callbacks), 125ms, 500ms, false),
            CommStatus::Ok);
  if (test::kSanitizerRuntime) {
    test::DemoteRealTimeThreads();
  }

  test::TcpPeer ds{"127.0.0.1", RobotConnection::kDsTcpPort};
  test::TcpPeer console{"127.0.0.1", RobotConnection::kConsoleTcpPort};
  ASSERT_TRUE(ds.ok() && console.ok());
  ASSERT_TRUE(test::Eventually([&] { return dsConnects.load() == 1; }));
  std::this_thread::sleep_for(50ms);  // the console accept has run by now

  std::atomic<bool> running{true};
  std::atomic<int64_t> longestNs{0};
  std::atomic<int64_t> longestCallNs{0};
  std::atomic<int> handOffs{0};
  std::atomic<int> streamSends{0};
  std::vector<std::thread> threads;
  // The readers keep the stream connections flowing.
  for (test::TcpPeer* peer : {&ds, &console}) {
    threads.emplace_back([&, peer] {
      while (running) {
        peer->Read(1 << 16, 20ms);
      }
    });
  }
  threads.emplace_back([&] {
    while (running) {
      pollfd p{sink.fd(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) {
        continue;
      }
      int64_t posted = 0;
      iovec iov{&posted, sizeof(posted)};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      if (recvmsg(sink.fd(), &msg, 0) != static_cast<ssize_t>(sizeof(posted))) {
        continue;
      }
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
          timespec ts{};
          std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
          const int64_t arrived = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
          int64_t seen = longestNs.load();
          while (arrived - posted > seen &&
                 !longestNs.compare_exchange_weak(seen, arrived - posted)) {
          }
          ++handOffs;
        }
      }
    }
  });
  // Datagram sends posted to the UDP loop from ordinary threads.
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&] {
      const SocketInfo destination{INADDR_LOOPBACK, sink.port()};
      while (running) {
        int64_t posted = RealTimeNs();
        const auto sent = connection.SendUdp(
            wpi::net::uv::Buffer{reinterpret_cast<char*>(&posted), sizeof(posted)}, destination,
            AncillaryData{}, false);
        const int64_t call = RealTimeNs() - posted;
        EXPECT_TRUE(sent.has_value());
        int64_t seen = longestCallNs.load();
        while (call > seen && !longestCallNs.compare_exchange_weak(seen, call)) {
        }
        std::this_thread::sleep_for(100us);
      }
    });
  }
  // Stream data posted to the TCP loop from ordinary threads.
  for (int s = 0; s < 2; ++s) {
    threads.emplace_back([&, s] {
      while (running) {
        ncl::StreamSendRequest r = requests.CreateRequest();
        r.CreateOStream() << std::string(200, 'x');
        if (s == 0) {
          connection.SendStreamData(std::move(r));
        } else {
          connection.SendConsoleStream(std::move(r));
        }
        ++streamSends;
        std::this_thread::sleep_for(50us);
      }
    });
  }
  std::this_thread::sleep_for(kLoad);
  running = false;
  for (auto& t : threads) {
    t.join();
  }
  connection.Stop();
  static_cast<void>(test::GetCapturedStdout());

  std::printf(
      "%d hand-offs to the UDP loop, longest %.3f ms (longest send call %.3f ms); %d "
      "stream sends\n",
      handOffs.load(), static_cast<double>(longestNs.load()) / 1e6,
      static_cast<double>(longestCallNs.load()) / 1e6, streamSends.load());
  EXPECT_GT(handOffs.load(), 100);
  EXPECT_GT(streamSends.load(), 100);
  if (realTime) {
    EXPECT_LT(longestNs.load(), test::kLongestHandOffNs);
  }
}
