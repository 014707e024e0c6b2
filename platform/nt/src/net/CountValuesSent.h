#pragma once

// The network side's half of pyx/nt/SendCounts.h: each batch of values sent is counted here.

#include <cstdint>

namespace wpi::nt::net {

// `count` values left; `atOnce`: because of a flush or a subscription that wants every value,
// not because a period came due.
void CountValuesSent(uint64_t count, bool atOnce) noexcept;

}  // namespace wpi::nt::net
