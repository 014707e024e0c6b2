// What a line costs the thread that prints it: the library's queue (formatting on the caller's
// stack, a copy under a short lock, the write left to the queue's own thread) next to printf
// straight to a file, fully buffered as stdout is on a file or /dev/null, and line buffered as
// it is on a terminal (one write(2) a line). Every output here is /dev/null, so the figures are
// the callers' own cost (items_per_second counts lines); "dropped" counts the lines that found
// the queue full.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <memory>

#include "pyx/platform/Log.h"

namespace {

using pyx::util::LogQueue;

constexpr const char* kFormat = "%" PRIu64 ": Watchdog timeout in daemon after %" PRIu64 "\n";

void PrintTo(LogQueue& queue, const char* format, ...) __attribute__((format(printf, 2, 3)));
void PrintTo(LogQueue& queue, const char* format, ...) {
  va_list args;
  va_start(args, format);
  queue.Print(LogQueue::Stream::kOut, format, args);
  va_end(args);
}

void BM_Printf(benchmark::State& state, int mode) {
  std::FILE* file = std::fopen("/dev/null", "w");
  std::setvbuf(file, nullptr, mode, BUFSIZ);
  uint64_t i = 0;
  for (auto _ : state) {
    std::fprintf(file, kFormat, i, i + 125'000);
    ++i;
  }
  std::fclose(file);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_Printf, fully_buffered, _IOFBF);
BENCHMARK_CAPTURE(BM_Printf, line_buffered, _IOLBF);

// One queue for all threads of a run, as in a process. An iteration is a batch of lines that
// the queue holds; the queue is emptied between batches, outside the timing, so that every line
// measured is queued (a line that finds the queue full costs less).
constexpr int kBatchLines = 250;
std::unique_ptr<LogQueue> gQueue;
int gNull = -1;

void BM_LogQueue(benchmark::State& state) {
  if (state.thread_index() == 0) {
    gNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    gQueue = std::make_unique<LogQueue>(gNull, gNull);
  }
  uint64_t i = 0;
  for (auto _ : state) {
    for (int line = 0; line < kBatchLines; ++line) {
      PrintTo(*gQueue, kFormat, i, i + 125'000);
      ++i;
    }
    state.PauseTiming();
    gQueue->Flush(std::chrono::seconds(5));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBatchLines);
  if (state.thread_index() == 0) {
    gQueue->Flush(std::chrono::seconds(5));
    const pyx::util::LogCounts counts = gQueue->Counts();
    state.counters["dropped"] = static_cast<double>(counts.dropped);
    gQueue->Close(std::chrono::seconds(1));
    close(gNull);
  }
}
BENCHMARK(BM_LogQueue)->Threads(1)->Threads(4);

}  // namespace
BENCHMARK_MAIN();
