#pragma once

#include <uv.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "pyx/net/uv/Error.h"
#include "pyx/platform/Signal.h"

namespace wpi::net::uv {

class Handle;

// One libuv event loop. Always held by std::shared_ptr (handles keep their loop alive). All
// members except the thread-id and closing queries must be used on the loop's thread (or
// before the loop runs).
class Loop final : public std::enable_shared_from_this<Loop> {
  struct private_init {};

 public:
  using Time = std::chrono::duration<uint64_t, std::milli>;

  explicit Loop(const private_init&);
  ~Loop() noexcept;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // A new loop, or null when libuv cannot initialise one.
  static std::shared_ptr<Loop> Create();

  uv_loop_t* GetRaw() const { return m_loop; }

  // Runs the loop until no active handle remains or Stop is called.
  void Run() { uv_run(m_loop, UV_RUN_DEFAULT); }
  // Runs one pass without waiting for events.
  void RunNoWait() { uv_run(m_loop, UV_RUN_NOWAIT); }
  // Makes Run return after the current pass.
  void Stop() { uv_stop(m_loop); }
  // Runs passes until every handle close that was requested has completed and no request (a
  // name lookup under way) is left.
  void FinishClosing();

  Time Now() const { return Time{uv_now(m_loop)}; }

  // The thread that runs the loop; any thread may ask.
  std::thread::id GetThreadId() const { return m_tid.load(std::memory_order_acquire); }
  void SetThreadId(std::thread::id tid) { m_tid.store(tid, std::memory_order_release); }
  bool IsLoopThread() const { return GetThreadId() == std::this_thread::get_id(); }

  // Set once the loop's owner has begun to stop it: new handles are refused and handle starts
  // do nothing from then on. Any thread may ask.
  bool IsClosing() const { return m_closing.load(std::memory_order_acquire); }
  void SetClosing() { m_closing.store(true, std::memory_order_release); }

  // Calls func for every open handle of the kit on this loop (not for raw libuv handles that
  // other code initialised on the loop).
  void WalkKitHandles(const std::function<void(Handle&)>& func);

  void ReportError(int err) { error(Error{err}); }

  // Errors of handle creation on this loop.
  wpi::util::sig::Signal<Error> error;

 private:
  friend class Handle;
  void Register(Handle* handle);
  void Unregister(Handle* handle);

  uv_loop_t* m_loop;
  std::atomic<std::thread::id> m_tid;
  std::atomic<bool> m_closing{false};
  Handle* m_kitHandles = nullptr;  // intrusive list, loop thread only
};

}  // namespace wpi::net::uv
