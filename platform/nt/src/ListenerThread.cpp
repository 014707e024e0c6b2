#include "ListenerThread.h"

#include <system_error>
#include <utility>

#include "pyx/platform/AsyncSignals.h"
#include "pyx/platform/Log.h"

namespace wpi::nt::detail {

bool ListenerThread::Add(NT_Listener listener, ListenerCallback callback) {
  std::scoped_lock lock(m_mutex);
  if (!m_thread.joinable() && !m_stop) {
    // The thread keeps this object alive, so a Stop that must detach (called on the thread
    // itself) leaves it something valid to finish with.
    try {
      m_thread = std::thread([self = shared_from_this()] {
        // The program's signal handlers run on its own threads, not in the middle of a
        // callback dispatch whose locks the exit-time teardown takes (the program's callback
        // may still end the process itself).
        pyx::util::BlockAsyncSignals();
        self->Run();
      });
    } catch (const std::system_error& e) {
      pyx::util::PrintErr("NetworkTables: cannot start the listener thread: %s\n", e.what());
      return false;
    }
    m_threadId = m_thread.get_id();
  }
  m_callbacks.emplace(listener, std::make_shared<ListenerCallback>(std::move(callback)));
  return true;
}

void ListenerThread::Enqueue(Event&& event) {
  bool wake = false;
  {
    std::scoped_lock lock(m_mutex);
    if (m_stop) return;
    m_pending.push_back(std::move(event));
    wake = m_waiting;
  }
  if (wake) m_wake.notify_one();
}

void ListenerThread::Remove(NT_Listener listener) {
  std::unique_lock lock(m_mutex);
  m_callbacks.erase(listener);
  if (IsListenerThread()) return;
  m_callDone.wait(lock, [&] { return m_running != listener; });
}

void ListenerThread::Stop() {
  {
    std::scoped_lock lock(m_mutex);
    m_stop = true;
    m_pending.clear();
  }
  m_wake.notify_one();
  if (!m_thread.joinable()) return;
  if (IsListenerThread()) {
    m_thread.detach();
  } else {
    m_thread.join();
  }
}

void ListenerThread::Run() {
  std::vector<Event> batch;
  std::unique_lock lock(m_mutex);
  while (true) {
    m_waiting = true;
    m_wake.wait(lock, [&] { return m_stop || !m_pending.empty(); });
    m_waiting = false;
    if (m_stop) break;
    // Swapping keeps both vectors' capacity, so a steady flow of events allocates nothing.
    batch.swap(m_pending);
    for (Event& event : batch) {
      if (m_stop) break;
      auto it = m_callbacks.find(event.listener);
      if (it == m_callbacks.end()) continue;
      std::shared_ptr<ListenerCallback> callback = it->second;
      m_running = event.listener;
      lock.unlock();
      (*callback)(event);
      // A callback removed meanwhile is destroyed here, on this thread, before its remover is
      // released.
      callback.reset();
      lock.lock();
      m_running = 0;
      m_callDone.notify_all();
    }
    batch.clear();
  }
  m_callbacks.clear();
}

}  // namespace wpi::nt::detail
