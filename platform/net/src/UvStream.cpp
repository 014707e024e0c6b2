/*
 * Implements reading, writing and shutdown on libuv streams, and TCP handles built on them. Reads
 * take buffers from allocBuf and hand each back to freeBuf after data, end or an error is
 * signalled. Writes, shutdowns and connects each use a request that Keep holds once libuv accepts
 * it, until libuv's callback signals the result and calls Release; a refusal at once goes to the
 * handle's error signal instead.
 */
#include <vector>

#include "pyx/net/uv/NetworkUtil.h"
#include "pyx/net/uv/Stream.h"
#include "pyx/net/uv/Tcp.h"

namespace wpi::net::uv {

namespace {

// The handle's data field holds the Handle pointer that Keep stored.
Stream& FromStream(const uv_stream_t* raw) {
  return static_cast<Stream&>(*static_cast<Handle*>(raw->data));
}

// Keeps its own list of the Buffer values so the callback gets them back after the write, when the
// caller's span may be gone; an empty callback is skipped.
class CallbackWriteReq : public WriteReq {
 public:
  CallbackWriteReq(std::span<const Buffer> bufs,
                   std::function<void(std::span<Buffer>, Error)> callback)
      : m_bufs{bufs.begin(), bufs.end()} {
    finish.connect([this, f = std::move(callback)](Error err) {
      if (f) {
        f(m_bufs, err);
      }
    });
  }

 private:
  std::vector<Buffer> m_bufs;
};

}  // namespace

void Stream::StartRead() {
  if (IsClosing() || IsLoopClosing()) {
    return;
  }
  Invoke(
      &uv_read_start, GetRawStream(),
      [](uv_handle_t* raw, size_t suggested, uv_buf_t* buf) {
        auto& self = static_cast<Stream&>(*static_cast<Handle*>(raw->data));
        *buf = self.allocBuf(suggested);
      },
      [](uv_stream_t* raw, ssize_t nread, const uv_buf_t* buf) {
        auto& self = FromStream(raw);
        Buffer chunk{*buf};
        // nread 0 is libuv's nothing-read-now case: no signal fires, but the buffer is still
        // freed.
        if (nread > 0) {
          self.data(chunk, static_cast<size_t>(nread));
        } else if (nread == UV_EOF) {
          self.end();
        } else if (nread < 0) {
          self.ReportError(static_cast<int>(nread));
        }
        // A null base means the allocation gave no memory, so there is nothing to give back.
        if (chunk.base != nullptr) {
          self.freeBuf(chunk);
        }
      });
}

void Stream::StopRead() {
  if (IsClosing()) {
    return;
  }
  Invoke(&uv_read_stop, GetRawStream());
}

// A closing handle fails the request at once with UV_EBADF through finish, without touching the
// handle's error signal.
void Stream::Write(std::span<const Buffer> bufs, const std::shared_ptr<WriteReq>& req) {
  if (IsClosing()) {
    req->finish(Error{UV_EBADF});
    return;
  }
  const int err = uv_write(req->GetRaw(), GetRawStream(), bufs.data(),
                           static_cast<unsigned>(bufs.size()), [](uv_write_t* raw, int status) {
                             auto& r = WriteReq::FromRaw(raw);
                             // A failed write reaches both the request's error signal and finish;
                             // Release pairs with the Keep taken when libuv accepted the request.
                             if (status < 0) {
                               r.ReportError(status);
                             }
                             r.finish(Error{status});
                             r.Release();
                           });
  // libuv refused the write, so its callback never runs: finish is called here and the request is
  // not kept.
  if (err < 0) {
    ReportError(err);
    req->finish(Error{err});
  } else {
    req->Keep();
  }
}

void Stream::Write(std::span<const Buffer> bufs,
                   std::function<void(std::span<Buffer>, Error)> callback) {
  Write(bufs, std::make_shared<CallbackWriteReq>(bufs, std::move(callback)));
}

// Writes what it can at once and queues nothing: returns the bytes written or a negative error,
// UV_EAGAIN when none could go.
int Stream::TryWrite(std::span<const Buffer> bufs) {
  if (IsClosing()) {
    return UV_EBADF;
  }
  return uv_try_write(GetRawStream(), bufs.data(), static_cast<unsigned>(bufs.size()));
}

// A closing handle drops the callback without calling it; a failed shutdown also skips it and
// signals the request's error instead.
void Stream::Shutdown(std::function<void()> callback) {
  if (IsClosing()) {
    return;
  }
  auto req = std::make_shared<ShutdownReq>();
  if (callback) {
    req->complete.connect(std::move(callback));
  }
  const int err = uv_shutdown(req->GetRaw(), GetRawStream(), [](uv_shutdown_t* raw, int status) {
    auto& r = ShutdownReq::FromRaw(raw);
    if (status < 0) {
      r.ReportError(status);
    } else {
      r.complete();
    }
    r.Release();
  });
  if (err < 0) {
    ReportError(err);
  } else {
    req->Keep();
  }
}

std::shared_ptr<Tcp> Tcp::Create(Loop& loop, unsigned int flags) {
  if (loop.IsClosing()) {
    return nullptr;
  }
  auto h = std::make_shared<Tcp>(private_init{});
  const int err = uv_tcp_init_ex(loop.GetRaw(), h->GetRaw(), flags);
  if (err < 0) {
    loop.ReportError(err);
    return nullptr;
  }
  h->Keep(loop);
  return h;
}

void Tcp::Bind(const sockaddr& addr, unsigned int flags) {
  Invoke(&uv_tcp_bind, GetRaw(), &addr, flags);
}

// Only IPv4 text is parsed here; a bad address goes to the handle's error signal and no bind is
// attempted.
void Tcp::Bind(std::string_view ip, unsigned int port, unsigned int flags) {
  sockaddr_in addr{};
  if (const int err = NameToAddr(ip, port, &addr); err < 0) {
    ReportError(err);
    return;
  }
  Bind(reinterpret_cast<const sockaddr&>(addr), flags);
}

void Tcp::Listen(int backlog) {
  if (IsClosing() || IsLoopClosing()) {
    return;
  }
  Invoke(&uv_listen, GetRawStream(), backlog, [](uv_stream_t* raw, int status) {
    auto& self = static_cast<Tcp&>(FromStream(raw));
    if (status < 0) {
      self.ReportError(status);
    } else {
      self.connection();
    }
  });
}

std::shared_ptr<Tcp> Tcp::Accept() {
  auto client = Create(GetLoopRef());
  if (!client) {
    return nullptr;
  }
  // If Invoke reports that uv_accept failed, the new client is closed and nullptr returned.
  if (!Invoke(&uv_accept, GetRawStream(), client->GetRawStream())) {
    client->Close();
    return nullptr;
  }
  return client;
}

void Tcp::Connect(const sockaddr& addr, std::function<void()> callback) {
  if (IsClosing() || IsLoopClosing()) {
    return;
  }
  // The error slot captures a shared_ptr to this Tcp, so the handle lives at least as long as the
  // request's signals.
  auto req = std::make_shared<TcpConnectReq>();
  req->connected.connect(std::move(callback));
  // Failures of the request go to this handle's error signal.
  req->error.connect([self = shared_from_this()](Error err) { self->ReportError(err.code()); });
  const int err = uv_tcp_connect(req->GetRaw(), GetRaw(), &addr, [](uv_connect_t* raw, int status) {
    auto& r = TcpConnectReq::FromRaw(raw);
    if (status < 0) {
      r.ReportError(status);
    } else {
      r.connected();
    }
    r.Release();
  });
  // An immediate refusal goes to the handle; the request is not kept and connected never fires.
  if (err < 0) {
    ReportError(err);
  } else {
    req->Keep();
  }
}

void Tcp::Connect(std::string_view ip, unsigned int port, std::function<void()> callback) {
  sockaddr_in addr{};
  if (const int err = NameToAddr(ip, port, &addr); err < 0) {
    ReportError(err);
    return;
  }
  Connect(reinterpret_cast<const sockaddr&>(addr), std::move(callback));
}

sockaddr_storage Tcp::GetSock() const {
  sockaddr_storage addr{};
  int len = sizeof(addr);
  // A closing handle or a failed call gives an all-zero storage, clearing anything partly written.
  if (IsClosing() || uv_tcp_getsockname(GetRaw(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    addr = {};
  }
  return addr;
}

sockaddr_storage Tcp::GetPeer() const {
  sockaddr_storage addr{};
  int len = sizeof(addr);
  // Same rule as GetSock: when the peer cannot be read, the result is all zeros.
  if (IsClosing() || uv_tcp_getpeername(GetRaw(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    addr = {};
  }
  return addr;
}

}  // namespace wpi::net::uv
