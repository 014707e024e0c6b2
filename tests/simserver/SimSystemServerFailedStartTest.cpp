// A simulated server whose daemon cannot start because another process holds a
// driver-station port: the start fails for good, the daemon leaves no thread behind, and the
// hub keeps serving port 6810.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <chrono>

#include "pyx/nt/NetworkTableInstance.h"
#include "pyxcomm/pyxcomm.h"
#include "support/TestDriverStation.h"

namespace {

constexpr uint16_t kHubPort = 6810;

TEST(SimSystemServerFailedStartTest, PortTakenGivesMinusThreeForGood) {
  const std::string held = test::WaitForFreeDsPorts();
  ASSERT_TRUE(held.empty()) << held;
  ASSERT_TRUE(
      test::Eventually([] { return test::TcpPortIsFree(kHubPort); }, std::chrono::seconds{30}))
      << "TCP port 6810 is held by another process; this test needs it free";

  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(test::kConsolePort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  // Name resolution starts libuv's worker pool, which stays for the process; start it first so
  // that it is not counted as the daemon's.
  uv_loop_t loop;
  uv_loop_init(&loop);
  uv_work_t work;
  uv_queue_work(
      &loop, &work, [](uv_work_t*) {}, nullptr);
  uv_run(&loop, UV_RUN_DEFAULT);
  uv_loop_close(&loop);
  const size_t before = test::SettledThreadCount();
  EXPECT_EQ(PYX_SimSystemServer_Initialize(), PYX_ERR_STATE);
  const size_t afterFailure = test::SettledThreadCount();

  close(holder);

  // Never retried, even with the port free again; the setters refuse.
  EXPECT_EQ(PYX_SimSystemServer_Initialize(), PYX_ERR_STATE);
  const PYX_String team{"1", 1};
  EXPECT_EQ(PYX_SimSystemServer_SetTeam(&team), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SimSystemServer_SetBatteryVoltage(12.0), PYX_ERR_STATE);
  EXPECT_TRUE(test::TcpPortIsFree(test::kDsTcpPort)) << "the failed daemon holds port 1740";

  // The hub still serves port 6810: a robot program's client connects.
  auto program = wpi::nt::NetworkTableInstance::Create();
  program.SetServer("127.0.0.1", kHubPort);
  program.StartClient4("test robot program");
  EXPECT_TRUE(test::Eventually([&] { return program.IsConnected(); }));
  wpi::nt::NetworkTableInstance::Destroy(program);

  // What is left of the failed start is what a lone hub needs: a second hub on another port
  // adds as many threads as the failed start left.
  const size_t hubOnly = test::SettledThreadCount();
  auto other = wpi::nt::NetworkTableInstance::Create();
  other.StartServer({}, "127.0.0.1", {}, 16810);
  const size_t withSecondHub = test::SettledThreadCount();
  EXPECT_EQ(afterFailure - before, withSecondHub - hubOnly)
      << "threads of the failed daemon are left";
  wpi::nt::NetworkTableInstance::Destroy(other);
}

}  // namespace
