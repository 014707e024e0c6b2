#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "pyx/net/uv/Buffer.h"
#include "pyx/net/uv/Handle.h"
#include "pyx/net/uv/Request.h"

namespace wpi::net::uv {

// A libuv UDP socket. Received datagrams are emitted on `received` with the buffer, the byte
// count, the sender and libuv's flags (UV_UDP_PARTIAL when the datagram was cut).
class Udp final : public HandleImpl<Udp, uv_udp_t> {
  struct private_init {};

 public:
  explicit Udp(const private_init&) {}
  ~Udp() noexcept override = default;

  // A new UDP handle (flags: address family, or AF_UNSPEC to decide at bind), or null.
  static std::shared_ptr<Udp> Create(Loop& loop, unsigned int flags = AF_UNSPEC);
  static std::shared_ptr<Udp> Create(const std::shared_ptr<Loop>& loop,
                                     unsigned int flags = AF_UNSPEC) {
    return Create(*loop, flags);
  }

  void Bind(const sockaddr& addr, unsigned int flags = 0);
  void Bind(std::string_view ip, unsigned int port, unsigned int flags = 0);
  // Fixes the peer: later sends without an address go there and only its datagrams arrive.
  void Connect(const sockaddr& addr);
  void Connect(std::string_view ip, unsigned int port);

  // Sends to addr (nullptr: the connected peer). The buffers must stay valid until the
  // request completes.
  void Send(const sockaddr* addr, std::span<const Buffer> bufs,
            const std::shared_ptr<UdpSendReq>& req);
  void Send(const sockaddr* addr, std::span<const Buffer> bufs,
            std::function<void(std::span<Buffer>, Error)> callback);
  void Send(std::span<const Buffer> bufs, std::function<void(std::span<Buffer>, Error)> callback) {
    Send(nullptr, bufs, std::move(callback));
  }
  // Sends at once if the socket can take it; bytes sent or a libuv error code.
  int TrySend(const sockaddr* addr, std::span<const Buffer> bufs);

  void StartRecv();
  void StopRecv();

  // Local address after a bind.
  sockaddr_storage GetSock() const;

  // Receive buffers: allocated before each read, freed after `received` returns.
  std::function<Buffer(size_t)> allocBuf{&Buffer::Allocate};
  std::function<void(Buffer&)> freeBuf{[](Buffer& b) { b.Deallocate(); }};

  wpi::util::sig::Signal<Buffer&, size_t, const sockaddr&, unsigned int> received;
};

}  // namespace wpi::net::uv
