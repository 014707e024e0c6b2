#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "pyx/net/uv/Handle.h"
#include "pyx/platform/PromiseFuture.h"

namespace wpi::net::uv {

// Wakes the loop from any thread: `wakeup` is emitted on the loop thread after one or more
// Send calls (several sends may be merged into one wakeup).
class Async final : public HandleImpl<Async, uv_async_t> {
  struct private_init {};

 public:
  explicit Async(const private_init&) {}

  static std::shared_ptr<Async> Create(Loop& loop);
  static std::shared_ptr<Async> Create(const std::shared_ptr<Loop>& loop) { return Create(*loop); }

  // Any thread. Does nothing once the handle is closing.
  void Send();

  wpi::util::sig::Signal<> wakeup;

 private:
  void Closing() override;

  std::mutex m_mutex;
  bool m_closed = false;  // guarded by m_mutex
};

template <typename T>
class AsyncFunction;

// A cross-thread call into the loop. Calling it from any thread queues the arguments and wakes
// the loop, which calls `wakeup` with a promise and the arguments; the caller gets the future.
// Called on the loop thread it runs `wakeup` at once, before returning. Calls that the loop
// will never run (the handle is closing, or no `wakeup` is set) leave the promise broken, so
// a waiter wakes up instead of blocking forever.
template <typename R, typename... T>
class AsyncFunction<R(T...)> final : public HandleImpl<AsyncFunction<R(T...)>, uv_async_t> {
  struct private_init {};
  using Base = HandleImpl<AsyncFunction<R(T...)>, uv_async_t>;

 public:
  using Func = std::function<void(wpi::util::promise<R>, T...)>;

  AsyncFunction(Func func, const private_init&) : wakeup{std::move(func)} {}

  static std::shared_ptr<AsyncFunction> Create(Loop& loop, Func func = nullptr) {
    if (loop.IsClosing()) {
      return nullptr;
    }
    auto h = std::make_shared<AsyncFunction>(std::move(func), private_init{});
    const int err = uv_async_init(loop.GetRaw(), h->GetRaw(), &AsyncFunction::Callback);
    if (err < 0) {
      loop.ReportError(err);
      return nullptr;
    }
    h->Keep(loop);
    return h;
  }
  static std::shared_ptr<AsyncFunction> Create(const std::shared_ptr<Loop>& loop,
                                               Func func = nullptr) {
    return Create(*loop, std::move(func));
  }

  // Any thread.
  template <typename... U>
  wpi::util::future<R> operator()(U&&... u) {
    wpi::util::promise<R> p;
    auto f = p.get_future();
    if (this->GetLoopRef().IsLoopThread()) {
      if (!this->IsClosing() && wakeup) {
        wakeup(std::move(p), std::forward<U>(u)...);
      }
      return f;
    }
    std::scoped_lock lock{m_mutex};
    if (m_closed) {
      return f;
    }
    m_queue.emplace_back(std::move(p), std::tuple<T...>{std::forward<U>(u)...});
    uv_async_send(this->GetRaw());
    return f;
  }

  Func wakeup;

 private:
  using Call = std::pair<wpi::util::promise<R>, std::tuple<T...>>;

  void Closing() override {
    std::vector<Call> dropped;
    {
      std::scoped_lock lock{m_mutex};
      m_closed = true;
      dropped.swap(m_queue);
    }
    // `dropped` goes out of scope here: every queued promise is broken.
  }

  static void Callback(uv_async_t* raw) {
    auto& self = Base::FromRaw(raw);
    {
      std::scoped_lock lock{self.m_mutex};
      self.m_running.swap(self.m_queue);
    }
    for (auto& call : self.m_running) {
      if (self.wakeup && !self.IsClosing()) {
        std::apply([&](auto&&... args) { self.wakeup(std::move(call.first), std::move(args)...); },
                   std::move(call.second));
      }
    }
    self.m_running.clear();
  }

  std::mutex m_mutex;
  bool m_closed = false;        // guarded by m_mutex
  std::vector<Call> m_queue;    // guarded by m_mutex
  std::vector<Call> m_running;  // loop thread only
};

}  // namespace wpi::net::uv
