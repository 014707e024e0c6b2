// A robot program whose standard output nobody reads any more (a logger that stalls, a terminal
// on hold) keeps its control path: the program runs the simulated server in a process of its
// own with stdout on a pipe that this test drains at first and then leaves full. The driver
// station stops sending; the watchdog must still clear WatchdogActive, replies must go on when
// it sends again, and a driver station that connects meanwhile must be served. The lines
// printed meanwhile wait in the library's queue and come out once the pipe is read again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "pyx/simserver/ControlDatagram.h"
#include "support/DsDatagram.h"
#include "support/TestDriverStation.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kLinkUp = pyx::kWordEnabled | pyx::kWordDsConnected | pyx::kWordWatchdogActive;

uint64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// Reads a descriptor on a thread of its own while asked to, keeping what it read.
class Drain {
 public:
  Drain() = default;
  ~Drain() { Stop(); }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

  void Start(int from) {
    Stop();
    fd = from;
    running = true;
    thread = std::thread{[this] {
      char chunk[4096];
      while (running) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 20) <= 0) continue;
        const ssize_t n = read(fd, chunk, sizeof(chunk));
        if (n <= 0) break;
        std::scoped_lock lock(mutex);
        text.append(chunk, static_cast<size_t>(n));
      }
    }};
  }
  void Stop() {
    running = false;
    if (thread.joinable()) thread.join();
  }
  std::string Text() {
    std::scoped_lock lock(mutex);
    return text;
  }

 private:
  int fd = -1;
  std::atomic<bool> running{false};
  std::thread thread;
  std::mutex mutex;
  std::string text;
};

// The robot program: its stdin holds it alive, its stdout is `out`, its reports come on fd 3.
class RobotProgram {
 public:
  RobotProgram() {
    int in[2];
    int report[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(report) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, report[1], 3);
    for (int fd : {in[0], in[1], out[0], out[1], report[0], report[1]}) {
      if (fd > 3) posix_spawn_file_actions_addclose(&actions, fd);
    }
    char path[] = PYX_BLOCKED_STDOUT_PROGRAM;
    char* argv[] = {path, nullptr};
    if (posix_spawn(&pid, path, &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(report[1]);
    holdFd = in[1];
    reportFd = report[0];
    reader = std::thread{[this] { ReadReports(); }};
  }
  ~RobotProgram() {
    ReadOutput();  // a program stuck on its stdout could not end
    if (holdFd >= 0) close(holdFd);
    if (pid > 0) {
      const auto end = Clock::now() + 20s;
      int status = 0;
      while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    if (reader.joinable()) reader.join();
    output.Stop();
    for (int fd : {reportFd, out[0], out[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  RobotProgram(const RobotProgram&) = delete;
  RobotProgram& operator=(const RobotProgram&) = delete;

  bool Started() const { return pid > 0; }
  void ReadOutput() { output.Start(out[0]); }
  void StopReadingOutput() { output.Stop(); }
  std::string OutputText() { return output.Text(); }

  // Fills the stdout pipe through a description of its own, so that the program's blocking
  // description finds it full.
  bool FillOutput() {
    return test::FillPipe(out[1]);
  }

  bool WaitReady(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return ready || failed; }) && ready;
  }
  // The first control word read at or after `sinceUs` for which match holds: its time.
  template <typename Match>
  std::optional<uint64_t> WaitForWord(uint64_t sinceUs, std::chrono::milliseconds limit,
                                      Match match) {
    std::unique_lock lock(mutex);
    std::optional<uint64_t> seen;
    changed.wait_for(lock, limit, [&] {
      // A word read before sinceUs that still holds counts from sinceUs.
      for (size_t i = words.size(); i-- > 0;) {
        if (words[i].first <= sinceUs) {
          if (match(words[i].second)) seen = sinceUs;
          for (size_t j = i + 1; !seen && j < words.size(); ++j) {
            if (match(words[j].second)) seen = words[j].first;
          }
          return seen.has_value();
        }
      }
      for (const auto& [at, word] : words) {
        if (match(word)) {
          seen = at;
          return true;
        }
      }
      return false;
    });
    return seen;
  }
  uint32_t LastWord() {
    std::scoped_lock lock(mutex);
    return words.empty() ? 0 : words.back().second;
  }

 private:
  void ReadReports() {
    std::FILE* file = fdopen(dup(reportFd), "r");
    if (file == nullptr) return;
    char line[128];
    while (std::fgets(line, sizeof(line), file) != nullptr) {
      std::scoped_lock lock(mutex);
      unsigned long long at = 0;
      unsigned word = 0;
      if (std::string_view(line) == "ready\n") {
        ready = true;
      } else if (std::string_view(line) == "failed\n") {
        failed = true;
      } else if (std::sscanf(line, "%llu %x", &at, &word) == 2) {
        words.emplace_back(at, word);
      }
      changed.notify_all();
    }
    std::fclose(file);
  }

  pid_t pid = -1;
  int holdFd = -1;
  int reportFd = -1;
  int out[2] = {-1, -1};
  Drain output;
  std::thread reader;
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  bool failed = false;
  std::vector<std::pair<uint64_t, uint32_t>> words;
};

// The driver station's UDP side at 50 Hz: datagrams sent and replies received.
struct Sent {
  int datagrams = 0;
  int replies = 0;
  uint64_t lastSentUs = 0;
};

Sent SendControl(test::UdpDsSocket& ds, uint16_t& sequence, std::chrono::milliseconds duration) {
  Sent sent;
  const auto end = Clock::now() + duration;
  while (Clock::now() < end) {
    pyx::test::DsDatagram datagram{.sequence = sequence++, .control = pyx::kControlEnable};
    if (ds.Send(datagram.Bytes())) {
      ++sent.datagrams;
      sent.lastSentUs = NowUs();
    }
    sent.replies += static_cast<int>(ds.ReceiveFor(20ms).size());
  }
  return sent;
}

TEST(BlockedStdoutTest, TheControlPathGoesOnWhileNobodyReadsTheProgramsStdout) {
  const std::string held = test::WaitForFreeDsPorts();
  ASSERT_TRUE(held.empty()) << held;
  ASSERT_TRUE(test::Eventually([] { return test::TcpPortIsFree(6810); }, 30s))
      << "TCP port 6810 is held by another process; this test needs it free";

  RobotProgram program;
  ASSERT_TRUE(program.Started());
  program.ReadOutput();
  ASSERT_TRUE(program.WaitReady(30s)) << "the robot program did not start its server";

  test::UdpDsSocket ds;
  ASSERT_TRUE(ds.ok());
  uint16_t sequence = 0;
  bool up = false;
  for (int i = 0; i < 50 && !up; ++i) {
    SendControl(ds, sequence, 200ms);
    up = (program.LastWord() & kLinkUp) == kLinkUp;
  }
  ASSERT_TRUE(up) << "the link never came up; last word " << std::hex << program.LastWord();

  // Nobody reads the program's stdout from here on.
  program.StopReadingOutput();
  ASSERT_TRUE(program.FillOutput());
  test::TcpFrameClient viewer{test::kConsolePort};  // a line is printed for it
  ASSERT_TRUE(viewer.ok());
  const Sent beforeStop = SendControl(ds, sequence, 300ms);
  EXPECT_GT(beforeStop.replies, 0) << "no reply while stdout was full";

  // The driver station stops sending: the watchdog acts within its period.
  const uint64_t stoppedUs = beforeStop.lastSentUs;
  const auto cleared = program.WaitForWord(stoppedUs, 3s, [](uint32_t word) {
    return (word & pyx::kWordWatchdogActive) == 0;
  });
  EXPECT_TRUE(cleared) << "WatchdogActive stayed set while stdout was full; the program read "
                       << std::hex << program.LastWord();
  if (cleared) {
    const uint64_t clearedAfterUs = *cleared - stoppedUs;
    std::printf("WatchdogActive cleared %llu us after the last datagram\n",
                static_cast<unsigned long long>(clearedAfterUs));
    EXPECT_LT(clearedAfterUs, 1'000'000u)
        << "the watchdog's period is " << pyx::kWatchdogPeriodUs << " us";
  }

  // The driver station comes back, and another one connects: both are served.
  const Sent resumed = SendControl(ds, sequence, 1000ms);
  std::printf("before the stop: %d datagrams, %d replies; after it: %d datagrams, %d replies\n",
              beforeStop.datagrams, beforeStop.replies, resumed.datagrams, resumed.replies);
  EXPECT_GT(resumed.replies, resumed.datagrams / 2);
  EXPECT_TRUE(program.WaitForWord(NowUs(), 3s, [](uint32_t word) {
    return (word & kLinkUp) == kLinkUp;
  })) << "the program never saw the driver station again";
  test::TestDriverStation newcomer;
  ASSERT_TRUE(newcomer.Connected());
  ASSERT_TRUE(newcomer.SendReady());
  const bool served = newcomer.Tcp().ReadFrame(5s).has_value();
  std::printf("a driver station that connected meanwhile was %s\n",
              served ? "served" : "not served");
  EXPECT_TRUE(served) << "a driver station that connected got nothing";

  // Read again, the pipe gives the lines queued meanwhile.
  program.ReadOutput();
  EXPECT_TRUE(test::Eventually([&] {
    return program.OutputText().find("Watchdog timeout in daemon after") != std::string::npos;
  })) << "the watchdog's line never came out";
}

}  // namespace
