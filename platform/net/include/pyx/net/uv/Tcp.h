#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "pyx/net/uv/Stream.h"

namespace wpi::net::uv {

// A libuv TCP handle: a listening socket (`connection` per pending connection, taken with
// Accept) or a connected stream.
class Tcp final : public StreamImpl<Tcp, uv_tcp_t> {
  struct private_init {};

 public:
  explicit Tcp(const private_init&) {}

  static std::shared_ptr<Tcp> Create(Loop& loop, unsigned int flags = AF_UNSPEC);
  static std::shared_ptr<Tcp> Create(const std::shared_ptr<Loop>& loop,
                                     unsigned int flags = AF_UNSPEC) {
    return Create(*loop, flags);
  }

  void Bind(const sockaddr& addr, unsigned int flags = 0);
  void Bind(std::string_view ip, unsigned int port, unsigned int flags = 0);
  void Listen(int backlog = 128);
  // Accepts one pending connection into a new handle; null on failure.
  std::shared_ptr<Tcp> Accept();

  // Connects; callback on success, `error` on failure.
  void Connect(const sockaddr& addr, std::function<void()> callback);
  void Connect(std::string_view ip, unsigned int port, std::function<void()> callback);

  void SetNoDelay(bool enable) { Invoke(&uv_tcp_nodelay, GetRaw(), enable ? 1 : 0); }
  void SetKeepAlive(bool enable, std::chrono::seconds delay) {
    Invoke(&uv_tcp_keepalive, GetRaw(), enable ? 1 : 0, static_cast<unsigned>(delay.count()));
  }

  sockaddr_storage GetSock() const;
  sockaddr_storage GetPeer() const;

  wpi::util::sig::Signal<> connection;
};

}  // namespace wpi::net::uv
