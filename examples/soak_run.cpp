// A soak of the simulated server, run by hand (outside CI), best under the asan preset so
// that LeakSanitizer checks every process at exit. This process starts the simulated server
// and plays the driver station: version 2 control datagrams (with CRC-32C) at 50 Hz to UDP
// port 1110, asking for the robot to be enabled and carrying one joystick, counting the replies,
// and a console viewer on TCP port 1741, counting console lines. Every few seconds it starts a
// robot program (this executable again, with --robot), which claims the main robot role through
// the C interface, waits until its new-data callback has run and the control data says enabled
// with the joystick's axes, writes a numbered set of console lines, waits until this process
// has seen them all (or a timeout) and exits. So every program starts under a driver station
// that keeps asking for enabled, and must see it.
//
// Usage: simserver_soak [seconds]   (default 3600)
// Exits non-zero when a console line was lost, a robot program failed, or replies are missing
// beyond a small tolerance. Binds port 6810 and the driver-station ports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pyx/simserver/Crc32c.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kDsUdpPort = 1110;
constexpr uint16_t kConsolePort = 1741;
constexpr uint8_t kTagConsoleLine = 12;
constexpr int kLinesPerProgram = 20;
constexpr auto kProgramPeriod = 3s;
// How long a robot program waits for the confirmation before it gives up and exits.
constexpr int kConfirmTimeoutMs = 15'000;

void PutLe32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Tag 43: two 16-bit axes (100 and -100), 16 buttons (button 1 down), one POV.
constexpr uint8_t kJoystickTag[] = {11, 43, 2, 0x00, 0x64, 0xFF, 0x9C, 16, 0x00, 0x01, 1, 0x01};
constexpr int16_t kAxis0 = 100;
constexpr int16_t kAxis1 = -100;
constexpr uint32_t kWordEnabled = 0x0001u;

// A version 2 control datagram asking for enabled (teleoperated), station 1, one joystick.
std::vector<uint8_t> ControlDatagram(uint16_t sequence) {
  std::vector<uint8_t> d(32 + sizeof(kJoystickTag), 0);
  d[0] = static_cast<uint8_t>(sequence >> 8);
  d[1] = static_cast<uint8_t>(sequence);
  d[2] = 2;
  d[3] = 0x04;
  d[5] = 1;
  std::memcpy(d.data() + 32, kJoystickTag, sizeof(kJoystickTag));
  PutLe32(d, 24, pyx::Crc32c(d.data() + 32, sizeof(kJoystickTag), 0));
  PutLe32(d, 28, pyx::Crc32c(d.data(), 28, 0));
  return d;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void WriteLine(const std::string& text) {
  const PYX_String line{text.data(), text.size()};
  PYX_Console_WriteLine(&line);
}

std::atomic<unsigned> newDataCallbacks{0};
void OnNewData() { newDataCallbacks.fetch_add(1, std::memory_order_relaxed); }

// True once the callback has run and the latest control data is enabled with the soak's
// joystick; false after the timeout.
bool WaitForEnabledWithJoystick(int timeoutMs) {
  const auto limit = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < limit) {
    PYX_ControlData control{};
    PYX_Joysticks joysticks{};
    if (newDataCallbacks.load() > 0 &&
        PYX_DsComms_GetControlDataWithJoysticks(&control, &joysticks) == PYX_OK &&
        (control.controlWord & kWordEnabled) != 0 && joysticks.joystickCount == 1 &&
        joysticks.joysticks[0].axes[0] == kAxis0 && joysticks.joysticks[0].axes[1] == kAxis1) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The robot program: claims the role, waits to be enabled with the joystick, writes its
// lines, waits for the confirmation byte on standard input, exits. 0 when all of that happened.
int RunRobotProgram(int program) {
  int32_t claimed = PYX_ERR_PID_DENIED;
  // The previous program's process id may still be held: each refused claim takes about 3 s.
  for (int i = 0; i < 20 && claimed == PYX_ERR_PID_DENIED; ++i) claimed = PYX_InitializeMainRobotApp();
  if (claimed != PYX_OK) {
    std::fprintf(stderr, "robot %d: could not claim the main robot role (%d)\n", program,
                 static_cast<int>(claimed));
    return 2;
  }
  if (!PYX_DsComms_WaitForSystemServer(10'000)) {
    std::fprintf(stderr, "robot %d: the system server never became ready\n", program);
    return 3;
  }
  PYX_DsComms_SetNewDataCallback(OnNewData);
  PYX_DsCommsControl_SetHasUserCode(1);
  PYX_DsCommsControl_SetHasUserCodeReady(1);
  if (!WaitForEnabledWithJoystick(10'000)) {
    std::fprintf(stderr, "robot %d: never saw enabled control data with the joystick\n", program);
    return 5;
  }
  for (int i = 0; i < kLinesPerProgram; ++i) {
    WriteLine("soak " + std::to_string(program) + " " + std::to_string(i));
  }
  pollfd in{STDIN_FILENO, POLLIN, 0};
  if (poll(&in, 1, kConfirmTimeoutMs) <= 0) {
    std::fprintf(stderr, "robot %d: no confirmation within %d ms\n", program, kConfirmTimeoutMs);
    return 4;
  }
  return 0;
}

// Console lines seen on port 1741, by program number.
struct ConsoleTally {
  std::mutex mutex;
  std::map<int, std::vector<bool>> seen;
  std::atomic<long> duplicates{0};
  std::atomic<long> frames{0};

  void Add(int program, int index) {
    std::lock_guard lock{mutex};
    auto& lines = seen[program];
    if (lines.empty()) lines.resize(kLinesPerProgram);
    if (lines[index]) ++duplicates;
    lines[index] = true;
  }
  int Count(int program) {
    std::lock_guard lock{mutex};
    int n = 0;
    for (bool b : seen[program]) n += b ? 1 : 0;
    return n;
  }
};

// Reads frames from the console port until stop; parses "soak <program> <index>" lines.
void ReadConsole(int fd, ConsoleTally& tally, const std::atomic<bool>& stop) {
  std::string pending;
  std::array<char, 4096> buffer{};
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      std::fprintf(stderr, "soak: the console port closed the connection\n");
      return;
    }
    pending.append(buffer.data(), static_cast<size_t>(n));
    while (pending.size() >= 2) {
      const size_t length = (static_cast<uint8_t>(pending[0]) << 8) | static_cast<uint8_t>(pending[1]);
      if (pending.size() < 2 + length) break;
      const std::string frame = pending.substr(2, length);
      pending.erase(0, 2 + length);
      if (frame.empty() || static_cast<uint8_t>(frame[0]) != kTagConsoleLine || frame.size() < 7) continue;
      ++tally.frames;
      int program = 0;
      int index = 0;
      const std::string text = frame.substr(7);
      if (std::sscanf(text.c_str(), "soak %d %d", &program, &index) == 2 && index >= 0 &&
          index < kLinesPerProgram) {
        tally.Add(program, index);
      }
    }
  }
}

struct Child {
  pid_t pid = -1;
  int confirmFd = -1;
  int program = 0;
};

Child StartProgram(int program) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[0], STDIN_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    const std::string number = std::to_string(program);
    execl("/proc/self/exe", "simserver_soak", "--robot", number.c_str(), nullptr);
    _exit(127);
  }
  close(pipeFds[0]);
  return Child{pid, pipeFds[1], program};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--robot") == 0) return RunRobotProgram(std::atoi(argv[2]));
  const auto duration = std::chrono::seconds{argc > 1 ? std::atol(argv[1]) : 3600};

  if (PYX_SimSystemServer_Initialize() != PYX_OK) {
    std::fprintf(stderr, "soak: the simulated server did not start (ports held?)\n");
    return 1;
  }

  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  const sockaddr_in local = Loopback(0);
  bind(udp, reinterpret_cast<const sockaddr*>(&local), sizeof(local));
  const int console = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in consoleAddress = Loopback(kConsolePort);
  if (connect(console, reinterpret_cast<const sockaddr*>(&consoleAddress), sizeof(consoleAddress)) != 0) {
    std::fprintf(stderr, "soak: could not connect to the console port\n");
    return 1;
  }

  std::atomic<bool> stop{false};
  std::atomic<long> replies{0};
  ConsoleTally tally;
  std::thread consoleReader{[&] { ReadConsole(console, tally, stop); }};
  std::thread replyReader{[&] {
    std::array<uint8_t, 1500> buffer{};
    while (!stop) {
      pollfd p{udp, POLLIN, 0};
      if (poll(&p, 1, 100) > 0 && recv(udp, buffer.data(), buffer.size(), 0) > 0) ++replies;
    }
  }};

  long sent = 0;
  long programsRun = 0;
  long programsFailed = 0;
  long linesLost = 0;
  Child child;
  bool confirmed = false;
  int nextProgram = 1;
  const sockaddr_in robot = Loopback(kDsUdpPort);
  const auto start = Clock::now();
  auto nextSend = start;
  auto nextProgramAt = start + 1s;
  auto lastReport = start;

  auto reapChild = [&](bool block) {
    int status = 0;
    const pid_t done = waitpid(child.pid, &status, block ? 0 : WNOHANG);
    if (done != child.pid) return false;
    ++programsRun;
    // Lines still in flight when the program exited get a moment to arrive.
    const auto settle = Clock::now() + 3s;
    while (tally.Count(child.program) < kLinesPerProgram && Clock::now() < settle) {
      std::this_thread::sleep_for(20ms);
    }
    const int got = tally.Count(child.program);
    if (got < kLinesPerProgram) {
      linesLost += kLinesPerProgram - got;
      std::fprintf(stderr, "soak: program %d: %d of %d console lines received\n", child.program,
                   got, kLinesPerProgram);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++programsFailed;
      std::fprintf(stderr, "soak: program %d ended with status 0x%x\n", child.program, status);
    }
    close(child.confirmFd);
    child = Child{};
    return true;
  };

  while (Clock::now() - start < duration) {
    const auto now = Clock::now();
    if (now >= nextSend) {
      const auto datagram = ControlDatagram(static_cast<uint16_t>(sent));
      if (sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&robot),
                 sizeof(robot)) == static_cast<ssize_t>(datagram.size())) {
        ++sent;
      }
      nextSend += 20ms;
    }
    if (child.pid > 0) {
      if (!confirmed && tally.Count(child.program) == kLinesPerProgram) {
        const char byte = 1;
        confirmed = write(child.confirmFd, &byte, 1) == 1;
      }
      reapChild(false);
    } else if (now >= nextProgramAt) {
      child = StartProgram(nextProgram++);
      confirmed = false;
      nextProgramAt = now + kProgramPeriod;
    }
    if (now - lastReport >= 60s) {
      lastReport = now;
      std::fprintf(stderr, "soak: %.0f s: %ld datagrams, %ld replies, %ld programs, %ld lost\n",
                   std::chrono::duration<double>(now - start).count(), sent, replies.load(),
                   programsRun, linesLost);
    }
    std::this_thread::sleep_until(std::min(nextSend, now + 5ms));
  }
  if (child.pid > 0) {
    // The last program: let it finish its lines (it exits by itself on the timeout).
    const auto limit = Clock::now() + 20s;
    while (!confirmed && Clock::now() < limit && tally.Count(child.program) < kLinesPerProgram) {
      std::this_thread::sleep_for(20ms);
    }
    const char byte = 1;
    (void)!write(child.confirmFd, &byte, 1);
    reapChild(true);
  }
  // The last replies still on their way.
  std::this_thread::sleep_for(500ms);
  stop = true;
  consoleReader.join();
  replyReader.join();
  close(udp);
  close(console);

  const long written = programsRun * kLinesPerProgram;
  const long received = written - linesLost;
  const long missingReplies = sent - replies.load();
  // A loaded machine may drop the odd datagram on loopback; more than 0.1 % (or 5) is a fault.
  const long tolerance = std::max(5L, sent / 1000);
  std::printf("datagrams sent:       %ld\n", sent);
  std::printf("replies received:     %ld (missing %ld, tolerance %ld)\n", replies.load(),
              missingReplies, tolerance);
  std::printf("programs run:         %ld (failed %ld)\n", programsRun, programsFailed);
  std::printf("console lines:        written %ld, received %ld, lost %ld (duplicates %ld)\n",
              written, received, linesLost, tally.duplicates.load());
  const bool ok = linesLost == 0 && programsFailed == 0 && missingReplies <= tolerance &&
                  programsRun > 0;
  std::printf("%s\n", ok ? "soak: ok" : "soak: FAILED");
  return ok ? 0 : 1;
}
