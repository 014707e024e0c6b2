#include <cstdio>

#include "pyx/net/uv/Handle.h"
#include "pyx/net/uv/Loop.h"
#include "pyx/platform/Log.h"
#include "pyx/platform/StandardDescriptors.h"

namespace wpi::net::uv {

Loop::Loop(const private_init&) : m_loop{new uv_loop_t} {}

Loop::~Loop() noexcept {
  if (m_loop == nullptr) {
    return;
  }
  if (uv_loop_close(m_loop) == UV_EBUSY) {
    // A handle that is not the kit's is still open: its memory may still be referenced, so the
    // loop's memory is left alone rather than freed under it.
    pyx::util::WriteErr("event loop destroyed with handles still open\n");
    return;
  }
  delete m_loop;
}

std::shared_ptr<Loop> Loop::Create() {
  // The loop's epoll and wake-up descriptors are often the process's first: never on 0, 1 or
  // 2, which libuv refuses to close.
  pyx::util::GuardStandardDescriptors();
  auto loop = std::make_shared<Loop>(private_init{});
  if (uv_loop_init(loop->m_loop) < 0) {
    delete loop->m_loop;
    loop->m_loop = nullptr;
    return nullptr;
  }
  loop->m_loop->data = loop.get();
  return loop;
}

void Loop::FinishClosing() {
  for (;;) {
    bool anyClosing = false;
    uv_walk(
        m_loop,
        [](uv_handle_t* h, void* arg) {
          if (uv_is_closing(h) != 0) {
            *static_cast<bool*>(arg) = true;
          }
        },
        &anyClosing);
    if (!anyClosing) {
      break;
    }
    RunNoWait();
  }
  // A request still under way (a name lookup on libuv's worker threads cannot be withdrawn once
  // it runs) keeps the loop busy: closing it then would fail and leave it behind. Its
  // completion comes back through the loop; the kit's requests drop their result once the loop
  // is closing.
  while (m_loop->active_reqs.count > 0) {
    uv_run(m_loop, UV_RUN_ONCE);
  }
}

void Loop::WalkKitHandles(const std::function<void(Handle&)>& func) {
  // A callback may close (and so unlink) the handle it is given; keep it alive and read the
  // successor first.
  Handle* h = m_kitHandles;
  while (h != nullptr) {
    Handle* next = h->m_next;
    auto keep = h->shared_from_this();
    func(*h);
    h = next;
  }
}

void Loop::Register(Handle* handle) {
  handle->m_prev = nullptr;
  handle->m_next = m_kitHandles;
  if (m_kitHandles != nullptr) {
    m_kitHandles->m_prev = handle;
  }
  m_kitHandles = handle;
}

void Loop::Unregister(Handle* handle) {
  if (handle->m_prev != nullptr) {
    handle->m_prev->m_next = handle->m_next;
  } else if (m_kitHandles == handle) {
    m_kitHandles = handle->m_next;
  }
  if (handle->m_next != nullptr) {
    handle->m_next->m_prev = handle->m_prev;
  }
  handle->m_prev = nullptr;
  handle->m_next = nullptr;
}

Handle::Handle(uv_handle_t* uvHandle) : m_uvHandle{uvHandle} {}

Handle::~Handle() noexcept { ::operator delete(m_uvHandle); }

void Handle::Keep(Loop& loop) {
  m_loop = loop.shared_from_this();
  m_uvHandle->data = this;
  m_open = true;
  m_self = shared_from_this();
  loop.Register(this);
}

void Handle::Close() noexcept {
  if (m_closeRequested) {
    return;
  }
  m_closeRequested = true;
  if (!m_open) {
    return;
  }
  Closing();
  uv_close(m_uvHandle, &Handle::CloseCallback);
}

void Handle::CloseCallback(uv_handle_t* raw) {
  Handle* h = static_cast<Handle*>(raw->data);
  h->m_loop->Unregister(h);
  h->closed();
  // Dropping the self reference may destroy the handle.
  auto self = std::move(h->m_self);
}

}  // namespace wpi::net::uv
