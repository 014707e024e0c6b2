#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "pyx/net/uv/Handle.h"

namespace wpi::net::uv {

// A libuv timer: `timeout` is emitted on the loop thread at each expiry.
class Timer final : public HandleImpl<Timer, uv_timer_t> {
  struct private_init {};

 public:
  using Time = std::chrono::duration<uint64_t, std::milli>;

  explicit Timer(const private_init&) {}

  // A new stopped timer, or null when the loop is closing or libuv refuses the handle.
  static std::shared_ptr<Timer> Create(Loop& loop);
  static std::shared_ptr<Timer> Create(const std::shared_ptr<Loop>& loop) { return Create(*loop); }

  // Calls func once, timeout from now, then closes the timer. Closing the returned timer
  // before it fires cancels the call. Null when the timer cannot be created.
  static std::shared_ptr<Timer> SingleShot(Loop& loop, Time due, std::function<void()> func);

  // Expires after timeout, then every repeat (0: once). Restarts a running countdown. Does
  // nothing once the loop is closing.
  void Start(Time due, Time repeat = Time{0});
  // Restarts a repeating timer from now with its repeat value.
  void Again();
  void Stop();
  void SetRepeat(Time repeat) { uv_timer_set_repeat(GetRaw(), repeat.count()); }
  Time GetRepeat() const { return Time{uv_timer_get_repeat(GetRaw())}; }

  wpi::util::sig::Signal<> timeout;
};

}  // namespace wpi::net::uv
