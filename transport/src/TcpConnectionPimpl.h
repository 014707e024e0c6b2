#pragma once

#include <uv.h>

#include <functional>
#include <memory>

#include "pyx/net/uv/Timer.h"
#include "pyx/platform/ManualResetEvent.h"
#include "pyx/transport/TcpConnection.h"

namespace ncl {

// Private state of one TCP connection; the libuv handle lives inside it, so it is freed only
// after the handle has closed.
struct TcpConnection::Pimpl {
  DataBufferPool* pool = nullptr;
  TcpConnectionCallbacks callbacks;
  UvDatapath datapath;
  uv_tcp_t handle{};
  bool handleOpen = false;
  uv_connect_t connectRequest{};
  bool connectPending = false;
  std::function<void(bool)> connected;
  wpi::util::ManualResetEvent closedEvent;
  // Non-null only while `disconnected` runs: set when the state is destroyed inside it.
  bool* destroyedFlag = nullptr;
  bool closing = false;
  // Send-buffer memory held by writes started and not yet completed.
  size_t heldBytes = 0;
  // Set when a request was dropped on a full write queue; cleared when the queue has emptied.
  bool stalled = false;
  uint64_t droppedSends = 0;
  // The 0 ms timer that closes the connection after a failed write, until it fires.
  std::shared_ptr<wpi::net::uv::Timer> shutdownTimer;

  ~Pimpl();

  // Loop thread: initialises the handle on the datapath's loop (no-delay on). False on failure;
  // handleOpen tells whether the handle needs closing.
  bool InitHandle(const UvDatapath& dp, uv_loop_t* loop);
  // Loop thread: the one close of the connection (end of stream, errors, Shutdown, the write
  // error timer, destruction). Later calls do nothing.
  void CloseOnLoop();
  // Loop thread: starts reading into pool buffers.
  CommStatus StartReading();
  void ScheduleCloseAfterWriteError();

  static void OnAlloc(uv_handle_t* h, size_t suggested, uv_buf_t* buf);
  static void OnRead(uv_stream_t* s, ssize_t nread, const uv_buf_t* buf);
  static void OnClose(uv_handle_t* h);
  static void OnWrite(uv_write_t* req, int status);
  static void OnConnect(uv_connect_t* req, int status);
};

// Closes and frees a connection state that nobody took (a failed accept, or a context that
// the listener's callback did not start).
void DisposeUnstarted(std::unique_ptr<TcpConnection::Pimpl> state);

}  // namespace ncl
