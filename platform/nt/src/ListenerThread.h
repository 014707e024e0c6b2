#pragma once

// One instance's listener thread: a queue of events in the order the storage produced them and
// the thread that calls each event's callback.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pyx/nt/Event.h"

namespace wpi::nt::detail {

class ListenerThread : public std::enable_shared_from_this<ListenerThread> {
 public:
  ListenerThread() = default;
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;

  // Registers a callback; starts the thread with the instance's first listener.
  // False when the thread that calls the listeners cannot be started (said in one line); the
  // listener is then not added.
  bool Add(NT_Listener listener, ListenerCallback callback);
  // Queues an event for its listener. Called under the storage mutex, which is what orders the
  // events of an instance; this takes only the queue's own mutex.
  void Enqueue(Event&& event);
  // Unregisters a callback. Queued events of that listener are dropped. Returns once no call of
  // the callback runs and none will start. Called on the listener thread itself (from inside a
  // callback) it cannot wait for the running call, which is the caller's own: it returns at
  // once, the running call finishes normally and no later call starts.
  void Remove(NT_Listener listener);
  // Stops the thread after the call that runs, dropping queued events, and joins it (detaches
  // when called on the listener thread itself).
  void Stop();

  bool IsListenerThread() const noexcept { return std::this_thread::get_id() == m_threadId; }

 private:
  void Run();

  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_callDone;
  std::vector<Event> m_pending;
  std::unordered_map<NT_Listener, std::shared_ptr<ListenerCallback>> m_callbacks;
  NT_Listener m_running = 0;  // listener whose callback runs now
  bool m_waiting = false;     // the thread sleeps on m_wake
  bool m_stop = false;
  std::thread m_thread;
  std::thread::id m_threadId;
};

}  // namespace wpi::nt::detail
