/*
 * Exercises TcpListener and TcpConnection over loopback sockets, with a UvDatapath whose event
 * loop runs on an EventLoopRunner thread. The fixture listens on an ephemeral port and, unless a
 * test supplies its own policy, starts a TcpConnection for each accepted context and records its
 * bytes, chunk sizes and disconnect count. Callbacks run on the loop thread while assertions run
 * on the test thread, so shared state is read under the fixture mutex, through atomics, or inside
 * dp.RunSync. The tests cover ordered delivery, return of pooled buffers, Shutdown and Close from
 * another thread, refusal of calls made off the loop, rate-limited end-of-connection log lines,
 * shared send requests, and failed writes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CapturedOutput.h"
#include "LoopbackPeers.h"
#include "pyx/net/EventLoopRunner.h"
#include "pyx/platform/ManualResetEvent.h"
#include "pyx/transport/LogLimiter.h"
#include "pyx/transport/TcpConnection.h"

using namespace std::chrono_literals;
using ncl::CommStatus;
using ncl::DataBuffer;
using ncl::TcpConnection;
using ncl::TcpNewConnectionContext;
using wpi::net::uv::Loop;

namespace {

// A listener on an ephemeral loopback port whose accepted connections are kept in a list,
// each with its received bytes and its disconnect count.
class TcpTest : public ::testing::Test {
 protected:
  // One record per accepted connection; bytes and chunkSizes are written by the data callback on
  // the loop thread and read only under the fixture mutex, while disconnects is atomic because
  // tests poll it without the lock.
  struct Accepted {
    std::shared_ptr<TcpConnection> connection;
    std::string bytes;
    std::vector<size_t> chunkSizes;
    std::atomic<int> disconnects{0};
    std::string remote;
  };

  void SetUp() override {
    // The end-line limit is static, so it is reset here; otherwise lines counted by an earlier
    // test could hold back lines this test expects.
    TcpConnection::ResetEndLineLimit();
    ASSERT_EQ(dp.Init(runner), CommStatus::Ok);
  }
  void TearDown() override {
    // The listener is replaced first so no new connection is accepted during the closes below.
    listener = ncl::TcpListener{};
    std::vector<std::shared_ptr<TcpConnection>> keep;
    {
      std::scoped_lock lock{mutex};
      for (auto& a : accepted) {
        keep.push_back(a->connection);
      }
    }
    // Connections are closed outside the lock: Close returns only after the disconnect, and a data
    // callback waiting for the same mutex on the loop thread could otherwise block it.
    for (auto& c : keep) {
      if (c) {
        c->Close();
      }
    }
  }

  // policy decides what the listener's callback does with each context.
  void Listen(std::function<void(TcpNewConnectionContext&)> policy = nullptr) {
    ncl::TcpListenerCallbacks cbs;
    // A policy replaces the default handling entirely; a context it does not Start is closed
    // without a disconnect callback.
    cbs.newConnection = [this, policy](TcpNewConnectionContext& ctx) {
      if (policy) {
        policy(ctx);
        return;
      }
      auto entry = std::make_shared<Accepted>();
      entry->remote = ctx.RemoteAddressString();
      entry->connection = std::make_shared<TcpConnection>();
      ncl::TcpConnectionCallbacks c;
      // A raw pointer is enough because entry is kept in accepted for the fixture's lifetime.
      Accepted* raw = entry.get();
      c.data = [this, raw](DataBuffer b) {
        std::scoped_lock lock{mutex};
        raw->bytes.append(reinterpret_cast<char*>(b.Data()), b.Length());
        raw->chunkSizes.push_back(b.Length());
      };
      c.disconnected = [raw] { ++raw->disconnects; };
      EXPECT_EQ(entry->connection->Start(ctx, &pool, std::move(c)), CommStatus::Ok);
      // The entry is published only after Start, so WaitAccepted never returns a connection that
      // has not been started.
      std::scoped_lock lock{mutex};
      accepted.push_back(entry);
    };
    // Port 0 lets the system pick a free port; LocalPort reports the one bound.
    ASSERT_EQ(listener.InitAndStartListening(dp, 0, "127.0.0.1", std::move(cbs)), CommStatus::Ok);
    port = listener.LocalPort();
    ASSERT_NE(port, 0);
  }
  std::shared_ptr<Accepted> WaitAccepted(size_t index) {
    // Polls until the entry at index exists; on timeout it returns nullptr, which callers check
    // with ASSERT.
    EXPECT_TRUE(test::Eventually([&] {
      std::scoped_lock lock{mutex};
      return accepted.size() > index;
    }));
    std::scoped_lock lock{mutex};
    return accepted.size() > index ? accepted[index] : nullptr;
  }
  std::string BytesOf(const Accepted& a) {
    std::scoped_lock lock{mutex};
    return a.bytes;
  }
  // The pool is used on the loop thread only; read its counts there.
  std::pair<size_t, size_t> PoolCounts() {
    std::pair<size_t, size_t> counts;
    // Both counts are taken in one RunSync call so they describe the same moment on the loop
    // thread.
    dp.RunSync([&](Loop&) { counts = {pool.BlockCount(), pool.FreeCount()}; });
    return counts;
  }

  wpi::net::EventLoopRunner runner;
  ncl::UvDatapath dp;
  // The 4096 here is the bound that the received chunk sizes are checked against below.
  ncl::SingleThreadedDataBufferPool pool{4096};
  ncl::TcpListener listener;
  uint16_t port = 0;
  std::mutex mutex;
  std::vector<std::shared_ptr<Accepted>> accepted;
};

}  // namespace

TEST_F(TcpTest, ChunksArriveInOrderInPoolBuffersAndThePeersCloseEndsItOnce) {
  Listen();
  test::TcpPeer peer{"127.0.0.1", port};
  ASSERT_TRUE(peer.ok());
  auto a = WaitAccepted(0);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->remote, "127.0.0.1[" + std::to_string(peer.localPort()) + "]");
  // A repeating a..z pattern makes reordered or dropped chunks show up in the comparison.
  std::string big(10'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i % 26);
  }
  ASSERT_TRUE(peer.Send(big));
  ASSERT_TRUE(test::Eventually([&] { return BytesOf(*a).size() == big.size(); }));
  EXPECT_EQ(BytesOf(*a), big);
  {
    std::scoped_lock lock{mutex};
    // 10,000 bytes cannot fit in two chunks of at most 4096 bytes (8192), so at least three are
    // needed.
    EXPECT_GE(a->chunkSizes.size(), 3u);
    for (size_t n : a->chunkSizes) {
      EXPECT_GE(n, 1u);
      EXPECT_LE(n, 4096u);
    }
  }
  peer.Close();
  ASSERT_TRUE(test::Eventually([&] { return a->disconnects.load() == 1; }));
  // After the peer's close, a Shutdown must not raise a second disconnect; the sleep gives the
  // loop time to show one.
  a->connection->Shutdown();  // after the close: nothing more happens
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(a->disconnects.load(), 1);
  auto [blocks, free] = PoolCounts();
  // Equal counts mean every block taken for a read has gone back to the pool.
  EXPECT_EQ(blocks, free);
}

TEST_F(TcpTest, ShutdownThenCloseFromAnotherThread) {
  Listen();
  test::TcpPeer peer{"127.0.0.1", port};
  auto a = WaitAccepted(0);
  ASSERT_TRUE(a);
  // The second Shutdown must be harmless; the peer still sees exactly one end of stream.
  a->connection->Shutdown();
  a->connection->Shutdown();
  EXPECT_TRUE(peer.SeesEnd());
  ASSERT_TRUE(test::Eventually([&] { return a->disconnects.load() == 1; }));
  test::CaptureStdout();
  // A Close after a completed Shutdown only deletes the connection and prints the plain deletion
  // line.
  a->connection->Close();
  EXPECT_EQ(test::GetCapturedStdout(), "Successfully deleted TCP\n");
  EXPECT_EQ(a->disconnects.load(), 1);
}

TEST_F(TcpTest, CloseFromAnotherThreadReturnsAfterTheDisconnect) {
  Listen();
  test::TcpPeer peer{"127.0.0.1", port};
  auto a = WaitAccepted(0);
  ASSERT_TRUE(a);
  a->connection->Close();
  // Checked at once, without Eventually: a Close from the test thread waits until the disconnect
  // callback has run.
  EXPECT_EQ(a->disconnects.load(), 1);
  EXPECT_TRUE(peer.SeesEnd());
}

TEST_F(TcpTest, DroppingTheLastReferenceInsideDisconnectedIsSafe) {
  wpi::util::ManualResetEvent gone;
  Listen([&](TcpNewConnectionContext& ctx) {
    auto c = std::make_shared<TcpConnection>();
    ncl::TcpConnectionCallbacks cbs;
    cbs.data = [](DataBuffer) {};
    // The callback holds the only reference, so resetting it destroys the connection from inside
    // its own callback.
    cbs.disconnected = [self = c, &gone]() mutable {
      self.reset();  // the last reference
      gone.Set();
    };
    EXPECT_EQ(c->Start(ctx, &pool, std::move(cbs)), CommStatus::Ok);
  });
  test::CaptureStdout();
  {
    test::TcpPeer peer{"127.0.0.1", port};
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.Send("x"));
  }
  ASSERT_TRUE(gone.WaitFor(10s));
  // An empty RunSync waits until the loop has returned from the close callback that prints the
  // line.
  dp.RunSync([](Loop&) {});  // let the close callback return
  const std::string out = test::GetCapturedStdout();
  EXPECT_NE(out.find("Successfully deleted TCP from disconnect\n"), std::string::npos);
}

TEST_F(TcpTest, AConnectionNobodyStartsIsClosedWithoutADisconnect) {
  std::atomic<int> offered{0};
  // The policy only counts offers, so no connection ever takes the context.
  Listen([&](TcpNewConnectionContext&) { ++offered; });
  test::CaptureStdout();
  test::TcpPeer peer{"127.0.0.1", port};
  ASSERT_TRUE(peer.ok());
  EXPECT_TRUE(peer.SeesEnd());
  dp.RunSync([](Loop&) {});
  const std::string out = test::GetCapturedStdout();
  EXPECT_EQ(offered.load(), 1);
  EXPECT_NE(out.find("Successfully deleted not accepted TCP\n"), std::string::npos);
}

TEST_F(TcpTest, TheLinesOfConnectionsThatEndAreLimitedAcrossConnections) {
  // Peers that connect and go at once, as peers fighting for a port do: one line per
  // connection would let them fill the log.
  constexpr int kConnections = 200;
  std::atomic<int> offered{0};
  Listen([&](TcpNewConnectionContext&) { ++offered; });
  test::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  // Each peer connects and leaves at once, so every iteration produces one end line or one
  // held-back line.
  for (int i = 0; i < kConnections; ++i) {
    test::TcpPeer peer{"127.0.0.1", port};
    ASSERT_TRUE(peer.ok());
    EXPECT_TRUE(peer.SeesEnd());
  }
  dp.RunSync([](Loop&) {});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The first line of a later second brings the count of the lines held back.
  std::this_thread::sleep_for(std::chrono::microseconds(ncl::LogLimiter::kWindowUs) + 100ms);
  {
    test::TcpPeer peer{"127.0.0.1", port};
    ASSERT_TRUE(peer.ok());
    EXPECT_TRUE(peer.SeesEnd());
  }
  dp.RunSync([](Loop&) {});
  const std::string out = test::GetCapturedStdout();
  EXPECT_EQ(offered.load(), kConnections + 1);
  size_t lines = 0;
  for (size_t at = out.find("Successfully deleted"); at != std::string::npos;
       at = out.find("Successfully deleted", at + 1)) {
    ++lines;
  }
  // Each second that began allows its lines.
  const size_t allowed = TcpConnection::kEndLinesPerSecond * (static_cast<size_t>(seconds) + 2);
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, allowed) << "in " << seconds << " s";
  EXPECT_NE(out.find("TCP connection end lines not printed"), std::string::npos)
      << "the lines held back are counted";
}

TEST_F(TcpTest, StartOffTheLoopThreadIsRefusedAndReadsNothing) {
  auto connection = std::make_shared<TcpConnection>();
  std::atomic<int> chunks{0};
  std::atomic<int> disconnects{0};
  std::atomic<CommStatus> status{CommStatus::Ok};
  Listen([&](TcpNewConnectionContext& ctx) {
    // Hand the context to another thread, which starts it while the loop waits here.
    std::thread other{[&] {
      ncl::TcpConnectionCallbacks cbs;
      cbs.data = [&](DataBuffer) { ++chunks; };
      cbs.disconnected = [&] { ++disconnects; };
      status = connection->Start(ctx, &pool, std::move(cbs));
    }};
    other.join();
  });
  test::CaptureStdout();
  test::TcpPeer peer{"127.0.0.1", port};
  ASSERT_TRUE(peer.Send("unread"));
  ASSERT_TRUE(test::Eventually([&] { return status == CommStatus::NotCalledFromLoop; }));
  // The peer has already sent data; the pause shows that a refused Start never reads it.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(chunks.load(), 0);
  const std::string out = test::GetCapturedStdout();
  EXPECT_NE(out.find("Error, TcpConnection::Pimpl::Start not called from loop\n"),
            std::string::npos);
  // A refused connection still needs Close, which delivers exactly one disconnect.
  connection->Close();
  EXPECT_EQ(disconnects.load(), 1);
}

TEST_F(TcpTest, OneRequestWrittenOnTwoConnectionsReturnsItsBuffersOnce) {
  Listen();
  test::TcpPeer p1{"127.0.0.1", port};
  auto a1 = WaitAccepted(0);
  test::TcpPeer p2{"127.0.0.1", port};
  auto a2 = WaitAccepted(1);
  ASSERT_TRUE(a1 && a2);
  ncl::StreamSendRequestPool requests{4096};
  const std::string frame(6000, 'f');
  {
    // 6000 bytes in 4096-byte blocks need two buffer blocks.
    ncl::StreamSendRequest r = requests.CreateRequest();
    r.CreateOStream() << frame;
    ncl::StreamSendRequestBlock* block = r.Block();
    dp.RunSync([&](Loop&) {
      // r is passed as an lvalue here and moved only on the second call, so both connections write
      // the same buffers.
      a1->connection->SendStream(r);  // takes the embedded write storage
      EXPECT_EQ(block->writeSlot.load(), nullptr);
      a2->connection->SendStream(std::move(r));  // needs a write request of its own
    });
  }
  EXPECT_EQ(p1.Read(frame.size()), frame);
  EXPECT_EQ(p2.Read(frame.size()), frame);
  // The request returns to its pool once, after both writes are done, together with both of its
  // blocks.
  ASSERT_TRUE(test::Eventually([&] { return requests.FreeRequestCount() == 1; }));
  EXPECT_EQ(requests.BufferPool().BlockCount(), 2u);
  EXPECT_EQ(requests.BufferPool().FreeCount(), 2u);
}

TEST_F(TcpTest, SendStreamOffTheLoopIsRefusedAndReleasesTheRequest) {
  Listen();
  test::TcpPeer peer{"127.0.0.1", port};
  auto a = WaitAccepted(0);
  ASSERT_TRUE(a);
  ncl::StreamSendRequestPool requests{4096};
  ncl::StreamSendRequest r = requests.CreateRequest();
  r.CreateOStream() << std::string_view{"not sent"};
  test::CaptureStdout();
  // Called from the test thread, so SendStream refuses and prints an error.
  a->connection->SendStream(std::move(r));
  EXPECT_EQ(test::GetCapturedStdout(),
            "Error, TcpConnection::SendStream not called from loop\n");
  EXPECT_EQ(requests.FreeRequestCount(), 1u);
  // The peer must receive nothing within 50 ms.
  EXPECT_EQ(peer.Read(1, 50ms), "");
}

TEST_F(TcpTest, WritesToAResetPeerEndTheConnectionAndReturnEveryBuffer) {
  Listen();
  auto peer = std::make_unique<test::TcpPeer>("127.0.0.1", port);
  auto a = WaitAccepted(0);
  ASSERT_TRUE(a);
  ncl::StreamSendRequestPool requests{4096};
  // Abort resets the peer, so later writes from this side fail.
  peer->Abort();
  // Writes continue, up to 50 times, until the connection notices the reset through a read or a
  // write.
  for (int i = 0; i < 50 && a->disconnects.load() == 0; ++i) {
    ncl::StreamSendRequest r = requests.CreateRequest();
    r.CreateOStream() << std::string(4000, 'w');
    dp.RunSync([&](Loop&) { a->connection->SendStream(std::move(r)); });
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(test::Eventually([&] { return a->disconnects.load() == 1; }));
  ASSERT_TRUE(
      test::Eventually([&] { return requests.FreeRequestCount() == requests.RequestCount(); }));
  EXPECT_EQ(requests.BufferPool().FreeCount(), requests.BufferPool().BlockCount());
}

TEST_F(TcpTest, AFailedWriteClosesTheConnectionAfterTheWriteCompletes) {
  // A connection that does not read (started off the loop) learns of the peer's reset only
  // from its write.
  auto connection = std::make_shared<TcpConnection>();
  std::atomic<int> disconnects{0};
  std::atomic<bool> started{false};
  Listen([&](TcpNewConnectionContext& ctx) {
    std::thread other{[&] {
      ncl::TcpConnectionCallbacks cbs;
      cbs.data = [](DataBuffer) {};
      cbs.disconnected = [&] { ++disconnects; };
      // The Start error line is discarded below; the connection stays unread, so only a write can
      // reveal the reset.
      static_cast<void>(connection->Start(ctx, &pool, std::move(cbs)));
      started = true;
    }};
    other.join();
  });
  test::CaptureStdout();
  auto peer = std::make_unique<test::TcpPeer>("127.0.0.1", port);
  ASSERT_TRUE(test::Eventually([&] { return started.load(); }));
  static_cast<void>(test::GetCapturedStdout());
  peer->Abort();
  ncl::StreamSendRequestPool requests{4096};
  ncl::StreamSendRequest r = requests.CreateRequest();
  r.CreateOStream() << std::string(100, 'w');
  dp.RunSync([&](Loop&) {
    connection->SendStream(std::move(r));
    // The failed write must not close the connection inside SendStream; the disconnect comes after
    // the write completes.
    EXPECT_EQ(disconnects.load(), 0);  // not closed inside the write
  });
  ASSERT_TRUE(test::Eventually([&] { return disconnects.load() == 1; }));
  EXPECT_EQ(requests.FreeRequestCount(), 1u);
  // 100 bytes fit in one block, so one request and one block come back.
  EXPECT_EQ(requests.BufferPool().FreeCount(), 1u);
  connection->Close();
  EXPECT_EQ(disconnects.load(), 1);
}

TEST_F(TcpTest, ListeningOnAPortThatIsTakenFails) {
  Listen();
  ncl::TcpListener second;
  // The braces fill only newConnection; binding the port already held by the fixture's listener
  // must fail.
  EXPECT_EQ(second.InitAndStartListening(dp, port, "127.0.0.1", {[](TcpNewConnectionContext&) {}}),
            CommStatus::Failed);
}

TEST_F(TcpTest, OutgoingConnectionReachesAListener) {
  Listen();
  wpi::util::ManualResetEvent connected;
  std::atomic<bool> outcome{false};
  TcpConnection client;
  // The brace pair gives the data and disconnected callbacks; the last lambda reports whether the
  // connect succeeded.
  ASSERT_EQ(client.InitAndStartClientConnect(dp, &pool, ncl::SocketInfo{INADDR_LOOPBACK, port},
                                             {[](DataBuffer) {}, [] {}},
                                             [&](bool ok) {
                                               outcome = ok;
                                               connected.Set();
                                             }),
            CommStatus::Ok);
  ASSERT_TRUE(connected.WaitFor(10s));
  EXPECT_TRUE(outcome.load());
  auto a = WaitAccepted(0);
  ASSERT_TRUE(a);
  // Closing the client makes the accepted side report exactly one disconnect.
  client.Close();
  EXPECT_TRUE(test::Eventually([&] { return a->disconnects.load() == 1; }));
}
