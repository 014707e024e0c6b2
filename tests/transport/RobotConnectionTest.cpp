#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CapturedOutput.h"
#include "LoopbackPeers.h"
#include "pyx/transport/RobotConnection.h"
#include "pyx/transport/TcpConnection.h"

using namespace std::chrono_literals;
using ncl::AncillaryData;
using ncl::CommStatus;
using ncl::DataBuffer;
using ncl::RobotConnection;
using ncl::SocketInfo;

namespace {

constexpr uint16_t kUdp = RobotConnection::kUdpPort;
constexpr uint16_t kUdp2 = RobotConnection::kUdpSecondPort;
constexpr uint16_t kDs = RobotConnection::kDsTcpPort;
constexpr uint16_t kConsole = RobotConnection::kConsoleTcpPort;

struct Datagram {
  SocketInfo peer;
  std::string bytes;
  bool secondPort;
};

class RobotConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::pair<int, uint16_t> ports[] = {
        {SOCK_DGRAM, kUdp}, {SOCK_DGRAM, kUdp2}, {SOCK_STREAM, kDs}, {SOCK_STREAM, kConsole}};
    for (const auto& [type, port] : ports) {
      ASSERT_TRUE(test::PortIsFree(type, port))
          << (type == SOCK_DGRAM ? "UDP" : "TCP") << " port " << port
          << " is held by another process; the driver-station transport tests need it free";
    }
  }

  RobotConnection::Callbacks MakeCallbacks() {
    RobotConnection::Callbacks cbs;
    cbs.udpData = [this](SocketInfo peer, AncillaryData anc, DataBuffer buf, bool second) {
      {
        std::scoped_lock lock{mutex};
        datagrams.push_back(
            {peer, std::string{reinterpret_cast<char*>(buf.Data()), buf.Length()}, second});
      }
      if (onUdp) {
        onUdp(peer, anc, buf, second);
      }
    };
    cbs.watchdogTimeout = [this] {
      if (++watchdogs == 1 && rearmOnce) {
        connection.UpdateWatchdogTimeoutTime(20ms);
      }
    };
    // A re-armed timer fired early: the timeout does not stand.
    cbs.disconnectTimeout = [this] {
      if (++disconnects == 1 && rearmOnce) {
        connection.UpdateDisconnectTimeoutTime(300ms);
        return false;
      }
      return true;
    };
    cbs.dsConnected = [this] { ++dsConnects; };
    cbs.dsData = [this](DataBuffer buf) {
      std::scoped_lock lock{mutex};
      dsBytes.append(reinterpret_cast<char*>(buf.Data()), buf.Length());
    };
    return cbs;
  }

  CommStatus Start(bool bindAll, std::chrono::milliseconds watchdog = 125ms,
                   std::chrono::milliseconds disconnect = 500ms) {
    return connection.InitAndStartComms(MakeCallbacks(), watchdog, disconnect, bindAll);
  }

  ncl::StreamSendRequest Frame(const std::string& bytes) {
    ncl::StreamSendRequest r = requests.CreateRequest();
    r.CreateOStream() << bytes;
    return r;
  }

  size_t DatagramCount() {
    std::scoped_lock lock{mutex};
    return datagrams.size();
  }
  std::string DsBytes() {
    std::scoped_lock lock{mutex};
    return dsBytes;
  }
  bool AllRequestsReturned() {
    return requests.FreeRequestCount() == requests.RequestCount() &&
           requests.BufferPool().FreeCount() == requests.BufferPool().BlockCount();
  }
  bool ReceivePoolsFull() {
    const auto c = connection.GetPoolCounts();
    return c.udpFree == c.udpBlocks && c.tcpFree == c.tcpBlocks;
  }

  std::mutex mutex;
  std::vector<Datagram> datagrams;
  std::string dsBytes;
  std::atomic<int> watchdogs{0};
  std::atomic<int> disconnects{0};
  std::atomic<int> dsConnects{0};
  std::atomic<int> udpReplies{0};
  bool rearmOnce = false;
  std::function<void(SocketInfo, AncillaryData, DataBuffer&, bool)> onUdp;
  // Declared before the connection: built before it, destroyed after it.
  ncl::StreamSendRequestPool requests{4096};
  RobotConnection connection;
};

}  // namespace

TEST_F(RobotConnectionTest, BindAllOffDeliversPort1110AndDropsPort1115Unseen) {
  ASSERT_EQ(Start(false), CommStatus::Ok);
  test::UdpPeer peer;
  ASSERT_TRUE(peer.SendTo("on the second port", "127.0.0.1", kUdp2));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(peer.SendTo("on the first port", "127.0.0.1", kUdp));
  ASSERT_TRUE(test::Eventually([&] { return DatagramCount() == 1; }));
  std::this_thread::sleep_for(50ms);
  std::scoped_lock lock{mutex};
  ASSERT_EQ(datagrams.size(), 1u);
  EXPECT_EQ(datagrams[0].bytes, "on the first port");
  EXPECT_FALSE(datagrams[0].secondPort);
  EXPECT_EQ(datagrams[0].peer.address, INADDR_LOOPBACK);
  EXPECT_EQ(datagrams[0].peer.port, peer.port());
}

TEST_F(RobotConnectionTest, BindAllOnDeliversBothPortsAndRepliesLeaveFromTheArrivalAddress) {
  onUdp = [this](SocketInfo peer, AncillaryData anc, DataBuffer& buf, bool second) {
    auto sent = connection.SendUdp(buf.GetBuffer(), peer, anc, second);
    EXPECT_TRUE(sent.has_value());
  };
  ASSERT_EQ(Start(true), CommStatus::Ok);
  test::UdpPeer peer;
  ASSERT_TRUE(peer.SendTo("to 1115", "127.0.0.1", kUdp2));
  auto reply = peer.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes, "to 1115");
  EXPECT_EQ(ntohs(reply->from.sin_port), kUdp2);
  // 127.0.0.2 is another address of the loopback interface.
  ASSERT_TRUE(peer.SendTo("to 1110", "127.0.0.2", kUdp));
  reply = peer.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes, "to 1110");
  EXPECT_EQ(ntohs(reply->from.sin_port), kUdp);
  EXPECT_EQ(ntohl(reply->from.sin_addr.s_addr), 0x7F000002u);
  std::scoped_lock lock{mutex};
  ASSERT_EQ(datagrams.size(), 2u);
  EXPECT_TRUE(datagrams[0].secondPort);
  EXPECT_FALSE(datagrams[1].secondPort);
}

TEST_F(RobotConnectionTest, TimeoutsRunOnlyAfterARestartAndTheDisconnectEndsTheDsLink) {
  rearmOnce = true;
  onUdp = [this](SocketInfo, AncillaryData, DataBuffer&, bool) { connection.RestartTimeouts(); };
  ASSERT_EQ(Start(false, 30ms, 60ms), CommStatus::Ok);
  test::TcpPeer ds{"127.0.0.1", kDs};
  ASSERT_TRUE(ds.ok());
  ASSERT_TRUE(test::Eventually([&] { return dsConnects.load() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(watchdogs.load(), 0);
  EXPECT_EQ(disconnects.load(), 0);
  test::UdpPeer peer;
  ASSERT_TRUE(peer.SendTo("control", "127.0.0.1", kUdp));
  // Each fires once, is re-armed once from its own callback, and fires once more. The
  // disconnect timeout that was re-armed did not stand: the driver station keeps its
  // connection until the one that stands.
  ASSERT_TRUE(test::Eventually([&] { return disconnects.load() == 1; }));
  EXPECT_FALSE(ds.SeesEnd(200ms)) << "a disconnect timeout that did not stand ended the link";
  EXPECT_EQ(disconnects.load(), 1);
  ASSERT_TRUE(test::Eventually([&] { return watchdogs.load() == 2 && disconnects.load() == 2; }));
  EXPECT_TRUE(ds.SeesEnd());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(watchdogs.load(), 2);
  EXPECT_EQ(disconnects.load(), 2);
}

TEST_F(RobotConnectionTest, ADisconnectTimeoutLeavesAConnectionMadeWhileTheDatagramsWereMissing) {
  onUdp = [this](SocketInfo, AncillaryData, DataBuffer&, bool) { connection.RestartTimeouts(); };
  ASSERT_EQ(Start(false, 3000ms, 400ms), CommStatus::Ok);
  test::UdpPeer peer;
  ASSERT_TRUE(peer.SendTo("control", "127.0.0.1", kUdp));
  ASSERT_TRUE(test::Eventually([&] { return DatagramCount() == 1; }));
  // The driver station comes back on TCP within the period; the timeout stands all the same.
  std::this_thread::sleep_for(100ms);
  test::TcpPeer ds{"127.0.0.1", kDs};
  ASSERT_TRUE(ds.ok());
  ASSERT_TRUE(test::Eventually([&] { return disconnects.load() == 1; }));
  EXPECT_FALSE(ds.SeesEnd(300ms)) << "the timeout ended a connection made after the datagrams";
  // A connection that was there at the last datagram is ended.
  ASSERT_TRUE(peer.SendTo("control", "127.0.0.1", kUdp));
  ASSERT_TRUE(test::Eventually([&] { return disconnects.load() == 2; }));
  EXPECT_TRUE(ds.SeesEnd());
}

TEST_F(RobotConnectionTest, ASecondDriverStationConnectionReplacesTheFirst) {
  ASSERT_EQ(Start(false), CommStatus::Ok);
  test::CaptureStdout();
  test::TcpPeer first{"127.0.0.1", kDs};
  ASSERT_TRUE(test::Eventually([&] { return dsConnects.load() == 1; }));
  test::TcpPeer second{"127.0.0.1", kDs};
  ASSERT_TRUE(test::Eventually([&] { return dsConnects.load() == 2; }));
  EXPECT_TRUE(first.SeesEnd());
  connection.SendStreamData(Frame("to the current one"));
  EXPECT_EQ(second.Read(18), "to the current one");
  ASSERT_TRUE(second.Send("from the driver station"));
  ASSERT_TRUE(test::Eventually([&] { return DsBytes() == "from the driver station"; }));
  connection.SendStreamData(Frame("still current"));
  EXPECT_EQ(second.Read(13), "still current");
  const std::string out = test::GetCapturedStdout();
  const std::string p1 = std::to_string(first.localPort());
  const std::string p2 = std::to_string(second.localPort());
  EXPECT_NE(out.find("New connection from remote 127.0.0.1[" + p1 + "]\n"), std::string::npos);
  EXPECT_NE(out.find("New connection replacing old connection\n"), std::string::npos);
  EXPECT_NE(out.find("New connection from remote 127.0.0.1[" + p2 + "]\n"), std::string::npos);
  EXPECT_NE(out.find("TCP Disconnected from remote 127.0.0.1[" + p1 + "]\n"), std::string::npos);
  EXPECT_EQ(out.find("TCP Disconnected from remote 127.0.0.1[" + p2 + "]\n"), std::string::npos);
}

TEST_F(RobotConnectionTest, ConsoleLinesReachEveryConsoleAndTheDriverStationFromOneSetOfBuffers) {
  ASSERT_EQ(Start(false), CommStatus::Ok);
  test::TcpPeer console1{"127.0.0.1", kConsole};
  test::TcpPeer console2{"127.0.0.1", kConsole};
  test::TcpPeer ds{"127.0.0.1", kDs};
  ASSERT_TRUE(console1.ok() && console2.ok() && ds.ok());
  ASSERT_TRUE(test::Eventually([&] { return dsConnects.load() == 1; }));
  std::this_thread::sleep_for(200ms);  // both console accepts have run by now

  std::string line(5000, '\0');
  for (size_t i = 0; i < line.size(); ++i) {
    line[i] = static_cast<char>(' ' + i % 90);
  }
  connection.SendConsoleStream(Frame(line));
  EXPECT_EQ(console1.Read(line.size()), line);
  EXPECT_EQ(console2.Read(line.size()), line);
  EXPECT_EQ(ds.Read(line.size()), line);
  ASSERT_TRUE(test::Eventually([&] { return AllRequestsReturned(); }));
  EXPECT_EQ(requests.BufferPool().BlockCount(), 2u);  // shared, not copied per connection

  // The consoles are written first and the driver station last: the kernel stamps each
  // delivery, and the stamps follow the order of the writes on the TCP loop.
  connection.SendConsoleStream(Frame("ordered\n"));
  const auto c1 = console1.ReadStamped(8);
  const auto c2 = console2.ReadStamped(8);
  const auto d = ds.ReadStamped(8);
  ASSERT_TRUE(c1 && c2 && d);
  EXPECT_EQ(c1->first, "ordered\n");
  EXPECT_EQ(d->first, "ordered\n");
  EXPECT_LT(c1->second, d->second);
  EXPECT_LT(c2->second, d->second);

  // Console clients only listen; what they send is dropped.
  ASSERT_TRUE(console1.Send("noise"));
  // Driver-station frames go to the driver station only.
  connection.SendStreamData(Frame("ds only"));
  EXPECT_EQ(ds.Read(7), "ds only");
  EXPECT_EQ(console1.Read(1, 50ms), "");
  EXPECT_EQ(DsBytes(), "");

  // Without a driver-station connection its frames are dropped; console lines still go out.
  test::CaptureStdout();
  ds.Close();
  ASSERT_TRUE(test::Eventually([&] { return ReceivePoolsFull(); }));
  // The loop prints the end of the driver station's connection before it lets the connection
  // go; then only the two consoles are left.
  ASSERT_TRUE(test::Eventually([&] { return connection.GetStreamCounts().connections == 2; }));
  connection.SendStreamData(Frame("nobody"));
  connection.SendConsoleStream(Frame("line"));
  EXPECT_EQ(console1.Read(4), "line");
  EXPECT_EQ(console2.Read(4), "line");
  ASSERT_TRUE(test::Eventually([&] { return AllRequestsReturned(); }));
  const std::string out = test::GetCapturedStdout();
  EXPECT_NE(out.find("TCP Disconnected from remote"), std::string::npos);
}

TEST_F(RobotConnectionTest, StreamSendsOutsideARunningStartAreDropped) {
  connection.SendStreamData(Frame("before"));
  connection.SendConsoleStream(Frame("before"));
  EXPECT_EQ(requests.FreeRequestCount(), requests.RequestCount());  // returned at once
  char byte = 0;
  auto sent = connection.SendUdp(wpi::net::uv::Buffer{&byte, 1}, SocketInfo{INADDR_LOOPBACK, 9},
                                 AncillaryData{}, false);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), UV_EBADF);
  connection.RestartTimeouts();  // no state: nothing happens
  connection.StopAllCallbacks();

  ASSERT_EQ(Start(false), CommStatus::Ok);
  connection.Stop();
  connection.SendStreamData(Frame("after"));
  EXPECT_TRUE(AllRequestsReturned());
  EXPECT_FALSE(connection
                   .SendUdp(wpi::net::uv::Buffer{&byte, 1}, SocketInfo{INADDR_LOOPBACK, 9},
                            AncillaryData{}, false)
                   .has_value());
}

TEST_F(RobotConnectionTest, AStartFailingAtAnyPortClosesWhatItOpenedAndEndsBothLoops) {
  struct Case {
    int type;
    uint16_t port;
  };
  for (const Case c : {Case{SOCK_DGRAM, kUdp}, Case{SOCK_DGRAM, kUdp2}, Case{SOCK_STREAM, kDs},
                       Case{SOCK_STREAM, kConsole}}) {
    SCOPED_TRACE("port " + std::to_string(c.port));
    const int holder = socket(AF_INET, c.type, 0);
    if (c.type == SOCK_STREAM) {
      int one = 1;  // earlier tests may leave the port in TIME_WAIT
      setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    }
    sockaddr_in a = test::Ipv4("127.0.0.1", c.port);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    if (c.type == SOCK_STREAM) {
      ASSERT_EQ(listen(holder, 1), 0);
    }
    const size_t threadsBefore = test::ThreadCount();
    test::CaptureStdout();
    EXPECT_EQ(Start(false), CommStatus::Failed);
    const std::string out = test::GetCapturedStdout();
    close(holder);
    EXPECT_EQ(test::WaitForThreadCount(threadsBefore), threadsBefore);
    if (c.type == SOCK_DGRAM) {
      EXPECT_NE(out.find("Port " + std::to_string(c.port) + " already in use\n"),
                std::string::npos);
    }
    for (const Case other : {Case{SOCK_DGRAM, kUdp}, Case{SOCK_DGRAM, kUdp2},
                             Case{SOCK_STREAM, kDs}, Case{SOCK_STREAM, kConsole}}) {
      EXPECT_TRUE(test::PortIsFree(other.type, other.port)) << "port " << other.port;
    }
    char byte = 0;
    EXPECT_FALSE(connection
                     .SendUdp(wpi::net::uv::Buffer{&byte, 1}, SocketInfo{INADDR_LOOPBACK, 9},
                              AncillaryData{}, false)
                     .has_value());
  }
  // After the failures a start on free ports works.
  ASSERT_EQ(Start(false), CommStatus::Ok);
}

TEST_F(RobotConnectionTest, StopAllCallbacksQuiescesButKeepsConsolesUntilStop) {
  onUdp = [this](SocketInfo, AncillaryData, DataBuffer&, bool) { connection.RestartTimeouts(); };
  ASSERT_EQ(Start(false, 3000ms, 6000ms), CommStatus::Ok);
  test::TcpPeer console{"127.0.0.1", kConsole};
  test::TcpPeer ds{"127.0.0.1", kDs};
  ASSERT_TRUE(test::Eventually([&] { return dsConnects.load() == 1; }));
  std::this_thread::sleep_for(100ms);
  test::UdpPeer peer;
  ASSERT_TRUE(peer.SendTo("restart", "127.0.0.1", kUdp));
  ASSERT_TRUE(test::Eventually([&] { return DatagramCount() == 1; }));
  connection.StopAllCallbacks();
  EXPECT_TRUE(ds.SeesEnd());
  ASSERT_TRUE(peer.SendTo("unread", "127.0.0.1", kUdp));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(DatagramCount(), 1u);
  EXPECT_EQ(watchdogs.load(), 0);  // cancelled before expiry
  test::TcpPeer late{"127.0.0.1", kDs};
  EXPECT_TRUE(!late.ok() || late.SeesEnd(500ms) || dsConnects.load() == 1);
  EXPECT_EQ(dsConnects.load(), 1);
  connection.SendConsoleStream(Frame("still here"));
  EXPECT_EQ(console.Read(10), "still here");
  test::CaptureStdout();
  connection.Stop();
  const std::string out = test::GetCapturedStdout();
  EXPECT_TRUE(console.SeesEnd());
  EXPECT_NE(out.find("Successfully destructed Polled Udp Socket\n"), std::string::npos);
  EXPECT_NE(out.find("Successfully destructed TCP Listener\n"), std::string::npos);
  EXPECT_NE(out.find("Successfully destructed UvDatapathTimer\n"), std::string::npos);
  EXPECT_NE(out.find("Successfully destructed Uv Datapath\n"), std::string::npos);
}

TEST_F(RobotConnectionTest, DestructionWhileBothLoopsRunAndEveryPoolBufferComesBack) {
  onUdp = [this](SocketInfo peer, AncillaryData anc, DataBuffer& buf, bool second) {
    connection.RestartTimeouts();
    if (connection.SendUdp(buf.GetBuffer(), peer, anc, second)) {
      ++udpReplies;
    }
  };
  ASSERT_EQ(Start(false), CommStatus::Ok);
  test::TcpPeer console{"127.0.0.1", kConsole};
  test::TcpPeer ds{"127.0.0.1", kDs};
  ASSERT_TRUE(test::Eventually([&] { return dsConnects.load() == 1; }));
  // Stopped and joined however the test ends.
  std::jthread blaster{[](std::stop_token stop) {
    test::UdpPeer peer;
    while (!stop.stop_requested()) {
      peer.SendTo(std::string(200, 'd'), "127.0.0.1", kUdp);
      std::this_thread::sleep_for(200us);
    }
  }};
  std::thread driverStation{[&] {
    for (int i = 0; i < 200; ++i) {
      ds.Send(std::string(300, 't'));
    }
  }};
  std::thread sender{[&] {
    for (int i = 0; i < 300; ++i) {
      connection.SendConsoleStream(Frame("console line " + std::to_string(i) + "\n"));
      connection.SendStreamData(Frame(std::string(100, 's')));
    }
  }};
  sender.join();
  driverStation.join();
  ASSERT_TRUE(test::Eventually([&] { return udpReplies.load() > 20; }));
  ASSERT_TRUE(test::Eventually([&] { return DsBytes().size() == 200u * 300u; }));
  // Traffic keeps arriving while both loops are torn down.
  test::CaptureStdout();
  connection.Stop();
  static_cast<void>(test::GetCapturedStdout());
  blaster.request_stop();
  blaster.join();
  EXPECT_TRUE(ds.SeesEnd());
  EXPECT_TRUE(console.SeesEnd());
  EXPECT_TRUE(AllRequestsReturned());
  EXPECT_GT(requests.RequestCount(), 0u);
}

TEST_F(RobotConnectionTest, ReceivePoolsGetEveryBufferBack) {
  onUdp = [](SocketInfo, AncillaryData, DataBuffer&, bool) {};
  ASSERT_EQ(Start(true), CommStatus::Ok);
  test::TcpPeer ds{"127.0.0.1", kDs};
  test::TcpPeer console{"127.0.0.1", kConsole};
  ASSERT_TRUE(test::Eventually([&] { return dsConnects.load() == 1; }));
  test::UdpPeer peer;
  for (int i = 0; i < 100; ++i) {
    peer.SendTo(std::string(static_cast<size_t>(i * 14), 'u'), "127.0.0.1", i % 2 ? kUdp : kUdp2);
  }
  ASSERT_TRUE(ds.Send(std::string(20'000, 'r')));
  ASSERT_TRUE(console.Send(std::string(9'000, 'c')));
  ASSERT_TRUE(
      test::Eventually([&] { return DatagramCount() == 100 && DsBytes().size() == 20'000; }));
  ASSERT_TRUE(test::Eventually([&] { return ReceivePoolsFull(); }));
  const auto counts = connection.GetPoolCounts();
  EXPECT_GE(counts.udpBlocks, 1u);
  EXPECT_GE(counts.tcpBlocks, 1u);
}

// Senders on every path keep going while the connection is started and stopped over and over:
// a send that has passed its checks when the stop begins must finish before the state goes, and
// one made while a start is still building the state must not touch it: until the start has
// returned, a datagram send answers "not started" (UV_EBADF) and the pool counts are all zero.
// (Run under the sanitizers, a send reaching unfinished or freed state shows up here.)
TEST_F(RobotConnectionTest, SendsRacingRepeatedStartsAndStopsNeverReachTornDownState) {
  constexpr int kCycles = 60;
  test::UdpPeer sink;
  ASSERT_TRUE(sink.ok());
  std::atomic<bool> sending{true};
  std::atomic<int> udpSent{0};
  std::atomic<int> udpRefusedOtherwise{0};
  std::atomic<int> countsInconsistent{0};
  std::atomic<int> calls{0};
  std::vector<std::thread> senders;
  senders.emplace_back([&] {
    while (sending) {
      connection.SendStreamData(Frame("frame"));
      ++calls;
    }
  });
  senders.emplace_back([&] {
    while (sending) {
      connection.SendConsoleStream(Frame("console line\n"));
      ++calls;
    }
  });
  senders.emplace_back([&] {
    char byte = 'u';
    while (sending) {
      const auto sent =
          connection.SendUdp(wpi::net::uv::Buffer{&byte, 1},
                             SocketInfo{INADDR_LOOPBACK, sink.port()}, AncillaryData{}, false);
      if (sent) {
        ++udpSent;
      } else if (sent.error() != UV_EBADF) {
        ++udpRefusedOtherwise;
      }
      ++calls;
    }
  });
  senders.emplace_back([&] {
    while (sending) {
      const auto c = connection.GetPoolCounts();
      const bool none = c.udpBlocks == 0 && c.udpFree == 0 && c.tcpBlocks == 0 && c.tcpFree == 0;
      if (!none && (c.udpFree > c.udpBlocks || c.tcpFree > c.tcpBlocks)) {
        ++countsInconsistent;
      }
      ++calls;
    }
  });
  // A failure inside the cycles is noted and checked once the senders have been joined.
  std::string failure;
  test::CaptureStdout();
  for (int cycle = 0; cycle < kCycles && failure.empty(); ++cycle) {
    if (Start(false) != CommStatus::Ok) {
      failure = "start failed in cycle " + std::to_string(cycle) +
                " (does another process hold a driver-station port?)";
      break;
    }
    {
      // Connections give the sends somewhere to go; the stop closes them.
      test::TcpPeer console{"127.0.0.1", kConsole};
      test::TcpPeer ds{"127.0.0.1", kDs};
      const int before = calls.load();
      if (!test::Eventually([&] { return calls.load() > before + 20; })) {
        failure = "the senders stalled in cycle " + std::to_string(cycle);
      }
      if (cycle % 2 == 0) {
        connection.StopAllCallbacks();
      }
      connection.Stop();
    }
  }
  sending = false;
  for (auto& t : senders) {
    t.join();
  }
  const std::string out = test::GetCapturedStdout();
  ASSERT_EQ(failure, "") << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  EXPECT_GT(udpSent.load(), 0);
  EXPECT_EQ(udpRefusedOtherwise.load(), 0);
  EXPECT_EQ(countsInconsistent.load(), 0);
  // Every request handed to a send came back to its pool: none was lost in a teardown.
  EXPECT_TRUE(test::Eventually([&] { return AllRequestsReturned(); }));
}

// A peer that never reads, on either port, fills its write queue and then loses whole requests
// (one line says so, naming it and the limit), while a console viewer that reads gets every
// byte; the send buffers out at once stay bounded by the limit, which counts whole buffers
// (a short line holds one).
TEST_F(RobotConnectionTest, PeersThatNeverReadAreBoundedWhileAReaderGetsEveryByte) {
  struct Case {
    const char* name;
    std::vector<uint16_t> stalledPorts;
    size_t frameBytes;
    int frames;  // far more than the system's socket buffers between the two ends absorb
    int batch;   // frames sent before the reader reads them
  };
  const Case cases[] = {
      {"driver station, long frames", {kDs}, 64 * 1024, 640, 1},
      {"three console viewers, long frames", {kConsole, kConsole, kConsole}, 64 * 1024, 640, 1},
      {"three console viewers, short lines", {kConsole, kConsole, kConsole}, 100, 80'000, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Start(false), CommStatus::Ok);
    test::TcpPeer reader{"127.0.0.1", kConsole};
    std::vector<std::unique_ptr<test::TcpPeer>> stalled;
    for (uint16_t port : c.stalledPorts) {
      stalled.push_back(std::make_unique<test::TcpPeer>("127.0.0.1", port));
      ASSERT_TRUE(stalled.back()->ok());
    }
    ASSERT_TRUE(test::Eventually(
        [&] { return connection.GetStreamCounts().connections == 1 + c.stalledPorts.size(); }));

    test::CaptureStdout();
    bool intact = true;
    for (int i = 0; i < c.frames && intact; i += c.batch) {
      std::string expected;
      for (int j = i; j < i + c.batch; ++j) {
        const std::string frame(c.frameBytes, static_cast<char>('a' + j % 26));
        connection.SendConsoleStream(Frame(frame));
        expected += frame;
      }
      intact = reader.Read(expected.size()) == expected;
    }
    const RobotConnection::StreamCounts counts = connection.GetStreamCounts();
    std::fflush(stdout);
    const std::string out = test::GetCapturedStdout();
    EXPECT_TRUE(intact) << "the reading viewer lost or mixed bytes";
    EXPECT_LE(counts.largestQueue, ncl::TcpConnection::kMaxQueuedWriteBytes);
    EXPECT_GT(counts.droppedSends, 0u) << "the peers that never read were never full";
    // What can be out at once: each stalled queue's limit and the one request that may pass it
    // (a write is taken whenever the queue is empty), plus two of the reader's batches: the one
    // being sent, and the one before it. That one has been read whole, but its buffers come
    // back only when the loop runs its writes' completions, which on a busy machine can be
    // after this thread has taken the next batch's buffers.
    const size_t buffersPerFrame = (c.frameBytes + 4095) / 4096;
    const size_t bound = c.stalledPorts.size() *
                             (ncl::TcpConnection::kMaxQueuedWriteBytes / 4096 + buffersPerFrame) +
                         2 * static_cast<size_t>(c.batch) * buffersPerFrame;
    EXPECT_LE(requests.BufferPool().BlockCount(), bound);
    for (const auto& peer : stalled) {
      const std::string line = "TCP peer 127.0.0.1[" + std::to_string(peer->localPort()) +
                               "] is not reading: output past " +
                               std::to_string(ncl::TcpConnection::kMaxQueuedWriteBytes) +
                               " bytes of buffers is dropped\n";
      size_t seen = 0;
      for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
        ++seen;
      }
      EXPECT_EQ(seen, 1u) << "one line per stall, in:\n" << out.substr(0, 2000);
    }
    stalled.clear();
    reader.Close();
    connection.Stop();
    EXPECT_TRUE(AllRequestsReturned());
  }
}

namespace {

size_t CountLines(const std::string& out, const std::string& start) {
  size_t count = 0;
  for (size_t at = 0; (at = out.find(start, at)) != std::string::npos; at += start.size()) {
    if (at == 0 || out[at - 1] == '\n') ++count;
  }
  return count;
}

}  // namespace

TEST_F(RobotConnectionTest, ConsoleViewersPastTheCapAreClosedAndTheOthersKeepTheirLines) {
  ASSERT_EQ(Start(false), CommStatus::Ok);
  constexpr size_t kCap = RobotConnection::kMaxConsoleConnections;
  std::vector<std::unique_ptr<test::TcpPeer>> viewers;
  for (size_t i = 0; i < kCap; ++i) {
    viewers.push_back(std::make_unique<test::TcpPeer>("127.0.0.1", kConsole));
    ASSERT_TRUE(viewers.back()->ok());
  }
  ASSERT_TRUE(test::Eventually([&] { return connection.GetStreamCounts().connections == kCap; }));
  // The viewers' own lines used up this second's share of connection lines; the refusals
  // come in the next one.
  std::this_thread::sleep_for(1100ms);

  test::CaptureStdout();
  constexpr size_t kLate = 3;
  std::vector<std::unique_ptr<test::TcpPeer>> late;
  for (size_t i = 0; i < kLate; ++i) {
    late.push_back(std::make_unique<test::TcpPeer>("127.0.0.1", kConsole));
  }
  for (auto& peer : late) EXPECT_TRUE(peer->SeesEnd()) << "a viewer past the cap stayed";
  const std::string out = test::GetCapturedStdout();
  EXPECT_EQ(CountLines(out, "Console connection from remote 127.0.0.1["), kLate) << out;
  EXPECT_NE(out.find("refused: 16 viewers (at most 16)\n"), std::string::npos) << out;
  EXPECT_EQ(connection.GetStreamCounts().connections, kCap);

  connection.SendConsoleStream(Frame("for the viewers\n"));
  for (auto& viewer : viewers) EXPECT_EQ(viewer->Read(16), "for the viewers\n");

  // Once one leaves, a newcomer has its place.
  viewers.front()->Close();
  ASSERT_TRUE(
      test::Eventually([&] { return connection.GetStreamCounts().connections == kCap - 1; }));
  test::TcpPeer newcomer{"127.0.0.1", kConsole};
  ASSERT_TRUE(test::Eventually([&] { return connection.GetStreamCounts().connections == kCap; }));
  connection.SendConsoleStream(Frame("welcome\n"));
  EXPECT_EQ(newcomer.Read(8), "welcome\n");
}

TEST(RobotConnectionLimits, AConsoleViewerIsAdmittedBelowTheCapWithDescriptorsToSpare) {
  constexpr size_t kCap = RobotConnection::kMaxConsoleConnections;
  constexpr uint64_t kReserve = RobotConnection::kReservedDescriptors;
  constexpr uint64_t kUnlimited = ~uint64_t{0};
  struct Case {
    size_t viewers;
    int descriptor;
    uint64_t limit;
    bool admitted;
  };
  const Case cases[] = {
      {0, 10, 1024, true},
      {kCap - 1, 10, 1024, true},
      {kCap, 10, 1024, false},  // the cap, whatever the descriptors
      {kCap, 10, kUnlimited, false},
      {0, static_cast<int>(1024 - kReserve - 1), 1024,
       true},                                               // the last one that leaves the reserve
      {0, static_cast<int>(1024 - kReserve), 1024, false},  // it would eat into the reserve
      {0, 1000, 1024, false},
      {0, 10, kReserve, false},  // a limit below the reserve admits nobody
      {0, 100000, kUnlimited, true},
      {0, -1, 1024, true},  // no descriptor to judge: the cap alone
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RobotConnection::AdmitConsoleViewer(c.viewers, c.descriptor, c.limit), c.admitted)
        << c.viewers << " viewers, descriptor " << c.descriptor << ", limit " << c.limit;
  }
}

TEST_F(RobotConnectionTest, ConnectionLinesOfPeersFightingForTheDriverStationAreLimited) {
  ASSERT_EQ(Start(false), CommStatus::Ok);
  // One capture over the whole test: the loop prints a connection's lines when it takes the
  // connection, which may be well after the peer's connect has returned, and a line printed
  // between two captures would be seen by neither.
  test::StdoutCapture capture;
  const auto start = std::chrono::steady_clock::now();
  constexpr int kConnections = 60;
  {
    std::unique_ptr<test::TcpPeer> current;
    for (int i = 0; i < kConnections; ++i) {
      current = std::make_unique<test::TcpPeer>("127.0.0.1", kDs);  // replaces the one before
      ASSERT_TRUE(current->ok());
      ASSERT_TRUE(test::Eventually([&] { return dsConnects.load() == i + 1; }));
    }
    test::TcpPeer viewer{"127.0.0.1", kConsole};
    ASSERT_TRUE(test::Eventually([&] { return connection.GetStreamCounts().connections == 2; }));
  }
  ASSERT_TRUE(test::Eventually([&] { return connection.GetStreamCounts().connections == 0; }));
  // Then, a second later, one more connection prints its line after the count of those held.
  bool counted = false;
  for (const auto end = start + 10s; !counted && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(100ms);
    const int accepted = dsConnects.load();
    test::TcpPeer late{"127.0.0.1", kDs};
    ASSERT_TRUE(late.ok());
    // The loop prints the count, if it is due, before it tells of the connection.
    ASSERT_TRUE(test::Eventually([&] { return dsConnects.load() == accepted + 1; }));
    counted = capture.Text().find(" TCP connection lines not printed (at most 10 a second)\n") !=
              std::string::npos;
  }
  // The last connection's end has been printed (or held) once it is gone.
  ASSERT_TRUE(test::Eventually([&] { return connection.GetStreamCounts().connections == 0; }));
  const std::string out = capture.Text();
  // Measured after the text was read: every line counted below was printed by now.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(counted) << "no line counted the connection lines held back";
  // Every connection asked for three lines (new, replacing, disconnected); the viewer two.
  const size_t lines = CountLines(out, "New connection") + CountLines(out, "TCP Disconnected") +
                       CountLines(out, "New console connection") +
                       CountLines(out, "TCP Console disconnected");
  // Each window of a second opened by a line prints at most the limit.
  const auto windows = static_cast<size_t>(seconds) + 1;
  EXPECT_LE(lines, windows * RobotConnection::kConnectionLinesPerSecond) << out;
  EXPECT_LT(lines, size_t{3} * kConnections);
}
