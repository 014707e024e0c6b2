#pragma once

// Collects listener events from the listener thread for a test to wait on.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "pyx/nt/Event.h"

namespace nt_test {

// Generous: only a broken kit waits this long.
inline constexpr std::chrono::seconds kEventTimeout{10};

class EventLog {
 public:
  // The callback shares the log's state, so events that arrive after the log is gone (an
  // unpublish when a test's publisher goes, say) land somewhere valid.
  wpi::nt::ListenerCallback Callback() {
    return [state = m_state](const wpi::nt::Event& event) {
      std::scoped_lock lock(state->mutex);
      state->events.push_back(event);
      state->changed.notify_all();
    };
  }
  // True once at least `count` events have arrived.
  bool WaitFor(size_t count) {
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, kEventTimeout,
                                     [&] { return m_state->events.size() >= count; });
  }
  std::vector<wpi::nt::Event> Events() {
    std::scoped_lock lock(m_state->mutex);
    return m_state->events;
  }
  size_t Size() {
    std::scoped_lock lock(m_state->mutex);
    return m_state->events.size();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<wpi::nt::Event> events;
  };
  std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Waits until every event queued on the instance's listener thread before this call has been
// delivered: a marker value travels through a listener of its own.
void DrainListeners(wpi::nt::NT_Inst inst);

}  // namespace nt_test
