// A robot program that ends while its new-data callback runs. The callback, the main thread
// and one more thread call an export of every family (driver-station data and outputs,
// system status, IMU, SmartIO, alerts, console, reporting) in a loop while control values
// arrive at about 1 kHz; then the process exits in one of three ways:
//   return          main returns kExitStatus
//   thread-exit     another thread calls exit(kExitStatus) while main goes on calling exports
//   callback-exit   the callback itself calls exit(kExitStatus)
// after creating the driver-station data before the robot-status controller (ds-first) or
// after it (controller-first). A run passes when the process ends with kExitStatus and, in the
// sanitizer builds, without a report (RunExpectingStatus.cmake checks both).
//
// The system server (our kit's NT4 server on 127.0.0.1:6810: control values, readiness and
// the process-id grant) runs in a child process forked before anything else, so that this
// process holds only the library under test; it ends with this process.

#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/ProtobufTopic.h"
#include "pyx/schema/ProtobufTypes.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using namespace std::chrono_literals;

// Neither 0 (a crash-free run that lost its status would pass) nor the sanitizers' own codes
// (1, 23, 66).
constexpr int kExitStatus = 17;
constexpr int kSetupFailed = 3;
constexpr unsigned kPort = 6810;
// Calls of the callback before the exit starts: enough for every family to be in use.
constexpr int kCallsBeforeExit = 20;
constexpr auto kSetupTimeout = 60s;

enum class ExitBy { kReturn, kOtherThread, kCallback };

std::atomic<int> gCalls{0};
std::atomic<bool> gInCallback{false};
ExitBy gExitBy = ExitBy::kReturn;
PYX_Alert* gAlert = nullptr;  // never destroyed, as a robot program keeps its alerts

PYX_String Text(std::string_view text) { return PYX_String{text.data(), text.size()}; }

// ---- The system server, in its own process ----

sockaddr_in ServerAddress() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

bool PortAccepts() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = ServerAddress();
  const bool ok =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return ok;
}

// The server of a run that just ended goes with its robot program, but not at once.
bool WaitForFreePort() {
  const auto deadline = std::chrono::steady_clock::now() + kSetupTimeout;
  for (;;) {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in address = ServerAddress();
    const bool free =
        ::bind(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    if (free) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

[[noreturn]] void RunSystemServer(int readyPipe) {
  auto server = wpi::nt::NetworkTableInstance::Create();
  server.StartServer("", "127.0.0.1", "", kPort);
  auto ready = server.GetBooleanTopic("/Netcomm/Control/ServerReady").Publish();
  ready.Set(true);
  // The process-id handshake: every request is granted.
  auto allowed = server.GetIntegerTopic("/Netcomm/Control/RobotPidAllowed").Publish();
  auto requests = server.GetIntegerTopic("/Netcomm/Control/RobotPidRequested").Subscribe(0);
  server.AddListener(requests, wpi::nt::EventFlags::kValueRemote, [&](const wpi::nt::Event& event) {
    if (const auto* data = event.GetValueEventData()) {
      allowed.Set(data->value.GetInteger());
      server.Flush();
    }
  });
  wpi::nt::PubSubOptions everyValue;
  everyValue.periodic = 0.005;
  everyValue.sendAll = true;
  everyValue.keepDuplicates = true;
  auto control =
      server.GetProtobufTopic<pyx::ControlData>("/Netcomm/Control/ControlData").Publish(everyValue);
  while (!PortAccepts()) std::this_thread::sleep_for(5ms);
  const char byte = 1;
  if (::write(readyPipe, &byte, 1) != 1) std::_Exit(kSetupFailed);
  pyx::ControlData data;
  auto next = std::chrono::steady_clock::now();
  for (uint16_t n = 1;; ++n) {
    data.matchTime = n;
    control.Set(data);
    server.Flush();
    next += 1ms;
    std::this_thread::sleep_until(next);
  }
}

void StartSystemServer() {
  if (!WaitForFreePort()) {
    std::fprintf(stderr, "exit program: port %u stays in use\n", kPort);
    std::_Exit(kSetupFailed);
  }
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) std::_Exit(kSetupFailed);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) std::_Exit(kSetupFailed);
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(0);
    ::close(pipeEnds[0]);
    RunSystemServer(pipeEnds[1]);
  }
  ::close(pipeEnds[1]);
  char byte = 0;
  if (::read(pipeEnds[0], &byte, 1) != 1) std::_Exit(kSetupFailed);
  ::close(pipeEnds[0]);
}

// ---- The robot program ----

// One export of every family; whatever they return, during the exit included.
void CallEveryFamily() {
  PYX_ControlData control;
  PYX_Joysticks joysticks;
  (void)PYX_DsComms_GetControlDataWithJoysticks(&control, &joysticks);
  PYX_MatchInfo match;
  (void)PYX_DsComms_GetMatchInfo(&match);
  PYX_JoystickOutput output{};
  output.rumbleLeft = 1;
  (void)PYX_DsCommsControl_SetJoystickOutputs(0, &output);
  PYX_OpModeOption option{};
  option.hash = 1;
  (void)PYX_DsCommsControl_SetOpModeOptions(&option, 1);
  float volts = 0;
  (void)PYX_Controller_GetBatteryVoltage(&volts);
  (void)PYX_Controller_SetBrownoutVoltages(6000, 7000);
  PYX_ImuVector3 acceleration;
  (void)PYX_IMU_GetAcceleration(&acceleration);
  (void)PYX_IMU_SetYawTrim(0.5);
  (void)PYX_SmartIO_SetDigitalOutput(0, 1);
  int32_t analog = 0;
  (void)PYX_SmartIO_GetAnalogInput(1, &analog);
  const uint8_t leds[3] = {1, 2, 3};
  (void)PYX_SmartIO_SetLedBuffer(leds, 3);
  PYX_String text = Text("running");
  (void)PYX_Alert_SetAlertText(gAlert, &text);
  (void)PYX_Alert_SetAlertActive(gAlert, 1);
  PYX_String line = Text("line");
  (void)PYX_Console_WriteLine(&line);
  PYX_String usage = Text("ExitTest");
  (void)PYX_Reporting_ReportUsage(&usage, &text);
}

void Callback() {
  gInCallback.store(true);
  if (gCalls.fetch_add(1) + 1 == kCallsBeforeExit && gExitBy == ExitBy::kCallback) {
    std::exit(kExitStatus);
  }
  CallEveryFamily();
  CallEveryFamily();
  gInCallback.store(false);
}

void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "exit program: %s failed\n", what);
  std::_Exit(kSetupFailed);
}

// Until the callback has run often enough and runs now, so that the exit meets it.
bool WaitForCalls() {
  const auto deadline = std::chrono::steady_clock::now() + kSetupTimeout;
  while (gCalls.load() < kCallsBeforeExit || !gInCallback.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50us);
  }
  return true;
}

int32_t StartRobotProgram() {
  // A later call tries the handshake again; a slow start (sanitizers) may need one.
  int32_t status = PYX_ERR_PID_DENIED;
  for (int attempt = 0; attempt < 3 && status == PYX_ERR_PID_DENIED; ++attempt) {
    status = PYX_InitializeMainRobotApp();
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s return|thread-exit|callback-exit ds-first|controller-first\n",
                 argv[0]);
    return 2;
  }
  const std::string_view by = argv[1];
  const std::string_view order = argv[2];
  gExitBy = by == "thread-exit"     ? ExitBy::kOtherThread
            : by == "callback-exit" ? ExitBy::kCallback
                                    : ExitBy::kReturn;
  StartSystemServer();

  if (order == "ds-first") {
    (void)PYX_DsComms_WaitForSystemServer(0);
    Require(StartRobotProgram() == PYX_OK, "start");
  } else {
    Require(StartRobotProgram() == PYX_OK, "start");
    (void)PYX_DsComms_WaitForSystemServer(0);
  }
  Require(PYX_SmartIO_InitializeMode(0, PYX_SmartIoMode_DigitalOutput) == PYX_OK, "output");
  Require(PYX_SmartIO_InitializeMode(1, PYX_SmartIoMode_AnalogInput) == PYX_OK, "input");
  PYX_String group = Text("Exit");
  PYX_String name = Text("Running");
  PYX_String text = Text("starting");
  Require(PYX_Alert_CreateAlert(&group, &name, &text, 1, &gAlert) == PYX_OK, "alert");
  Require(PYX_DsComms_SetNewDataCallback(&Callback) == PYX_OK, "callback");

  // Another thread of the program, still calling when the process ends.
  std::thread([] {
    for (;;) {
      CallEveryFamily();
      std::this_thread::sleep_for(1ms);
    }
  }).detach();

  if (gExitBy == ExitBy::kOtherThread) {
    std::thread([] {
      if (!WaitForCalls()) std::_Exit(kSetupFailed);
      std::exit(kExitStatus);
    }).detach();
  }
  if (gExitBy == ExitBy::kReturn) {
    Require(WaitForCalls(), "callbacks");
    return kExitStatus;
  }
  const auto deadline = std::chrono::steady_clock::now() + kSetupTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    CallEveryFamily();
    std::this_thread::sleep_for(1ms);
  }
  std::fprintf(stderr, "exit program: no exit within %lld s\n",
               static_cast<long long>(kSetupTimeout.count()));
  return kSetupFailed;
}
