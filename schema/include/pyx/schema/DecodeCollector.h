#pragma once

// Decoders gather every occurrence of a string or repeated field in a collector: a small vector
// whose inline capacity is the field's limit, and a policy for occurrences beyond it.

#include <cstddef>

#include "pyx/platform/SmallVector.h"

namespace pyx {

// What a decoder does with an occurrence of a field beyond its collector's limit.
enum class DecodeLimitPolicy {
  Ignore,  // skip it (its bytes are consumed unread) and go on
  Append,  // keep it: the collector grows past its inline storage
  Fail,    // fail the whole decode
};

template <typename T, size_t N>
class DecodeCollector {
 public:
  enum class Admission { Take, Skip, Fail };

  explicit DecodeCollector(DecodeLimitPolicy policy) noexcept : m_policy(policy) {}

  // Decides about the next occurrence. With N = 0 and Append there is no limit at all.
  Admission Admit() const noexcept {
    if (m_items.size() < N) return Admission::Take;
    switch (m_policy) {
      case DecodeLimitPolicy::Ignore:
        return Admission::Skip;
      case DecodeLimitPolicy::Append:
        return Admission::Take;
      case DecodeLimitPolicy::Fail:
        break;
    }
    return Admission::Fail;
  }

  util::SmallVector<T, N>& items() noexcept { return m_items; }
  const util::SmallVector<T, N>& items() const noexcept { return m_items; }
  size_t size() const noexcept { return m_items.size(); }

 private:
  DecodeLimitPolicy m_policy;
  util::SmallVector<T, N> m_items;
};

}  // namespace pyx
