#pragma once

// The latest value of a subscribed topic as long as it is current: time 0 (and a value of
// zeros, or the subscriber's default) when none has arrived yet, when it does not decode, and
// from the moment its topic is withdrawn (unpublished, or gone with the server) until a new
// value arrives. The getters test the time, so a withdrawn value never reaches a caller.

#include <optional>
#include <span>
#include <utility>

#include "pyx/nt/ProtobufTopic.h"
#include "pyx/nt/StructTopic.h"
#include "pyx/nt/TypedTopics.h"

namespace pyx::api {

template <typename Traits>
wpi::nt::TimestampedValue<typename Traits::ValueType> CurrentValue(
    const wpi::nt::TypedSubscriber<Traits>& subscriber) {
  const wpi::nt::Value value = subscriber.GetCurrentValue();
  if (value.type() != Traits::kType) return {};
  return {value.time(), value.server_time(), Traits::Read(value)};
}

// A value shorter than the record counts as none.
template <typename T>
wpi::nt::TimestampedValue<T> CurrentValue(const wpi::nt::StructSubscriber<T>& subscriber) {
  const wpi::nt::Value value = subscriber.GetCurrentValue();
  constexpr size_t kSize = pyx::util::Struct<T>::GetSize();
  if (!value.IsRaw() || value.GetRaw().size() < kSize) return {};
  return {value.time(), value.server_time(),
          pyx::util::Struct<T>::Unpack(value.GetRaw().first(kSize))};
}

// An empty value counts as none; decoding runs under the kit subscriber's own lock.
template <typename T>
wpi::nt::TimestampedValue<T> CurrentValue(const wpi::nt::ProtobufSubscriber<T>& subscriber) {
  const wpi::nt::Value value = subscriber.GetCurrentValue();
  if (value.IsRaw() && !value.GetRaw().empty()) {
    if (std::optional<T> decoded = subscriber.Unpack(value.GetRaw())) {
      return {value.time(), value.server_time(), std::move(*decoded)};
    }
  }
  return {0, 0, subscriber.GetDefault()};
}

}  // namespace pyx::api
