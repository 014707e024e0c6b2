#pragma once

#include <functional>
#include <memory>
#include <tuple>
#include <utility>

#include "pyx/net/LoopQueue.h"
#include "pyx/net/uv/Loop.h"
#include "pyx/platform/PromiseFuture.h"
#include "pyx/platform/Signal.h"

namespace wpi::net::uv {

// The kit's cross-thread handles. Both reach their loop through a LoopQueue (an eventfd watched
// by a Poll handle, see LoopQueue.h) instead of a libuv async handle, so a sender never makes the
// loop spin. Like every kit handle they live until their close has completed: the watching
// handle owns the object, the loop's owner closes it when the loop stops, and Close (on the loop
// thread) closes it earlier; `closed` is emitted when the close has completed.

// Wakes the loop from any thread: `wakeup` is emitted on the loop thread after one or more
// Send calls (several sends may be merged into one wakeup).
class Async final {
  struct private_init {};

 public:
  Async(Loop& loop, const private_init&);

  // On the loop thread (or before the loop runs); null when the loop is closing or the handle
  // cannot be created.
  static std::shared_ptr<Async> Create(Loop& loop);
  static std::shared_ptr<Async> Create(const std::shared_ptr<Loop>& loop) { return Create(*loop); }

  // Any thread. Does nothing once the handle is closing.
  void Send() { m_queue.Wake(); }
  // Loop thread.
  void Close() { m_queue.Close(); }
  bool IsClosing() const { return m_queue.IsClosing(); }
  Loop& GetLoopRef() const { return *m_loop; }

  wpi::util::sig::Signal<> wakeup;
  wpi::util::sig::Signal<> closed;

 private:
  std::shared_ptr<Loop> m_loop;
  wpi::net::LoopQueue m_queue;
};

template <typename T>
class AsyncFunction;

// A cross-thread call into the loop. Calling it from any thread queues the arguments and wakes
// the loop, which calls `wakeup` with a promise and the arguments; the caller gets the future.
// Called on the loop thread it runs `wakeup` at once, before returning. Calls that the loop
// will never run (the handle is closing, or no `wakeup` is set) leave the promise broken, so
// a waiter wakes up instead of blocking forever.
template <typename R, typename... T>
class AsyncFunction<R(T...)> final {
  struct private_init {};

 public:
  using Func = std::function<void(wpi::util::promise<R>, T...)>;

  AsyncFunction(Loop& loop, Func func, const private_init&)
      : wakeup{std::move(func)}, m_loop{loop.shared_from_this()}, m_queue{loop, nullptr} {}

  // On the loop thread (or before the loop runs); null when the loop is closing or the handle
  // cannot be created.
  static std::shared_ptr<AsyncFunction> Create(Loop& loop, Func func = nullptr) {
    if (loop.IsClosing()) {
      return nullptr;
    }
    auto h = std::make_shared<AsyncFunction>(loop, std::move(func), private_init{});
    auto handle = h->m_queue.GetHandle();
    if (!handle) {
      return nullptr;
    }
    handle->closed.connect([self = h.get()] { self->closed(); });
    handle->SetData(h);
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
    if (m_loop->IsLoopThread()) {
      if (!IsClosing() && wakeup) {
        wakeup(std::move(p), std::forward<U>(u)...);
      }
      return f;
    }
    // `this` outlives the work: the queue holding it is a member.
    m_queue.Post([this, p = std::move(p),
                  args = std::tuple<T...>{std::forward<U>(u)...}]() mutable {
      if (wakeup && !IsClosing()) {
        std::apply([&](auto&&... a) { wakeup(std::move(p), std::move(a)...); }, std::move(args));
      }
    });
    return f;
  }

  // Loop thread.
  void Close() { m_queue.Close(); }
  bool IsClosing() const { return m_queue.IsClosing(); }
  Loop& GetLoopRef() const { return *m_loop; }

  Func wakeup;
  wpi::util::sig::Signal<> closed;

 private:
  std::shared_ptr<Loop> m_loop;
  wpi::net::LoopQueue m_queue;
};

}  // namespace wpi::net::uv
