#include "pyx/net/EventLoopRunner.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <system_error>

#include "pyx/net/LoopQueue.h"
#include "pyx/platform/PromiseFuture.h"

namespace wpi::net {

EventLoopRunner::EventLoopRunner() : m_loop{uv::Loop::Create()} {
  if (!m_loop) {
    std::fputs("event loop could not be created\n", stderr);
    return;
  }
  // Created before the thread starts, so the loop has a way in from its first pass.
  m_queue = std::make_unique<LoopQueue>(*m_loop, nullptr);
  try {
    StartThread();
  } catch (const std::system_error& e) {
    // The process may not start another thread (a limit on its threads or its address space):
    // the runner stays without a loop, and its owner's start fails. A start makes several
    // runners at once, which all fail alike: one line a second says it for all of them.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    static std::atomic<int64_t> lastLine{-1};
    int64_t last = lastLine.load();
    if (last != now && lastLine.compare_exchange_strong(last, now)) {
      std::fprintf(stderr, "event loop: cannot start a thread: %s\n", e.what());
    }
    DiscardLoop();
  }
}

void EventLoopRunner::StartThread() {
  m_thread = std::thread{[loop = m_loop] {
    // A write to a peer that has gone would raise SIGPIPE on the writing thread and end the
    // process; blocked, the write fails with EPIPE on that connection alone.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    loop->SetThreadId(std::this_thread::get_id());
    loop->Run();
    // Run returns after the pass in which Stop ran; finish the closes that it requested.
    loop->FinishClosing();
  }};
}

void EventLoopRunner::DiscardLoop() {
  // No other thread has seen the loop: this one closes its handles as the loop thread would.
  m_loop->SetThreadId(std::this_thread::get_id());
  m_queue->Close();
  m_loop->SetClosing();
  m_loop->WalkKitHandles([](uv::Handle& h) { h.Close(); });
  m_loop->FinishClosing();
  m_queue.reset();
  m_loop.reset();
}

EventLoopRunner::~EventLoopRunner() { Stop(); }

void EventLoopRunner::Stop() {
  if (!m_thread.joinable()) {
    return;
  }
  ExecAsync([queue = m_queue.get()](uv::Loop& loop) {
    // From here on calls are dropped, handle starts and new handles are refused.
    queue->Close();
    loop.SetClosing();
    loop.WalkKitHandles([](uv::Handle& h) { h.Close(); });
    loop.Stop();
  });
  m_thread.join();
}

void EventLoopRunner::ExecAsync(LoopFunc func) {
  if (!m_queue) {
    return;
  }
  if (IsLoopThread()) {
    if (!m_queue->IsClosed()) {
      func(*m_loop);
    }
    return;
  }
  // The raw loop pointer is safe: the loop outlives the queue's work.
  m_queue->Post([loop = m_loop.get(), func = std::move(func)] { func(*loop); });
}

void EventLoopRunner::ExecSync(LoopFunc func) {
  if (!m_queue) {
    return;
  }
  if (IsLoopThread()) {
    if (!m_queue->IsClosed()) {
      func(*m_loop);
    }
    return;
  }
  wpi::util::promise<void> ran;
  wpi::util::future<void> done = ran.get_future();
  m_queue->Post([loop = m_loop.get(), func = std::move(func), ran = std::move(ran)]() mutable {
    func(*loop);
    ran.set_value();
  });
  // Also returns when the work was dropped: its promise is then broken.
  done.wait();
}

}  // namespace wpi::net
