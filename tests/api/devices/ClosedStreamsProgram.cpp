// A robot program that the closed-streams test starts with some of its standard descriptors
// closed: it starts the simulated server and the library's client, waits until it reads
// control data from the test's driver station, prints a line on each stream and returns
// kAnswered from main. Any other status names what went wrong.

#include <chrono>
#include <cstdio>
#include <thread>

#include "ClosedStreams.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using namespace std::chrono_literals;

// Only a broken library keeps the program waiting this long.
constexpr int32_t kServerWaitMs = 60000;
constexpr auto kControlDataWait = 60s;
constexpr uint32_t kWordDsConnected = 0x20;

}  // namespace

int main() {
  using namespace closed_streams;
  if (PYX_SimSystemServer_Initialize() != PYX_OK) return kNoServer;
  if (PYX_InitializeMainRobotApp() != PYX_OK) return kNoServer;
  if (!PYX_DsComms_WaitForSystemServer(kServerWaitMs)) return kNoServer;
  const auto deadline = std::chrono::steady_clock::now() + kControlDataWait;
  PYX_ControlData control{};
  while (PYX_DsComms_GetControlData(&control) != PYX_OK ||
         (control.controlWord & kWordDsConnected) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return kNoControlData;
    std::this_thread::sleep_for(10ms);
  }
  std::printf("%s\n", kProgramOutLine);
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", kProgramErrLine);
  return kAnswered;
}
