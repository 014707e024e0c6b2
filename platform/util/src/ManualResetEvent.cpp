#include "pyx/platform/ManualResetEvent.h"

namespace wpi::util {

void ManualResetEvent::Set() {
  // Notify under the lock: a waiter commonly destroys the event as soon as it sees it set,
  // which must not happen while this call still touches the condition variable.
  std::scoped_lock lock{m_mutex};
  m_set = true;
  m_cv.notify_all();
}

void ManualResetEvent::Reset() {
  std::scoped_lock lock{m_mutex};
  m_set = false;
}

bool ManualResetEvent::IsSet() const {
  std::scoped_lock lock{m_mutex};
  return m_set;
}

void ManualResetEvent::Wait() const {
  std::unique_lock lock{m_mutex};
  m_cv.wait(lock, [this] { return m_set; });
}

bool ManualResetEvent::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock{m_mutex};
  return m_cv.wait_for(lock, timeout, [this] { return m_set; });
}

}  // namespace wpi::util
