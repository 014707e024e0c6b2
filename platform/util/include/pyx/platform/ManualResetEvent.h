#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace wpi::util {

// An event that stays signalled once set, until it is reset: every waiter that comes after the
// Set returns at once. Used by handle owners to wait on another thread for a close to finish.
class ManualResetEvent {
 public:
  explicit ManualResetEvent(bool initiallySet = false) : m_set{initiallySet} {}
  ManualResetEvent(const ManualResetEvent&) = delete;
  ManualResetEvent& operator=(const ManualResetEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;

  // Blocks until the event is set.
  void Wait() const;
  // Blocks until the event is set or the timeout has passed; true when it is set.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cv;
  bool m_set;
};

}  // namespace wpi::util
