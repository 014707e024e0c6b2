#pragma once

#include <memory>

#include "pyx/net/uv/Handle.h"

namespace wpi::net::uv {

// Watches a file descriptor or socket for readiness; `pollEvent` gets the UV_READABLE /
// UV_WRITABLE / UV_DISCONNECT bits that are ready.
class Poll final : public HandleImpl<Poll, uv_poll_t> {
  struct private_init {};

 public:
  explicit Poll(const private_init&) {}

  static std::shared_ptr<Poll> Create(Loop& loop, int fd);
  static std::shared_ptr<Poll> CreateSocket(Loop& loop, uv_os_sock_t sock);

  void Start(int events);
  void Stop();

  wpi::util::sig::Signal<int> pollEvent;
};

}  // namespace wpi::net::uv
