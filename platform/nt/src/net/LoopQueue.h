#pragma once

// Work handed to an event loop from other threads without running it inline: the storage
// calls its network side with the storage mutex held, and work that runs on the loop calls
// back into the storage, so it must never run inside the caller.
//
// The wake-up is an eventfd watched by the loop rather than a libuv async handle: a thread
// that sends on an async handle marks it busy until its send returns, and the loop spins while
// it is busy, so with every thread on one CPU a sender preempted by the loop it just woke costs
// the loop its whole time slice.

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "pyx/net/EventLoopRunner.h"
#include "pyx/net/uv/Poll.h"

namespace wpi::nt::net {

class LoopQueue {
 public:
  using Work = std::function<void()>;

  // Starts watching on the runner's loop; `drained` runs on the loop after each batch of work.
  LoopQueue(wpi::net::EventLoopRunner& runner, std::function<void()> drained)
      : m_drained(std::move(drained)), m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    runner.ExecSync([this](wpi::net::uv::Loop& loop) {
      // A write to a peer that has gone raises SIGPIPE on the writing thread, which would end
      // the process; blocked on the loop thread, the write fails with EPIPE instead.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      if (m_fd < 0) return;
      m_poll = wpi::net::uv::Poll::Create(loop, m_fd);
      if (!m_poll) return;
      m_poll->pollEvent.connect([this](int) { Drain(); });
      m_poll->Start(UV_READABLE);
    });
  }
  ~LoopQueue() {
    if (m_fd >= 0) ::close(m_fd);
  }
  LoopQueue(const LoopQueue&) = delete;
  LoopQueue& operator=(const LoopQueue&) = delete;

  // Any thread. Work posted without a wake-up waits for the next one (or for RunPending).
  void Post(Work work, bool wake = true) {
    {
      std::scoped_lock lock(m_mutex);
      if (m_closed) return;
      m_work.push_back(std::move(work));
      if (!wake || !ClaimWakeLocked()) return;
    }
    Signal();
  }
  // Loop thread: runs what is queued now.
  void RunPending() { Drain(); }
  // Any thread: runs `drained` soon.
  void Wake() {
    {
      std::scoped_lock lock(m_mutex);
      if (m_closed || !ClaimWakeLocked()) return;
    }
    Signal();
  }
  // Loop thread. Work posted later is dropped.
  void Close() {
    if (m_poll) m_poll->Close();
    std::scoped_lock lock(m_mutex);
    m_closed = true;
    m_work.clear();
  }

 private:
  // The eventfd is written after the mutex is released: on a shared CPU the loop thread that
  // the write wakes may run at once, and it would then block on the mutex that the waking
  // thread still holds, costing two more thread switches per wake-up. A write that lands after
  // the loop has already drained the work only causes one empty drain.
  bool ClaimWakeLocked() {
    if (m_wakePending || m_fd < 0) return false;
    m_wakePending = true;
    return true;
  }
  void Signal() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(m_fd, &one, sizeof(one));
  }

  void Drain() {
    {
      std::scoped_lock lock(m_mutex);
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(m_fd, &count, sizeof(count));
      m_wakePending = false;
      m_running.swap(m_work);
    }
    for (Work& work : m_running) work();
    m_running.clear();
    if (m_drained) m_drained();
  }

  std::function<void()> m_drained;
  const int m_fd;
  std::shared_ptr<wpi::net::uv::Poll> m_poll;
  std::mutex m_mutex;
  std::vector<Work> m_work;     // guarded by m_mutex
  bool m_wakePending = false;   // guarded by m_mutex
  bool m_closed = false;        // guarded by m_mutex
  std::vector<Work> m_running;  // loop thread
};

}  // namespace wpi::nt::net
