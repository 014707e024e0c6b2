/*
 * Wraps libuv timers: Create registers a handle with the loop, Start fires timeout after due and
 * then every repeat, and SingleShot closes its timer before running the function once.
 */
#include "pyx/net/uv/Timer.h"

namespace wpi::net::uv {

std::shared_ptr<Timer> Timer::Create(Loop& loop) {
  if (loop.IsClosing()) {
    return nullptr;
  }
  auto timer = std::make_shared<Timer>(private_init{});
  const int err = uv_timer_init(loop.GetRaw(), timer->GetRaw());
  if (err < 0) {
    loop.ReportError(err);
    return nullptr;
  }
  timer->Keep(loop);
  return timer;
}

std::shared_ptr<Timer> Timer::SingleShot(Loop& loop, Time due, std::function<void()> func) {
  auto timer = Create(loop);
  if (!timer) {
    return nullptr;
  }
  // A raw pointer: the open handle keeps itself alive until its close completes.
  timer->timeout.connect([t = timer.get(), f = std::move(func)] {
    // Close comes before f, so the timer is already closing while f runs, and any Start or Again
    // from f is ignored.
    t->Close();
    f();
  });
  timer->Start(due);
  return timer;
}

void Timer::Start(Time due, Time repeat) {
  if (IsClosing() || IsLoopClosing()) {
    return;
  }
  Invoke(
      &uv_timer_start, GetRaw(), [](uv_timer_t* handle) { Timer::FromRaw(handle).timeout(); },
      due.count(), repeat.count());
}

// Restarts using the repeat interval; libuv fails it with UV_EINVAL if the timer was never
// started.
void Timer::Again() {
  if (IsClosing() || IsLoopClosing()) {
    return;
  }
  Invoke(&uv_timer_again, GetRaw());
}

void Timer::Stop() {
  if (IsClosing()) {
    return;
  }
  Invoke(&uv_timer_stop, GetRaw());
}

}  // namespace wpi::net::uv
