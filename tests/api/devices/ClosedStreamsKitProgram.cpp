// The kits without the library, started by the closed-streams test with some of the standard
// descriptors closed: an event loop runs while lines are printed on both streams, and the log's
// counts must show those of the streams named closed (the argument: any of "0", "1", "2") as
// refused by the output and the others as written. Returns kAnswered when they do.

#include <chrono>
#include <string_view>

#include "ClosedStreams.h"
#include "pyx/net/EventLoopRunner.h"
#include "pyx/platform/Log.h"

int main(int argc, char** argv) {
  using namespace closed_streams;
  if (argc != 2) return kUsage;
  const std::string_view closed = argv[1];
  {
    wpi::net::EventLoopRunner loop;
    for (int i = 0; i < kKitLines; ++i) {
      pyx::util::PrintOut("%s %d\n", kKitOutLine, i);
      pyx::util::PrintErr("%s %d\n", kKitErrLine, i);
    }
    if (!pyx::util::FlushLog(std::chrono::seconds(30))) return kNotFlushed;
  }
  uint64_t refused = 0;
  for (const char stream : {'1', '2'}) {
    if (closed.find(stream) != std::string_view::npos) refused += kKitLines;
  }
  const pyx::util::LogCounts counts = pyx::util::GetLogCounts();
  if (counts.failed != refused || counts.written != 2 * kKitLines - refused) return kWrongCounts;
  return kAnswered;
}
