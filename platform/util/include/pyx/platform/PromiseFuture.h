#pragma once

#include <chrono>
#include <future>

namespace wpi::util {

// Promises and futures of the event-loop kit. A promise that is destroyed without a value
// makes its future ready (broken), so a thread waiting for work that a closing loop dropped
// wakes up instead of blocking forever: wait() returns and get() throws std::future_error.
template <typename T>
using promise = std::promise<T>;
template <typename T>
using future = std::future<T>;

// A future that is ready at once with the given value.
template <typename T>
future<T> make_ready_future(T value) {
  promise<T> p;
  p.set_value(std::move(value));
  return p.get_future();
}

inline future<void> make_ready_future() {
  promise<void> p;
  p.set_value();
  return p.get_future();
}

// True when the future holds a value or a broken promise; never blocks.
template <typename T>
bool is_ready(const future<T>& f) {
  return f.valid() && f.wait_for(std::chrono::seconds{0}) == std::future_status::ready;
}

}  // namespace wpi::util
