#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CapturedOutput.h"
#include "LoopbackPeers.h"
#include "pyx/net/EventLoopRunner.h"
#include "pyx/transport/PolledUdpSocket.h"
#include "pyx/transport/UdpSocket.h"

using namespace std::chrono_literals;
using ncl::AncillaryData;
using ncl::CommStatus;
using ncl::DataBuffer;
using ncl::SocketInfo;

namespace {

struct Received {
  SocketInfo peer;
  AncillaryData ancillary;
  std::string bytes;
};

uint32_t LocalAddressOf(const AncillaryData& a) {
  uint32_t net = 0;
  std::memcpy(&net, a.data, 4);
  return ntohl(net);
}

class PolledUdpSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(dp.Init(runner), CommStatus::Ok); }

  CommStatus Start(const char* address = "127.0.0.1", uint16_t port = 0) {
    ncl::PolledUdpCallbacks cbs;
    cbs.data = [this](SocketInfo peer, AncillaryData anc, DataBuffer buf) {
      std::scoped_lock lock{mutex};
      received.push_back(
          {peer, anc, std::string{reinterpret_cast<char*>(buf.Data()), buf.Length()}});
      if (onData) {
        onData(peer, anc, buf);
      }
    };
    return socket.InitAndStartReceive(dp, address, port, &pool, std::move(cbs));
  }
  size_t Count() {
    std::scoped_lock lock{mutex};
    return received.size();
  }
  void TearDown() override { ReleaseLoop(); }

  // Holds the loop thread, as when it serves a flood, until ReleaseLoop: what arrives
  // meanwhile waits in the socket's receive buffer.
  void HoldLoop() {
    loopHeld.store(false);
    loopRelease.store(false);
    runner.ExecAsync([this](wpi::net::uv::Loop&) {
      loopHeld.store(true);
      while (!loopRelease.load()) {
        std::this_thread::sleep_for(1ms);
      }
    });
    ASSERT_TRUE(test::Eventually([&] { return loopHeld.load(); }));
  }
  void ReleaseLoop() { loopRelease.store(true); }

  // Before the runner: its thread may still read them while the fixture goes.
  std::atomic<bool> loopHeld{false};
  std::atomic<bool> loopRelease{false};
  wpi::net::EventLoopRunner runner;
  ncl::UvDatapath dp;
  ncl::SingleThreadedDataBufferPool pool{1480};
  std::mutex mutex;
  std::vector<Received> received;
  std::function<void(SocketInfo, AncillaryData, DataBuffer&)> onData;
  ncl::PolledUdpSocket socket;
};

}  // namespace

TEST_F(PolledUdpSocketTest, DeliversEachDatagramWithItsSenderAndArrivalAddress) {
  ASSERT_EQ(Start(), CommStatus::Ok);
  const uint16_t port = socket.LocalPort();
  ASSERT_NE(port, 0);
  test::UdpPeer peer;
  ASSERT_TRUE(peer.SendTo("first", "127.0.0.1", port));
  ASSERT_TRUE(peer.SendTo("", "127.0.0.1", port));  // an empty datagram is delivered too
  ASSERT_TRUE(test::Eventually([&] { return Count() == 2; }));
  size_t blocks = 0;
  size_t free = 0;
  dp.RunSync([&](wpi::net::uv::Loop&) {  // the pool belongs to the loop thread
    blocks = pool.BlockCount();
    free = pool.FreeCount();
  });
  EXPECT_EQ(blocks, free);  // every buffer was handed back on the loop thread
  std::scoped_lock lock{mutex};
  EXPECT_EQ(received[0].bytes, "first");
  EXPECT_EQ(received[0].peer.address, INADDR_LOOPBACK);
  EXPECT_EQ(received[0].peer.port, peer.port());
  EXPECT_EQ(received[0].ancillary.length, 8);
  EXPECT_EQ(LocalAddressOf(received[0].ancillary), INADDR_LOOPBACK);
  EXPECT_EQ(received[1].bytes, "");
}

TEST_F(PolledUdpSocketTest, OversizedDatagramIsReportedAndDroppedAndReceivingGoesOn) {
  ASSERT_EQ(Start(), CommStatus::Ok);
  const uint16_t port = socket.LocalPort();
  test::UdpPeer peer;
  test::CaptureStdout();
  ASSERT_TRUE(peer.SendTo(std::string(1481, 'x'), "127.0.0.1", port));
  ASSERT_TRUE(peer.SendTo(std::string(1480, 'y'), "127.0.0.1", port));
  ASSERT_TRUE(test::Eventually([&] { return Count() == 1; }));
  const std::string out = test::GetCapturedStdout();
  EXPECT_NE(out.find("Error receiving UDP packet " + std::to_string(EMSGSIZE) + "\n"),
            std::string::npos);
  std::scoped_lock lock{mutex};
  EXPECT_EQ(received[0].bytes, std::string(1480, 'y'));
}

TEST_F(PolledUdpSocketTest, SendsWithOrWithoutPacketInformationAndRefusesOtherLengths) {
  ASSERT_EQ(Start(), CommStatus::Ok);
  test::UdpPeer peer;
  char payload[] = "reply";
  const wpi::net::uv::Buffer buf{payload, 5};
  AncillaryData fromLoopback{};
  const uint32_t lo = htonl(INADDR_LOOPBACK);
  std::memcpy(fromLoopback.data, &lo, 4);
  fromLoopback.length = 8;
  struct Case {
    uint8_t length;
    bool sent;
  };
  for (const Case c : {Case{0, true}, Case{8, true}, Case{4, false}, Case{12, false}}) {
    AncillaryData anc = fromLoopback;
    anc.length = c.length;
    auto result = socket.Send(buf, SocketInfo{INADDR_LOOPBACK, peer.port()}, anc);
    if (c.sent) {
      ASSERT_TRUE(result.has_value()) << "length " << int{c.length} << ": " << result.error();
      EXPECT_EQ(*result, 5u);
      auto got = peer.Receive();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->bytes, "reply");
      EXPECT_EQ(ntohs(got->from.sin_port), socket.LocalPort());
    } else {
      ASSERT_FALSE(result.has_value()) << "length " << int{c.length};
      EXPECT_EQ(result.error(), EINVAL);
      EXPECT_FALSE(peer.Receive(30ms));
    }
  }
}

TEST_F(PolledUdpSocketTest, ReplyLeavesFromTheAddressTheRequestArrivedOn) {
  // Bound to every address; the request goes to 127.0.0.2, another loopback address.
  ASSERT_EQ(Start("0.0.0.0"), CommStatus::Ok);
  const uint16_t port = socket.LocalPort();
  onData = [this](SocketInfo from, AncillaryData anc, DataBuffer& buf) {
    static_cast<void>(socket.Send(buf.GetBuffer(), from, anc));  // inline on the loop thread
    AncillaryData none{};
    static_cast<void>(socket.Send(buf.GetBuffer(), from, none));
  };
  test::UdpPeer peer;
  ASSERT_TRUE(peer.SendTo("ping", "127.0.0.2", port));
  auto withInfo = peer.Receive();
  auto withoutInfo = peer.Receive();
  ASSERT_TRUE(withInfo && withoutInfo);
  char text[INET_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET, &withInfo->from.sin_addr, text, sizeof(text)), "127.0.0.2");
  EXPECT_STREQ(inet_ntop(AF_INET, &withoutInfo->from.sin_addr, text, sizeof(text)), "127.0.0.1");
  std::scoped_lock lock{mutex};
  EXPECT_EQ(LocalAddressOf(received.at(0).ancillary), 0x7F000002u);
}

TEST_F(PolledUdpSocketTest, PortInUsePrintsAndFailsAndTheDestructorDoesNotWait) {
  test::UdpPeer holder;
  test::CaptureStdout();
  EXPECT_EQ(Start("127.0.0.1", holder.port()), CommStatus::Failed);
  socket = ncl::PolledUdpSocket{};  // destroys the failed socket at once
  const std::string out = test::GetCapturedStdout();
  EXPECT_NE(out.find("Port " + std::to_string(holder.port()) + " already in use\n"),
            std::string::npos);
  EXPECT_NE(out.find("Successfully destructed Polled Udp Socket\n"), std::string::npos);
}

TEST_F(PolledUdpSocketTest, TextThatIsNoAddressFailsInsteadOfBindingEverywhere) {
  EXPECT_EQ(Start("localhost-ish"), CommStatus::Failed);
}

TEST_F(PolledUdpSocketTest, StopReceiveClosesOnceAndSendingStillWorks) {
  ASSERT_EQ(Start(), CommStatus::Ok);
  const uint16_t port = socket.LocalPort();
  socket.StopReceive();
  socket.StopReceive();
  test::UdpPeer peer;
  ASSERT_TRUE(peer.SendTo("ignored", "127.0.0.1", port));
  char payload[] = "still";
  auto sent = socket.Send(wpi::net::uv::Buffer{payload, 5},
                          SocketInfo{INADDR_LOOPBACK, peer.port()}, AncillaryData{});
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(peer.Receive());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Count(), 0u);
  test::CaptureStdout();
  socket = ncl::PolledUdpSocket{};
  const std::string out = test::GetCapturedStdout();
  EXPECT_EQ(out, "Successfully destructed Polled Udp Socket\n");
}

TEST(UdpSocket, ReceiveWithoutPacketInformationIsRefused) {
  // A socket without IP_PKTINFO delivers no packet information: the datagram is refused.
  ncl::UdpSocket s;
  ASSERT_EQ(s.Open("127.0.0.1", 0), CommStatus::Ok);
  int zero = 0;
  ASSERT_EQ(setsockopt(s.GetFd(), IPPROTO_IP, IP_PKTINFO, &zero, sizeof(zero)), 0);
  test::UdpPeer peer;
  ASSERT_TRUE(peer.SendTo("x", "127.0.0.1", s.LocalPort()));
  pollfd p{s.GetFd(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10'000), 1);
  char data[16];
  ncl::SocketInfo info{};
  AncillaryData anc{};
  auto r = s.RecvMsg(wpi::net::uv::Buffer{data, sizeof(data)}, &info, &anc);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), EINVAL);
  EXPECT_EQ(s.RecvMsg(wpi::net::uv::Buffer{data, sizeof(data)}, &info, &anc).error(), EAGAIN);
}

TEST_F(PolledUdpSocketTest, ABurstWhileTheLoopIsBusyArrivesWholeWithFewErrorLines) {
  // The socket asks for a large receive buffer; the system grants at most its maximum.
  long systemMax = 0;
  if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
    if (std::fscanf(f, "%ld", &systemMax) != 1) systemMax = 0;
    std::fclose(f);
  }
  if (systemMax < (2L << 20)) {
    GTEST_SKIP() << "the system's largest receive buffer (" << systemMax
                 << " bytes) is too small for the burst";
  }
  ASSERT_EQ(Start(), CommStatus::Ok);
  const uint16_t port = socket.LocalPort();
  test::UdpPeer peer;
  // The loop is held while the burst arrives, as when it serves a flood: the datagrams wait
  // in the socket's receive buffer, which must hold the whole burst.
  ASSERT_NO_FATAL_FAILURE(HoldLoop());
  constexpr int kOversized = 40;
  constexpr int kBurst = 1000;
  test::CaptureStdout();
  for (int i = 0; i < kOversized; ++i) {
    ASSERT_TRUE(peer.SendTo(std::string(1481, 'x'), "127.0.0.1", port));
  }
  for (int i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(peer.SendTo(std::to_string(i), "127.0.0.1", port));
  }
  ReleaseLoop();
  const bool all = test::Eventually([&] { return Count() == kBurst; }, 5000ms);
  std::fflush(stdout);
  const std::string out = test::GetCapturedStdout();
  ASSERT_TRUE(all) << Count() << " of " << kBurst << " datagrams arrived";
  {
    std::scoped_lock lock{mutex};
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_EQ(received[static_cast<size_t>(i)].bytes, std::to_string(i));
    }
  }
  // Every oversized datagram was refused, but only the first few say so within the second.
  size_t lines = 0;
  for (size_t at = out.find("Error receiving UDP packet"); at != std::string::npos;
       at = out.find("Error receiving UDP packet", at + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 5u) << out;
}

// Calls PreferPeer on the loop thread, as its owner does.
CommStatus PreferOnLoop(ncl::UvDatapath& dp, ncl::PolledUdpSocket& socket, uint16_t peerPort) {
  CommStatus status = CommStatus::Failed;
  dp.RunSync([&](wpi::net::uv::Loop&) {
    status = socket.PreferPeer(SocketInfo{INADDR_LOOPBACK, peerPort});
  });
  return status;
}

TEST_F(PolledUdpSocketTest, ThePreferredPeerIsReadBeforeAFloodThatArrivedFirst) {
  ASSERT_EQ(Start(), CommStatus::Ok);
  const uint16_t port = socket.LocalPort();
  test::UdpPeer flooder;
  test::UdpPeer first;
  test::UdpPeer second;
  EXPECT_EQ(socket.PreferPeer(SocketInfo{INADDR_LOOPBACK, first.port()}),
            CommStatus::NotCalledFromLoop);
  ASSERT_EQ(PreferOnLoop(dp, socket, first.port()), CommStatus::Ok);

  // The port stays the socket's own: nobody else can bind it, with or without asking to share.
  for (const int reuse : {0, 1}) {
    const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(other, 0);
    ASSERT_EQ(setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)), 0);
    sockaddr_in at = test::Ipv4("127.0.0.1", port);
    EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0) << "reuse " << reuse;
    close(other);
  }

  // While the loop is held, a flood and then one datagram of the preferred peer arrive; once
  // released, the preferred peer's datagram comes in the first batch, not after the flood.
  // After the queue moves to the second peer the same holds for it, and the first peer's
  // datagrams wait in the shared queue again.
  struct Round {
    test::UdpPeer* preferred;
    test::UdpPeer* formerlyPreferred;
  };
  for (const Round& round : {Round{&first, nullptr}, Round{&second, &first}}) {
    if (round.formerlyPreferred != nullptr) {
      ASSERT_EQ(PreferOnLoop(dp, socket, round.preferred->port()), CommStatus::Ok);
    }
    {
      std::scoped_lock lock{mutex};
      received.clear();
    }
    ASSERT_NO_FATAL_FAILURE(HoldLoop());
    constexpr int kFlood = 500;
    if (round.formerlyPreferred != nullptr) {
      ASSERT_TRUE(round.formerlyPreferred->SendTo("former", "127.0.0.1", port));
    }
    for (int i = 0; i < kFlood; ++i) {
      ASSERT_TRUE(flooder.SendTo("flood", "127.0.0.1", port));
    }
    ASSERT_TRUE(round.preferred->SendTo("preferred", "127.0.0.1", port));
    ReleaseLoop();
    const size_t expected = kFlood + 1 + (round.formerlyPreferred != nullptr ? 1 : 0);
    ASSERT_TRUE(test::Eventually([&] { return Count() == expected; }))
        << Count() << " of " << expected << " datagrams arrived";
    std::scoped_lock lock{mutex};
    ASSERT_EQ(received.front().bytes, "preferred");
    EXPECT_EQ(received.front().peer.port, round.preferred->port());
    EXPECT_EQ(LocalAddressOf(received.front().ancillary), INADDR_LOOPBACK);
    if (round.formerlyPreferred != nullptr) {
      EXPECT_EQ(received[1].bytes, "former");
    }
  }
}

TEST_F(PolledUdpSocketTest, EachDatagramCarriesHowLongItWaitedInTheReceiveQueue) {
  // On the shared queue and on the preferred peer's own: a datagram that arrived while the loop
  // was held reports the time it waited; one read as it arrives reports next to nothing.
  ASSERT_EQ(Start(), CommStatus::Ok);
  const uint16_t port = socket.LocalPort();
  test::UdpPeer shared;
  test::UdpPeer preferred;
  ASSERT_EQ(PreferOnLoop(dp, socket, preferred.port()), CommStatus::Ok);
  constexpr auto kHeld = 300ms;
  constexpr uint64_t kHeldUs = 300'000;
  constexpr uint64_t kPromptUs = 100'000;  // generous: the machine may be busy
  for (test::UdpPeer* peer : {&shared, &preferred}) {
    SCOPED_TRACE(peer == &shared ? "shared queue" : "preferred peer's queue");
    {
      std::scoped_lock lock{mutex};
      received.clear();
    }
    ASSERT_TRUE(peer->SendTo("prompt", "127.0.0.1", port));
    ASSERT_TRUE(test::Eventually([&] { return Count() == 1; }));
    ASSERT_NO_FATAL_FAILURE(HoldLoop());
    ASSERT_TRUE(peer->SendTo("old", "127.0.0.1", port));
    std::this_thread::sleep_for(kHeld);
    ASSERT_TRUE(peer->SendTo("new", "127.0.0.1", port));
    const auto released = std::chrono::steady_clock::now();
    ReleaseLoop();
    ASSERT_TRUE(test::Eventually([&] { return Count() == 3; }));
    const auto readBy = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - released)
                            .count();
    std::scoped_lock lock{mutex};
    EXPECT_EQ(received[0].bytes, "prompt");
    EXPECT_LT(received[0].ancillary.waitedUs, kPromptUs);
    EXPECT_EQ(received[1].bytes, "old");
    EXPECT_GE(received[1].ancillary.waitedUs, kHeldUs);
    EXPECT_LE(received[1].ancillary.waitedUs, kHeldUs + static_cast<uint64_t>(readBy) + kPromptUs);
    EXPECT_EQ(received[2].bytes, "new");
    EXPECT_LT(received[2].ancillary.waitedUs, kPromptUs);
  }
}

TEST_F(PolledUdpSocketTest, ARefusedReplyToThePreferredPeerIsNamedNotReportedAsAReceiveError) {
  // The preferred peer closes its socket; replies sent to it after that come back from the
  // system as "port unreachable", which its connected socket reports on the next read.
  ASSERT_EQ(Start(), CommStatus::Ok);
  const uint16_t port = socket.LocalPort();
  auto gone = std::make_unique<test::UdpPeer>();
  const uint16_t gonePort = gone->port();
  ASSERT_EQ(PreferOnLoop(dp, socket, gonePort), CommStatus::Ok);
  ASSERT_TRUE(gone->SendTo("hello", "127.0.0.1", port));
  ASSERT_TRUE(test::Eventually([&] { return Count() == 1; }));
  gone.reset();
  test::CaptureStdout();
  char payload[] = "reply";
  constexpr int kReplies = 20;
  for (int i = 0; i < kReplies; ++i) {
    static_cast<void>(socket.Send(wpi::net::uv::Buffer{payload, 5},
                                  SocketInfo{INADDR_LOOPBACK, gonePort}, AncillaryData{}));
    std::this_thread::sleep_for(2ms);
  }
  // Receiving goes on: another sender is still heard.
  test::UdpPeer other;
  ASSERT_TRUE(other.SendTo("still heard", "127.0.0.1", port));
  ASSERT_TRUE(test::Eventually([&] { return Count() == 2; }));
  std::this_thread::sleep_for(50ms);
  std::fflush(stdout);
  const std::string out = test::GetCapturedStdout();
  EXPECT_EQ(out.find("Error receiving UDP packet"), std::string::npos) << out;
  const std::string line = "UDP reply to 127.0.0.1:" + std::to_string(gonePort) +
                           " refused: nothing listens on that port\n";
  const size_t first = out.find(line);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << "more than one line a second:\n"
                                                          << out;
}
