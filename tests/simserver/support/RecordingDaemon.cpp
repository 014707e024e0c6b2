// The robot daemon in a process of its own, for tests and figures that stop and continue it
// with signals as a debugger or a stalled machine would. It starts the daemon on a local
// NetworkTables instance and writes one line on descriptor 3 for every control record the
// daemon hands to its owner: "<control word> <match time>\n" (decimal); before them "ready\n"
// once started, or "failed\n". Standard output carries the daemon's own lines. It runs until
// its standard input closes.

#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/simserver/RobotDaemon.h"

namespace {

constexpr int kRecordFd = 3;

void WriteRecord(std::string_view text) {
  // One write a line: a pipe takes it whole (it is far below the pipe's atomic size).
  static_cast<void>(::write(kRecordFd, text.data(), text.size()));
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  auto instance = wpi::nt::NetworkTableInstance::Create();
  pyx::RobotDaemon daemon;
  pyx::RobotDaemon::Callbacks callbacks;
  callbacks.OnMatchInfo = [](const pyx::MatchInfo&) {};
  callbacks.OnControlData = [](const pyx::ControlData& control) {
    char line[48];
    const int n =
        std::snprintf(line, sizeof(line), "%u %u\n", static_cast<unsigned>(control.controlWord),
                      static_cast<unsigned>(control.matchTime));
    if (n > 0) WriteRecord(std::string_view(line, static_cast<size_t>(n)));
  };
  const bool started = daemon.InitAndStartComms(static_cast<int>(instance.GetHandle()),
                                                std::move(callbacks), false) == ncl::CommStatus::Ok;
  WriteRecord(started ? "ready\n" : "failed\n");
  if (started) {
    while (std::getchar() != EOF) {
    }
    daemon.StopComms();
  }
  wpi::nt::NetworkTableInstance::Destroy(instance);
  return started ? 0 : 1;
}
