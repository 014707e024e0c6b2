/*
 * Keeps totals of values sent, split into those sent at once and those sent on a period, as
 * relaxed atomics: the pair that GetValueSendCounts reads is not one snapshot.
 */
#include "pyx/nt/SendCounts.h"

#include <atomic>

#include "CountValuesSent.h"

namespace wpi::nt {
namespace {

std::atomic<uint64_t> gAtOnce{0};
std::atomic<uint64_t> gOnPeriod{0};

}  // namespace

ValueSendCounts GetValueSendCounts() noexcept {
  return {gAtOnce.load(std::memory_order_relaxed), gOnPeriod.load(std::memory_order_relaxed)};
}

void net::CountValuesSent(uint64_t count, bool atOnce) noexcept {
  if (count == 0) return;
  (atOnce ? gAtOnce : gOnPeriod).fetch_add(count, std::memory_order_relaxed);
}

}  // namespace wpi::nt
