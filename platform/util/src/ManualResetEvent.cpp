#include "pyx/platform/ManualResetEvent.h"

namespace wpi::util {

void ManualResetEvent::Set() {
  {
    std::scoped_lock lock{m_mutex};
    m_set = true;
  }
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
