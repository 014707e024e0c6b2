#pragma once

// The daemon in a process of its own (RecordingDaemon.cpp), stopped and continued with signals,
// and a driver station that sends to it all along: what the tests of a stopped program and the
// stall figures share. Header-only, on plain sockets and processes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DsDatagram.h"
#include "TestDriverStation.h"

extern char** environ;

namespace test {

using StopClock = std::chrono::steady_clock;

// One control record the daemon handed to its owner, stamped when it reached this process.
struct ControlRecord {
  StopClock::time_point at;
  uint16_t word = 0;
  uint16_t matchTime = 0;
};

inline constexpr uint16_t kRecordEnabled = 0x0001;
inline constexpr uint16_t kRecordWatchdogActive = 0x0040;

// The daemon process: records arrive on a pipe from its descriptor 3, its lines on another.
class RecordingDaemonProcess {
 public:
  explicit RecordingDaemonProcess(const std::string& path) {
    int in[2];
    int recordPipe[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(recordPipe, O_CLOEXEC) != 0 ||
        ::pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, recordPipe[1], 3);
    std::string copy = path;
    char* argv[] = {copy.data(), nullptr};
    if (posix_spawn(&pid, copy.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(recordPipe[1]);
    ::close(out[1]);
    holdFd = in[1];
    recordFd = recordPipe[0];
    outFd = out[0];
    recordReader = std::thread{[this] { ReadRecords(); }};
    outReader = std::thread{[this] { ReadOutput(); }};
  }
  ~RecordingDaemonProcess() {
    if (pid > 0) {
      ::kill(pid, SIGCONT);
      ::close(holdFd);
      int status = 0;
      const auto end = StopClock::now() + std::chrono::seconds(10);
      while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (StopClock::now() >= end) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (recordReader.joinable()) recordReader.join();
    if (outReader.joinable()) outReader.join();
    if (recordFd >= 0) ::close(recordFd);
    if (outFd >= 0) ::close(outFd);
  }
  RecordingDaemonProcess(const RecordingDaemonProcess&) = delete;
  RecordingDaemonProcess& operator=(const RecordingDaemonProcess&) = delete;

  pid_t Pid() const { return pid; }
  // True once the daemon started; false when it failed or did not say within the limit.
  bool WaitReady(std::chrono::milliseconds limit) {
    const auto end = StopClock::now() + limit;
    while (StopClock::now() < end && !ready.load() && !failed.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready.load();
  }
  std::vector<ControlRecord> Records() {
    std::scoped_lock lock{mutex};
    return records;
  }
  std::string Output() {
    std::scoped_lock lock{mutex};
    return output;
  }

 private:
  void ReadRecords() {
    std::string pending;
    char buf[4096];
    for (ssize_t n; (n = ::read(recordFd, buf, sizeof(buf))) > 0;) {
      const auto at = StopClock::now();
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = pending.substr(start, end - start);
        if (line == "ready") {
          ready = true;
        } else if (line == "failed") {
          failed = true;
        } else {
          unsigned word = 0;
          unsigned matchTime = 0;
          if (std::sscanf(line.c_str(), "%u %u", &word, &matchTime) == 2) {
            std::scoped_lock lock{mutex};
            records.push_back({at, static_cast<uint16_t>(word), static_cast<uint16_t>(matchTime)});
          }
        }
      }
      pending.erase(0, start);
    }
  }
  void ReadOutput() {
    char buf[4096];
    for (ssize_t n; (n = ::read(outFd, buf, sizeof(buf))) > 0;) {
      std::scoped_lock lock{mutex};
      // Bounded: the lines of a stall are at the start of what a run prints.
      if (output.size() < (size_t{1} << 20)) output.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid = -1;
  int holdFd = -1;
  int recordFd = -1;
  int outFd = -1;
  std::atomic<bool> ready{false};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::vector<ControlRecord> records;
  std::string output;
  std::thread recordReader;
  std::thread outReader;
};

// A driver station that sends one control datagram every 20 ms asking for "enabled", the
// datagram's number in its match-time field, so that every record tells which datagram it
// came from. Replies are read and dropped.
class PacedDriverStation {
 public:
  static constexpr std::chrono::milliseconds kPeriod{20};

  PacedDriverStation() : thread{[this] { Run(); }} {}
  ~PacedDriverStation() { Stop(); }
  PacedDriverStation(const PacedDriverStation&) = delete;
  PacedDriverStation& operator=(const PacedDriverStation&) = delete;

  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
  // When the datagram with this number was sent, if it was.
  std::optional<StopClock::time_point> SentAt(uint16_t number) {
    std::scoped_lock lock{mutex};
    if (number == 0 || number > sent.size()) return std::nullopt;
    return sent[number - 1];
  }
  // How often, after `from`, the next datagram came later than `gap` after the one before (the
  // sending thread did not get the CPU in time).
  size_t LateSends(StopClock::time_point from, StopClock::duration gap) {
    std::scoped_lock lock{mutex};
    size_t late = 0;
    for (size_t i = 1; i < sent.size(); ++i) {
      if (sent[i] > from && sent[i] - sent[i - 1] > gap) ++late;
    }
    return late;
  }

 private:
  void Run() {
    UdpDsSocket udp;
    auto next = StopClock::now();
    for (uint16_t number = 1; !stop && number != 0; ++number) {
      pyx::test::DsDatagram datagram{.sequence = number, .control = 0x04, .matchTime = number};
      const auto bytes = datagram.Bytes();
      {
        std::scoped_lock lock{mutex};
        sent.push_back(StopClock::now());
      }
      udp.Send(bytes);
      next += kPeriod;
      while (!stop && StopClock::now() < next) udp.Receive(std::chrono::milliseconds(2));
    }
  }

  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<StopClock::time_point> sent;  // by datagram number - 1
  std::thread thread;
};

// What the records after a continue show.
struct StopFigures {
  size_t recordsBefore = 0;    // in the second before the stop
  size_t recordsAfter500 = 0;  // in the first 500 ms after the continue
  size_t staleApplied = 0;     // records of datagrams that waited past the watchdog's period
  size_t enabledFlips = 0;     // changes of Enabled in the records after the continue
  size_t mayMoveFlips = 0;     // changes of Enabled together with WatchdogActive
  size_t lateSends = 0;        // gaps of the driver station's own sending over the watchdog's
                               // period, after the continue: each may rightly cost two flips
  bool firstAfterHasWatchdog = false;  // the first record after the continue says active
  bool followsCurrent = false;  // a record after the continue is of a datagram sent after it,
                                // with WatchdogActive
};

// Records from `dsStopped` on are left out: the watchdog rightly acts once the driver station's
// datagrams end.
inline StopFigures Figure(const std::vector<ControlRecord>& records, PacedDriverStation& ds,
                          StopClock::time_point stopped, StopClock::time_point continued,
                          StopClock::time_point dsStopped) {
  constexpr auto kWatchdogPeriod = std::chrono::milliseconds(125);
  StopFigures f;
  f.lateSends = ds.LateSends(continued, kWatchdogPeriod);
  std::optional<bool> lastEnabled;
  std::optional<bool> lastMayMove;
  bool first = true;
  for (const ControlRecord& r : records) {
    if (r.at < stopped && r.at >= stopped - std::chrono::seconds(1)) ++f.recordsBefore;
    if (r.at < continued) continue;
    if (r.at >= dsStopped) break;
    if (r.at < continued + std::chrono::milliseconds(500)) ++f.recordsAfter500;
    const bool enabled = (r.word & kRecordEnabled) != 0;
    const bool mayMove = enabled && (r.word & kRecordWatchdogActive) != 0;
    if (first) f.firstAfterHasWatchdog = (r.word & kRecordWatchdogActive) != 0;
    first = false;
    if (lastEnabled && *lastEnabled != enabled) ++f.enabledFlips;
    if (lastMayMove && *lastMayMove != mayMove) ++f.mayMoveFlips;
    lastEnabled = enabled;
    lastMayMove = mayMove;
    // Records of the timeouts repeat the last datagram's number; those are not the datagram's
    // control applied again, and are told apart by a cleared WatchdogActive.
    const auto sentAt = ds.SentAt(r.matchTime);
    if (!sentAt || (r.word & kRecordWatchdogActive) == 0) continue;
    // Sent while the process was stopped (so not read before) and long enough before the
    // continue that it waited past the period whenever it was read.
    if (*sentAt > stopped && *sentAt < continued - kWatchdogPeriod) ++f.staleApplied;
    if (*sentAt > continued) f.followsCurrent = true;
  }
  return f;
}

// Stops the process for the time given, then continues it; the moments of both signals.
inline std::pair<StopClock::time_point, StopClock::time_point> StopFor(
    pid_t pid, std::chrono::milliseconds stop) {
  ::kill(pid, SIGSTOP);
  const auto stopped = StopClock::now();
  std::this_thread::sleep_for(stop);
  const auto continued = StopClock::now();
  ::kill(pid, SIGCONT);
  return {stopped, continued};
}

}  // namespace test
