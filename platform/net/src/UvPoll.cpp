/*
 * Wraps libuv poll handles on a descriptor or socket: both creators register the handle with the
 * loop through Keep, Start routes readiness bits to pollEvent and errors to ReportError, and Stop
 * ends polling.
 */
#include "pyx/net/uv/Poll.h"

namespace wpi::net::uv {

std::shared_ptr<Poll> Poll::Create(Loop& loop, int fd) {
  if (loop.IsClosing()) {
    return nullptr;
  }
  auto h = std::make_shared<Poll>(private_init{});
  const int err = uv_poll_init(loop.GetRaw(), h->GetRaw(), fd);
  // An init failure is reported on the loop, since the handle was never kept and is dropped here.
  if (err < 0) {
    loop.ReportError(err);
    return nullptr;
  }
  h->Keep(loop);
  return h;
}

std::shared_ptr<Poll> Poll::CreateSocket(Loop& loop, uv_os_sock_t sock) {
  if (loop.IsClosing()) {
    return nullptr;
  }
  auto h = std::make_shared<Poll>(private_init{});
  const int err = uv_poll_init_socket(loop.GetRaw(), h->GetRaw(), sock);
  if (err < 0) {
    loop.ReportError(err);
    return nullptr;
  }
  h->Keep(loop);
  return h;
}

void Poll::Start(int events) {
  if (IsClosing() || IsLoopClosing()) {
    return;
  }
  Invoke(&uv_poll_start, GetRaw(), events, [](uv_poll_t* raw, int status, int ready) {
    Poll& self = FromRaw(raw);
    if (status < 0) {
      self.ReportError(status);
    } else {
      self.pollEvent(ready);
    }
  });
}

// Unlike Start, Stop checks only the handle, so polling can still be stopped while the loop is
// closing.
void Poll::Stop() {
  if (IsClosing()) {
    return;
  }
  Invoke(&uv_poll_stop, GetRaw());
}

}  // namespace wpi::net::uv
