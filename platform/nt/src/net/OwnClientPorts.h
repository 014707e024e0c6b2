#pragma once

// The loopback addresses from which this process's own clients are connected to a server on
// this host. The server of the same process keeps a few connection slots for them, so that
// after a drop the system's clients (the daemon's and the robot program's) get back onto it
// even while strangers hold every other slot.
//
// Why a peer cannot pose as one of them: the server sees a connection's peer address as the
// address its socket is bound to. A client of this process binds its socket to a loopback
// address and a port chosen by the kernel, without address or port reuse, before it connects,
// and records it here. While that socket exists, the kernel lets no other socket on the host
// bind that address and port, nor gives it to another socket's connect. The record is taken
// back before the socket's last descriptor closes (the claim holds a duplicate of it), so it
// never names a port that another socket could hold.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <memory>

#include "pyx/net/uv/Tcp.h"

namespace wpi::nt::net {

// Connections of this process that can be recorded at once; one beyond this is served as
// any stranger's (the system has two clients, each with at most one connection open and one
// going away).
inline constexpr size_t kMaxOwnClientPorts = 32;

// A recorded address, bound to a stream's socket; dropping it takes the record back.
class OwnClientPort {
 public:
  // For a stream that is about to connect to `server` on a loopback address: binds the stream
  // to the same loopback address and records it. Null (the stream untouched, or its socket
  // not bound) when `server` is not a loopback address or the binding failed; the stream then
  // connects as it would have.
  static std::unique_ptr<OwnClientPort> Bind(wpi::net::uv::Tcp& tcp, const sockaddr& server);
  // The same for a plain socket: a new socket bound to that loopback address and recorded, in
  // `fd` (-1 and null when that failed). The caller connects from it, and closes it only after
  // the record is gone.
  static std::unique_ptr<OwnClientPort> BindSocket(const sockaddr& server, int& fd);
  ~OwnClientPort();
  OwnClientPort(const OwnClientPort&) = delete;
  OwnClientPort& operator=(const OwnClientPort&) = delete;

 private:
  OwnClientPort(size_t slot, int heldFd) : m_slot(slot), m_heldFd(heldFd) {}
  size_t m_slot;
  int m_heldFd;  // a duplicate of the socket: it lives until the record is gone
};

// True when `peer` is the address of one of this process's recorded client connections.
bool IsOwnClientPort(const sockaddr_storage& peer);

}  // namespace wpi::nt::net
