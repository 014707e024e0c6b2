#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

namespace pyx::bench {

// Sorts the samples and reports their median and 99th percentile as counters p50_us and p99_us.
void ReportPercentiles(benchmark::State& state, std::vector<double>& micros);

inline double MicrosSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace pyx::bench
