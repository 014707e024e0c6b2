#include "pyx/net/EventLoopRunner.h"

#include <cstdio>

namespace wpi::net {

EventLoopRunner::EventLoopRunner() : m_loop{uv::Loop::Create()} {
  if (!m_loop) {
    std::fputs("event loop could not be created\n", stderr);
    return;
  }
  // Created before the thread starts, so the loop has a way in from its first pass. The raw
  // loop pointer is safe: the handle keeps its loop alive.
  auto exec = ExecFunction::Create(
      *m_loop, [loop = m_loop.get()](wpi::util::promise<void> done, LoopFunc func) {
        func(*loop);
        done.set_value();
      });
  m_exec = exec;
  m_thread = std::thread{[loop = m_loop] {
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
  ExecAsync([](uv::Loop& loop) {
    // From here on handle starts and new handles are refused.
    loop.SetClosing();
    loop.WalkKitHandles([](uv::Handle& h) { h.Close(); });
    loop.Stop();
  });
  m_thread.join();
}

void EventLoopRunner::ExecAsync(LoopFunc func) {
  if (auto exec = m_exec.lock()) {
    static_cast<void>((*exec)(std::move(func)));
  }
}

void EventLoopRunner::ExecSync(LoopFunc func) {
  wpi::util::future<void> done;
  if (auto exec = m_exec.lock()) {
    done = (*exec)(std::move(func));
  }
  if (done.valid()) {
    done.wait();
  }
}

}  // namespace wpi::net
