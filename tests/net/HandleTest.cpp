/*
 * Tests the handle wrappers on a loop driven by EventLoopRunner: timers, the cross-thread
 * AsyncFunction and Async, UDP and TCP over loopback, socket polling, address lookup and
 * conversion, the hostname, and the multicast announcer. Each test creates its handles inside
 * ExecSync and waits on a ManualResetEvent that a loop callback sets. It then resets its shared
 * pointers inside another ExecSync, so handles are released on the loop thread. Servers bind port
 * 0, and PortOf reads the chosen port back for their clients.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "pyx/net/EventLoopRunner.h"
#include "pyx/net/Hostname.h"
#include "pyx/net/MulticastServiceAnnouncer.h"
#include "pyx/net/uv/Async.h"
#include "pyx/net/uv/GetAddrInfo.h"
#include "pyx/net/uv/NetworkUtil.h"
#include "pyx/net/uv/Poll.h"
#include "pyx/net/uv/Tcp.h"
#include "pyx/net/uv/Timer.h"
#include "pyx/net/uv/Udp.h"
#include "pyx/platform/ManualResetEvent.h"

using namespace std::chrono_literals;
using wpi::net::EventLoopRunner;
using wpi::net::uv::Buffer;
using wpi::net::uv::Loop;
using wpi::net::uv::Timer;

namespace {

// Returns the port a bound socket ended up on, so a server can bind port 0 and a client can learn
// the port; the IP text is thrown away.
unsigned PortOf(const sockaddr_storage& addr) {
  unsigned port = 0;
  std::string ip;
  wpi::net::uv::AddrToName(addr, &ip, &port);
  return port;
}

}  // namespace

TEST(Timer, OneShotFiresOnceAndRepeatingUntilStopped) {
  EventLoopRunner runner;
  wpi::util::ManualResetEvent repeatedThrice;
  std::atomic<int> once{0};
  std::atomic<int> repeats{0};
  // Held outside the lambda because its own timeout callback stops it through this pointer.
  std::shared_ptr<Timer> repeating;
  runner.ExecSync([&](Loop& loop) {
    auto single = Timer::Create(loop);
    single->timeout.connect([&] { ++once; });
    single->Start(Timer::Time{1});
    repeating = Timer::Create(loop);
    repeating->timeout.connect([&] {
      // Stops on the third timeout from inside its callback; the 20 ms sleep below gives any extra
      // firing time to show up as a count above 3, or once above 1.
      if (++repeats == 3) {
        repeating->Stop();
        repeatedThrice.Set();
      }
    });
    repeating->Start(Timer::Time{1}, Timer::Time{1});
  });
  ASSERT_TRUE(repeatedThrice.WaitFor(10s));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(once.load(), 1);
  EXPECT_EQ(repeats.load(), 3);
  // Released on the loop thread, like every handle in these tests.
  runner.ExecSync([&](Loop&) { repeating.reset(); });
}

TEST(Timer, ClosingASingleShotCancelsIt) {
  EventLoopRunner runner;
  std::atomic<bool> fired{false};
  runner.ExecSync([&](Loop& loop) {
    // Closed at once, well before its 20 ms delay; the 60 ms sleep gives a missed cancel time to
    // fire.
    auto t = Timer::SingleShot(loop, Timer::Time{20}, [&] { fired = true; });
    ASSERT_TRUE(t);
    t->Close();
  });
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(fired.load());
}

TEST(AsyncFunction, ReturnsTheLoopsResultToAnotherThread) {
  EventLoopRunner runner;
  std::shared_ptr<wpi::net::uv::AsyncFunction<int(int)>> twice;
  runner.ExecSync([&](Loop& loop) {
    // Each call is answered through the promise with twice its argument, so 21 gives 42.
    twice = wpi::net::uv::AsyncFunction<int(int)>::Create(
        loop, [](wpi::util::promise<int> p, int v) { p.set_value(v * 2); });
  });
  EXPECT_EQ((*twice)(21).get(), 42);
  // Closed on the loop thread; later calls get a broken promise.
  runner.ExecSync([&](Loop&) { twice->Close(); });
  auto dropped = (*twice)(1);  // closed: the promise is broken, not left hanging
  EXPECT_THROW(dropped.get(), std::future_error);
  runner.ExecSync([&](Loop&) { twice.reset(); });
}

TEST(Async, WakesTheLoopFromAnotherThread) {
  EventLoopRunner runner;
  wpi::util::ManualResetEvent woke;
  std::shared_ptr<wpi::net::uv::Async> async;
  runner.ExecSync([&](Loop& loop) {
    async = wpi::net::uv::Async::Create(loop);
    async->wakeup.connect([&] { woke.Set(); });
  });
  // Sent from the test thread, so the wakeup signal proves a cross-thread wake.
  async->Send();
  EXPECT_TRUE(woke.WaitFor(10s));
  runner.ExecSync([&](Loop&) { async.reset(); });
}

TEST(Udp, ExchangesDatagramsOnLoopback) {
  EventLoopRunner runner;
  wpi::util::ManualResetEvent replied;
  std::string reply;
  std::shared_ptr<wpi::net::uv::Udp> server;
  std::shared_ptr<wpi::net::uv::Udp> client;
  runner.ExecSync([&](Loop& loop) {
    server = wpi::net::uv::Udp::Create(loop);
    server->Bind("127.0.0.1", 0);
    // Echoes each datagram with "!" appended, for example "hello" becomes "hello!". The text goes
    // into a heap string because Send completes later, and its completion callback deletes it.
    server->received.connect([&](Buffer& buf, size_t n, const sockaddr& from, unsigned) {
      std::string text{buf.base, n};
      text += "!";
      auto* copy = new std::string{text};
      Buffer out{copy->data(), copy->size()};
      server->Send(&from, {&out, 1}, [copy](std::span<Buffer>, wpi::net::uv::Error err) {
        EXPECT_FALSE(err);
        delete copy;
      });
    });
    server->StartRecv();
    client = wpi::net::uv::Udp::Create(loop);
    // Connected to the server's chosen port, so TrySend can pass nullptr for the address; all 5
    // bytes must go at once.
    client->Connect("127.0.0.1", PortOf(server->GetSock()));
    client->received.connect([&](Buffer& buf, size_t n, const sockaddr&, unsigned) {
      reply.assign(buf.base, n);
      replied.Set();
    });
    client->StartRecv();
    static char hello[] = "hello";
    Buffer msg{hello, 5};
    EXPECT_EQ(client->TrySend(nullptr, {&msg, 1}), 5);
  });
  ASSERT_TRUE(replied.WaitFor(10s));
  EXPECT_EQ(reply, "hello!");
  runner.ExecSync([&](Loop&) {
    server.reset();
    client.reset();
  });
}

TEST(Tcp, ConnectsWritesReadsAndSeesTheEnd) {
  EventLoopRunner runner;
  wpi::util::ManualResetEvent ended;
  wpi::util::ManualResetEvent connected;
  std::string received;
  std::shared_ptr<wpi::net::uv::Tcp> listener;
  std::shared_ptr<wpi::net::uv::Tcp> accepted;
  std::shared_ptr<wpi::net::uv::Tcp> client;
  runner.ExecSync([&](Loop& loop) {
    listener = wpi::net::uv::Tcp::Create(loop);
    listener->Bind("127.0.0.1", 0);
    // The accepted stream collects every chunk until end arrives, then closes and signals.
    listener->connection.connect([&] {
      accepted = listener->Accept();
      ASSERT_TRUE(accepted);
      accepted->data.connect([&](Buffer& buf, size_t n) { received.append(buf.base, n); });
      accepted->end.connect([&] {
        accepted->Close();
        ended.Set();
      });
      accepted->StartRead();
    });
    listener->Listen();
    client = wpi::net::uv::Tcp::Create(loop);
    client->SetNoDelay(true);
    // Writes only after connecting; once the write completes the client shuts down its sending
    // side, which is what raises end at the server.
    client->Connect("127.0.0.1", PortOf(listener->GetSock()), [&] {
      connected.Set();
      static char text[] = "stream bytes";
      // sizeof minus 1 drops the terminator, sending the 12 characters of "stream bytes"; the
      // static storage stays valid until the write completes.
      Buffer b{text, sizeof(text) - 1};
      client->Write({&b, 1}, [&](std::span<Buffer>, wpi::net::uv::Error err) {
        EXPECT_FALSE(err);
        client->Shutdown([&] { client->Close(); });
      });
    });
  });
  ASSERT_TRUE(connected.WaitFor(10s));
  ASSERT_TRUE(ended.WaitFor(10s));
  EXPECT_EQ(received, "stream bytes");
  runner.ExecSync([&](Loop&) {
    listener.reset();
    accepted.reset();
    client.reset();
  });
}

TEST(Tcp, ConnectToAClosedPortReportsAnError) {
  EventLoopRunner runner;
  // A port that was just free: bind, read it, close.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding port 0 lets the system pick a free port, which getsockname then reads back.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Closed before connecting, so the port has no listener and the connect is refused.
  close(fd);
  wpi::util::ManualResetEvent failed;
  std::shared_ptr<wpi::net::uv::Tcp> client;
  runner.ExecSync([&](Loop& loop) {
    client = wpi::net::uv::Tcp::Create(loop);
    client->error.connect([&](wpi::net::uv::Error err) {
      EXPECT_EQ(err.code(), UV_ECONNREFUSED);
      failed.Set();
    });
    // The connect callback must never run; only error, with UV_ECONNREFUSED, may fire.
    client->Connect("127.0.0.1", ntohs(addr.sin_port), [] { ADD_FAILURE() << "connected"; });
  });
  EXPECT_TRUE(failed.WaitFor(10s));
  runner.ExecSync([&](Loop&) { client.reset(); });
}

TEST(Poll, ReportsASocketReadable) {
  EventLoopRunner runner;
  int fds[2];
  // Writing one byte into fds[1] makes fds[0] readable.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, fds), 0);
  wpi::util::ManualResetEvent readable;
  std::shared_ptr<wpi::net::uv::Poll> poll;
  runner.ExecSync([&](Loop& loop) {
    poll = wpi::net::uv::Poll::CreateSocket(loop, fds[0]);
    poll->pollEvent.connect([&](int events) {
      if ((events & UV_READABLE) != 0) {
        char c;
        // Reading the byte and stopping keep the same readiness from being reported again.
        EXPECT_EQ(read(fds[0], &c, 1), 1);
        poll->Stop();
        readable.Set();
      }
    });
    poll->Start(UV_READABLE);
  });
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_TRUE(readable.WaitFor(10s));
  runner.ExecSync([&](Loop&) { poll.reset(); });
  // The poll is released and the loop stopped before the descriptors close, so the loop no longer
  // watches fds[0] at that point.
  runner.Stop();
  close(fds[0]);
  close(fds[1]);
}

TEST(GetAddrInfo, ResolvesANumericAddressOnTheLoop) {
  EventLoopRunner runner;
  wpi::util::ManualResetEvent done;
  std::string ip;
  unsigned port = 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  runner.ExecSync([&](Loop& loop) {
    wpi::net::uv::GetAddrInfo(
        loop,
        [&](wpi::net::uv::Error err, const addrinfo* res) {
          EXPECT_FALSE(err);
          if (res != nullptr) {
            wpi::net::uv::AddrToName(*res->ai_addr, &ip, &port);
          }
          done.Set();
        },
        "127.0.0.1", "5810", &hints);
  });
  ASSERT_TRUE(done.WaitFor(10s));
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(port, 5810u);
}

TEST(NetworkUtil, RejectsTextThatIsNotAnIpv4Address) {
  sockaddr_in addr{};
  EXPECT_LT(wpi::net::uv::NameToAddr("not-an-address", 1, &addr), 0);
  EXPECT_LT(wpi::net::uv::NameToAddr(std::string(100, '1'), 1, &addr), 0);
  EXPECT_EQ(wpi::net::uv::NameToAddr("127.0.0.1", 80, &addr), 0);
  EXPECT_EQ(ntohs(addr.sin_port), 80);
}

TEST(Hostname, IsTheMachinesName) {
  char expected[256] = {};
  // Passing one less than the size leaves the zeroed last byte as a terminator, even if the name
  // is cut short.
  ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
  EXPECT_EQ(wpi::net::GetHostname(), expected);
}

TEST(MulticastServiceAnnouncer, WithoutAReachableResponderStartAndStopDoNothing) {
  const std::pair<std::string, std::string> txt[] = {{"team", ""}};
  wpi::net::MulticastServiceAnnouncer announcer{"robot", "_PyxCore._tcp", 1740, txt};
  // Skipped when a responder is present; otherwise two rounds of Start and Stop must do nothing
  // and leave no implementation.
  if (announcer.HasImplementation()) {
    GTEST_SKIP() << "an mDNS responder is running on this machine";
  }
  announcer.Start();
  announcer.Stop();
  announcer.Start();
  EXPECT_FALSE(announcer.HasImplementation());
}
