#include <arpa/inet.h>

#include <cstdio>
#include <mutex>
#include <new>
#include <string>

#include "TcpConnectionPimpl.h"
#include "pyx/net/uv/NetworkUtil.h"
#include "pyx/platform/Clock.h"
#include "pyx/platform/Log.h"
#include "pyx/transport/LogLimiter.h"

namespace ncl {

using wpi::net::uv::Loop;

namespace {

uv_stream_t* Stream(uv_tcp_t* h) { return reinterpret_cast<uv_stream_t*>(h); }
uv_handle_t* Handle(uv_tcp_t* h) { return reinterpret_cast<uv_handle_t*>(h); }

// The peer as "address[port]"; "[0]" when it cannot be read.
std::string PeerAddress(const uv_tcp_t* handle) {
  sockaddr_storage addr{};
  int len = sizeof(addr);
  if (handle == nullptr ||
      uv_tcp_getpeername(handle, reinterpret_cast<sockaddr*>(&addr), &len) < 0) {
    addr = {};
  }
  std::string ip;
  unsigned int port = 0;
  if (wpi::net::uv::AddrToName(addr, &ip, &port) < 0) {
    ip.clear();
    port = 0;
  }
  return ip + "[" + std::to_string(port) + "]";
}

// The send-buffer memory a request holds while it is written: whole pool buffers, however few
// bytes they carry (a short console line still holds a whole buffer).
size_t RequestMemory(const StreamSendRequestBlock& block) {
  return block.buffers.size() * static_cast<size_t>(block.owner->BufferPool().BlockSize());
}

}  // namespace

bool TcpConnection::Pimpl::InitHandle(const UvDatapath& dp, uv_loop_t* loop) {
  datapath = dp;
  handleOpen = true;
  handle = {};
  handle.data = this;
  if (uv_tcp_init(loop, &handle) < 0) {
    handleOpen = false;
    closedEvent.Set();
    return false;
  }
  handle.data = this;
  return uv_tcp_nodelay(&handle, 1) >= 0;
}

void TcpConnection::Pimpl::CloseOnLoop() {
  if (closing) {
    return;
  }
  closing = true;
  if (shutdownTimer) {
    shutdownTimer->Close();
    shutdownTimer.reset();
  }
  if (handleOpen) {
    uv_read_stop(Stream(&handle));
    uv_close(Handle(&handle), &Pimpl::OnClose);
  }
}

CommStatus TcpConnection::Pimpl::StartReading() {
  return uv_read_start(Stream(&handle), &Pimpl::OnAlloc, &Pimpl::OnRead) < 0 ? CommStatus::Failed
                                                                             : CommStatus::Ok;
}

void TcpConnection::Pimpl::OnAlloc(uv_handle_t* h, size_t /*suggested*/, uv_buf_t* buf) {
  auto* self = static_cast<Pimpl*>(h->data);
  // An empty buffer (heap exhausted) makes libuv report UV_ENOBUFS, which closes the
  // connection instead of losing bytes from the middle of the stream.
  *buf = self->pool->TryAcquire();
}

void TcpConnection::Pimpl::OnRead(uv_stream_t* s, ssize_t nread, const uv_buf_t* buf) {
  auto* self = static_cast<Pimpl*>(s->data);
  if (nread > 0) {
    DataBuffer chunk = self->pool->Wrap(*buf);
    chunk.SetLength(static_cast<size_t>(nread));
    self->callbacks.data(std::move(chunk));
    return;
  }
  if (buf->base != nullptr) {
    DataBuffer unused = self->pool->Wrap(*buf);
  }
  if (nread < 0) {
    self->CloseOnLoop();
  }
}

void TcpConnection::Pimpl::OnClose(uv_handle_t* h) {
  auto* self = static_cast<Pimpl*>(h->data);
  bool destroyed = false;
  self->destroyedFlag = &destroyed;
  // The callback runs from a local copy: the callee may destroy this state (and with it the
  // stored callback) while it runs.
  auto disconnected = std::move(self->callbacks.disconnected);
  if (disconnected) {
    disconnected();
  }
  if (destroyed) {
    return;
  }
  self->destroyedFlag = nullptr;
  self->closedEvent.Set();
}

void TcpConnection::Pimpl::ScheduleCloseAfterWriteError() {
  if (closing || !handleOpen || shutdownTimer) {
    return;
  }
  Loop* loop = datapath.GetLoop();
  if (loop == nullptr) {
    return;
  }
  // Closed in a later pass, not inside the write completion. The timer is cancelled by the
  // close, so it never runs on a state that has gone.
  shutdownTimer = wpi::net::uv::Timer::SingleShot(*loop, wpi::net::uv::Timer::Time{0}, [this] {
    shutdownTimer.reset();
    CloseOnLoop();
  });
}

void TcpConnection::Pimpl::OnWrite(uv_write_t* req, int status) {
  auto* block = static_cast<StreamSendRequestBlock*>(req->data);
  auto* self = static_cast<Pimpl*>(req->handle->data);
  if (req != &block->writeStorage) {
    delete req;
  }
  if (status < 0) {
    self->ScheduleCloseAfterWriteError();
  }
  self->heldBytes -= RequestMemory(*block);
  if (self->stalled && uv_stream_get_write_queue_size(Stream(&self->handle)) == 0) {
    self->stalled = false;  // the peer has read everything: a new stall is reported again
  }
  StreamSendRequest::Adopt(block).Reset();
}

void TcpConnection::Pimpl::OnConnect(uv_connect_t* req, int status) {
  auto* self = static_cast<Pimpl*>(req->data);
  self->connectPending = false;
  if (self->connected) {
    self->connected(status >= 0);
  }
  if (status >= 0 && self->StartReading() != CommStatus::Ok) {
    self->CloseOnLoop();
  }
}

namespace {

// Shared by every connection: a connection may end on its loop thread or on the thread that
// closes it.
constinit std::mutex endLinesMutex;
constinit ncl::LogLimiter endLines{TcpConnection::kEndLinesPerSecond, "TCP connection end"};

void PrintEndLine(const char* line) {
  std::scoped_lock lock{endLinesMutex};
  if (endLines.Allow(pyx::util::NowMicros())) pyx::util::WriteOut(line);
}

}  // namespace

void TcpConnection::ResetEndLineLimit() {
  std::scoped_lock lock{endLinesMutex};
  endLines = ncl::LogLimiter{kEndLinesPerSecond, "TCP connection end"};
}

TcpConnection::Pimpl::~Pimpl() {
  if (!handleOpen) {
    PrintEndLine("Successfully deleted not accepted TCP\n");
  } else if (datapath.IsOnLoopThread() && destroyedFlag != nullptr) {
    // destroyedFlag belongs to the loop thread: test the thread first.
    *destroyedFlag = true;
    PrintEndLine("Successfully deleted TCP from disconnect\n");
  } else {
    datapath.RunSync([this](Loop&) { CloseOnLoop(); });
    closedEvent.Wait();
    PrintEndLine("Successfully deleted TCP\n");
  }
  connected = nullptr;
  callbacks.disconnected = nullptr;
  callbacks.data = nullptr;
}

void DisposeUnstarted(std::unique_ptr<TcpConnection::Pimpl> state) {
  if (!state) {
    return;
  }
  if (state->handleOpen) {
    TcpConnection::Pimpl* raw = state.release();
    raw->closing = true;
    uv_close(Handle(&raw->handle), [](uv_handle_t* h) {
      auto* s = static_cast<TcpConnection::Pimpl*>(h->data);
      s->handleOpen = false;
      delete s;
    });
    return;
  }
  state.reset();
}

TcpConnection::TcpConnection() = default;
TcpConnection::~TcpConnection() = default;
TcpConnection::TcpConnection(TcpConnection&&) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&&) noexcept = default;

CommStatus TcpConnection::Start(TcpNewConnectionContext& context, DataBufferPool* pool,
                                TcpConnectionCallbacks callbacks) {
  pimpl.reset();
  pimpl = std::move(context.pimpl);
  if (!pimpl) {
    return CommStatus::Failed;
  }
  pimpl->callbacks = std::move(callbacks);
  pimpl->pool = pool;
  if (!pimpl->datapath.IsOnLoopThread()) {
    pyx::util::PrintOut("Error, TcpConnection::Pimpl::Start not called from loop\n");
    return CommStatus::NotCalledFromLoop;
  }
  return pimpl->StartReading();
}

CommStatus TcpConnection::InitAndStartClientConnect(const UvDatapath& datapath,
                                                    DataBufferPool* pool, SocketInfo peer,
                                                    TcpConnectionCallbacks callbacks,
                                                    std::function<void(bool)> connected) {
  pimpl.reset();
  pimpl = std::make_unique<Pimpl>();
  Pimpl* p = pimpl.get();
  p->callbacks = std::move(callbacks);
  p->pool = pool;
  p->connected = std::move(connected);
  p->datapath = datapath;
  CommStatus result = CommStatus::Ok;
  bool ran = false;
  datapath.RunSync([&](Loop& loop) {
    ran = true;
    if (!p->InitHandle(datapath, loop.GetRaw())) {
      if (!p->handleOpen) {
        result = CommStatus::Failed;
      } else if (p->connected) {
        p->connected(false);
      }
      return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(peer.port);
    addr.sin_addr.s_addr = htonl(peer.address);
    p->connectRequest = {};
    p->connectPending = true;
    p->connectRequest.data = p;
    if (uv_tcp_connect(&p->connectRequest, &p->handle, reinterpret_cast<const sockaddr*>(&addr),
                       &Pimpl::OnConnect) < 0) {
      p->connectPending = false;
      if (p->connected) {
        p->connected(false);
      }
    }
  });
  if (!ran) {
    p->closedEvent.Set();
    result = CommStatus::Failed;
  }
  return result;
}

void TcpConnection::Shutdown() {
  if (!pimpl) {
    return;
  }
  Pimpl* p = pimpl.get();
  p->datapath.RunSync([p](Loop&) { p->CloseOnLoop(); });
}

void TcpConnection::Close() { pimpl.reset(); }

void TcpConnection::SendStream(StreamSendRequest request) {
  if (!pimpl || !request) {
    return;
  }
  Pimpl* p = pimpl.get();
  if (!p->datapath.IsOnLoopThread()) {
    pyx::util::PrintOut("Error, TcpConnection::SendStream not called from loop\n");
    return;
  }
  StreamSendRequestBlock* block = request.Block();
  if (block->buffers.empty() || !p->handleOpen) {
    return;  // nothing to write (libuv refuses empty writes), or no handle to write on
  }
  // A peer that takes what is written (nothing waits in the queue) is never refused; one that
  // does not read is refused once its unfinished writes hold the limit.
  const size_t memory = RequestMemory(*block);
  if (uv_stream_get_write_queue_size(Stream(&p->handle)) != 0 &&
      p->heldBytes + memory > kMaxQueuedWriteBytes) {
    ++p->droppedSends;
    if (!p->stalled) {
      p->stalled = true;
      pyx::util::PrintOut("TCP peer %s is not reading: output past %zu bytes of buffers is dropped\n",
                  PeerAddress(&p->handle).c_str(), kMaxQueuedWriteBytes);
    }
    return;
  }
  uv_write_t* req = block->writeSlot.exchange(nullptr, std::memory_order_acq_rel);
  if (req == nullptr) {
    // The embedded storage is in use by another connection's write.
    req = new (std::nothrow) uv_write_t;
    if (req == nullptr) {
      return;  // no memory for the write: this send is dropped
    }
  }
  *req = {};
  req->data = block;
  static_cast<void>(request.Detach());  // the write owns the reference from here
  const int err = uv_write(req, Stream(&p->handle), block->buffers.data(),
                           static_cast<unsigned>(block->buffers.size()), &Pimpl::OnWrite);
  if (err >= 0) {
    p->heldBytes += memory;
  } else {
    if (req != &block->writeStorage) {
      delete req;
    }
    StreamSendRequest::Adopt(block).Reset();
  }
}

size_t TcpConnection::QueuedBytes() const {
  return pimpl && pimpl->handleOpen ? uv_stream_get_write_queue_size(Stream(&pimpl->handle)) : 0;
}

uint64_t TcpConnection::DroppedSends() const { return pimpl ? pimpl->droppedSends : 0; }

TcpNewConnectionContext::TcpNewConnectionContext() = default;
TcpNewConnectionContext::~TcpNewConnectionContext() { DisposeUnstarted(std::move(pimpl)); }
TcpNewConnectionContext::TcpNewConnectionContext(TcpNewConnectionContext&&) noexcept = default;
TcpNewConnectionContext& TcpNewConnectionContext::operator=(
    TcpNewConnectionContext&& other) noexcept {
  if (this != &other) {
    DisposeUnstarted(std::move(pimpl));
    pimpl = std::move(other.pimpl);
  }
  return *this;
}

std::string TcpNewConnectionContext::RemoteAddressString() const {
  return PeerAddress(pimpl ? &pimpl->handle : nullptr);
}

int TcpNewConnectionContext::Descriptor() const {
  uv_os_fd_t fd = -1;
  if (!pimpl || uv_fileno(reinterpret_cast<const uv_handle_t*>(&pimpl->handle), &fd) != 0) {
    return -1;
  }
  return fd;
}

}  // namespace ncl
