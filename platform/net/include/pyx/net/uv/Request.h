#pragma once

#include <uv.h>

#include <memory>

#include "pyx/net/uv/Error.h"
#include "pyx/platform/Signal.h"

namespace wpi::net::uv {

// Base of the kit's request wrappers (write, UDP send, connect, name resolution). A request
// in flight holds a reference to itself, dropped when its completion has been delivered.
class Request : public std::enable_shared_from_this<Request> {
 public:
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  virtual ~Request() noexcept = default;

  void Keep() { m_self = shared_from_this(); }
  void Release() { m_self.reset(); }
  void ReportError(int err) const { error(Error{err}); }

  mutable wpi::util::sig::Signal<Error> error;

 protected:
  Request() = default;

 private:
  std::shared_ptr<Request> m_self;
};

template <typename T, typename U>
class RequestImpl : public Request {
 public:
  U* GetRaw() { return &m_uvReq; }
  static T& FromRaw(const U* raw) { return static_cast<T&>(*static_cast<Request*>(raw->data)); }

 protected:
  RequestImpl() { m_uvReq.data = static_cast<Request*>(this); }

 private:
  U m_uvReq{};
};

// A stream write; `finish` is emitted with the result when libuv is done with the buffers.
class WriteReq : public RequestImpl<WriteReq, uv_write_t> {
 public:
  wpi::util::sig::Signal<Error> finish;
};

// A UDP send; `complete` is emitted with the result when libuv is done with the buffers.
class UdpSendReq : public RequestImpl<UdpSendReq, uv_udp_send_t> {
 public:
  wpi::util::sig::Signal<Error> complete;
};

// An outgoing TCP connect; `connected` on success, `error` otherwise.
class TcpConnectReq : public RequestImpl<TcpConnectReq, uv_connect_t> {
 public:
  wpi::util::sig::Signal<> connected;
};

// A stream shutdown; `complete` when the write side is shut.
class ShutdownReq : public RequestImpl<ShutdownReq, uv_shutdown_t> {
 public:
  wpi::util::sig::Signal<> complete;
};

}  // namespace wpi::net::uv
