// Ways a robot program ends that must end the process, each a mode of this program run by CTest
// with its own time limit (a hang shows as a timeout):
//   fork-return, fork-exit  with the simulated server and the library's client running, a
//                           forked child that returns from main or calls exit() ends, and
//                           finds the library torn down;
//   signal-wait             a signal handler calls exit() while the same thread waits in
//                           PYX_DsComms_WaitForSystemServer;
//   signal-handshake        the same during the start handshake of PYX_InitializeMainRobotApp;
//   after-teardown          SmartIO and alert exports called after the library's teardown
//                           return what the header says;
//   no-server-exit          children that exit right after PYX_Initialize with no server
//                           reachable (the test fails on the loop's "handles still open" line).
// Exit status: 0 when the case passes, kSignalExit for the signal cases, else 1.

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "ChildProcess.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using namespace std::chrono_literals;

constexpr int kSignalExit = 23;
// Generous: only a broken library keeps a child this long.
constexpr auto kChildDeadline = 60s;

int Fail(const char* what) {
  std::fprintf(stderr, "exit paths: %s\n", what);
  return EXIT_FAILURE;
}

PYX_String Text(const char* text) {
  PYX_String s;
  PYX_InitString(&s, text);
  return s;
}

int WaitForChild(pid_t child) { return test::WaitForChild(child, kChildDeadline); }

// ---- fork ----

// What a child sees: every family reports the library as torn down, the simulated server as
// not running.
int ChildChecks() {
  PYX_String id = Text("forked");
  if (PYX_Initialize(&id) != PYX_ERR_STATE) return Fail("child: PYX_Initialize");
  if (PYX_SmartIO_InitializeMode(0, PYX_SmartIoMode_DigitalInput) != PYX_ERR_STATE) {
    return Fail("child: SmartIO open");
  }
  if (PYX_SimSystemServer_SetBatteryVoltage(12.0) != -3) return Fail("child: battery");
  if (PYX_SimSystemServer_Initialize() != -3) return Fail("child: server start");
  return EXIT_SUCCESS;
}

int ForkCase(bool byExit) {
  if (PYX_SimSystemServer_Initialize() != PYX_OK) return Fail("server start");
  PYX_String id = Text("fork-parent");
  if (PYX_Initialize(&id) != PYX_OK) return Fail("initialize");
  if (PYX_DsComms_WaitForSystemServer(30000) == 0) return Fail("server not ready");
  if (PYX_SmartIO_InitializeMode(0, PYX_SmartIoMode_DigitalOutput) != PYX_OK) {
    return Fail("SmartIO open");
  }
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = ::fork();
  if (child < 0) return Fail("fork");
  if (child == 0) {
    const int status = ChildChecks();
    if (byExit) std::exit(status);
    return status;  // main returns it
  }
  const int status = WaitForChild(child);
  if (status != 0) {
    std::fprintf(stderr, "exit paths: the child ended with %d (-1: hung or crashed)\n", status);
    return EXIT_FAILURE;
  }
  // The parent goes on using the library and then ends normally too.
  if (PYX_SimSystemServer_SetBatteryVoltage(12.5) != PYX_OK) return Fail("parent: battery");
  if (PYX_SmartIO_SetDigitalOutput(0, 1) != PYX_OK) return Fail("parent: SmartIO");
  return EXIT_SUCCESS;
}

// ---- signals ----

std::atomic<bool> gEntering{false};

void ExitOnSignal(int) { std::exit(kSignalExit); }

// Interrupts `target` with SIGUSR1 once it is about to enter the library's wait. The handler
// runs on that thread, inside the wait (or, on a very slow machine, just before it: the exit
// must work there too).
void InterruptSoon(pthread_t target) {
  std::thread([target] {
    while (!gEntering.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(300ms);
    ::pthread_kill(target, SIGUSR1);
  }).detach();
}

int SignalCase(bool handshake) {
  struct sigaction action {};
  action.sa_handler = &ExitOnSignal;
  sigemptyset(&action.sa_mask);
  if (::sigaction(SIGUSR1, &action, nullptr) != 0) return Fail("sigaction");
  InterruptSoon(::pthread_self());
  if (handshake) {
    // No server: the handshake waits its full 3 s for a grant.
    gEntering.store(true);
    PYX_InitializeMainRobotApp();
  } else {
    PYX_String id = Text("signal-wait");
    if (PYX_Initialize(&id) != PYX_OK) return Fail("initialize");
    gEntering.store(true);
    PYX_DsComms_WaitForSystemServer(60000);
  }
  // The 3 s handshake may end before the signal comes on a loaded machine: wait for it here.
  for (;;) ::pause();
}

// ---- after teardown ----

int gTeardownFailures = 0;

void ExpectStatus(int32_t got, int32_t want, const char* what) {
  if (got == want) return;
  std::fprintf(stderr, "exit paths: after teardown %s returned %d, the header says %d\n", what, got,
               want);
  ++gTeardownFailures;
}

// An alert that the program kept, active and with a text, when the process ended.
PYX_Alert* gKeptAlert = nullptr;
int gAllocations = 0;
void* CountingAllocate(size_t size) {
  ++gAllocations;
  return std::malloc(size);
}

// The alert stays valid to pass; its getters say there is no data (outputs zeroed, no
// allocation), everything else that it is too late.
void CheckAlertAfterTeardown() {
  PYX_String text{"stale", 5};
  ExpectStatus(PYX_Alert_GetAlertText(gKeptAlert, &text), PYX_NO_DATA, "GetAlertText");
  if (text.data != nullptr || text.length != 0) ExpectStatus(1, 0, "GetAlertText (output)");
  text = PYX_String{"stale", 5};
  ExpectStatus(PYX_Alert_GetAlertTextExternalAlloc(gKeptAlert, &text, CountingAllocate),
               PYX_NO_DATA, "GetAlertTextExternalAlloc");
  if (text.data != nullptr || text.length != 0) {
    ExpectStatus(1, 0, "GetAlertTextExternalAlloc (output)");
  }
  PYX_AlertInfo info{};
  info.activeSince = 5;
  info.level = 5;
  ExpectStatus(PYX_Alert_GetAlertInfo(gKeptAlert, &info), PYX_NO_DATA, "GetAlertInfo");
  if (info.text.data != nullptr || info.activeSince != 0 || info.level != 0) {
    ExpectStatus(1, 0, "GetAlertInfo (output)");
  }
  info.activeSince = 5;
  ExpectStatus(PYX_Alert_GetAlertInfoExternalAlloc(gKeptAlert, &info, CountingAllocate),
               PYX_NO_DATA, "GetAlertInfoExternalAlloc");
  if (info.group.data != nullptr || info.activeSince != 0) {
    ExpectStatus(1, 0, "GetAlertInfoExternalAlloc (output)");
  }
  if (gAllocations != 0) ExpectStatus(1, 0, "alert getters (allocation function called)");
  PYX_Bool active = 1;
  ExpectStatus(PYX_Alert_IsAlertActive(gKeptAlert, &active), PYX_NO_DATA, "IsAlertActive");
  if (active != 0) ExpectStatus(1, 0, "IsAlertActive (output)");
  int32_t level = 5;
  ExpectStatus(PYX_Alert_GetAlertLevel(gKeptAlert, &level), PYX_NO_DATA, "GetAlertLevel");
  if (level != 0) ExpectStatus(1, 0, "GetAlertLevel (output)");
  PYX_String changed = Text("changed");
  ExpectStatus(PYX_Alert_SetAlertText(gKeptAlert, &changed), PYX_ERR_STATE, "SetAlertText");
  ExpectStatus(PYX_Alert_SetAlertActive(gKeptAlert, 0), PYX_ERR_STATE, "SetAlertActive");
  ExpectStatus(PYX_Alert_GetAlertText(gKeptAlert, nullptr), PYX_ERR_NULL, "GetAlertText (null)");
  PYX_String group = Text("Teardown");
  PYX_Alert* created = gKeptAlert;
  ExpectStatus(PYX_Alert_CreateAlert(&group, &group, &group, 1, &created), PYX_ERR_STATE,
               "CreateAlert");
  if (created != nullptr) ExpectStatus(1, 0, "CreateAlert (output)");
  ExpectStatus(PYX_Alert_DestroyAlert(gKeptAlert), PYX_ERR_STATE, "DestroyAlert");
}

// Registered before the library's own exit-time teardown, so it runs after it.
void CheckAfterTeardown() {
  int32_t value = 0;
  PYX_Bool flag = 0;
  const uint8_t leds[3] = {1, 2, 3};
  ExpectStatus(PYX_SmartIO_InitializeMode(1, PYX_SmartIoMode_DigitalInput), PYX_ERR_STATE,
               "InitializeMode");
  ExpectStatus(PYX_SmartIO_InitializeMode(9, PYX_SmartIoMode_DigitalInput), PYX_ERR_RANGE,
               "InitializeMode (bad channel)");
  ExpectStatus(PYX_SmartIO_Close(0), PYX_OK, "Close");
  ExpectStatus(PYX_SmartIO_Close(9), PYX_ERR_RANGE, "Close (bad channel)");
  ExpectStatus(PYX_SmartIO_GetDigitalInput(0, &flag), PYX_ERR_NOT_OPEN, "GetDigitalInput");
  ExpectStatus(PYX_SmartIO_GetAnalogInput(2, &value), PYX_ERR_NOT_OPEN, "GetAnalogInput");
  ExpectStatus(PYX_SmartIO_SetDigitalOutput(0, 1), PYX_ERR_NOT_OPEN, "SetDigitalOutput");
  ExpectStatus(PYX_SmartIO_SetLedLength(3, 2), PYX_ERR_NOT_OPEN, "SetLedLength");
  ExpectStatus(PYX_SmartIO_SetLedBuffer(leds, 3), PYX_OK, "SetLedBuffer");
  ExpectStatus(PYX_SmartIO_SetLedBuffer(nullptr, 3), PYX_ERR_STATE, "SetLedBuffer (no data)");
  ExpectStatus(PYX_SmartIO_SetLedBuffer(leds, -1), PYX_ERR_VALUE, "SetLedBuffer (negative)");
  CheckAlertAfterTeardown();
  if (gTeardownFailures != 0) std::_Exit(EXIT_FAILURE);
}

int AfterTeardownCase() {
  std::atexit(&CheckAfterTeardown);
  PYX_String id = Text("after-teardown");
  if (PYX_Initialize(&id) != PYX_OK) return Fail("initialize");
  if (PYX_SmartIO_InitializeMode(0, PYX_SmartIoMode_DigitalInput) != PYX_OK) return Fail("open 0");
  if (PYX_SmartIO_InitializeMode(2, PYX_SmartIoMode_AnalogInput) != PYX_OK) return Fail("open 2");
  if (PYX_SmartIO_InitializeMode(3, PYX_SmartIoMode_AddressableLed) != PYX_OK) {
    return Fail("open 3");
  }
  PYX_String group = Text("Teardown"), name = Text("Kept"), text = Text("still here");
  if (PYX_Alert_CreateAlert(&group, &name, &text, 2, &gKeptAlert) != PYX_OK) {
    return Fail("create alert");
  }
  if (PYX_Alert_SetAlertActive(gKeptAlert, 1) != PYX_OK) return Fail("activate alert");
  return EXIT_SUCCESS;
}

// ---- no server ----

int NoServerExitCase() {
  constexpr int kChildren = 20;
  for (int i = 0; i < kChildren; ++i) {
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) return Fail("fork");
    if (child == 0) {
      PYX_String id = Text("no-server");
      std::exit(PYX_Initialize(&id) == PYX_OK ? EXIT_SUCCESS : EXIT_FAILURE);
    }
    if (WaitForChild(child) != 0) return Fail("a child failed, hung or crashed");
  }
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "fork-return") return ForkCase(false);
  if (mode == "fork-exit") return ForkCase(true);
  if (mode == "signal-wait") return SignalCase(false);
  if (mode == "signal-handshake") return SignalCase(true);
  if (mode == "after-teardown") return AfterTeardownCase();
  if (mode == "no-server-exit") return NoServerExitCase();
  return Fail("unknown mode");
}
