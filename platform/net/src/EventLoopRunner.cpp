#include "pyx/net/EventLoopRunner.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

#include "pyx/net/LoopQueue.h"
#include "pyx/platform/AsyncSignals.h"
#include "pyx/platform/Log.h"
#include "pyx/platform/PromiseFuture.h"

namespace wpi::net {

namespace {

// The stack of a loop thread. Loop work is bounded (peer input is checked for nesting before
// it is parsed) and needs a small part of the 8 MiB a thread gets by default; with the smaller
// stack the library runs in a process held to little address space. The sanitizers make
// frames several times larger and keep the default.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kLoopStackBytes = size_t{8} << 20;
#else
constexpr size_t kLoopStackBytes = size_t{2} << 20;
#endif

void* RunLoop(void* arg) {
  const std::shared_ptr<uv::Loop> loop =
      *std::unique_ptr<std::shared_ptr<uv::Loop>>(static_cast<std::shared_ptr<uv::Loop>*>(arg));
  // A write to a peer that has gone would raise SIGPIPE on the writing thread and end the
  // process; blocked, the write fails with EPIPE on that connection alone. The other
  // asynchronous signals are blocked too: a program's handler that ends the process must
  // not run on this thread, which the teardown joins.
  pyx::util::BlockAsyncSignals();
  loop->SetThreadId(std::this_thread::get_id());
  loop->Run();
  // Run returns after the pass in which Stop ran; finish the closes that it requested.
  loop->FinishClosing();
  return nullptr;
}

}  // namespace

EventLoopRunner::EventLoopRunner() : m_loop{uv::Loop::Create()} {
  if (!m_loop) {
    pyx::util::WriteErr("event loop could not be created\n");
    return;
  }
  // Created before the thread starts, so the loop has a way in from its first pass.
  m_queue = std::make_unique<LoopQueue>(*m_loop, nullptr);
  if (const int err = StartThread(); err != 0) {
    // The process may not start another thread (a limit on its threads or its address space):
    // the runner stays without a loop, and its owner's start fails. A start makes several
    // runners at once, which all fail alike: one line a second says it for all of them.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    static std::atomic<int64_t> lastLine{-1};
    int64_t last = lastLine.load();
    if (last != now && lastLine.compare_exchange_strong(last, now)) {
      pyx::util::PrintErr("event loop: cannot start a thread: %s\n", std::strerror(err));
    }
    DiscardLoop();
  }
}

int EventLoopRunner::StartThread() {
  pthread_attr_t attributes;
  if (const int err = pthread_attr_init(&attributes); err != 0) {
    return err;
  }
  pthread_attr_setstacksize(&attributes, kLoopStackBytes);
  auto loop = std::make_unique<std::shared_ptr<uv::Loop>>(m_loop);
  const int err = pthread_create(&m_thread, &attributes, &RunLoop, loop.get());
  pthread_attr_destroy(&attributes);
  if (err == 0) {
    static_cast<void>(loop.release());  // the thread owns it now
    m_threadStarted = true;
  }
  return err;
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
  if (!m_threadStarted) {
    return;
  }
  ExecAsync([queue = m_queue.get()](uv::Loop& loop) {
    // From here on calls are dropped, handle starts and new handles are refused.
    queue->Close();
    loop.SetClosing();
    loop.WalkKitHandles([](uv::Handle& h) { h.Close(); });
    loop.Stop();
  });
  pthread_join(m_thread, nullptr);
  m_threadStarted = false;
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
    // Also when func fails for want of memory: the waiter wakes, and the promise is not
    // broken, which would take memory of its own to say so.
    struct SetOnExit {
      wpi::util::promise<void>& promise;
      ~SetOnExit() { promise.set_value(); }
    } setOnExit{ran};
    func(*loop);
  });
  // Also returns when the work was dropped: its promise is then broken.
  done.wait();
}

}  // namespace wpi::net
