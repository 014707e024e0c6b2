// The SimSystemServer exports in a process of their own: the hub on port 6810 of the loopback
// address, the daemon behind it, and the two setters, seen by a robot program's client.

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "pyx/nt/NetworkTableInstance.h"
#include "pyxcomm/pyxcomm.h"
#include "support/TestDriverStation.h"

using namespace std::chrono_literals;

namespace {

constexpr uint16_t kHubPort = 6810;

// The first IPv4 address of this machine that is not a loopback address, in network order;
// 0 when there is none.
uint32_t NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return 0;
  }
  uint32_t found = 0;
  for (ifaddrs* i = list; i != nullptr && found == 0; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    const uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if ((ntohl(a) >> 24) != 127) {
      found = a;
    }
  }
  freeifaddrs(list);
  return found;
}

bool Connects(uint32_t networkOrderAddress, uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = networkOrderAddress;
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(s);
  return ok;
}

TEST(SimSystemServerTest, StartsOnceServesLoopbackAndSetsTeamAndBattery) {
  const std::string held = test::WaitForFreeDsPorts();
  ASSERT_TRUE(held.empty()) << held;
  ASSERT_TRUE(
      test::Eventually([] { return test::TcpPortIsFree(kHubPort); }, std::chrono::seconds{30}))
      << "TCP port 6810 is held by another process; this test needs it free";

  // Before the start both setters refuse.
  const PYX_String team{"1234", 4};
  EXPECT_EQ(PYX_SimSystemServer_SetTeam(&team), PYX_ERR_STATE);
  EXPECT_EQ(PYX_SimSystemServer_SetBatteryVoltage(12.0), PYX_ERR_STATE);

  ASSERT_EQ(PYX_SimSystemServer_Initialize(), PYX_OK);
  EXPECT_EQ(PYX_SimSystemServer_Initialize(), PYX_OK) << "a second call only reports";

  // The hub listens on the loopback address only.
  EXPECT_TRUE(Connects(htonl(INADDR_LOOPBACK), kHubPort));
  if (const uint32_t other = NonLoopbackAddress(); other != 0) {
    EXPECT_FALSE(Connects(other, kHubPort)) << "the hub is reachable from the network";
  }

  // The driver-station side runs: a driver station gets its keep-alive frames.
  test::TestDriverStation ds;
  ASSERT_TRUE(ds.Connected());
  EXPECT_TRUE(ds.Tcp().WaitFor([](const test::TcpFrame& f) { return !f.id; }));

  // A robot program's client sees the two topics and the values the setters put there.
  auto program = wpi::nt::NetworkTableInstance::Create();
  program.SetServer("127.0.0.1", kHubPort);
  program.StartClient4("test robot program");
  auto teamSub = program.GetStringTopic("/sys/team").Subscribe("unset");
  auto batterySub = program.GetDoubleTopic("/sys/battery").Subscribe(99.0);
  ASSERT_TRUE(test::Eventually([&] { return program.IsConnected(); }));
  ASSERT_TRUE(test::Eventually([&] { return teamSub.GetTopic().Exists(); }));
  EXPECT_EQ(teamSub.GetAtomic().time, 0) << "the team topic starts without a value";

  struct TeamCase {
    const PYX_String* record;
    std::string expected;
  };
  const PYX_String nullData{nullptr, 5};
  const PYX_String withNul{
      "12\0"
      "4",
      4};
  const TeamCase cases[] = {{&team, "1234"},
                            {nullptr, ""},
                            {&team, "1234"},
                            {&nullData, ""},
                            {&withNul,
                             {"12\0"
                              "4",
                              4}}};
  for (const TeamCase& c : cases) {
    EXPECT_EQ(PYX_SimSystemServer_SetTeam(c.record), PYX_OK);
    EXPECT_TRUE(test::Eventually([&] { return teamSub.Get() == c.expected; }))
        << "team now " << teamSub.Get();
  }
  // A team text that no message to the server's clients could carry is refused; the one
  // before stays.
  const std::string tooLong(PYX_MAX_VALUE_BYTES + 1, '9');
  const PYX_String longTeam{tooLong.data(), tooLong.size()};
  EXPECT_EQ(PYX_SimSystemServer_SetTeam(&longTeam), PYX_ERR_VALUE);
  EXPECT_EQ(PYX_SimSystemServer_SetTeam(&team), PYX_OK);
  EXPECT_TRUE(test::Eventually([&] { return teamSub.Get() == "1234"; }));
  for (double volts : {-1.0, 12.5, 300.0}) {
    EXPECT_EQ(PYX_SimSystemServer_SetBatteryVoltage(volts), PYX_OK);
    EXPECT_TRUE(test::Eventually([&] { return batterySub.Get() == volts; }));
  }
  wpi::nt::NetworkTableInstance::Destroy(program);
}

}  // namespace
