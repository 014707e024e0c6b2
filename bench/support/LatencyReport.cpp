/*
 * Reports the median and 99th percentile of round-trip samples as counters.
 */
#include "pyx/bench/LatencyReport.h"

#include <algorithm>

namespace pyx::bench {

void ReportPercentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    // The index is q times the count, clamped to the last sample: 100 samples give indexes 50 and
    // 99.
    return micros[std::min(micros.size() - 1,
                           static_cast<size_t>(q * static_cast<double>(micros.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
}

}  // namespace pyx::bench
