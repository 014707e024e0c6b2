// The daemon's UDP side end to end on loopback: a scripted driver station sends control
// datagrams of both versions to port 1110 and reads the replies; a robot program's
// NetworkTables instance, joined to a hub on port 6810 like the daemon's own instance, reads
// the control data and publishes what the replies report.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RobotDaemonImpl.h"
#include "pyx/nt/Core.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/simserver/ControlDatagram.h"
#include "pyx/simserver/Crc32c.h"
#include "pyx/simserver/UdpPacket.h"
#include "pyx/simserver/UdpReply.h"
#include "support/DsDatagram.h"
#include "support/TestDriverStation.h"

using namespace std::chrono_literals;
using pyx::test::DsDatagram;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr unsigned kHubPort = 6810;

struct Reply {
  Bytes bytes;
  std::optional<pyx::ParsedUdpPacket> packet;

  bool IsError() const { return bytes.size() == 4 && bytes[2] == 0xFF; }
  uint8_t Status() const { return bytes.at(3); }
  uint8_t Trace() const { return bytes.at(4); }
  uint8_t Flags() const { return bytes.at(7); }
  std::optional<Bytes> Tag(uint8_t id) const {
    if (!packet) return std::nullopt;
    std::optional<Bytes> found;
    for (const auto& tag : packet->tags) {
      if (tag.id == id) found = Bytes(tag.data.begin(), tag.data.end());
    }
    return found;
  }
};

Reply Parse(Bytes bytes) {
  Reply reply{std::move(bytes), std::nullopt};
  if (auto parsed = pyx::ParseUdpPacket(pyx::UdpDirection::RobotToDs, reply.bytes)) {
    reply.packet = std::move(*parsed);
  }
  return reply;
}

uint32_t Le32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

class UdpLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string held = test::WaitForFreeDsPorts();
    ASSERT_TRUE(held.empty()) << held;
    ASSERT_TRUE(test::Eventually([] { return test::TcpPortIsFree(kHubPort); }, 30s))
        << "TCP port 6810 is held by another process; this test needs it free";

    hub = wpi::nt::NetworkTableInstance::Create();
    hub.StartServer({}, "127.0.0.1", {}, kHubPort);
    daemonNt = wpi::nt::NetworkTableInstance::Create();
    daemonNt.SetServer("127.0.0.1", kHubPort);
    daemonNt.StartClient4("SimPyxCommDaemon");
    robot = wpi::nt::NetworkTableInstance::Create();
    robot.SetServer("127.0.0.1", kHubPort);
    robot.StartClient4("robot");
    ASSERT_TRUE(test::Eventually([&] { return daemonNt.IsConnected() && robot.IsConnected(); }))
        << "the NetworkTables clients never reached the hub";
    // Both clients must be this hub's: another process that took port 6810 first would
    // otherwise serve them.
    ASSERT_TRUE(test::Eventually([&] {
      return wpi::nt::GetConnections(hub.GetHandle()).size() >= 2;
    })) << "port 6810 is served by another process; this test needs it free";

    controlData = robot.GetProtobufTopic<pyx::ControlData>("/Netcomm/Control/ControlData")
                      .Subscribe({}, {.periodic = 0.005, .sendAll = true});
    dsIp = robot.GetIntegerTopic("/sys/dsip").Subscribe(-1);

    // Other programs on the machine may take the driver-station ports between the check and
    // the start: try again for a while before failing.
    ncl::CommStatus status = ncl::CommStatus::Failed;
    for (const auto end = std::chrono::steady_clock::now() + 30s;
         status != ncl::CommStatus::Ok && std::chrono::steady_clock::now() < end;) {
      const std::string stillHeld = test::WaitForFreeDsPorts();
      ASSERT_TRUE(stillHeld.empty()) << stillHeld;
      daemon = std::make_unique<pyx::RobotDaemon::Pimpl>();
      pyx::RobotDaemon::Callbacks callbacks;
      callbacks.OnMatchInfo = [](const pyx::MatchInfo&) {};
      callbacks.OnControlData = [this](const pyx::ControlData& control) {
        OnLoopSnapshot(control);
        std::scoped_lock lock(mutex);
        snapshots.push_back(control);
      };
      status = daemon->InitAndStartComms(static_cast<int>(daemonNt.GetHandle()),
                                         std::move(callbacks), false);
      if (status != ncl::CommStatus::Ok) {
        daemon.reset();
        std::this_thread::sleep_for(200ms);
      }
    }
    ASSERT_EQ(status, ncl::CommStatus::Ok)
        << "the daemon could not bind the driver-station ports: another process holds them";
    ds = std::make_unique<test::UdpDsSocket>();
    ASSERT_TRUE(ds->ok());
  }

  void TearDown() override {
    daemon.reset();
    controlData = {};
    dsIp = {};
    hasUserCode = {};
    for (auto* inst : {&robot, &daemonNt, &hub}) {
      if (*inst) wpi::nt::NetworkTableInstance::Destroy(*inst);
    }
  }

  // Sends the datagram and returns the reply that reaches `from`.
  std::optional<Reply> RoundTrip(const DsDatagram& datagram, test::UdpDsSocket& from) {
    EXPECT_TRUE(from.Send(datagram.Bytes()));
    auto bytes = from.Receive();
    if (!bytes) return std::nullopt;
    return Parse(std::move(*bytes));
  }
  std::optional<Reply> RoundTrip(const DsDatagram& datagram) { return RoundTrip(datagram, *ds); }

  // The robot program announces itself as the robot program does.
  void ConnectRobotProgram() {
    hasUserCode = robot.GetBooleanTopic("/Netcomm/Status/HasUserCode").Publish();
    hasUserCode.Set(true);
    ASSERT_TRUE(test::Eventually([&] { return daemon->server.IsRobotProgramConnected(); }))
        << "the bridge never saw the robot program";
  }

  // On the UDP loop: a snapshot of the alliance in holdAlliance holds the loop until
  // releaseLoop; one of the alliance in markAlliance records how many rejected datagrams the
  // loop had handled before it (their lines held back in the current second).
  void OnLoopSnapshot(const pyx::ControlData& control) {
    const int alliance = (control.controlWord & pyx::kWordAllianceMask) >> pyx::kWordAllianceShift;
    if (alliance == holdAlliance.load()) {
      loopHeld.store(true);
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (!releaseLoop.load() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(1ms);
      }
    }
    if (alliance == markAlliance.load() && rejectedBeforeMark.load() < 0) {
      rejectedBeforeMark.store(static_cast<int64_t>(daemon->udpLink.link.rejectLog.HeldBack()));
    }
  }

  std::vector<pyx::ControlData> Snapshots() {
    std::scoped_lock lock(mutex);
    return snapshots;
  }
  bool SawSnapshot(const std::function<bool(const pyx::ControlData&)>& match) {
    return test::Eventually([&] {
      for (const auto& s : Snapshots()) {
        if (match(s)) return true;
      }
      return false;
    });
  }

  wpi::nt::NetworkTableInstance hub;
  wpi::nt::NetworkTableInstance daemonNt;
  wpi::nt::NetworkTableInstance robot;
  wpi::nt::ProtobufSubscriber<pyx::ControlData> controlData;
  wpi::nt::IntegerSubscriber dsIp;
  wpi::nt::BooleanPublisher hasUserCode;
  std::unique_ptr<pyx::RobotDaemon::Pimpl> daemon;
  std::unique_ptr<test::UdpDsSocket> ds;
  std::mutex mutex;
  std::vector<pyx::ControlData> snapshots;
  std::atomic<int> holdAlliance{-1};
  std::atomic<int> markAlliance{-1};
  std::atomic<bool> loopHeld{false};
  std::atomic<bool> releaseLoop{false};
  std::atomic<int64_t> rejectedBeforeMark{-1};
};

TEST_F(UdpLinkTest, Version2ReplyComesBackToTheSenderAndTheRobotReadsTheControlData) {
  ConnectRobotProgram();
  const uint8_t axis[] = {2,    0x7F, 0x80, 1,
                          0x01, 1,    0x00, 0x5A};  // form 12: 2 axes, 1 button, POV 90
  DsDatagram datagram{.sequence = 0xA5C3, .control = 0x06, .station = 4, .matchTime = 135};
  datagram.Tag(12, axis).Tag(67, "LRL");
  const auto reply = RoundTrip(datagram);
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->packet) << "the reply does not parse";
  EXPECT_EQ(reply->packet->kind, pyx::UdpHeaderKind::RobotV2);
  EXPECT_EQ(reply->bytes[0], 0xA5);
  EXPECT_EQ(reply->bytes[1], 0xC3);
  EXPECT_EQ(reply->Status(), 0x06);
  EXPECT_EQ(reply->Trace() & pyx::kTraceProgramConnected, pyx::kTraceProgramConnected);
  EXPECT_EQ(
      Le32(reply->bytes, 16),
      pyx::Crc32c(reply->bytes.data() + 24, static_cast<uint32_t>(reply->bytes.size() - 24), 0));
  EXPECT_EQ(Le32(reply->bytes, 20), pyx::Crc32c(reply->bytes.data(), 20, 0));
  EXPECT_TRUE(reply->Tag(pyx::kReplyTagComputedDelay));

  // The robot program's instance gets the snapshot through the hub.
  ASSERT_TRUE(test::Eventually([&] { return controlData.GetAtomic().time != 0; }))
      << "no control data reached the robot program";
  const pyx::ControlData control = controlData.Get();
  EXPECT_EQ(control.controlWord, pyx::kWordEnabled | 2 << 1 | pyx::kWordDsConnected |
                                     pyx::kWordWatchdogActive | pyx::kWordVersion2 | 0x0400);
  EXPECT_EQ(control.matchTime, 135);
  EXPECT_EQ(control.gameData, "LRL");
  ASSERT_EQ(control.joystickCount, 1);
  EXPECT_EQ(control.joysticks[0].axes[0], 32767);
  EXPECT_EQ(control.joysticks[0].axes[1], -32768);
  EXPECT_EQ(control.joysticks[0].buttons, 1u);
  EXPECT_EQ(control.joysticks[0].povs[0], 2);
  EXPECT_TRUE(test::Eventually([&] { return dsIp.Get() == 0x7F000001; }));
}

TEST_F(UdpLinkTest, Version1RepliesGoToPort1150OfTheSender) {
  test::UdpDsSocket replies(test::kVersion1ReplyPort);
  ASSERT_TRUE(replies.ok()) << "UDP port 1150 is held by another process; this test needs it";
  ASSERT_TRUE(ds->Send(DsDatagram{.version = 1, .sequence = 7, .control = 0x04}.Bytes()));
  const auto bytes = replies.Receive();
  ASSERT_TRUE(bytes) << "no reply on port 1150";
  // No robot program and no battery: the enable is refused, the wall clock is unset.
  EXPECT_EQ(*bytes, (Bytes{0, 7, 1, 0x00, 0x00, 0, 0, 0x03}));
  EXPECT_FALSE(ds->Receive(300ms)) << "a version 1 reply went to the sender's own port";
}

TEST_F(UdpLinkTest, RejectedDatagramsAreAnsweredOrDroppedAndServingGoesOn) {
  auto bytes = DsDatagram{.sequence = 0x1234}.Tag(67, "x").Bytes();
  bytes.back() ^= 0xFF;
  ASSERT_TRUE(ds->Send(bytes));
  EXPECT_EQ(ds->Receive(), (Bytes{0x12, 0x34, 0xFF, 0x02}));
  bytes = DsDatagram{.sequence = 0x1234}.Bytes();
  bytes[4] ^= 1;
  ASSERT_TRUE(ds->Send(bytes));
  EXPECT_EQ(ds->Receive(), (Bytes{0x12, 0x34, 0xFF, 0x03}));

  // Unparsable ones (a bad tag, an unknown version, too short) get nothing.
  ASSERT_TRUE(ds->Send(Bytes{0, 1, 1, 0, 0, 0, 0}));
  ASSERT_TRUE(ds->Send(Bytes{0, 1, 3, 0, 0, 0}));
  ASSERT_TRUE(ds->Send(Bytes{0, 1}));
  ASSERT_TRUE(ds->Send(Bytes{}));
  EXPECT_FALSE(ds->Receive(300ms));

  // Noise of every length up to 1500 bytes, then the daemon still answers.
  std::mt19937 random(7);
  for (size_t length = 0; length <= 1500; ++length) {
    Bytes noise(length);
    for (auto& b : noise) b = static_cast<uint8_t>(random());
    if (length > 2 && length % 2) noise[2] = 2;
    ASSERT_TRUE(ds->Send(noise));
    if (length % 64 == 0) ds->ReceiveFor(5ms);  // keep the receive queue short
  }
  ds->ReceiveFor(500ms);
  const auto reply = RoundTrip(DsDatagram{.sequence = 0x4242});
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->IsError());
  EXPECT_EQ(reply->bytes[0], 0x42);
}

TEST_F(UdpLinkTest, ACollidingSenderIsBlockedWhileTheFirstIsFresh) {
  test::UdpDsSocket other;
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(RoundTrip(DsDatagram{}));
  const auto blocked = RoundTrip(DsDatagram{.sequence = 0x0102}, other);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->bytes, (Bytes{0x01, 0x02, 0xFF, 0x05}));
  ASSERT_TRUE(other.Send(DsDatagram{.version = 1}.Bytes()));  // version 1: no error reply
  EXPECT_FALSE(other.Receive(300ms));

  // A flood from the other sender: the accepted driver station keeps being answered.
  const auto flood = DsDatagram{.sequence = 0x0F0F}.Bytes();
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(other.Send(flood));
    const auto reply = RoundTrip(DsDatagram{.sequence = static_cast<uint16_t>(round)});
    ASSERT_TRUE(reply) << "the accepted driver station lost its reply in round " << round;
    EXPECT_FALSE(reply->IsError());
    EXPECT_EQ(reply->bytes[1], round);
  }
  const auto blockedFlood = other.ReceiveFor(500ms);
  ASSERT_FALSE(blockedFlood.empty());
  for (const auto& bytes : blockedFlood) EXPECT_EQ(bytes, (Bytes{0x0F, 0x0F, 0xFF, 0x05}));
  // Once the first has been silent for more than 500 ms the other one takes over.
  std::this_thread::sleep_for(600ms);
  const auto taken = RoundTrip(DsDatagram{}, other);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->IsError());
  const auto nowBlocked = RoundTrip(DsDatagram{});
  ASSERT_TRUE(nowBlocked);
  EXPECT_TRUE(nowBlocked->IsError());
}

TEST_F(UdpLinkTest, TheAcceptedDriverStationIsReadBeforeAFloodThatArrivedFirst) {
  ASSERT_TRUE(RoundTrip(DsDatagram{}));
  // A datagram of the accepted driver station holds the loop while colliding senders queue a
  // flood of valid datagrams, then the driver station sends again.
  holdAlliance.store(1);
  markAlliance.store(3);
  ASSERT_TRUE(ds->Send(DsDatagram{.sequence = 1, .station = 1}.Bytes()));
  ASSERT_TRUE(test::Eventually([&] { return loopHeld.load(); }));
  test::UdpDsSocket other;
  ASSERT_TRUE(other.ok());
  constexpr int kFlood = 2000;
  const auto colliding = DsDatagram{.sequence = 0x0F0F}.Bytes();
  for (int i = 0; i < kFlood; ++i) ASSERT_TRUE(other.Send(colliding));
  ASSERT_TRUE(ds->Send(DsDatagram{.sequence = 2, .station = 3}.Bytes()));
  releaseLoop.store(true);
  ASSERT_TRUE(test::Eventually([&] { return rejectedBeforeMark.load() >= 0; }))
      << "the driver station's second datagram was never accepted";
  // It was handled before the flood that came first, not after it.
  EXPECT_EQ(rejectedBeforeMark.load(), 0);
  std::optional<Bytes> second;
  while (!second) {
    auto reply = ds->Receive();
    if (!reply) break;
    if (reply->size() > 4 && (*reply)[1] == 2) second = std::move(reply);
  }
  EXPECT_TRUE(second) << "no reply to the driver station's second datagram";
}

// Whether a datagram socket on port 1110 is connected to the peer's port: the daemon's queue of
// its own for that sender (this test's network namespace has no other).
bool HasOwnQueue(uint16_t peerPort) {
  std::FILE* table = std::fopen("/proc/net/udp", "r");
  if (table == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof(line), table) != nullptr) {
    unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0;
    if (std::sscanf(line, " %*u: %x:%x %x:%x", &localAddress, &localPort, &remoteAddress,
                    &remotePort) == 4) {
      found = localPort == test::kDsUdpPort && remotePort == peerPort;
    }
  }
  std::fclose(table);
  return found;
}

TEST_F(UdpLinkTest, ASenderWhoseDatagramWaitedPastThePeriodIsNotAppliedButGetsItsOwnQueue) {
  ASSERT_TRUE(RoundTrip(DsDatagram{.control = 0x04}));
  test::UdpDsSocket next;
  ASSERT_TRUE(next.ok());
  ASSERT_FALSE(HasOwnQueue(next.Port()));
  // The loop is held past the collision window; meanwhile a new driver station sends its
  // first datagram, which waits in the shared queue as it would behind a flood.
  holdAlliance.store(1);
  ASSERT_TRUE(ds->Send(DsDatagram{.control = 0x04, .station = 1}.Bytes()));
  ASSERT_TRUE(test::Eventually([&] { return loopHeld.load(); }));
  ASSERT_TRUE(next.Send(DsDatagram{.control = 0x04, .station = 2}.Bytes()));
  std::this_thread::sleep_for(700ms);
  releaseLoop.store(true);
  // Not applied, not answered; but its sender's next datagrams have a queue of their own.
  EXPECT_TRUE(test::Eventually([&] { return HasOwnQueue(next.Port()); }))
      << "the sender of a datagram that waited got no queue of its own";
  EXPECT_FALSE(next.Receive(200ms)) << "a datagram that waited past the period was answered";
  const auto taken = RoundTrip(DsDatagram{.station = 3}, next);
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->IsError());
  for (const auto& s : Snapshots()) {
    EXPECT_NE((s.controlWord & pyx::kWordAllianceMask) >> pyx::kWordAllianceShift, 2)
        << "a datagram that waited past the period was applied";
  }
}

TEST_F(UdpLinkTest, ErrorRepliesToCollidingSendersAreBoundedInTotal) {
  ASSERT_TRUE(RoundTrip(DsDatagram{}));
  // Colliding senders on several ports, each earning an error reply, as fast as they can.
  constexpr int kSenders = 4;
  constexpr int kEach = 200;
  std::vector<std::unique_ptr<test::UdpDsSocket>> others;
  for (int i = 0; i < kSenders; ++i) {
    others.push_back(std::make_unique<test::UdpDsSocket>());
    ASSERT_TRUE(others.back()->ok());
  }
  const auto colliding = DsDatagram{.sequence = 0x0505}.Bytes();
  for (int n = 0; n < kEach; ++n) {
    for (auto& other : others) ASSERT_TRUE(other->Send(colliding));
  }
  // The accepted driver station is still answered after them.
  const auto reply = RoundTrip(DsDatagram{.sequence = 0x0707});
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->IsError());
  EXPECT_EQ(reply->bytes[1], 0x07);
  size_t errors = 0;
  for (auto& other : others) {
    for (const auto& bytes : other->ReceiveFor(300ms)) {
      EXPECT_EQ(bytes, (Bytes{0x05, 0x05, 0xFF, 0x05}));
      ++errors;
    }
  }
  // Some are answered (a colliding driver station hears why), but not one each: at most the
  // budget of the second or two the burst took.
  EXPECT_GT(errors, 0u);
  EXPECT_LE(errors, 2 * size_t{pyx::kErrorRepliesPerSecond});
}

TEST_F(UdpLinkTest, TimeoutsWithdrawTheWatchdogThenTheLink) {
  ConnectRobotProgram();
  ASSERT_TRUE(RoundTrip(DsDatagram{.control = 0x04}));
  ASSERT_TRUE(test::Eventually([&] { return dsIp.Get() == 0x7F000001; }));
  constexpr uint16_t kLinkBits = pyx::kWordEnabled | pyx::kWordDsConnected;
  EXPECT_TRUE(SawSnapshot([](const pyx::ControlData& c) {
    return (c.controlWord & kLinkBits) == kLinkBits && !(c.controlWord & pyx::kWordWatchdogActive);
  })) << "the watchdog timeout never withdrew WatchdogActive alone";
  EXPECT_TRUE(SawSnapshot([](const pyx::ControlData& c) {
    return (c.controlWord & (kLinkBits | pyx::kWordWatchdogActive)) == 0 &&
           (c.controlWord & pyx::kWordVersion2);
  })) << "the disconnect timeout never withdrew the link";
  EXPECT_TRUE(test::Eventually([&] { return dsIp.Get() == 0; }));
  EXPECT_TRUE(test::Eventually([&] {
    return (controlData.Get().controlWord & (kLinkBits | pyx::kWordWatchdogActive)) == 0;
  }));

  // The next datagram restores the link.
  ASSERT_TRUE(RoundTrip(DsDatagram{.control = 0x04}));
  EXPECT_TRUE(test::Eventually(
      [&] { return (controlData.Get().controlWord & pyx::kWordWatchdogActive) != 0; }));
}

TEST_F(UdpLinkTest, ADriverStationThatReconnectsWithinTheTimeoutKeepsItsNewConnection) {
  // The driver station restarts: its connection and datagrams stop, it connects again at once
  // and sends from a new port, which is blocked as colliding until the old one has been silent
  // past the window; meanwhile the disconnect timeout expires.
  auto first = std::make_unique<test::TestDriverStation>();
  ASSERT_TRUE(first->Connected());
  ASSERT_TRUE(RoundTrip(DsDatagram{.control = 0x04}));
  std::this_thread::sleep_for(100ms);
  test::UdpDsSocket udp;  // opened before the old one closes: another port
  ASSERT_TRUE(udp.ok());
  first.reset();
  ds.reset();
  std::this_thread::sleep_for(50ms);
  test::TestDriverStation again;
  ASSERT_TRUE(again.Connected());
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  bool accepted = false;
  while (std::chrono::steady_clock::now() < end) {
    ASSERT_TRUE(udp.Send(DsDatagram{.control = 0x04}.Bytes()));
    if (const auto reply = udp.Receive(20ms); reply && !Parse(*reply).IsError()) accepted = true;
  }
  EXPECT_TRUE(accepted) << "the new port was never accepted";
  EXPECT_FALSE(again.Tcp().SeesEnd(10ms)) << "the reconnected driver station lost its connection";
}

TEST_F(UdpLinkTest, EmergencyStopLatchesAndIsReleasedByFiftyCommands) {
  ConnectRobotProgram();
  auto reply = RoundTrip(DsDatagram{.control = 0x84});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status() & (pyx::kStatusEstop | pyx::kStatusEnabled), pyx::kStatusEstop);
  for (int i = 1; i < 50; ++i) {
    reply = RoundTrip(DsDatagram{.request = pyx::kRequestEstopUnlatch});
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->Status() & pyx::kStatusEstop) << "released after " << i;
  }
  reply = RoundTrip(DsDatagram{.control = 0x04, .request = pyx::kRequestEstopUnlatch});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status() & (pyx::kStatusEstop | pyx::kStatusEnabled), pyx::kStatusEnabled);
  EXPECT_TRUE(test::Eventually([&] {
    const auto word = controlData.Get().controlWord;
    return (word & pyx::kWordEnabled) && !(word & pyx::kWordEstop);
  }));
}

TEST_F(UdpLinkTest, ReplyTagsCarryWhatTheRobotSidePublishes) {
  ConnectRobotProgram();
  auto output =
      robot.GetProtobufTopic<pyx::JoystickOutput>("/Netcomm/Outputs/JoystickOutput/1").Publish();
  output.Set({.ledRed = 9, .rumbleLeft = 0x1234});
  auto battery = robot.GetDoubleTopic("/sys/battery").Publish();
  battery.Set(12.5);
  auto can = robot.GetDoubleArrayTopic("/diagnostics/canbusutil").Publish();
  can.Set(std::vector<double>{150, 0, 50, 0, 0, 0, 0, 0, 0, 0});
  auto device = robot.GetIntegerTopic("/pd/0/deviceid").Publish();
  device.Set(0x10021);
  std::vector<wpi::nt::RawPublisher> frames;
  for (int i = 0; i < 4; ++i) {
    frames.push_back(robot.GetRawTopic("/pd/0/frame" + std::to_string(i))
                         .PublishEx("pd", nlohmann::json::object()));
    frames.back().Set(Bytes(8, static_cast<uint8_t>(i + 1)));
  }
  auto trace = robot.GetIntegerTopic("/Netcomm/Status/CurrentOpModeTrace").Publish();
  trace.Set(0x42);
  robot.Flush();

  // Replies report them once they have reached the daemon; statistics come once a second.
  bool sawOutputs = false, sawBattery = false, sawCan = false, sawPd = false, sawStats = false,
       sawTrace = false;
  const uint8_t timeSync[] = {0, 0, 0, 0, 0, 0, 0x30, 0x39};
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline &&
         !(sawOutputs && sawBattery && sawCan && sawPd && sawStats && sawTrace)) {
    DsDatagram datagram{};
    datagram.Tag(50, timeSync);
    const auto reply = RoundTrip(datagram);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->packet);
    const auto sync = reply->Tag(pyx::kReplyTagTimeSync);
    ASSERT_TRUE(sync);
    EXPECT_EQ(Bytes(sync->begin(), sync->begin() + 8), Bytes(timeSync, timeSync + 8));
    if (const auto tag = reply->Tag(pyx::kReplyTagJoystickOutputs)) {
      sawOutputs = true;
      EXPECT_EQ(*tag,
                (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0}));
    }
    if (reply->bytes[5] == 12 && reply->bytes[6] == 128) sawBattery = true;
    if (const auto tag = reply->Tag(pyx::kReplyTagCanUtilization)) {
      sawCan = true;
      EXPECT_EQ(*tag, (Bytes{0x64, 0, 0x32, 0, 0, 0, 0, 0, 0, 0}));
    }
    if (const auto tag = reply->Tag(pyx::kReplyTagPdHub)) {
      sawPd = true;
      EXPECT_EQ(tag->at(0), 0x21);
      EXPECT_EQ(tag->at(32), 4);
    }
    if (reply->Tag(pyx::kReplyTagSystemInfo)) sawStats = true;
    if (reply->Trace() & pyx::kTraceOpModeV2) {
      sawTrace = true;
      EXPECT_EQ(reply->bytes[8], 0x42);
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(sawOutputs) << "no joystick outputs tag";
  EXPECT_TRUE(sawBattery) << "battery bytes never 12, 128";
  EXPECT_TRUE(sawCan) << "no CAN utilisation tag";
  EXPECT_TRUE(sawPd) << "no power-distribution tag";
  EXPECT_TRUE(sawStats) << "no system statistics tag";
  EXPECT_TRUE(sawTrace) << "no op-mode trace";
}

TEST_F(UdpLinkTest, GameDataFromTheTcpLinkReplacesTheDatagramsValue) {
  ASSERT_TRUE(RoundTrip(DsDatagram{}.Tag(67, "udp")));
  test::TestDriverStation tcp;
  ASSERT_TRUE(tcp.Connected());
  ASSERT_TRUE(tcp.SendGameData("tcp"));
  EXPECT_TRUE(test::Eventually([&] {
    RoundTrip(DsDatagram{});
    return controlData.Get().gameData == "tcp";
  })) << "the TCP game data never reached the control data";
  ASSERT_TRUE(RoundTrip(DsDatagram{.request = pyx::kRequestClearGameData}));
  EXPECT_TRUE(test::Eventually([&] { return controlData.Get().gameData.empty(); }));
}

}  // namespace
