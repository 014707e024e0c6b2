#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pyx/transport/DataBufferPool.h"
#include "pyx/transport/StreamSendRequest.h"
#include "pyx/transport/TransportTypes.h"
#include "pyx/transport/UvDatapath.h"

namespace ncl {

// A byte stream to one peer.
class StreamConnection {
 public:
  virtual ~StreamConnection() = default;
  // Starts closing the connection without waiting for the close to finish.
  virtual void Shutdown() = 0;
  // Closes the connection and frees its resources, waiting for the close to finish.
  virtual void Close() = 0;
  // Writes the request's bytes (a reference is passed in by copy or move).
  virtual void SendStream(StreamSendRequest request) = 0;

 protected:
  StreamConnection() = default;
  StreamConnection(const StreamConnection&) = default;
  StreamConnection& operator=(const StreamConnection&) = default;
  StreamConnection(StreamConnection&&) = default;
  StreamConnection& operator=(StreamConnection&&) = default;
};

struct TcpConnectionCallbacks {
  // One call per chunk read (1 to pool-buffer-size bytes), on the loop thread; the callee owns
  // the buffer and drops it on the loop thread.
  std::function<void(DataBuffer)> data;
  // One call when the connection's handle has closed, whatever the cause; no data follows.
  // The callee may drop the last reference to the connection here.
  std::function<void()> disconnected;
};

class TcpNewConnectionContext;

// One TCP connection on an event loop. All its handle work runs on the loop thread. Destroy it
// on another thread, or on the loop thread only from inside its own disconnected callback.
class TcpConnection final : public StreamConnection {
 public:
  // The most send-buffer memory a connection's unfinished writes may hold (whole pool buffers,
  // however few bytes each carries). A peer that stops reading fills its write queue; once the
  // queue is not empty and a request would go past this, the request is dropped whole, so the
  // frames that do go out stay intact, and one line per stall says so, naming the peer. A peer
  // whose writes the system takes at once is never refused.
  static constexpr size_t kMaxQueuedWriteBytes = size_t{1} << 20;
  // The line that says a connection is gone is printed at most this many times a second,
  // counted over every connection of the process (a peer chooses how often connections end:
  // peers fighting for one port end thousands a second); the rest are counted, and the count
  // is printed with the next line allowed.
  static constexpr uint32_t kEndLinesPerSecond = 10;
  // Starts the count of those lines afresh, so that a test sees the line of the connection
  // it ends whatever the tests before it ended.
  static void ResetEndLineLimit();

  TcpConnection();
  ~TcpConnection() override;
  TcpConnection(TcpConnection&&) noexcept;
  TcpConnection& operator=(TcpConnection&&) noexcept;

  // Takes the accepted connection out of the context and starts reading into pool buffers.
  // Loop thread only (2 otherwise, and nothing is read).
  CommStatus Start(TcpNewConnectionContext& context, DataBufferPool* pool,
                   TcpConnectionCallbacks callbacks);
  // Connects to peer; `connected` tells the outcome on the loop thread.
  CommStatus InitAndStartClientConnect(const UvDatapath& datapath, DataBufferPool* pool,
                                       SocketInfo peer, TcpConnectionCallbacks callbacks,
                                       std::function<void(bool)> connected);

  void Shutdown() override;
  void Close() override;
  // Loop thread only: writes all of the request's buffers in one write, or drops the request
  // when the write queue is full (see kMaxQueuedWriteBytes).
  void SendStream(StreamSendRequest request) override;

  // Loop thread only: the bytes waiting in the write queue, and the requests dropped so far
  // because it was full.
  size_t QueuedBytes() const;
  uint64_t DroppedSends() const;

  struct Pimpl;

 private:
  std::unique_ptr<Pimpl> pimpl;
};

// An accepted connection that nobody reads yet, handed to the listener's callback.
class TcpNewConnectionContext {
 public:
  TcpNewConnectionContext();
  ~TcpNewConnectionContext();
  TcpNewConnectionContext(TcpNewConnectionContext&&) noexcept;
  TcpNewConnectionContext& operator=(TcpNewConnectionContext&&) noexcept;

  // The peer as "address[port]", e.g. "127.0.0.1[50123]"; "[0]" when it cannot be read.
  std::string RemoteAddressString() const;
  // The accepted socket's descriptor, -1 when there is none.
  int Descriptor() const;

 private:
  friend class TcpConnection;
  friend class TcpListener;
  std::unique_ptr<TcpConnection::Pimpl> pimpl;
};

struct TcpListenerCallbacks {
  // Once per accepted connection, on the loop thread. Start a TcpConnection from the context
  // to keep it; a context left untouched is closed when the callback returns.
  std::function<void(TcpNewConnectionContext&)> newConnection;
};

// A listening TCP socket on an event loop. Start, stop and destroy it on another thread.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;

  CommStatus InitAndStartListening(const UvDatapath& datapath, uint16_t port,
                                   const std::string& address, TcpListenerCallbacks callbacks);
  void StopListening();
  // The bound port, 0 when not listening.
  uint16_t LocalPort() const;

  struct Pimpl;

 private:
  std::unique_ptr<Pimpl> pimpl;
};

}  // namespace ncl
