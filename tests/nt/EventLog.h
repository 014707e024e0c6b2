#pragma once

// Collects listener events from the listener thread for a test to wait on.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "pyx/nt/Event.h"

namespace nt_test {

// Generous: only a broken kit waits this long.
inline constexpr std::chrono::seconds kEventTimeout{10};

class EventLog {
 public:
  wpi::nt::ListenerCallback Callback() {
    return [this](const wpi::nt::Event& event) {
      std::scoped_lock lock(m_mutex);
      m_events.push_back(event);
      m_changed.notify_all();
    };
  }
  // True once at least `count` events have arrived.
  bool WaitFor(size_t count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, kEventTimeout, [&] { return m_events.size() >= count; });
  }
  std::vector<wpi::nt::Event> Events() {
    std::scoped_lock lock(m_mutex);
    return m_events;
  }
  size_t Size() {
    std::scoped_lock lock(m_mutex);
    return m_events.size();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<wpi::nt::Event> m_events;
};

// Waits until every event queued on the instance's listener thread before this call has been
// delivered: a marker value travels through a listener of its own.
void DrainListeners(wpi::nt::NT_Inst inst);

}  // namespace nt_test
