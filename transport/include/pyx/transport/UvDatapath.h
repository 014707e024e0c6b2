#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "pyx/net/EventLoopRunner.h"
#include "pyx/net/uv/Loop.h"
#include "pyx/transport/TransportTypes.h"

namespace ncl {

// A copyable binding of a transport object to one event loop: runs work on the loop with or
// without waiting, tells whether the caller is the loop thread and hands out the loop. Copies
// share one binding, which ends when the last copy is dropped: its call handle is closed and,
// off the loop thread, the close is awaited (on the loop thread it is only started). Drop the
// last copy before the runner stops.
class UvDatapath {
 public:
  using LoopFunction = std::function<void(wpi::net::uv::Loop&)>;

  // Binds to the runner's loop; any thread but the runner's.
  CommStatus Init(wpi::net::EventLoopRunner& runner);

  // Runs func on the loop and returns once it has run (inline on the loop thread). Does
  // nothing when the binding's call handle is gone.
  void RunSync(LoopFunction func) const;
  // Runs func on the loop without waiting (inline on the loop thread).
  void RunAsync(LoopFunction func) const;
  bool IsOnLoopThread() const;
  // The bound loop, or null when the call handle no longer exists.
  wpi::net::uv::Loop* GetLoop() const;

  struct Pimpl;

 private:
  std::shared_ptr<Pimpl> pimpl;
};

// A one-shot millisecond timer on a datapath's loop. Start and cancel it on the loop thread;
// create and destroy it on another thread.
class UvDatapathTimer {
 public:
  UvDatapathTimer();
  ~UvDatapathTimer();
  UvDatapathTimer(UvDatapathTimer&&) noexcept;
  UvDatapathTimer& operator=(UvDatapathTimer&&) noexcept;

  CommStatus Init(const UvDatapath& datapath, std::function<void()> callback);
  // (Re)starts the countdown from now; the callback runs once when it expires.
  void UpdateTimeoutTime(std::chrono::milliseconds timeout);
  // Stops a running countdown without calling the callback.
  void CancelCurrentTimeout();

  struct Pimpl;

 private:
  std::unique_ptr<Pimpl> pimpl;
};

}  // namespace ncl
