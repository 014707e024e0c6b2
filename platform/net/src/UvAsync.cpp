#include "pyx/net/uv/Async.h"

namespace wpi::net::uv {

std::shared_ptr<Async> Async::Create(Loop& loop) {
  if (loop.IsClosing()) {
    return nullptr;
  }
  auto h = std::make_shared<Async>(private_init{});
  const int err =
      uv_async_init(loop.GetRaw(), h->GetRaw(), [](uv_async_t* raw) { FromRaw(raw).wakeup(); });
  if (err < 0) {
    loop.ReportError(err);
    return nullptr;
  }
  h->Keep(loop);
  return h;
}

void Async::Send() {
  std::scoped_lock lock{m_mutex};
  if (!m_closed) {
    uv_async_send(GetRaw());
  }
}

void Async::Closing() {
  std::scoped_lock lock{m_mutex};
  m_closed = true;
}

}  // namespace wpi::net::uv
