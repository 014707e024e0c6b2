// Memory of a robot program that creates and destroys the same alert over and over, through the
// C interface of the shared library. A figure, not a benchmark: run it by hand in a private
// network namespace.
//
//   alert_churn_figure client|server [cycles] [pause_us] [quick-exit]
//     client      the library's client only (started, no server)
//     server      with the simulated system server in this process
//     pause_us    a pause after each cycle (0: as fast as the program can)
//     quick-exit  ends without the exit-time teardown, so that a heap profiler (heaptrack)
//                 lists what the churn left behind
//
// Every tenth of the run it prints the heap in use (what malloc has handed out and not had
// back) and the resident size while the churn runs, and at the end, once what is still queued
// has drained, the heap that stays. What is created and destroyed leaves nothing behind, and
// what waits in queues meanwhile is bounded: both figures stay flat whatever the cycle count.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "pyxcomm/pyxcomm.h"

namespace {

constexpr unsigned long kDefaultCycles = 200000;

// Bytes that malloc has handed out and not had back, over every arena, the blocks it mapped on
// their own (large queues and buffers) included.
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

double Mb(size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

}  // namespace

int main(int argc, char** argv) {
  const bool withServer = argc > 1 && std::strcmp(argv[1], "server") == 0;
  if (argc < 2 || (!withServer && std::strcmp(argv[1], "client") != 0)) {
    std::fprintf(stderr, "usage: %s client|server [cycles] [pause_us] [quick-exit]\n", argv[0]);
    return 2;
  }
  const unsigned long cycles = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : kDefaultCycles;
  const auto pause = std::chrono::microseconds(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0);
  if (cycles < 10) {
    std::fprintf(stderr, "at least 10 cycles\n");
    return 2;
  }

  if (withServer) {
    if (PYX_SimSystemServer_Initialize() != PYX_OK) {
      std::fprintf(stderr, "the simulated server did not start (ports held?)\n");
      return 1;
    }
    if (PYX_InitializeMainRobotApp() != PYX_OK || !PYX_DsComms_WaitForSystemServer(5000)) {
      std::fprintf(stderr, "no system server\n");
      return 1;
    }
  } else {
    PYX_String identity{"AlertChurn", 10};
    if (PYX_Initialize(&identity) != PYX_OK) return 1;
  }

  PYX_String group{"Churn", 5}, name{"Same alert", 10}, text{"created and destroyed", 21};
  const unsigned long step = cycles / 10;
  size_t peakHeap = 0;
  const auto start = std::chrono::steady_clock::now();
  std::printf("%10s %12s %12s   (while the churn runs)\n", "cycle", "heap_MB", "rss_MB");
  for (unsigned long cycle = 1; cycle <= cycles; ++cycle) {
    PYX_Alert* alert = nullptr;
    if (PYX_Alert_CreateAlert(&group, &name, &text, 1, &alert) != PYX_OK) {
      std::fprintf(stderr, "create failed at cycle %lu\n", cycle);
      return 1;
    }
    PYX_Alert_SetAlertActive(alert, 1);
    if (PYX_Alert_DestroyAlert(alert) != PYX_OK) return 1;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    if (cycle % step == 0) {
      const size_t heap = HeapInUse();
      peakHeap = std::max(peakHeap, heap);
      std::printf("%10lu %12.1f %12.1f\n", cycle, Mb(heap), Mb(ResidentBytes()));
      std::fflush(stdout);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Whatever is still queued (in the client, the hub, the bridge) drains now; what stays after
  // that was left behind.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  malloc_trim(0);
  std::printf(
      "%lu cycles in %.1f s; peak heap %.1f MB while running, %.1f MB settled "
      "(rss %.1f MB)\n",
      cycles, seconds, Mb(peakHeap), Mb(HeapInUse()), Mb(ResidentBytes()));
  std::fflush(stdout);
  if (argc > 4 && std::strcmp(argv[4], "quick-exit") == 0) std::_Exit(0);
  return 0;
}
