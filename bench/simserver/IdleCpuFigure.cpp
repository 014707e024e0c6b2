// CPU time of a running simulated server, for the figures: the server started through its
// export in this process, a robot program's client in a child process (presence, user code
// ready, a display text, an alert), first with no driver station and then with one connected
// over TCP and ready. Each phase is measured over a window (10 s unless given in seconds as
// the first argument) with getrusage of the server's process, and per thread from /proc.
// The robot program uses the C interface of the shared library.
// Binds port 6810 and the driver-station ports.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "pyxcomm/pyxcomm.h"
#include "support/TestDriverStation.h"

namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Clock ticks (user + system) of every thread of this process, by thread id.
std::map<long, long> ThreadTicks() {
  std::map<long, long> ticks;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    ticks[std::stol(entry.path().filename().string())] = utime + stime;
  }
  return ticks;
}

template <typename Wait>
void Measure(const char* phase, std::chrono::seconds window, Wait&& wait) {
  const auto threads0 = ThreadTicks();
  const double cpu0 = CpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  wait(window);
  const double cpu = CpuSeconds() - cpu0;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::fprintf(stderr, "%s: %.3f s CPU over %.1f s = %.2f%% of one core\n", phase, cpu, wall,
               100.0 * cpu / wall);
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::fprintf(stderr, "  per thread (id: ms):");
  for (const auto& [id, ticks] : ThreadTicks()) {
    const auto before = threads0.find(id);
    const long used = ticks - (before == threads0.end() ? 0 : before->second);
    if (used > 0) std::fprintf(stderr, " %ld: %.0f", id, 1000.0 * tick * static_cast<double>(used));
  }
  std::fprintf(stderr, "\n");
}

// The robot program, through the C interface: it claims the main robot role, reports user
// code and readiness, writes its display, and stays until the parent closes the pipe.
int RunRobotProgram(int quitFd) {
  // The server may still be waiting for its ports: each refused claim takes about 3 s.
  int32_t claimed = PYX_ERR_PID_DENIED;
  for (int i = 0; i < 40 && claimed != PYX_OK; ++i) {
    claimed = PYX_InitializeMainRobotApp();
  }
  if (claimed != PYX_OK) {
    std::fprintf(stderr, "the robot program could not claim its role\n");
  }
  PYX_DsCommsControl_SetHasUserCode(1);
  PYX_DsCommsControl_SetHasUserCodeReady(1);
  const PYX_String text{"\033[1;1HIdle", 10};
  PYX_DsCommsControl_WriteAnsi(&text);
  char byte = 0;
  while (read(quitFd, &byte, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds window{argc > 1 ? std::atoi(argv[1]) : 10};
  int quit[2];
  if (pipe(quit) != 0) return 1;
  // The child is forked before any thread exists.
  const pid_t child = fork();
  if (child == 0) {
    close(quit[1]);
    return RunRobotProgram(quit[0]);
  }
  close(quit[0]);

  // Other programs on the machine may hold the ports for a while.
  test::WaitForFreeDsPorts(std::chrono::minutes{2});
  test::Eventually([] { return test::TcpPortIsFree(6810); }, std::chrono::minutes{2});
  if (PYX_SimSystemServer_Initialize() != PYX_OK) {
    std::fprintf(stderr, "the simulated server did not start (ports held?)\n");
    close(quit[1]);
    waitpid(child, nullptr, 0);
    return 1;
  }
  // Let the program claim its role and its topics settle.
  std::this_thread::sleep_for(std::chrono::seconds{5});

  Measure("server, program attached, no driver station", window,
          [](std::chrono::seconds w) { std::this_thread::sleep_for(w); });

  test::TestDriverStation ds;
  if (!ds.Connected() || !ds.SendReady()) {
    std::fprintf(stderr, "the driver station could not connect\n");
  } else {
    size_t frames = 0;
    Measure("server, program attached, driver station ready over TCP", window,
            [&](std::chrono::seconds w) {
              frames =
                  ds.Tcp().ReadFor(std::chrono::duration_cast<std::chrono::milliseconds>(w)).size();
            });
    std::fprintf(stderr, "  the driver station read %zu frames\n", frames);
  }
  close(quit[1]);
  waitpid(child, nullptr, 0);
  return 0;
}
