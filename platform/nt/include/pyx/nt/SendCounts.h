#pragma once

// How the network side of this process's instances has sent values (clients to their server,
// the server to its clients): at once, because a flush asked for it or a subscription wants
// every value, or later, when the period of the publisher or of the subscription came due.
// Benchmarks and tests read it to show that no value that must leave at once waited for a
// timer. Counted with relaxed atomics, once per batch.

#include <cstdint>

namespace wpi::nt {

struct ValueSendCounts {
  uint64_t atOnce = 0;
  uint64_t onPeriod = 0;
};

ValueSendCounts GetValueSendCounts() noexcept;

}  // namespace wpi::nt
