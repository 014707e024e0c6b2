#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "pyx/net/uv/Buffer.h"
#include "pyx/transport/TransportTypes.h"

namespace ncl {

// Owner of one non-blocking IPv4 datagram socket that receives every datagram with its packet
// information (the local address it arrived on) and can send a reply from that address.
// Outgoing datagrams are never fragmented. Errors are errno values.
class UdpSocket {
 public:
  // The receive buffer asked for: room for a burst of datagrams (a flood from another sender
  // next to the driver station's: tens of milliseconds of it) while the loop is busy, so the
  // accepted sender's datagrams are not dropped by the system. It costs memory only while
  // datagrams wait.
  static constexpr int kReceiveBufferBytes = 16 << 20;

  UdpSocket() = default;
  ~UdpSocket() { Close(); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // The receive buffer of a socket kept for one peer (OpenForPeer): that peer's datagrams
  // only, a few periods of them.
  static constexpr int kPeerReceiveBufferBytes = 256 << 10;

  // Opens and binds the socket; prints "Port %u already in use\n" when the port is taken.
  CommStatus Open(const std::string& address, uint16_t port);
  // Opens a socket on the address and port of `shared` (an open socket) that is connected to
  // `peer`: the system then hands that peer's datagrams to this socket alone, in a queue of
  // their own, and every other sender's still to `shared`. Neither port becomes open to any
  // other socket: `shared` allows the second bind only while it happens.
  CommStatus OpenForPeer(const UdpSocket& shared, SocketInfo peer);
  // Connects the socket to another peer (its queue keeps what had arrived).
  CommStatus ConnectTo(SocketInfo peer);
  // Reads one datagram into buffer (length = capacity). A datagram longer than the buffer is
  // dropped and reported as EMSGSIZE; one without packet information as EINVAL. With
  // ancillary, its waitedUs tells how long the datagram waited in the receive queue.
  std::expected<size_t, int> RecvMsg(wpi::net::uv::Buffer buffer, SocketInfo* info,
                                     AncillaryData* ancillary);
  // Sends one datagram; with packet information (length 8) it leaves from the address in it.
  // Any other packet-information length than 0 or 8 sends nothing and returns EINVAL.
  std::expected<size_t, int> SendMsg(wpi::net::uv::Buffer buffer, SocketInfo destination,
                                     AncillaryData ancillary);
  void Close();

  int GetFd() const { return socket; }
  // The bound port (host order), 0 when the socket is not bound.
  uint16_t LocalPort() const;

 private:
  // How long a datagram stamped on arrival at arrivalWallNs (the wall clock) has waited.
  uint64_t WaitedUs(int64_t arrivalWallNs) const;

  int socket = -1;
  // Monotonic time at which the receive queue was last seen empty (or the socket opened):
  // whatever is read later arrived after it, so no datagram has waited longer than the time
  // since. This keeps a step of the wall clock, which the arrival stamps follow, from making
  // a datagram read at once look old.
  uint64_t emptySinceUs = 0;
};

}  // namespace ncl
