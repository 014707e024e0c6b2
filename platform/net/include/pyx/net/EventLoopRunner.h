#pragma once

#include <pthread.h>

#include <functional>
#include <memory>
#include <thread>

#include "pyx/net/uv/Loop.h"

namespace wpi::net {

class LoopQueue;

// An event loop on a thread of its own. The thread starts with the constructor and runs until
// Stop (or destruction), which closes every kit handle of the loop, lets the closes finish and
// joins the thread. Functions can be run on the loop from any thread, with or without waiting;
// after Stop they are not run and nobody blocks on them. Functions from other threads reach
// the loop through a LoopQueue, so a caller never makes the loop spin. When the loop or its
// thread cannot be had, the constructor says so in one line and the runner stays inert: it
// runs nothing, and Running() tells its owner that its start failed.
class EventLoopRunner {
 public:
  using LoopFunc = std::function<void(uv::Loop&)>;

  EventLoopRunner();
  virtual ~EventLoopRunner();
  EventLoopRunner(const EventLoopRunner&) = delete;
  EventLoopRunner& operator=(const EventLoopRunner&) = delete;

  // Stops the loop and joins its thread. Must not be called on the loop thread. Idempotent.
  void Stop();

  // Runs func on the loop without waiting (at once when called on the loop thread).
  void ExecAsync(LoopFunc func);
  // Runs func on the loop and waits until it has run (inline on the loop thread).
  void ExecSync(LoopFunc func);

  // Whether the loop runs on its thread (false when the loop or the thread could not be had).
  bool Running() const { return m_threadStarted; }

  // The loop; null when it could not be created or its thread not started.
  std::shared_ptr<uv::Loop> GetLoop() const { return m_loop; }
  bool IsLoopThread() const { return m_loop && m_loop->IsLoopThread(); }

 private:
  int StartThread();  // 0 or an errno value
  void DiscardLoop();

  std::shared_ptr<uv::Loop> m_loop;
  std::unique_ptr<LoopQueue> m_queue;  // null when the loop could not be created
  pthread_t m_thread{};
  bool m_threadStarted = false;
};

}  // namespace wpi::net
