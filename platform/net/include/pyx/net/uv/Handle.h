#pragma once

#include <uv.h>

#include <memory>
#include <utility>

#include "pyx/net/uv/Error.h"
#include "pyx/net/uv/Loop.h"
#include "pyx/platform/Signal.h"

namespace wpi::net::uv {

// Base of every handle wrapper of the kit. A handle lives in a std::shared_ptr; once its libuv
// handle is initialised it also holds a reference to itself, which it drops when the close has
// completed, so the object outlives every libuv callback that refers to it. All members must
// be used on the loop's thread unless stated otherwise.
class Handle : public std::enable_shared_from_this<Handle> {
 public:
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  virtual ~Handle() noexcept;

  uv_handle_t* GetRawHandle() const { return m_uvHandle; }
  Loop& GetLoopRef() const { return *m_loop; }
  std::shared_ptr<Loop> GetLoop() const { return m_loop; }

  bool IsActive() const { return m_open && uv_is_active(m_uvHandle) != 0; }
  // True once a close was requested (or the handle was never opened).
  bool IsClosing() const { return m_closeRequested || !m_open; }
  // True when the loop's owner is stopping the loop: starts are refused from then on.
  bool IsLoopClosing() const { return m_loop && m_loop->IsClosing(); }

  // Closes the handle; `closed` is emitted when libuv has finished. A second call does nothing.
  void Close() noexcept;

  // Opaque user data carried with the handle.
  void SetData(std::shared_ptr<void> data) { m_data = std::move(data); }
  template <typename T = void>
  std::shared_ptr<T> GetData() const {
    return std::static_pointer_cast<T>(m_data);
  }

  void ReportError(int err) const { error(Error{err}); }

  // Errors of operations on the handle.
  mutable wpi::util::sig::Signal<Error> error;
  // Emitted once, when the close has completed.
  wpi::util::sig::Signal<> closed;

 protected:
  explicit Handle(uv_handle_t* uvHandle);

  // Marks the handle open on the loop (call after the libuv init succeeded).
  void Keep(Loop& loop);
  // Called on the loop thread just before the libuv close is requested.
  virtual void Closing() {}

  // Runs a libuv call and reports a negative result on `error`; true on success.
  template <typename F, typename... Args>
  bool Invoke(F&& f, Args&&... args) const {
    const int err = std::forward<F>(f)(std::forward<Args>(args)...);
    if (err < 0) {
      ReportError(err);
    }
    return err >= 0;
  }

 private:
  friend class Loop;
  static void CloseCallback(uv_handle_t* raw);

  uv_handle_t* m_uvHandle;
  std::shared_ptr<Loop> m_loop;
  std::shared_ptr<Handle> m_self;
  std::shared_ptr<void> m_data;
  bool m_open = false;
  bool m_closeRequested = false;
  Handle* m_prev = nullptr;  // loop's list of kit handles
  Handle* m_next = nullptr;
};

// Typed base: T is the wrapper, U the libuv handle struct it owns, Base the untyped kit class
// it extends (Handle, or Stream for stream handles).
template <typename T, typename U, typename Base = Handle>
class HandleImpl : public Base {
 public:
  std::shared_ptr<T> shared_from_this() {
    return std::static_pointer_cast<T>(Handle::shared_from_this());
  }
  U* GetRaw() const { return reinterpret_cast<U*>(this->GetRawHandle()); }

  // The wrapper of a raw handle of this type.
  static T& FromRaw(const U* raw) { return static_cast<T&>(*static_cast<Handle*>(raw->data)); }

 protected:
  HandleImpl() : Base{static_cast<uv_handle_t*>(::operator new(sizeof(U)))} {}
};

}  // namespace wpi::net::uv
