// An export waits for a connection thread that is behind at most the header's bound (1 s) in
// all, however many changes it makes, and holds none of its locks while it waits: a second
// thread's export is not queued behind the first's wait. The library's network side here takes
// nothing (as a connection thread that has stopped running), and its backlog is kept over the
// limit by hand, so every change the exports make would wait.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "LibraryState.h"
#include "StalledNetworkSide.h"
#include "pyx/nt/NetworkInterface.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace net = wpi::nt::net;
namespace nt = wpi::nt;

// The header's bound, and what a loaded machine (sanitizers, tests in parallel) adds to a call
// that does nothing else but wait: the waits this guards against are whole seconds.
constexpr auto kBound = net::ChangeBacklog::kMaxWait;
constexpr auto kMargin = 500ms;
constexpr auto kProcessMargin = 2s;
// Long enough for the first call to have taken its locks and begun to wait.
constexpr auto kSecondCallDelay = 100ms;

using test_support::StalledClient;

class StalledBackend final : public net::NetworkBackend {
 public:
  std::unique_ptr<net::NetworkMode> MakeClient(nt::NT_Inst, const net::ClientSettings&) override {
    return std::make_unique<StalledClient>(backlog);
  }
  std::unique_ptr<net::NetworkMode> MakeServer(nt::NT_Inst, const net::ServerSettings&) override {
    return nullptr;
  }
  std::shared_ptr<net::ChangeBacklog> backlog = std::make_shared<net::ChangeBacklog>(1 << 20);
};

StalledBackend gBackend;  // outlives the library's instance, which the exit tears down

PYX_String Text(std::string_view text) { return PYX_String{text.data(), text.size()}; }

std::set<PYX_Alert*> gAlerts;  // made and not yet destroyed

PYX_Alert* MakeAlert(const std::string& name) {
  const PYX_String group = Text("Waits"), alertName = Text(name), text = Text("t");
  PYX_Alert* alert = nullptr;
  EXPECT_EQ(PYX_Alert_CreateAlert(&group, &alertName, &text, 1, &alert), PYX_OK);
  if (alert != nullptr) gAlerts.insert(alert);
  return alert;
}

void DestroyAlert(PYX_Alert* alert) {
  gAlerts.erase(alert);
  EXPECT_EQ(PYX_Alert_DestroyAlert(alert), PYX_OK);
}

Clock::duration Timed(const std::function<void()>& call) {
  const auto start = Clock::now();
  call();
  return Clock::now() - start;
}

long long Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class ExportWait : public ::testing::Test {
 protected:
  // The robot-status controller needs the system server's grant of this process: published on
  // the library's own instance, its subscriber reads it there, with no server.
  static void SetUpTestSuite() {
    net::SetNetworkBackend(&gBackend);
    nt::IntegerPublisher grant;
    {
      pyx::api::LibraryAccess state;
      grant = state->Instance().GetIntegerTopic("/Netcomm/Control/RobotPidAllowed").Publish();
    }
    grant.Set(static_cast<int64_t>(::getpid()));
    ASSERT_EQ(PYX_InitializeMainRobotApp(), PYX_OK);
  }

  // Runs `body` while the backlog is given back, so that only the exports under test are timed.
  static void Unstalled(const std::function<void()>& body) {
    const size_t held = gBackend.backlog->bytes();
    gBackend.backlog->Taken(held);
    body();
    gBackend.backlog->Add(held);
  }
  static PYX_Alert* MakeAlertUnstalled(const std::string& name) {
    PYX_Alert* alert = nullptr;
    Unstalled([&] { alert = MakeAlert(name); });
    return alert;
  }

  void TearDown() override {
    Unstalled([] {
      while (!gAlerts.empty()) DestroyAlert(*gAlerts.begin());
    });
  }

  void SetUp() override {
    // Well over the limit, and never taken: every change leaves the backlog over it.
    if (!gBackend.backlog->Over()) gBackend.backlog->Add(2 * gBackend.backlog->limit());
  }
};

// The exit's teardown withdraws what every family published, on a connection that takes
// nothing: in all it waits no longer than one export may. A process of its own (this program
// again, told by its environment to play the exiting program) times its whole run.
constexpr const char* kExitingProgram = "EXPORT_WAIT_EXITING_PROGRAM";

TEST_F(ExportWait, TheExitsTeardownWaitsNoLongerThanTheBoundInAll) {
  if (std::getenv(kExitingProgram) != nullptr) {
    // Families that publish on their first use, made while the connection takes what it is
    // given; then it stops, and the program returns.
    Unstalled([] {
      const PYX_String line = Text("line"), usage = Text("exit-usage");
      EXPECT_EQ(PYX_Console_WriteLine(&line), PYX_OK);
      EXPECT_EQ(PYX_Reporting_ReportUsage(&usage, &line), PYX_OK);
      EXPECT_EQ(PYX_IMU_SetYawTrim(0.0), PYX_OK);
      EXPECT_EQ(PYX_SmartIO_InitializeMode(2, PYX_SmartIoMode_DigitalOutput), PYX_OK);
      EXPECT_EQ(PYX_DsCommsControl_SetHasUserCode(1), PYX_OK);
    });
    return;
  }
  ::setenv(kExitingProgram, "1", 1);
  const std::string command =
      std::filesystem::read_symlink("/proc/self/exe").string() +
      " --gtest_filter=ExportWait.TheExitsTeardownWaitsNoLongerThanTheBoundInAll";
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const auto took = Clock::now() - start;
  ::unsetenv(kExitingProgram);
  EXPECT_EQ(status, 0);
  // The test's own alerts are destroyed after the case, with the connection taking them; the
  // rest waits for the exit. A process's start and exit (a sanitizer's leak check among them)
  // take their own time beside.
  EXPECT_LE(took, kBound + kProcessMargin) << "the exiting program ran " << Ms(took) << " ms";
}

TEST_F(ExportWait, AnExportThatMakesSeveralChangesWaitsOnceAndNoLongerThanTheBound) {
  PYX_Alert* kept = MakeAlertUnstalled("kept");
  PYX_Alert* toDestroy = MakeAlertUnstalled("destroyed");
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"PYX_Alert_CreateAlert (two publishes, two values)", [] { MakeAlert("created"); }},
      {"PYX_Alert_DestroyAlert (two withdrawals)",
       [&] { DestroyAlert(toDestroy); }},
      {"PYX_Alert_SetAlertActive", [&] { EXPECT_EQ(PYX_Alert_SetAlertActive(kept, 1), PYX_OK); }},
      {"PYX_DsCommsControl_SetHasUserCode (publish and value)",
       [] { EXPECT_EQ(PYX_DsCommsControl_SetHasUserCode(1), PYX_OK); }},
      {"PYX_Reporting_ReportUsage (publish and value)",
       [] {
         const PYX_String name = Text("waits-usage"), value = Text("v");
         EXPECT_EQ(PYX_Reporting_ReportUsage(&name, &value), PYX_OK);
       }},
      {"PYX_SmartIO_InitializeMode (subscription, six publishes, values)",
       [] { EXPECT_EQ(PYX_SmartIO_InitializeMode(1, PYX_SmartIoMode_PwmOutput), PYX_OK); }},
  };
  for (const Case& c : cases) {
    const auto took = Timed(c.call);
    EXPECT_LE(took, kBound + kMargin) << c.name << " took " << Ms(took) << " ms";
    // The backlog still holds the writer back: the bound is a wait, not a pass.
    EXPECT_GE(took, kBound) << c.name << " took " << Ms(took) << " ms";
  }
}

// A first export waits while a second, on another thread, needs a lock that the first takes
// (the alert registry's, the alert's own, the flag's): the second is not queued behind the
// first's wait, and both return within the bound.
TEST_F(ExportWait, ASecondThreadsExportIsNotHeldBehindTheFirstsWait) {
  PYX_Alert* shared = MakeAlertUnstalled("shared");
  PYX_Alert* toDestroy = MakeAlertUnstalled("destroyed-while-created");
  struct Case {
    const char* name;
    std::function<void()> first;
    std::function<void()> second;
  };
  const std::vector<Case> cases = {
      {"PYX_Alert_DestroyAlert, then PYX_Alert_CreateAlert",
       [&] { DestroyAlert(toDestroy); },
       [] { MakeAlert("created-while-destroyed"); }},
      {"PYX_Alert_SetAlertText, then PYX_Alert_SetAlertActive of the same alert",
       [&] {
         const PYX_String text = Text("new text");
         EXPECT_EQ(PYX_Alert_SetAlertText(shared, &text), PYX_OK);
       },
       [&] { EXPECT_EQ(PYX_Alert_SetAlertActive(shared, 1), PYX_OK); }},
      {"PYX_DsCommsControl_SetHasUserCodeReady on, then off",
       [] { EXPECT_EQ(PYX_DsCommsControl_SetHasUserCodeReady(1), PYX_OK); },
       [] { EXPECT_EQ(PYX_DsCommsControl_SetHasUserCodeReady(0), PYX_OK); }},
  };
  for (const Case& c : cases) {
    Clock::duration first{};
    std::thread firstThread([&] { first = Timed(c.first); });
    std::this_thread::sleep_for(kSecondCallDelay);
    const auto second = Timed(c.second);
    firstThread.join();
    EXPECT_LE(first, kBound + kMargin) << c.name << ": the first took " << Ms(first) << " ms";
    EXPECT_LE(second, kBound + kMargin) << c.name << ": the second took " << Ms(second) << " ms";
  }
}

}  // namespace
