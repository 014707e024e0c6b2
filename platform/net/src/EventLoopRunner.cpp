#include "pyx/net/EventLoopRunner.h"

#include "pyx/net/LoopQueue.h"
#include "pyx/platform/AsyncSignals.h"
#include "pyx/platform/Log.h"
#include "pyx/platform/PromiseFuture.h"

namespace wpi::net {

EventLoopRunner::EventLoopRunner() : m_loop{uv::Loop::Create()} {
  if (!m_loop) {
    pyx::util::WriteErr("event loop could not be created\n");
    return;
  }
  // Created before the thread starts, so the loop has a way in from its first pass.
  m_queue = std::make_unique<LoopQueue>(*m_loop, nullptr);
  m_thread = std::thread{[loop = m_loop] {
    // A write to a peer that has gone would raise SIGPIPE on the writing thread and end the
    // process; blocked, the write fails with EPIPE on that connection alone. The other
    // asynchronous signals are blocked too: a program's handler that ends the process must
    // not run on this thread, which the teardown joins.
    pyx::util::BlockAsyncSignals();
    loop->SetThreadId(std::this_thread::get_id());
    loop->Run();
    // Run returns after the pass in which Stop ran; finish the closes that it requested.
    loop->FinishClosing();
  }};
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
