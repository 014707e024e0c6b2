// The robot daemon with its real transport on the loopback driver-station ports and a test
// driver station on the other end: lifecycle, the TCP frames it reads, what it relays and
// when the ready gate lets it through. The bridge's events are played by calling the relay
// operations that its callbacks lead to.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CapturedOutput.h"
#include "RobotDaemonImpl.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/transport/TcpConnection.h"
#include "support/TestDriverStation.h"

using namespace std::chrono_literals;
using pyx::RobotDaemon;
using test::Be16;
using test::Be32;
using test::Be64;
using test::BeFloat;
using test::TcpFrame;
using test::TcpFrameClient;
using test::TestDriverStation;

namespace {

bool IsTag(const std::optional<TcpFrame>& f, uint8_t id) { return f && f->id == id; }

class RobotDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string held = test::WaitForFreeDsPorts();
    ASSERT_TRUE(held.empty()) << held;
    instance = wpi::nt::NetworkTableInstance::Create();
  }

  void TearDown() override {
    daemon.reset();
    wpi::nt::NetworkTableInstance::Destroy(instance);
  }

  RobotDaemon::Callbacks MakeCallbacks() {
    RobotDaemon::Callbacks cbs;
    cbs.OnMatchInfo = [this](const pyx::MatchInfo& info) {
      std::scoped_lock lock{mutex};
      matchInfos.push_back(info);
    };
    cbs.OnControlData = [](const pyx::ControlData&) {};
    return cbs;
  }

  // Starts a daemon handle, retrying while another program holds the ports.
  bool Start(RobotDaemon& handle) {
    return test::StartWhenDsPortsFree([&] {
      return handle.InitAndStartComms(static_cast<int>(instance.GetHandle()), MakeCallbacks(),
                                      false) == ncl::CommStatus::Ok;
    });
  }

  void StartDaemon() {
    ASSERT_TRUE(test::StartWhenDsPortsFree([&] {
      daemon = std::make_unique<RobotDaemon::Pimpl>();
      return daemon->InitAndStartComms(static_cast<int>(instance.GetHandle()), MakeCallbacks(),
                                       false) == ncl::CommStatus::Ok;
    }));
  }

  // Connects the driver station and waits until the daemon has taken the connection (its
  // once-a-second keep-alive arrives on it).
  std::unique_ptr<TestDriverStation> ConnectDs() {
    auto ds = std::make_unique<TestDriverStation>();
    EXPECT_TRUE(ds->Connected());
    auto keepAlive = ds->Tcp().WaitFor([](const TcpFrame& f) { return !f.id; });
    EXPECT_TRUE(keepAlive) << "no keep-alive frame on the driver-station connection";
    return ds;
  }

  // Connects a console viewer and waits until console lines reach it.
  std::unique_ptr<TcpFrameClient> ConnectConsole() {
    auto console = std::make_unique<TcpFrameClient>(test::kConsolePort);
    EXPECT_TRUE(console->ok());
    const bool reached = test::Eventually([&] {
      daemon->SendConsoleLine("probe", 0us);
      return console->ReadFrame(50ms).has_value();
    });
    EXPECT_TRUE(reached) << "console lines never reached the console connection";
    // Drain the other probes.
    while (console->ReadFrame(200ms)) {
    }
    return console;
  }

  // Sends a console line as a marker and returns every frame the connection got before it.
  std::vector<TcpFrame> FramesBeforeMarker(TcpFrameClient& client, std::string_view marker) {
    daemon->SendConsoleLine(marker, 0us);
    client.ClearSkipped();
    auto found = client.WaitFor([&](const TcpFrame& f) {
      return f.id == pyx::kTcpTagConsoleLine && f.data.substr(6) == marker;
    });
    EXPECT_TRUE(found) << "marker " << marker << " never arrived";
    std::vector<TcpFrame> before;
    for (const TcpFrame& f : client.Skipped()) {
      if (f.id) {  // keep-alive frames come and go with the clock
        before.push_back(f);
      }
    }
    return before;
  }

  wpi::nt::NetworkTableInstance instance;
  std::unique_ptr<RobotDaemon::Pimpl> daemon;
  std::mutex mutex;
  std::vector<pyx::MatchInfo> matchInfos;
};

// ---- Lifecycle -------------------------------------------------------------------------------

TEST_F(RobotDaemonTest, StartAndStopLeaveNoThreadBehind) {
  // A first cycle brings up whatever the kits keep for the process.
  {
    RobotDaemon warm;
    ASSERT_TRUE(Start(warm));
  }
  const size_t before = test::SettledThreadCount();
  RobotDaemon handle;
  EXPECT_FALSE(handle.IsStarted());
  ASSERT_TRUE(Start(handle));
  EXPECT_TRUE(handle.IsStarted());
  EXPECT_GT(test::ThreadCount(), before);
  {
    TestDriverStation ds;
    ASSERT_TRUE(ds.Connected());
    EXPECT_TRUE(ds.Tcp().WaitFor([](const TcpFrame& f) { return !f.id; }));
    handle.StopComms();
    EXPECT_TRUE(ds.Tcp().SeesEnd()) << "the driver-station connection outlived the daemon";
  }
  EXPECT_FALSE(handle.IsStarted());
  EXPECT_EQ(test::WaitForThreadCount(before), before);
  EXPECT_TRUE(test::TcpPortIsFree(test::kDsTcpPort));
  EXPECT_TRUE(test::TcpPortIsFree(test::kConsolePort));
  // A second stop does nothing.
  handle.StopComms();
}

TEST_F(RobotDaemonTest, StartFailsWhenADriverStationPortIsTaken) {
  {
    RobotDaemon warm;
    ASSERT_TRUE(Start(warm));
  }
  const size_t before = test::SettledThreadCount();

  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;  // earlier connections may linger in TIME_WAIT on the port
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(test::kDsTcpPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  RobotDaemon handle;
  EXPECT_EQ(
      handle.InitAndStartComms(static_cast<int>(instance.GetHandle()), MakeCallbacks(), false),
      ncl::CommStatus::Failed);
  EXPECT_FALSE(handle.IsStarted());
  EXPECT_EQ(test::WaitForThreadCount(before), before) << "a thread of the failed daemon is left";
  close(holder);

  // The failure left nothing bound: a start now works.
  EXPECT_TRUE(Start(handle));
}

TEST_F(RobotDaemonTest, KeepAliveOnceASecondWithoutTheReadyTag) {
  StartDaemon();
  TestDriverStation ds;
  ASSERT_TRUE(ds.Connected());
  std::vector<TcpFrame> keepAlives;
  for (int i = 0; i < 3; ++i) {
    auto f = ds.Tcp().WaitFor([](const TcpFrame& frame) { return !frame.id; });
    ASSERT_TRUE(f) << "keep-alive " << i << " missing";
    keepAlives.push_back(*f);
  }
  // A repeating one-second timer never fires early; three in a row span at least ~2 s.
  EXPECT_GE(keepAlives[2].received - keepAlives[0].received, 1800ms);
}

// ---- Console lines and reports ----------------------------------------------------------------

TEST_F(RobotDaemonTest, ConsoleLinesAndReportsReachConsoleAndDriverStation) {
  StartDaemon();
  auto ds = ConnectDs();
  auto console = ConnectConsole();
  auto console2 = std::make_unique<TcpFrameClient>(test::kConsolePort);
  ASSERT_TRUE(console2->ok());
  ASSERT_TRUE(test::Eventually([&] {
    daemon->SendConsoleLine("probe2", 0us);
    return console2->ReadFrame(50ms).has_value();
  }));
  while (console->ReadFrame(200ms)) {
  }
  while (console2->ReadFrame(200ms)) {
  }
  ds->Tcp().ClearSkipped();

  daemon->SendConsoleLine("first line", 1'500'000us);
  daemon->SendConsoleLine("second line", 2'000'000us);
  pyx::ErrorInfo report;
  report.isError = false;
  report.errorCode = 7;
  report.details = "careful";
  report.location = "Robot.cpp:12";
  report.callStack = "main";
  daemon->SendErrorInfo(report, 3'000'000us);
  daemon->SendErrorInfo(report, 3'000'000us);
  pyx::ProgramCrashInfo crash;
  crash.details = "segfault";
  daemon->SendProgramCrashInfo(crash, 4'000'000us);

  for (TcpFrameClient* client : {&ds->Tcp(), console.get(), console2.get()}) {
    auto first = client->WaitFor([](const TcpFrame& f) {
      return f.id == pyx::kTcpTagConsoleLine && f.data.substr(6) == "first line";
    });
    ASSERT_TRUE(first);
    auto second = client->ReadFrame();
    ASSERT_TRUE(IsTag(second, pyx::kTcpTagConsoleLine));
    EXPECT_EQ(second->data.substr(6), "second line");
    EXPECT_EQ(Be16(second->data, 4), static_cast<uint16_t>(Be16(first->data, 4) + 1));
    EXPECT_FLOAT_EQ(BeFloat(first->data, 0), 1.5F);
    EXPECT_FLOAT_EQ(BeFloat(second->data, 0), 2.0F);

    // Error reports count on their own, from 0.
    for (uint16_t seq : {uint16_t{0}, uint16_t{1}}) {
      auto error = client->WaitForTag(pyx::kTcpTagErrorInfo);
      ASSERT_TRUE(error);
      EXPECT_FLOAT_EQ(BeFloat(error->data, 0), 3.0F);
      EXPECT_EQ(Be16(error->data, 4), seq);
      EXPECT_EQ(static_cast<int32_t>(Be32(error->data, 8)), 7);
      EXPECT_EQ(error->data[12], 0);  // a warning
      EXPECT_NE(error->data.find("careful"), std::string::npos);
      EXPECT_NE(error->data.find("Robot.cpp:12"), std::string::npos);
    }
  }
  // The crash report goes to the driver station only.
  auto crashFrame = ds->Tcp().WaitForTag(pyx::kTcpTagProgramCrashInfo);
  ASSERT_TRUE(crashFrame);
  EXPECT_FLOAT_EQ(BeFloat(crashFrame->data, 0), 4.0F);
  EXPECT_EQ(crashFrame->data.substr(4, 10), std::string("\x00\x08", 2) + "segfault");
  for (TcpFrameClient* client : {console.get(), console2.get()}) {
    for (const TcpFrame& f : FramesBeforeMarker(*client, "end")) {
      EXPECT_NE(f.id, pyx::kTcpTagProgramCrashInfo) << "crash report on a console connection";
    }
  }
}

// ---- The ready gate ----------------------------------------------------------------------------

TEST_F(RobotDaemonTest, ReadyTagOpensTheGateAndSendsTheWholeState) {
  StartDaemon();
  auto ds = ConnectDs();

  // Before the ready tag: nothing gated goes out, but the screen and registry are kept.
  daemon->UpdateDisplay("\033[1;1Hhello");
  daemon->UpdateDisplay("\033[2;1Hworld");
  daemon->SendAlertAdded(1, "Drive");
  daemon->SendAlertText(1, "Low battery");
  daemon->SendAlertActive(1, 5);
  daemon->SendAlertText(2, "Arm");
  daemon->OnRobotProgramConnection(true);
  daemon->SendOpModeOptions();
  for (const TcpFrame& f : FramesBeforeMarker(ds->Tcp(), "gate closed")) {
    ADD_FAILURE() << "tag " << int(*f.id) << " passed the closed gate";
  }

  ASSERT_TRUE(ds->SendReady());
  // No op-mode list (user code is not ready), then uptime, the stored alerts, the screen.
  auto uptime = ds->Tcp().WaitFor([](const TcpFrame& f) { return f.id.has_value(); });
  ASSERT_TRUE(IsTag(uptime, pyx::kTcpTagUptime));
  EXPECT_GT(BeFloat(uptime->data, 4), 0.0F) << "the robot program is connected";
  EXPECT_GE(BeFloat(uptime->data, 0), BeFloat(uptime->data, 4));

  std::vector<TcpFrame> alertFrames;
  while (alertFrames.size() < 4) {
    auto f = ds->Tcp().WaitFor([](const TcpFrame& frame) { return frame.id.has_value(); });
    ASSERT_TRUE(f);
    ASSERT_NE(f->id, pyx::kTcpTagDisplayText) << "screen before all alerts";
    alertFrames.push_back(*f);
  }
  std::vector<std::pair<uint8_t, uint64_t>> seen;
  for (const TcpFrame& f : alertFrames) {
    seen.emplace_back(*f.id, Be64(f.data, 0));
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, uint64_t>>{{pyx::kTcpTagAlertText, 1},
                                                             {pyx::kTcpTagAlertText, 2},
                                                             {pyx::kTcpTagAlertActive, 1},
                                                             {pyx::kTcpTagAlertAdded, 1}}));

  auto screen = ds->Tcp().WaitFor([](const TcpFrame& f) { return f.id.has_value(); });
  ASSERT_TRUE(IsTag(screen, pyx::kTcpTagDisplayText));
  // The rendered screen, not the texts as written.
  auto expected = pyx::AnsiTerminal::Create();
  expected->Feed("\033[1;1Hhello");
  expected->Feed("\033[2;1Hworld");
  EXPECT_EQ(screen->data, expected->Render());
  EXPECT_NE(screen->data.find("world"), std::string::npos);

  // Gate open: texts go out as written, an empty text sends nothing.
  daemon->UpdateDisplay("");
  daemon->UpdateDisplay("more");
  auto frames = FramesBeforeMarker(ds->Tcp(), "after display");
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].id, pyx::kTcpTagDisplayText);
  EXPECT_EQ(frames[0].data, "more");

  // Alerts: the text of 1 goes, its active value stays: no removal yet; then both gone.
  daemon->RemoveAlertText(1);
  daemon->RemoveAlertActive(1);
  daemon->RemoveAlertText(77);  // never seen: still announced
  frames = FramesBeforeMarker(ds->Tcp(), "after alerts");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].id, pyx::kTcpTagAlertRemoved);
  EXPECT_EQ(Be64(frames[0].data, 0), 1u);
  EXPECT_EQ(frames[1].id, pyx::kTcpTagAlertRemoved);
  EXPECT_EQ(Be64(frames[1].data, 0), 77u);
  {
    std::scoped_lock lock{daemon->stateMutex};
    EXPECT_EQ(daemon->alerts.count(1), 0u);
    EXPECT_EQ(daemon->alerts.count(2), 1u);
  }

  // The robot program goes away: the screen is cleared and the uptime says no program.
  daemon->OnRobotProgramConnection(false);
  frames = FramesBeforeMarker(ds->Tcp(), "after disconnect");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].id, pyx::kTcpTagDisplayText);
  EXPECT_EQ(frames[0].data, "\033[2J\033[H");
  EXPECT_EQ(frames[1].id, pyx::kTcpTagUptime);
  EXPECT_EQ(BeFloat(frames[1].data, 4), 0.0F);
  {
    std::scoped_lock lock{daemon->stateMutex};
    EXPECT_EQ(daemon->screen->Render().find("hello"), std::string::npos);
  }
}

TEST_F(RobotDaemonTest, ASecondConnectionReplacesTheFirstAndClosesTheGate) {
  StartDaemon();
  auto first = ConnectDs();
  ASSERT_TRUE(first->SendReady());
  ASSERT_TRUE(first->Tcp().WaitForTag(pyx::kTcpTagUptime));

  auto second = ConnectDs();
  EXPECT_TRUE(first->Tcp().SeesEnd()) << "the replaced connection stays open";
  // The new connection has not said it is ready: the gate is closed for it.
  daemon->UpdateDisplay("for nobody");
  for (const TcpFrame& f : FramesBeforeMarker(second->Tcp(), "closed again")) {
    ADD_FAILURE() << "tag " << int(*f.id) << " passed the closed gate";
  }
  ASSERT_TRUE(second->SendReady());
  auto screen = second->Tcp().WaitForTag(pyx::kTcpTagDisplayText);
  ASSERT_TRUE(screen);
  EXPECT_NE(screen->data.find("nobody"), std::string::npos) << screen->data;
}

TEST_F(RobotDaemonTest, ScreenAndAlertsShareTheirLockWithTheReadyAnswers) {
  // The display and alert relays (the daemon loop's work) run while the driver station keeps
  // sending its ready tag (answered on the transport's TCP loop from the same state), and
  // console lines go out from two more threads: the sanitizer run watches the sharing.
  StartDaemon();
  auto ds = ConnectDs();
  std::atomic<bool> stop{false};
  std::thread relays{[&] {
    for (uint64_t i = 0; !stop.load(); ++i) {
      std::this_thread::sleep_for(50us);
      daemon->UpdateDisplay("\033[" + std::to_string(i % 20 + 1) + ";1Hline " + std::to_string(i));
      daemon->SendAlertText(i % 7, "alert " + std::to_string(i));
      daemon->SendAlertActive(i % 7, i);
      if (i % 3 == 0) {
        daemon->RemoveAlertText(i % 7);
        daemon->RemoveAlertActive(i % 7);
      }
    }
  }};
  std::thread lines[2];
  for (auto& t : lines) {
    t = std::thread{[&] {
      // Bounded: every line holds a 4096-byte send buffer until it is written.
      for (int n = 0; n < 2000 && !stop.load(); ++n) {
        daemon->SendConsoleLine("busy", 0us);
        std::this_thread::sleep_for(100us);
      }
    }};
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(ds->SendReady());
    ds->Tcp().ReadFor(5ms);
  }
  stop.store(true);
  relays.join();
  for (auto& t : lines) {
    t.join();
  }
  // The connection still works after the load: the screen answers a last ready tag.
  ds->Tcp().ReadFor(200ms);
  ASSERT_TRUE(ds->SendReady());
  EXPECT_TRUE(ds->Tcp().WaitForTag(pyx::kTcpTagDisplayText));
}

// ---- Inbound frames -----------------------------------------------------------------------------

TEST_F(RobotDaemonTest, FramesSplitAcrossReadsAtEveryByte) {
  test::StdoutCapture out;
  StartDaemon();
  auto ds = ConnectDs();
  std::string stream;
  std::string match;
  match.push_back(6);
  match += "Week 1";
  match += std::string("\x02\x00\x2A\x01", 4);
  stream += test::MakeFrame(pyx::kTcpTagMatchInfo, match);
  stream += test::MakeFrame(pyx::kTcpTagGameData, "LRL");
  stream += test::MakeFrame(99, "unknown");  // skipped; the frames after it still count
  stream += std::string("\x00\x00", 2);
  stream += test::MakeFrame(pyx::kTcpTagPeerReady, "");
  for (char c : stream) {
    ASSERT_TRUE(ds->Tcp().SendBytes(std::string_view{&c, 1}));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(ds->Tcp().WaitForTag(pyx::kTcpTagUptime)) << "the ready tag was not read";
  {
    std::scoped_lock lock{mutex};
    ASSERT_EQ(matchInfos.size(), 1u);
    EXPECT_EQ(matchInfos[0].eventName, "Week 1");
    EXPECT_EQ(matchInfos[0].matchType, 2);
    EXPECT_EQ(matchInfos[0].matchNumber, 42);
    EXPECT_EQ(matchInfos[0].replayNumber, 1);
  }
  ASSERT_TRUE(daemon->gameData.Take());
  EXPECT_EQ(daemon->gameData.ReaderSlot(), "LRL");

  // Frames over their limits and broken ones are skipped; the connection goes on.
  std::string bad;
  bad += test::MakeFrame(pyx::kTcpTagMatchInfo, std::string("\x0A", 1) + std::string(13, 'x'));
  bad += test::MakeFrame(pyx::kTcpTagJoystickDescriptors, std::string("\x07", 1));
  bad += test::MakeFrame(pyx::kTcpTagRobotRequest, "");
  bad += test::MakeFrame(pyx::kTcpTagGameData, std::string(100, 'g'));
  bad += test::MakeFrame(pyx::kTcpTagRobotRequest, "\x02");  // versions: proves all was read
  ASSERT_TRUE(ds->Tcp().SendBytes(bad));
  ASSERT_TRUE(ds->Tcp().WaitForTag(pyx::kTcpTagDeviceVersion));
  {
    std::scoped_lock lock{mutex};
    EXPECT_EQ(matchInfos.size(), 1u);
  }
  ASSERT_TRUE(daemon->gameData.Take());
  EXPECT_EQ(daemon->gameData.ReaderSlot(), std::string(64, 'g'));

  // One diagnostic line per frame that was skipped or taken.
  const std::string text = out.Text();
  for (const char* line : {"Received match info Week 1\n", "Received old game data LRL\n",
                           "Unknown Tag 99\n", "Failed to parse MatchInfo\n",
                           "Failed to parse Descriptor\n", "Failed to parse robot request\n"}) {
    EXPECT_EQ(out.Count(line), 1u) << line << " in:\n" << text;
  }
}

// ---- Peers that flood or never read ------------------------------------------------------------

namespace {
// Waits until everything the daemon loop was given has been handed to the transport.
void DrainDaemonLoop(RobotDaemon::Pimpl& daemon) {
  daemon.daemonLoop.ExecSync([](wpi::net::uv::Loop&) {});
}

// Keeps the daemon loop busy from construction until Release (or the end of the object): what
// the TCP loop posts meanwhile waits, as it would behind a loop that is slow to get the CPU.
class DaemonLoopHold {
 public:
  explicit DaemonLoopHold(RobotDaemon::Pimpl& daemon) {
    std::promise<void> started;
    auto running = started.get_future();
    daemon.daemonLoop.ExecAsync(
        [&started, released = m_released.get_future().share()](wpi::net::uv::Loop&) {
          started.set_value();
          released.wait();
        });
    running.wait();
  }
  ~DaemonLoopHold() { Release(); }
  DaemonLoopHold(const DaemonLoopHold&) = delete;
  DaemonLoopHold& operator=(const DaemonLoopHold&) = delete;
  void Release() {
    if (!m_done) m_released.set_value();
    m_done = true;
  }

 private:
  std::promise<void> m_released;
  bool m_done = false;
};
}  // namespace

TEST_F(RobotDaemonTest, RepeatedRequestsFoldIntoOnePendingAnswerAndTheirLinesAreLimited) {
  StartDaemon();
  auto ds = ConnectDs();
  test::StdoutCapture out;
  std::string burst;
  constexpr int kRepeats = 2000;
  for (int i = 0; i < kRepeats; ++i) {
    burst += test::MakeFrame(pyx::kTcpTagPeerReady, "");
    burst += test::MakeFrame(pyx::kTcpTagRobotRequest, "\x02");  // full version list
    burst += test::MakeFrame(pyx::kTcpTagRobotRequest, "\x01");  // a line each
    burst += test::MakeFrame(99, "x");                           // a line each
  }
  burst += test::MakeFrame(pyx::kTcpTagGameData, "end");  // read last
  // The answers are built on the daemon loop. How many repeats come while one is pending
  // depends on when that loop gets the CPU; held, it gets it only after the whole burst, and
  // every repeat must fold into the first answer.
  DaemonLoopHold hold{*daemon};
  const auto burstStart = std::chrono::steady_clock::now();
  ASSERT_TRUE(ds->Tcp().SendBytes(burst));
  ASSERT_TRUE(test::Eventually(
      [&] { return daemon->gameData.Take() && daemon->gameData.ReaderSlot() == "end"; }));
  const auto burstTime = std::chrono::steady_clock::now() - burstStart;
  hold.Release();
  DrainDaemonLoop(*daemon);
  size_t uptimes = 0;
  size_t versionLists = 0;
  for (const TcpFrame& f : FramesBeforeMarker(ds->Tcp(), "after the burst")) {
    uptimes += f.id == pyx::kTcpTagUptime ? 1 : 0;
    versionLists += f.id == pyx::kTcpTagDeviceVersion && f.data == std::string(7, '\0') ? 1 : 0;
  }
  EXPECT_EQ(uptimes, 1u);
  EXPECT_EQ(versionLists, 1u);
  // At most kTcpDiagnosticLinesPerSecond in each window of the limit: one opens at most once a
  // second while the burst is read, and one may already be open when it begins.
  const auto windows = std::chrono::duration_cast<std::chrono::seconds>(burstTime).count() + 2;
  const size_t lines = out.Count("TCP hard reboot requested") + out.Count("Unknown Tag 99");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, RobotDaemon::Pimpl::kTcpDiagnosticLinesPerSecond * static_cast<size_t>(windows))
      << "the burst's lines are rate limited";

  // A request after the burst is still answered: folding loses none.
  ASSERT_TRUE(ds->SendReady());
  EXPECT_TRUE(ds->Tcp().WaitForTag(pyx::kTcpTagUptime));
}

TEST_F(RobotDaemonTest, ADriverStationThatNeverReadsStaysBoundedWhileAViewerGetsEveryLine) {
  StartDaemon();
  // Alerts worth about 1 MiB: every answer to the ready tag sends them all again.
  for (uint64_t id = 0; id < 16; ++id) {
    daemon->SendAlertText(id, std::string(60'000, static_cast<char>('a' + id)));
  }
  auto viewer = ConnectConsole();
  test::TcpFrameClient ds{test::kDsTcpPort};  // never reads
  ASSERT_TRUE(ds.ok());
  ASSERT_TRUE(
      test::Eventually([&] { return daemon->connection.GetStreamCounts().connections == 2; }));
  const std::string readyTags = [] {
    std::string tags;
    for (int i = 0; i < 16; ++i) tags += test::MakeFrame(pyx::kTcpTagPeerReady, "");
    return tags;
  }();
  // Rounds until the driver station's queue is full (each answer adds about a megabyte), then
  // some more: every line still reaches the viewer, in order. The lines go out from this thread
  // and the answers are built on the daemon loop, so each round waits for that loop: the tags
  // of a round have been read once the TCP loop has sent a later round's line, and every second
  // round builds at least one answer however slowly the loops get the CPU. The kernel's socket
  // buffers and the queue take a few dozen answers at most.
  const uint16_t firstSequence = daemon->consoleSequence.load();
  int roundsAfterFull = 20;
  for (int round = 0; roundsAfterFull > 0; ++round) {
    ASSERT_LT(round, 5000) << "the driver station's queue never filled";
    ASSERT_TRUE(ds.SendBytes(readyTags));
    const std::string line = "line " + std::to_string(round);
    daemon->SendConsoleLine(line, 0us);
    viewer->ClearSkipped();
    auto got = viewer->WaitFor([](const TcpFrame& f) { return f.id == pyx::kTcpTagConsoleLine; });
    ASSERT_TRUE(got) << "the viewer lost " << line;
    EXPECT_EQ(got->data.substr(6), line);
    EXPECT_EQ(Be16(got->data, 4), static_cast<uint16_t>(firstSequence + round));
    DrainDaemonLoop(*daemon);
    // The queue limit plus one answer in flight, with room to spare; without the limit each
    // answer would add another megabyte.
    ASSERT_LE(daemon->sendRequestPool.BufferPool().BlockCount() * 4096, size_t{8} << 20);
    if (round % 10 == 9 && daemon->connection.GetStreamCounts().droppedSends > 0) {
      --roundsAfterFull;
    }
  }
  DrainDaemonLoop(*daemon);
  const auto counts = daemon->connection.GetStreamCounts();
  EXPECT_LE(counts.largestQueue, ncl::TcpConnection::kMaxQueuedWriteBytes);
  EXPECT_LE(daemon->sendRequestPool.BufferPool().BlockCount() * 4096, size_t{8} << 20);
}

TEST_F(RobotDaemonTest, SendsPastTheBufferLimitAreDroppedWithOneLineAndCountedOnTheConsole) {
  StartDaemon();
  auto viewer = ConnectConsole();
  test::StdoutCapture out;
  // Every buffer the daemon may have out at once is taken.
  auto& pool = daemon->sendRequestPool.BufferPool();
  std::vector<ncl::DataBuffer> held;
  for (size_t i = 0; i <= RobotDaemon::Pimpl::kMaxSendBuffers; ++i) {
    const auto buffer = pool.TryAcquire();
    if (buffer.base == nullptr) break;
    held.push_back(pool.Wrap(buffer));
  }
  EXPECT_EQ(pool.BlockCount(), RobotDaemon::Pimpl::kMaxSendBuffers);
  daemon->SendConsoleLine("lost 1", 0us);
  daemon->SendConsoleLine("lost 2", 0us);
  held.clear();
  daemon->SendConsoleLine("kept", 0us);
  auto isLine = [](const TcpFrame& f) { return f.id == pyx::kTcpTagConsoleLine; };
  auto count = viewer->WaitFor(isLine);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->data.substr(6), "2 console lines dropped")
      << "the viewer sees the gap where the lines were, before the next line";
  auto kept = viewer->WaitFor(isLine);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->data.substr(6), "kept") << "a line sent without buffers went out";
  daemon->SendConsoleLine("next", 0us);
  auto next = viewer->WaitFor(isLine);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->data.substr(6), "next") << "the count is said once";
  EXPECT_EQ(out.Count("Send buffers exhausted (67108864 bytes): dropping output\n"), 1u)
      << out.Text();
}

// ---- Robot requests and versions
// -----------------------------------------------------------------

TEST_F(RobotDaemonTest, RobotRequestsVersionsAndTheCodeRebootLimiter) {
  StartDaemon();
  auto ds = ConnectDs();
  test::CaptureStdout();
  ASSERT_TRUE(ds->SendRobotRequest(0));  // granted
  ASSERT_TRUE(ds->SendRobotRequest(0));  // within 2.5 s: refused
  ASSERT_TRUE(ds->SendRobotRequest(1));
  ASSERT_TRUE(ds->SendRobotRequest(3));
  ASSERT_TRUE(ds->SendRobotRequest(4));  // unknown: nothing
  ASSERT_TRUE(ds->SendRobotRequest(2));
  auto head = ds->Tcp().WaitForTag(pyx::kTcpTagDeviceVersion);
  std::fflush(stdout);
  const std::string out = test::GetCapturedStdout();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->data, std::string("\x1F\x00\x00\x00\x00\x10", 6) + "Robot Controller" + "\x0A" +
                            "Simulation");
  auto tail = ds->Tcp().WaitForTag(pyx::kTcpTagDeviceVersion);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->data, std::string(7, '\0')) << "the closing entry";

  size_t reboots = 0;
  for (size_t at = out.find("TCP code reboot requested"); at != std::string::npos;
       at = out.find("TCP code reboot requested", at + 1)) {
    ++reboots;
  }
  EXPECT_EQ(reboots, 1u) << out;
  EXPECT_NE(out.find("TCP hard reboot requested"), std::string::npos);
  EXPECT_NE(out.find("TCP code stop requested"), std::string::npos);

  // The limiter is shared with the datagram path: refused until 2.5 s after the grant.
  EXPECT_FALSE(daemon->CanRequestCodeReboot());
  EXPECT_TRUE(test::Eventually([&] { return daemon->CanRequestCodeReboot(); }, 5000ms));
  EXPECT_FALSE(daemon->CanRequestCodeReboot());

  // The short list, as the datagram's version request sends it.
  daemon->SendVersions(false);
  auto shortHead = ds->Tcp().WaitForTag(pyx::kTcpTagShortVersion);
  ASSERT_TRUE(shortHead);
  EXPECT_EQ(shortHead->data,
            std::string("\0\0\0\0\x10", 5) + "Controller Image" + "\x0A" + "Simulation");
  // The bridge's entry: no library version was reported.
  auto library = ds->Tcp().WaitForTag(pyx::kTcpTagShortVersion);
  ASSERT_TRUE(library);
  EXPECT_EQ(library->data,
            std::string("\0\0\0\0\x11", 5) + "Robot_Lib_Version" + "\x07" + "Unknown");
  auto shortTail = ds->Tcp().WaitForTag(pyx::kTcpTagShortVersion);
  ASSERT_TRUE(shortTail);
  EXPECT_EQ(shortTail->data, std::string(6, '\0'));
}

// The clock of the race below: every reading is one microsecond later than the one before,
// and the first request's reading waits until the second request has been granted (or, when
// the limiter holds its lock around the reading, until the bound ends the wait).
namespace racing_clock {
std::atomic<uint64_t> now{10'000'000};
std::atomic<bool> firstRead{false};
std::atomic<bool> secondGranted{false};
std::atomic<std::thread::id> first;

uint64_t Read() noexcept {
  const uint64_t reading = now.fetch_add(1);
  if (std::this_thread::get_id() == first) {
    firstRead = true;
    const auto limit = std::chrono::steady_clock::now() + 1s;
    while (!secondGranted && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(1ms);
    }
  }
  return reading;
}
}  // namespace racing_clock

// Two requests race for a code reboot: the first reads the clock, the second is granted, then
// the first goes on. Exactly one may be granted. (With the clock read before the lock, the
// grant lies after the first reading, the difference wraps and both are granted.)
TEST_F(RobotDaemonTest, CodeRebootLimiterGrantsOneOfTwoRacingRequests) {
  racing_clock::firstRead = false;
  racing_clock::secondGranted = false;
  daemon = std::make_unique<RobotDaemon::Pimpl>();
  daemon->codeRebootClock = &racing_clock::Read;
  std::atomic<int> grants{0};
  std::thread first{[&] {
    racing_clock::first = std::this_thread::get_id();
    if (daemon->CanRequestCodeReboot()) {
      ++grants;
    }
  }};
  std::thread second{[&] {
    while (!racing_clock::firstRead) {
      std::this_thread::sleep_for(1ms);
    }
    if (daemon->CanRequestCodeReboot()) {
      ++grants;
      racing_clock::secondGranted = true;
    }
  }};
  first.join();
  second.join();
  EXPECT_EQ(grants.load(), 1);
}

// The robot program connects again and again on one thread while the uptimes are read on
// another: the program's uptime never exceeds the daemon's (a start stored after the clock was
// read would make it wrap to about 1.8e13 seconds).
TEST_F(RobotDaemonTest, ProgramUptimeNeverWrapsWhileTheProgramReconnects) {
  constexpr int kReads = 200'000;
  daemon = std::make_unique<RobotDaemon::Pimpl>();
  std::atomic<bool> reading{true};
  std::thread connector{[&] {
    while (reading) {
      daemon->OnRobotProgramConnection(true);
    }
  }};
  int wrapped = 0;
  uint64_t worstUs = 0;
  for (int i = 0; i < kReads; ++i) {
    const auto uptimes = daemon->CurrentUptimes();
    if (uptimes.programUs > uptimes.daemonUs) {
      ++wrapped;
      worstUs = std::max(worstUs, uptimes.programUs);
    }
  }
  reading = false;
  connector.join();
  EXPECT_EQ(wrapped, 0) << "of " << kReads << " reads; largest " << worstUs << " us";
}

TEST_F(RobotDaemonTest, SystemStatisticsArePublishedOnceASecond) {
  StartDaemon();
  ASSERT_TRUE(test::Eventually([&] { return daemon->systemStats.Take(); }, 5000ms));
  EXPECT_EQ(daemon->systemStats.ReaderSlot().reserved, 0u);
  EXPECT_GE(daemon->systemStats.ReaderSlot().cpuUtilization, 0.0F);
  EXPECT_LE(daemon->systemStats.ReaderSlot().cpuUtilization, 100.0F);
  ASSERT_TRUE(test::Eventually([&] { return daemon->systemStats.Take(); }, 5000ms));
}

namespace {

// Waits until `rounds` once-a-second rounds of the daemon loop have ended that each read the
// team after this call. A round publishes the statistics before it reads the team, and a
// round begins only once the one before has ended: so the first publish after a take made
// now starts a round that reads the team after it, and each later publish ends one.
bool WaitForRoundsReadingTheTeam(RobotDaemon::Pimpl& daemon, int rounds) {
  static_cast<void>(daemon.systemStats.Take());
  for (int publish = 0; publish <= rounds; ++publish) {
    if (!test::Eventually([&] { return daemon.systemStats.Take(); }, 5000ms)) return false;
  }
  return true;
}

}  // namespace

TEST_F(RobotDaemonTest, TeamChangesAreFollowedOnlyWithBindAll) {
  // The team topic is read from the daemon's own instance; a local publisher stands in for the
  // simulated server's setter.
  auto team = instance.GetStringTopic("/sys/team").Publish();
  for (bool bindAll : {false, true}) {
    test::StdoutCapture out;
    // The daemon's own state: its rounds are seen through the statistics they publish (no
    // driver station takes them here).
    std::unique_ptr<RobotDaemon::Pimpl> handle;
    ASSERT_TRUE(test::StartWhenDsPortsFree([&] {
      handle = std::make_unique<RobotDaemon::Pimpl>();
      return handle->InitAndStartComms(static_cast<int>(instance.GetHandle()), MakeCallbacks(),
                                       bindAll) == ncl::CommStatus::Ok;
    }));
    team.Set("1234");
    if (!bindAll) {
      // Two once-a-second rounds pass without a word about the team.
      ASSERT_TRUE(WaitForRoundsReadingTheTeam(*handle, 2));
      EXPECT_EQ(out.Text().find("Team"), std::string::npos) << out.Text();
      continue;
    }
    EXPECT_TRUE(test::Eventually([&] { return out.Count("Team changed to 1234\n") == 1; }))
        << out.Text();
    team.Set("1234");
    ASSERT_TRUE(WaitForRoundsReadingTheTeam(*handle, 2));
    EXPECT_EQ(out.Count("Team changed to"), 1u) << "the same team again changes nothing";
    team.Set("");
    EXPECT_TRUE(test::Eventually([&] { return out.Count("Team empty\n") == 1; })) << out.Text();
  }
}

TEST_F(RobotDaemonTest, HeartbeatDatagramsReachPort1135) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1135);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0)
      << "UDP port 1135 is held by another process";
  timeval wait{10, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  StartDaemon();
  for (int i = 0; i < 3; ++i) {
    char byte = 0;
    ASSERT_EQ(recv(s, &byte, 1, 0), 1) << "heartbeat " << i;
    EXPECT_EQ(byte, 1);
  }
  close(s);
}

}  // namespace
