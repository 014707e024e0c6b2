/*
 * Builds an Async whose queue calls wakeup on the loop; Create returns nullptr if the loop is
 * closing or the queue has no handle, and forwards the handle's closed signal.
 */
#include "pyx/net/uv/Async.h"

namespace wpi::net::uv {

Async::Async(Loop& loop, const private_init&)
    : m_loop{loop.shared_from_this()}, m_queue{loop, [this] { wakeup(); }} {}

std::shared_ptr<Async> Async::Create(Loop& loop) {
  if (loop.IsClosing()) {
    return nullptr;
  }
  auto h = std::make_shared<Async>(loop, private_init{});
  auto handle = h->m_queue.GetHandle();
  if (!handle) {
    return nullptr;
  }
  handle->closed.connect([self = h.get()] { self->closed(); });
  handle->SetData(h);
  return h;
}

}  // namespace wpi::net::uv
