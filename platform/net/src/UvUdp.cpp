/*
 * Wraps libuv UDP handles like the stream code: Create registers the handle with the loop through
 * Keep; each send uses a request that is kept until libuv's callback fires complete and calls
 * Release; receiving hands each datagram to received, with buffers from allocBuf given back to
 * freeBuf. Text addresses are parsed as IPv4 only.
 */
#include "pyx/net/uv/Udp.h"

#include <vector>

#include "pyx/net/uv/NetworkUtil.h"

namespace wpi::net::uv {

namespace {

const uv_buf_t* Raw(std::span<const Buffer> bufs) { return bufs.data(); }

// Keeps its own list of the Buffer values so the optional callback gets them back once the send
// completes.
class CallbackUdpSendReq : public UdpSendReq {
 public:
  CallbackUdpSendReq(std::span<const Buffer> bufs,
                     std::function<void(std::span<Buffer>, Error)> callback)
      : m_bufs{bufs.begin(), bufs.end()} {
    complete.connect([this, f = std::move(callback)](Error err) {
      if (f) {
        f(m_bufs, err);
      }
    });
  }

 private:
  std::vector<Buffer> m_bufs;
};

}  // namespace

std::shared_ptr<Udp> Udp::Create(Loop& loop, unsigned int flags) {
  if (loop.IsClosing()) {
    return nullptr;
  }
  auto h = std::make_shared<Udp>(private_init{});
  const int err = uv_udp_init_ex(loop.GetRaw(), h->GetRaw(), flags);
  if (err < 0) {
    loop.ReportError(err);
    return nullptr;
  }
  h->Keep(loop);
  return h;
}

void Udp::Bind(const sockaddr& addr, unsigned int flags) {
  Invoke(&uv_udp_bind, GetRaw(), &addr, flags);
}

// A bad or too-long address goes to the handle's error signal and no bind is made.
void Udp::Bind(std::string_view ip, unsigned int port, unsigned int flags) {
  sockaddr_in addr{};
  if (const int err = NameToAddr(ip, port, &addr); err < 0) {
    ReportError(err);
    return;
  }
  Bind(reinterpret_cast<const sockaddr&>(addr), flags);
}

void Udp::Connect(const sockaddr& addr) { Invoke(&uv_udp_connect, GetRaw(), &addr); }

void Udp::Connect(std::string_view ip, unsigned int port) {
  sockaddr_in addr{};
  if (const int err = NameToAddr(ip, port, &addr); err < 0) {
    ReportError(err);
    return;
  }
  Connect(reinterpret_cast<const sockaddr&>(addr));
}

// addr may be null only when the socket is connected; otherwise libuv refuses the send.
void Udp::Send(const sockaddr* addr, std::span<const Buffer> bufs,
               const std::shared_ptr<UdpSendReq>& req) {
  // A closing handle completes the request at once with UV_EBADF, leaving the handle's error
  // signal alone.
  if (IsClosing()) {
    req->complete(Error{UV_EBADF});
    return;
  }
  const int err =
      uv_udp_send(req->GetRaw(), GetRaw(), Raw(bufs), static_cast<unsigned>(bufs.size()), addr,
                  [](uv_udp_send_t* raw, int status) {
                    auto& r = UdpSendReq::FromRaw(raw);
                    if (status < 0) {
                      r.ReportError(status);
                    }
                    r.complete(Error{status});
                    r.Release();
                  });
  // libuv refused the send, so its callback won't run: the error goes to the handle and to
  // complete, and the request is not kept.
  if (err < 0) {
    ReportError(err);
    req->complete(Error{err});
  } else {
    req->Keep();
  }
}

void Udp::Send(const sockaddr* addr, std::span<const Buffer> bufs,
               std::function<void(std::span<Buffer>, Error)> callback) {
  Send(addr, bufs, std::make_shared<CallbackUdpSendReq>(bufs, std::move(callback)));
}

// Sends at once or not at all: returns the bytes sent or a negative error such as UV_EAGAIN, and
// never queues.
int Udp::TrySend(const sockaddr* addr, std::span<const Buffer> bufs) {
  if (IsClosing()) {
    return UV_EBADF;
  }
  return uv_udp_try_send(GetRaw(), Raw(bufs), static_cast<unsigned>(bufs.size()), addr);
}

void Udp::StartRecv() {
  if (IsClosing() || IsLoopClosing()) {
    return;
  }
  Invoke(
      &uv_udp_recv_start, GetRaw(),
      [](uv_handle_t* raw, size_t suggested, uv_buf_t* buf) {
        // The alloc callback receives the generic handle type, which is cast back to the UDP
        // handle it belongs to.
        auto& self = FromRaw(reinterpret_cast<uv_udp_t*>(raw));
        *buf = self.allocBuf(suggested);
      },
      [](uv_udp_t* raw, ssize_t nread, const uv_buf_t* buf, const sockaddr* addr, unsigned flags) {
        auto& self = FromRaw(raw);
        Buffer data{*buf};
        // An error fires no received signal, but the buffer is still given back below.
        if (nread < 0) {
          self.ReportError(static_cast<int>(nread));
        } else if (addr != nullptr) {
          // nread 0 with a sender is an empty datagram; without one, nothing was read.
          self.received(data, static_cast<size_t>(nread), *addr, flags);
        }
        if (data.base != nullptr) {
          self.freeBuf(data);
        }
      });
}

void Udp::StopRecv() {
  if (IsClosing()) {
    return;
  }
  Invoke(&uv_udp_recv_stop, GetRaw());
}

sockaddr_storage Udp::GetSock() const {
  sockaddr_storage addr{};
  int len = sizeof(addr);
  // All zeros when the handle is closing or the lookup fails.
  if (IsClosing() || uv_udp_getsockname(GetRaw(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    addr = {};
  }
  return addr;
}

}  // namespace wpi::net::uv
