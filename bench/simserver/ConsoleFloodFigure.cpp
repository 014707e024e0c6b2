// A robot program that writes console lines as fast as it can, for the figures: the simulated
// system server runs in this process with a driver station on its TCP port (1740) and control
// datagrams at 50 Hz on UDP; the robot program is a child process that uses the C interface of
// the shared library, writing lines of a given size from several threads for a window while it
// counts the control records that reach its new-data callback. The figure gives the lines
// written, the lines that reached the driver station, the lines dropped and counted by the
// notices ("N console lines dropped") that reached it, the program's disconnections from the
// server, its peak resident memory, and the control records it received (with the longest
// gap between two). Run by hand in a private network namespace:
//   simserver_console_flood [seconds=5] [threads=4] [line bytes=1048576]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pyxcomm/pyxcomm.h"
#include "support/DsDatagram.h"
#include "support/TestDriverStation.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kTagConsoleLine = 12;
constexpr size_t kConsoleLineTextOffset = 6;  // time, sequence
constexpr std::string_view kNoticeEnd = " console lines dropped";

struct ProgramFigures {
  long long written = 0;
  long long controlDuringFlood = 0;
  long long controlAfterFlood = 0;
  long long longestControlGapMs = 0;
  long long disconnections = 0;
  long long peakRssKb = 0;
  bool connected = false;
};

std::atomic<long long> gControl{0};
std::atomic<long long> gLastControlNs{0};
std::atomic<long long> gLongestGapNs{0};
std::atomic<bool> gFlooding{false};

long long NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void OnControl() {
  gControl.fetch_add(1, std::memory_order_relaxed);
  const long long now = NowNs();
  const long long last = gLastControlNs.exchange(now);
  if (gFlooding.load() && last != 0) {
    long long gap = now - last;
    long long longest = gLongestGapNs.load();
    while (gap > longest && !gLongestGapNs.compare_exchange_weak(longest, gap)) {
    }
  }
}

// The library's lines on standard error pass through; those that say the program lost its
// server are counted.
class StderrCounter {
 public:
  StderrCounter() {
    int fds[2];
    if (pipe(fds) != 0) return;
    m_saved = dup(STDERR_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    m_reader = std::thread([this, in = fds[0]] {
      std::string pending;
      char buf[4096];
      ssize_t n = 0;
      while ((n = read(in, buf, sizeof(buf))) > 0) {
        (void)!write(m_saved, buf, static_cast<size_t>(n));
        pending.append(buf, static_cast<size_t>(n));
        size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
          if (pending.compare(0, end, "NetworkTables: disconnected from", 0, 32) == 0 ||
              pending.substr(0, end).find("NetworkTables: disconnected from") !=
                  std::string::npos) {
            m_disconnections.fetch_add(1);
          }
          pending.erase(0, end + 1);
        }
      }
      close(in);
    });
  }
  ~StderrCounter() {
    if (m_saved < 0) return;
    dup2(m_saved, STDERR_FILENO);  // closes the pipe's last writer: the reader ends
    m_reader.join();
    close(m_saved);
  }
  long long disconnections() const { return m_disconnections.load(); }

 private:
  int m_saved = -1;
  std::thread m_reader;
  std::atomic<long long> m_disconnections{0};
};

int RunRobotProgram(int startFd, int resultFd, std::chrono::seconds window, int threads,
                    size_t lineBytes) {
  char byte = 0;
  if (read(startFd, &byte, 1) != 1) return 1;
  ProgramFigures figures;
  {
    StderrCounter counter;
    const PYX_String identity{"console flood", 13};
    figures.connected =
        PYX_Initialize(&identity) == PYX_OK && PYX_DsComms_WaitForSystemServer(10'000);
    PYX_DsComms_SetNewDataCallback(OnControl);
    std::this_thread::sleep_for(500ms);  // control records begin to flow
    std::atomic<long long> written{0};
    const long long controlBefore = gControl.load();
    gFlooding = true;
    const auto end = Clock::now() + window;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&, t] {
        std::string line = "writer " + std::to_string(t) + " line ";
        const size_t head = line.size();
        long long count = 0;
        while (Clock::now() < end) {
          line.resize(head);
          line += std::to_string(count++);
          line += ' ';
          if (line.size() < lineBytes) line.resize(lineBytes, 'x');
          const PYX_String text{line.data(), line.size()};
          PYX_Console_WriteLine(&text);
        }
        written.fetch_add(count);
      });
    }
    for (auto& writer : writers) writer.join();
    gFlooding = false;
    const long long controlFlood = gControl.load() - controlBefore;
    std::this_thread::sleep_for(3s);  // what waits goes out
    figures.written = written.load();
    figures.controlDuringFlood = controlFlood;
    figures.controlAfterFlood = gControl.load() - controlBefore - controlFlood;
    figures.longestControlGapMs = gLongestGapNs.load() / 1'000'000;
    figures.disconnections = counter.disconnections();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  figures.peakRssKb = usage.ru_maxrss;
  (void)!write(resultFd, &figures, sizeof(figures));
  std::fflush(nullptr);
  _exit(0);
}

struct DsFigures {
  long long lines = 0;
  long long notices = 0;
  long long counted = 0;  // lines that the notices say were dropped
};

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds window{argc > 1 ? std::atoi(argv[1]) : 5};
  const int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  const size_t lineBytes = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : size_t{1} << 20;
  int start[2];
  int result[2];
  if (pipe(start) != 0 || pipe(result) != 0) return 1;
  // Forked before any thread exists.
  const pid_t child = fork();
  if (child == 0) {
    close(start[1]);
    close(result[0]);
    return RunRobotProgram(start[0], result[1], window, threads, lineBytes);
  }
  close(start[0]);
  close(result[1]);

  test::WaitForFreeDsPorts();
  if (PYX_SimSystemServer_Initialize() != PYX_OK) {
    std::fprintf(stderr, "the simulated server did not start\n");
    return 1;
  }
  test::TestDriverStation ds;
  if (!ds.Connected() || !ds.SendReady()) {
    std::fprintf(stderr, "the driver station did not connect\n");
    return 1;
  }
  std::atomic<bool> stop{false};
  DsFigures figures;
  std::atomic<long long> lastLineNs{0};
  std::thread reader([&] {
    while (!stop) {
      auto frame = ds.Tcp().ReadFrame(200ms);
      if (!frame || frame->id != kTagConsoleLine) continue;
      lastLineNs = NowNs();
      std::string_view text(frame->data);
      text.remove_prefix(std::min(text.size(), kConsoleLineTextOffset));
      if (text.size() > kNoticeEnd.size() && text.ends_with(kNoticeEnd) && text.size() < 64) {
        ++figures.notices;
        figures.counted += std::atoll(std::string(text).c_str());
      } else {
        ++figures.lines;
      }
    }
  });
  std::thread sender([&] {
    test::UdpDsSocket socket;
    pyx::test::DsDatagram datagram;
    datagram.control = 0x04;  // enabled, teleoperated
    datagram.station = 1;
    auto next = Clock::now();
    while (!stop) {
      datagram.sequence = static_cast<uint16_t>(datagram.sequence + 1);
      socket.Send(datagram.Bytes());
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });

  (void)!write(start[1], "s", 1);
  ProgramFigures program;
  const bool reported = read(result[0], &program, sizeof(program)) == sizeof(program);
  int status = 0;
  waitpid(child, &status, 0);
  // The lines still on their way.
  while (NowNs() - lastLineNs.load() < 2'000'000'000LL) std::this_thread::sleep_for(100ms);
  stop = true;
  reader.join();
  sender.join();

  std::printf("console flood: %lld s, %d threads, lines of %zu bytes\n",
              static_cast<long long>(window.count()), threads, lineBytes);
  if (!reported) {
    std::printf("  the robot program reported nothing: %s %d\n",
                WIFSIGNALED(status) ? "ended by signal" : "exit status",
                WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
  } else {
    std::printf("  connected at the start:           %s\n", program.connected ? "yes" : "no");
    std::printf("  lines written:                    %lld\n", program.written);
  }
  std::printf("  lines at the driver station:      %lld\n", figures.lines);
  std::printf("  notices of dropped lines:         %lld, counting %lld lines\n", figures.notices,
              figures.counted);
  if (reported) {
    std::printf("  lines neither arrived nor counted: %lld\n",
                program.written - figures.lines - figures.counted);
    std::printf("  program's disconnections:         %lld\n", program.disconnections);
    std::printf("  program's peak RSS:               %lld MiB\n", program.peakRssKb / 1024);
    std::printf(
        "  control records in the flood:     %lld (longest gap %lld ms), %lld in 3 s after\n",
        program.controlDuringFlood, program.longestControlGapMs, program.controlAfterFlood);
  }
  return 0;
}
