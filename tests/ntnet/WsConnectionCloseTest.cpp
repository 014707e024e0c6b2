// What a WebSocket connection does during its owner's calls. It tells its owner that it is gone
// from the loop, never from inside a call the owner made: an owner walking its own lists while
// it sends must not see them cleared under it. And what the owner sends leaves while the call
// that sends it still runs.

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NetFixture.h"
#include "WsConnection.h"
#include "pyx/net/EventLoopRunner.h"
#include "pyx/net/uv/Tcp.h"
#include "pyx/nt/wire/Protocol.h"

namespace {

using ntnet_test::NetFixture;
using ntnet_test::WaitUntil;
using wpi::nt::net::WsConnection;
namespace uv = wpi::net::uv;

struct OwnerCall {
  const char* what;
  std::function<void(WsConnection&)> call;
};

// A client connection to the server on `port`, started on the runner's loop; `ws` is set there.
void StartWsClient(wpi::net::EventLoopRunner& runner, unsigned port, const char* resource,
                   WsConnection::Callbacks callbacks, std::shared_ptr<WsConnection>& ws) {
  runner.ExecSync([&](uv::Loop& loop) {
    auto tcp = uv::Tcp::Create(loop);
    ASSERT_TRUE(tcp);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    tcp->Connect(reinterpret_cast<const sockaddr&>(addr),
                 [&ws, tcp, resource, callbacks = std::move(callbacks)]() mutable {
                   ws = WsConnection::StartClient(tcp, "127.0.0.1", resource,
                                                  pyx::nt::wire::kClientSubprotocols,
                                                  std::move(callbacks));
                 });
  });
}

class WsConnectionCloseTest : public NetFixture, public ::testing::WithParamInterface<OwnerCall> {};

TEST_P(WsConnectionCloseTest, ClosedComesFromTheLoopAfterTheOwnersCall) {
  wpi::net::EventLoopRunner runner;
  std::shared_ptr<WsConnection> ws;
  std::atomic<bool> open{false};
  std::atomic<int> closedCalls{0};
  std::atomic<bool> closedInsideCall{false};
  bool inCall = false;  // loop thread
  WsConnection::Callbacks callbacks;
  callbacks.open = [&](std::string_view, std::string_view) { open = true; };
  callbacks.closed = [&](std::string_view) {
    ++closedCalls;
    if (inCall) closedInsideCall = true;
  };
  StartWsClient(runner, port, "/nt/closetest", std::move(callbacks), ws);
  ASSERT_TRUE(WaitUntil([&] { return open.load(); }));

  runner.ExecSync([&](uv::Loop&) {
    inCall = true;
    GetParam().call(*ws);
    inCall = false;
    EXPECT_FALSE(ws->IsOpen());
  });
  EXPECT_FALSE(closedInsideCall.load());
  EXPECT_TRUE(WaitUntil([&] { return closedCalls.load() == 1; }));
  runner.ExecSync([&](uv::Loop&) { ws.reset(); });
  runner.Stop();
  EXPECT_EQ(closedCalls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, WsConnectionCloseTest,
    ::testing::Values(OwnerCall{"SendPastTheWriteLimit",
                                [](WsConnection& ws) {
                                  const std::vector<uint8_t> big(
                                      wpi::nt::net::kMaxPendingWriteBytes / 4);
                                  for (int i = 0; i < 5 && ws.IsOpen(); ++i) ws.SendBinary(big);
                                }},
                      OwnerCall{"Abort", [](WsConnection& ws) { ws.Abort("owner's choice"); }}),
    [](const ::testing::TestParamInfo<OwnerCall>& param) { return param.param.what; });

using WsConnectionWriteTest = NetFixture;

// The owner holds the loop in one callback (as the client does when it announces every topic
// again after a reconnection) and sends two frames: the second, queued behind the write the
// first began, reaches the server before the callback returns. Kept back, the peer would hear
// nothing for as long as the callback runs, and a server whose pings go unanswered for its
// pong timeout drops the connection.
TEST_F(WsConnectionWriteTest, FramesSentDuringOneLongCallbackLeaveWhileItRuns) {
  wpi::net::EventLoopRunner runner;
  std::shared_ptr<WsConnection> ws;
  std::atomic<bool> open{false};
  WsConnection::Callbacks callbacks;
  callbacks.open = [&](std::string_view, std::string_view) { open = true; };
  StartWsClient(runner, port, "/nt/writetest", std::move(callbacks), ws);
  ASSERT_TRUE(WaitUntil([&] { return open.load(); }));

  bool arrived = false;
  runner.ExecSync([&](uv::Loop&) {
    ws->SendText(R"([{"method":"publish","params":{"name":"/write/first","pubuid":1,)"
                 R"("type":"int","properties":{}}}])");
    ws->SendText(R"([{"method":"publish","params":{"name":"/write/second","pubuid":2,)"
                 R"("type":"int","properties":{}}}])");
    arrived = WaitUntil([&] { return !server.GetTopicInfo("/write/second").empty(); });
  });
  EXPECT_TRUE(arrived) << "the second frame waited for the callback to return";
  runner.ExecSync([&](uv::Loop&) { ws.reset(); });
  runner.Stop();
}

}  // namespace
