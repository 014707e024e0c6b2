#pragma once

// Work handed to an event loop from other threads without running it in the caller. It is the
// kit's one way into a loop: the runner's Exec calls, the cross-thread handles of uv/Async.h
// and the NetworkTables loops all post through it.
//
// The wake-up is an eventfd watched by the loop rather than a libuv async handle: a thread
// that sends on an async handle marks it busy until its send returns, and the woken loop spins
// (yielding the CPU between rounds) while it is busy. With every thread on one CPU a sender
// preempted by the loop it just woke costs the loop its whole time slice; a loop at real-time
// priority never lets an ordinary sender finish at all, and the CPU stays held until the kernel
// throttles real-time threads, about a second later. An eventfd write is one system call with
// nothing left to finish after it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pyx/net/uv/Loop.h"
#include "pyx/net/uv/Poll.h"

namespace wpi::net {

class EventLoopRunner;

// One drain runs queued work for at most this long (and at least one piece), then lets the
// loop serve its other handles before it goes on: a burst of thousands of changes posted at
// once must not keep the loop from its sockets (a peer that hears nothing for a second drops
// the connection).
inline constexpr std::chrono::microseconds kMaxDrainTime{2000};

class LoopQueue {
 public:
  using Work = std::move_only_function<void()>;

  // Watches on `loop`, from its thread or before it runs. `drained` (may be empty) runs on the
  // loop after each batch of work (a drain's share of it: see kMaxDrainTime). When the watch
  // cannot be set up the queue starts closed.
  LoopQueue(uv::Loop& loop, std::function<void()> drained);
  // The same on the runner's loop, from any thread but the loop's.
  LoopQueue(EventLoopRunner& runner, std::function<void()> drained);
  // After Close has run on the loop, or after the loop has stopped.
  ~LoopQueue();
  LoopQueue(const LoopQueue&) = delete;
  LoopQueue& operator=(const LoopQueue&) = delete;

  // Any thread. Work posted without a wake-up waits for the next one, but with a deferral set
  // no longer than that after the first such post. Work that will never run (the queue is
  // closed) is dropped at once.
  void Post(Work work, bool wake = true);
  // Loop thread: how long work posted without a wake-up may wait; zero (the start) waits for
  // the next wake-up however long it takes. The loop sleeps while nothing is queued: the delay
  // is a one-shot timer armed by the first post that needs it.
  void SetDeferral(std::chrono::microseconds delay);
  // Any thread: runs `drained` soon.
  void Wake();
  // Loop thread: runs the work queued so far at once; `drained` follows with the next
  // wake-up, not here, so the caller's state stays as it was around the call. For a loop that
  // must apply work posted before some input it is about to handle: the loop's poll reports
  // a socket that had data before the wake-up ahead of it, and data that came after the
  // wake-up is read along. Does nothing inside a batch that is running.
  void RunQueued();
  // Loop thread: stops watching and drops the queued work and any work posted later; the rest
  // of a batch that is running is dropped too. Also happens when the watching handle is closed
  // by the loop's owner.
  void Close();
  // Any thread: Close has run (or the watching handle's close has completed).
  bool IsClosed() const;
  // Loop thread: closed, or the watching handle is being closed.
  bool IsClosing() const;

  // The kit handle that watches the eventfd, while it exists.
  std::shared_ptr<uv::Poll> GetHandle() const { return m_poll.lock(); }

 private:
  void Watch(uv::Loop& loop);
  bool ClaimWakeLocked();
  void ArmDeferralLocked();
  void DisarmDeferralLocked();
  void Signal();
  // Runs m_running from m_next on, until `until` if one is given.
  void RunBatch(std::optional<std::chrono::steady_clock::time_point> until);
  static void ReportDroppedWork() noexcept;
  void Drain();
  void MarkClosed();

  std::function<void()> m_drained;
  const int m_fd;
  const int m_fdError;  // errno of the eventfd's creation when m_fd < 0
  std::weak_ptr<uv::Poll> m_poll;       // the loop owns the handle
  int m_timerFd = -1;                   // the deferral's timerfd, made by the first SetDeferral
  std::weak_ptr<uv::Poll> m_timerPoll;  // the loop owns the handle
  mutable std::mutex m_mutex;
  std::vector<Work> m_work;      // guarded by m_mutex
  bool m_wakePending = false;    // guarded by m_mutex
  int64_t m_deferralNanos = 0;   // guarded by m_mutex
  bool m_deferralArmed = false;  // guarded by m_mutex
  bool m_closed = false;         // guarded by m_mutex
  bool m_closedOnLoop = false;   // loop thread
  std::vector<Work> m_running;   // loop thread
  size_t m_next = 0;             // loop thread: the next of m_running to run
  bool m_draining = false;       // loop thread: a batch is running
};

}  // namespace wpi::net
