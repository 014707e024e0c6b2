#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "pyx/net/uv/Buffer.h"
#include "pyx/transport/DataBufferPool.h"
#include "pyx/transport/TransportTypes.h"
#include "pyx/transport/UvDatapath.h"

namespace ncl {

struct PolledUdpCallbacks {
  // Called on the loop thread for every datagram, with the sender, the packet information and
  // the datagram in a pool buffer that the callee owns (drop it on the loop thread).
  std::function<void(SocketInfo, AncillaryData, DataBuffer)> data;
};

// A datagram socket whose readability is watched on an event loop: each readable event reads
// the datagrams waiting (up to a batch) into pool buffers and hands each to the callback on
// the loop thread. Receive errors are printed at most a few times a second; the system's
// answer that a reply to the preferred peer found its port closed is named as such. Start,
// stop and destroy it on a thread other than the loop's; Send works from any thread.
class PolledUdpSocket {
 public:
  PolledUdpSocket();
  ~PolledUdpSocket();
  PolledUdpSocket(PolledUdpSocket&&) noexcept;
  PolledUdpSocket& operator=(PolledUdpSocket&&) noexcept;

  CommStatus InitAndStartReceive(const UvDatapath& datapath, const std::string& address,
                                 uint16_t port, DataBufferPool* pool, PolledUdpCallbacks callbacks);
  // Inline on the loop thread, else run on the loop and awaited. Bytes sent or an errno value;
  // 0 bytes when the loop no longer runs work.
  std::expected<size_t, int> Send(wpi::net::uv::Buffer buffer, SocketInfo destination,
                                  AncillaryData ancillary);
  // Loop thread only: from now on the datagrams of `peer` wait in a queue of their own (a
  // second socket on the same port, connected to the peer), which each readable event reads
  // before the shared one. A flood from other senders then delays that peer's datagrams by one
  // batch at most instead of the whole shared queue. A later call moves the queue to another
  // peer. Failed when the socket is not receiving or the second socket cannot be opened (the
  // peer's datagrams then keep arriving in the shared queue).
  CommStatus PreferPeer(SocketInfo peer);
  // Stops reading; the socket stays open for sends until destruction.
  void StopReceive();
  // The bound port, 0 when there is no open socket.
  uint16_t LocalPort() const;

  struct Pimpl;

 private:
  std::unique_ptr<Pimpl> pimpl;
};

}  // namespace ncl
