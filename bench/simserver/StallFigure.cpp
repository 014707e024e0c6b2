// Figures of a robot program that stops for a while and of a driver station that reconnects at
// once, against the daemon in a process of its own (tests/simserver's recording daemon, which
// writes every control record it hands to its owner). Run by hand in a private network
// namespace:
//
//   unshare -n sh -c 'ip link set lo up; simserver_stall_figure [--daemon PATH] [--reconnects N]'
//
// "stop": a driver station sends "enabled" every 20 ms; the daemon's process is stopped for 5
// and for 10 s (as by a debugger or a stalled machine) and continued. Printed per stop: the
// control records in the second before it, those in the first 500 ms after it, how many of them
// applied a datagram that had waited longer than the watchdog's period, and how often Enabled
// and "may move" (Enabled with WatchdogActive) changed after it.
//
// "reconnect": the driver station restarts N times (default 40): its TCP connection and its
// datagrams stop, and after 20 to 450 ms it connects again and sends from a new port. Printed:
// how many of the new connections the daemon ended within 1.5 s.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "support/DsDatagram.h"
#include "support/StoppedDaemon.h"
#include "support/TestDriverStation.h"

namespace {

using namespace std::chrono_literals;
using test::StopClock;

std::string DefaultDaemonPath(const std::string& self) {
  // This program is bench/simserver/ of the build tree; the daemon is tests/simserver/.
  const size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string{"."} : self.substr(0, slash)) +
         "/../../tests/simserver/simserver_recording_daemon";
}

// The daemon's lines, without the control-word blocks, to standard error.
void PrintDaemonLines(const std::string& out) {
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line = std::string_view(out).substr(start, end - start);
    if (line.starts_with("  ") || line == "Control Data Changed:") continue;
    std::fprintf(stderr, "    daemon: %.*s\n", static_cast<int>(line.size()), line.data());
  }
}

bool RunStop(const std::string& daemonPath, std::chrono::seconds stop) {
  test::RecordingDaemonProcess daemon{daemonPath};
  if (daemon.Pid() <= 0 || !daemon.WaitReady(30s)) {
    std::fprintf(stderr, "the daemon did not start\n");
    return false;
  }
  test::PacedDriverStation ds;
  std::this_thread::sleep_for(2s);
  const size_t outputBefore = daemon.Output().size();
  const auto [stopped, continued] = test::StopFor(daemon.Pid(), stop);
  std::this_thread::sleep_for(2s);
  const auto dsStopped = test::StopClock::now();
  ds.Stop();
  std::this_thread::sleep_for(100ms);
  const test::StopFigures f = test::Figure(daemon.Records(), ds, stopped, continued, dsStopped);
  std::printf("| stop %2lld s | %zu | %zu | %zu | %zu | %zu |\n",
              static_cast<long long>(stop.count()), f.recordsBefore, f.recordsAfter500,
              f.staleApplied, f.enabledFlips, f.mayMoveFlips);
  PrintDaemonLines(daemon.Output().substr(outputBefore));
  return true;
}

bool RunReconnects(const std::string& daemonPath, int reconnects) {
  test::RecordingDaemonProcess daemon{daemonPath};
  if (daemon.Pid() <= 0 || !daemon.WaitReady(30s)) {
    std::fprintf(stderr, "the daemon did not start\n");
    return false;
  }
  std::mt19937 random{29};
  std::uniform_int_distribution<int> gapMs{20, 450};
  auto tcp = std::make_unique<test::TestDriverStation>();
  auto udp = std::make_unique<test::UdpDsSocket>();
  const auto sendFor = [&](std::chrono::milliseconds window) {
    const auto end = StopClock::now() + window;
    while (StopClock::now() < end) {
      udp->Send(pyx::test::DsDatagram{.control = 0x04}.Bytes());
      udp->ReceiveFor(20ms);
    }
  };
  sendFor(500ms);
  int lost = 0;
  for (int i = 0; i < reconnects; ++i) {
    // Opened before the old one closes, so that it cannot get the same port.
    auto next = std::make_unique<test::UdpDsSocket>();
    tcp.reset();
    udp.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs(random)));
    tcp = std::make_unique<test::TestDriverStation>();
    udp = std::move(next);
    sendFor(1500ms);
    if (!tcp->Connected() || tcp->Tcp().SeesEnd(50ms)) ++lost;
  }
  PrintDaemonLines(daemon.Output());
  std::printf("| reconnect within 0.5 s | %d | %d |\n", reconnects, lost);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string daemonPath =
      DefaultDaemonPath(n > 0 ? std::string(self, static_cast<size_t>(n)) : argv[0]);
  int reconnects = 40;
  bool stops = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    if (key == "--daemon") {
      daemonPath = argv[i + 1];
    } else if (key == "--only-reconnects") {
      stops = std::string_view(argv[i + 1]) != "1";
    } else if (key == "--reconnects") {
      reconnects = std::clamp(std::atoi(argv[i + 1]), 1, 1000);
    } else {
      std::fprintf(stderr, "usage: %s [--daemon PATH] [--reconnects N]\n", argv[0]);
      return 2;
    }
  }
  std::printf(
      "| run | records in the second before | records in the first 500 ms after | stale "
      "applied | Enabled changes after | may-move changes after |\n|---|---|---|---|---|---|\n");
  for (const auto stop : {5s, 10s}) {
    if (stops && !RunStop(daemonPath, stop)) return 1;
  }
  std::printf("\n| run | reconnects | new connections ended |\n|---|---|---|\n");
  return RunReconnects(daemonPath, reconnects) ? 0 : 1;
}
