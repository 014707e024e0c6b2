// CPU time of a running simulated server, for the figures: the server started through its
// export in this process, a robot program's client in a child process (presence, user code
// ready, a display text), first with no driver station, then with one connected over TCP and
// ready, then with that one also sending control datagrams at 50 Hz (enabled, one joystick)
// from a second child process, which counts the replies. Each phase is measured over a window
// (10 s unless given in seconds as the first argument) with getrusage of this process, less
// the main thread (which only plays the driver station's TCP side), and per thread from /proc.
// So the figure is the server alone: the hub and the daemon. The robot program uses the C
// interface of the shared library. Binds port 6810 and the driver-station ports.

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
#include "support/DsDatagram.h"
#include "support/TestDriverStation.h"

namespace {

double CpuSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Every thread but the calling (main) one: the server's.
double ServerCpuSeconds() { return CpuSeconds(RUSAGE_SELF) - CpuSeconds(RUSAGE_THREAD); }

struct ThreadUse {
  std::string name;
  long ticks = 0;
};

// Name and clock ticks (user + system) of every thread of this process, by thread id.
std::map<long, ThreadUse> ThreadTicks() {
  std::map<long, ThreadUse> ticks;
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
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    std::string name = open < close ? line.substr(open + 1, close - open - 1) : "?";
    ticks[std::stol(entry.path().filename().string())] = {std::move(name), utime + stime};
  }
  return ticks;
}

template <typename Wait>
void Measure(const char* phase, std::chrono::seconds window, Wait&& wait) {
  const auto threads0 = ThreadTicks();
  const double cpu0 = ServerCpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  wait(window);
  const double cpu = ServerCpuSeconds() - cpu0;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  std::fprintf(stderr, "%s: %.3f s CPU over %.1f s = %.2f%% of one core\n", phase, cpu, wall,
               100.0 * cpu / wall);
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::fprintf(stderr, "  per thread (id name: ms):");
  for (const auto& [id, use] : ThreadTicks()) {
    const auto before = threads0.find(id);
    const long used = use.ticks - (before == threads0.end() ? 0 : before->second.ticks);
    if (used > 0) {
      std::fprintf(stderr, " %ld %s%s: %.0f", id, use.name.c_str(), id == getpid() ? " (main)" : "",
                   1000.0 * tick * static_cast<double>(used));
    }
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

struct DatagramCount {
  long sent = 0;
  long answered = 0;
};

// The driver station's UDP side: waits for the start byte, sends a control datagram every
// 20 ms for the window, taking each reply as it comes, and writes the counts back.
int RunDatagramSender(int startFd, int resultFd, std::chrono::seconds window) {
  char byte = 0;
  if (read(startFd, &byte, 1) != 1) return 0;
  test::UdpDsSocket socket;
  pyx::test::DsDatagram datagram;
  datagram.control = 0x04;  // enabled, teleoperated
  datagram.station = 1;
  // Two axes (100, -100), 16 buttons, one POV.
  datagram.Tag(43, {2, 0x00, 0x64, 0xFF, 0x9C, 16, 0x00, 0x01, 1, 0x01});
  DatagramCount count;
  const auto end = std::chrono::steady_clock::now() + window;
  auto next = std::chrono::steady_clock::now();
  while (next < end) {
    datagram.sequence = static_cast<uint16_t>(count.sent);
    if (socket.Send(datagram.Bytes())) ++count.sent;
    next += std::chrono::milliseconds{20};
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        next - std::chrono::steady_clock::now());
    if (wait.count() > 0 && socket.Receive(wait)) ++count.answered;
    std::this_thread::sleep_until(next);
  }
  return write(resultFd, &count, sizeof(count)) == sizeof(count) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds window{argc > 1 ? std::atoi(argv[1]) : 10};
  int quit[2];
  int start[2];
  int result[2];
  if (pipe(quit) != 0 || pipe(start) != 0 || pipe(result) != 0) return 1;
  // The children are forked before any thread exists.
  const pid_t child = fork();
  if (child == 0) {
    close(quit[1]);
    return RunRobotProgram(quit[0]);
  }
  const pid_t sender = fork();
  if (sender == 0) {
    close(quit[1]);
    close(start[1]);
    close(result[0]);
    return RunDatagramSender(start[0], result[1], window);
  }
  close(quit[0]);
  close(start[0]);
  close(result[1]);

  // Other programs on the machine may hold the ports for a while.
  test::WaitForFreeDsPorts(std::chrono::minutes{2});
  test::Eventually([] { return test::TcpPortIsFree(6810); }, std::chrono::minutes{2});
  if (PYX_SimSystemServer_Initialize() != PYX_OK) {
    std::fprintf(stderr, "the simulated server did not start (ports held?)\n");
    close(quit[1]);
    close(start[1]);
    waitpid(child, nullptr, 0);
    waitpid(sender, nullptr, 0);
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

    const char go = 1;
    if (write(start[1], &go, 1) == 1) {
      Measure(
          "server, program attached, driver station ready, datagrams at 50 Hz", window,
          [&](std::chrono::seconds w) {
            frames =
                ds.Tcp().ReadFor(std::chrono::duration_cast<std::chrono::milliseconds>(w)).size();
          });
      DatagramCount count;
      if (read(result[0], &count, sizeof(count)) == sizeof(count)) {
        std::fprintf(stderr, "  %ld datagrams sent, %ld answered; %zu TCP frames\n", count.sent,
                     count.answered, frames);
      }
    }
  }
  close(quit[1]);
  close(start[1]);
  waitpid(child, nullptr, 0);
  waitpid(sender, nullptr, 0);
  return 0;
}
