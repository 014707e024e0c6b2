#pragma once

// Work handed to an event loop from other threads without running it inline: the storage
// calls its network side with the storage mutex held, and work that runs on the loop calls
// back into the storage, so it must never run inside the caller.

#include <pthread.h>

#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pyx/net/EventLoopRunner.h"
#include "pyx/net/uv/Async.h"

namespace wpi::nt::net {

class LoopQueue {
 public:
  using Work = std::function<void()>;

  // Creates the wake-up handle on the runner's loop; `drained` runs on the loop after each
  // batch of work.
  LoopQueue(wpi::net::EventLoopRunner& runner, std::function<void()> drained)
      : m_drained(std::move(drained)) {
    runner.ExecSync([this](wpi::net::uv::Loop& loop) {
      // A write to a peer that has gone raises SIGPIPE on the writing thread, which would end
      // the process; blocked on the loop thread, the write fails with EPIPE instead.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      m_async = wpi::net::uv::Async::Create(loop);
      if (m_async) m_async->wakeup.connect([this] { Drain(); });
    });
  }

  // Any thread.
  void Post(Work work) {
    {
      std::scoped_lock lock(m_mutex);
      m_work.push_back(std::move(work));
    }
    if (m_async) m_async->Send();
  }
  // Any thread: runs `drained` soon.
  void Wake() {
    if (m_async) m_async->Send();
  }
  // Loop thread.
  void Close() {
    if (m_async) m_async->Close();
    std::scoped_lock lock(m_mutex);
    m_work.clear();
  }

 private:
  void Drain() {
    {
      std::scoped_lock lock(m_mutex);
      m_running.swap(m_work);
    }
    for (Work& work : m_running) work();
    m_running.clear();
    if (m_drained) m_drained();
  }

  std::function<void()> m_drained;
  std::shared_ptr<wpi::net::uv::Async> m_async;
  std::mutex m_mutex;
  std::vector<Work> m_work;     // guarded by m_mutex
  std::vector<Work> m_running;  // loop thread
};

}  // namespace wpi::nt::net
