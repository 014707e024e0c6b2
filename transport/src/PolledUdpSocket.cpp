#include "pyx/transport/PolledUdpSocket.h"

#include <cerrno>
#include <optional>

#include "pyx/platform/Clock.h"
#include "pyx/platform/Log.h"
#include "pyx/platform/ManualResetEvent.h"
#include "pyx/transport/LogLimiter.h"
#include "pyx/transport/UdpSocket.h"

namespace ncl {

using wpi::net::uv::Loop;

namespace {
// A burst is read in one pass of the loop up to this many datagrams; the 50 Hz driver station
// never comes near it, a flood gets its share and the timers theirs.
constexpr size_t kMaxDatagramsPerWake = 64;
constexpr uint32_t kReceiveErrorLinesPerSecond = 5;
// A peer whose port closed refuses every reply sent after it; one line a second says so.
constexpr uint32_t kRefusedLinesPerSecond = 1;
}  // namespace

struct PolledUdpSocket::Pimpl {
  UvDatapath datapath;
  DataBufferPool* pool = nullptr;
  std::optional<std::unique_ptr<UdpSocket>> socket;
  uv_poll_t poll{};
  // The socket connected to the preferred peer and its poll handle (see PreferPeer).
  std::unique_ptr<UdpSocket> preferred;
  uv_poll_t preferredPoll{};
  SocketInfo preferredPeer;
  // Poll handles open on the loop; the close event is set when the last has closed.
  int openHandles = 0;
  wpi::util::ManualResetEvent closedEvent;
  PolledUdpCallbacks callbacks;
  bool closing = false;
  LogLimiter errorLog{kReceiveErrorLinesPerSecond, "UDP receive error"};  // loop
  LogLimiter refusedLog{kRefusedLinesPerSecond, "refused UDP reply"};     // loop

  // Loop thread.
  void CloseOnLoop() {
    if (closing) {
      return;
    }
    closing = true;
    if (openHandles == 0) {
      closedEvent.Set();
      return;
    }
    if (socket) {
      uv_poll_stop(&poll);
      uv_close(reinterpret_cast<uv_handle_t*>(&poll), &Pimpl::OnHandleClosed);
    }
    if (preferred) {
      uv_poll_stop(&preferredPoll);
      uv_close(reinterpret_cast<uv_handle_t*>(&preferredPoll), &Pimpl::OnHandleClosed);
    }
  }

  static void OnHandleClosed(uv_handle_t* handle) {
    auto* self = static_cast<Pimpl*>(handle->data);
    if (--self->openHandles == 0) {
      self->closedEvent.Set();
    }
  }

  // Loop thread.
  CommStatus PreferPeer(uv_loop_t* loop, SocketInfo peer) {
    if (closing || !socket || !*socket) {
      return CommStatus::Failed;
    }
    if (preferred) {
      const CommStatus connected = preferred->ConnectTo(peer);
      if (connected == CommStatus::Ok) {
        preferredPeer = peer;
      }
      return connected;
    }
    auto opened = std::make_unique<UdpSocket>();
    if (opened->OpenForPeer(**socket, peer) != CommStatus::Ok) {
      return CommStatus::Failed;
    }
    preferredPoll = {};
    preferredPoll.data = this;
    if (uv_poll_init_socket(loop, &preferredPoll, opened->GetFd()) < 0) {
      return CommStatus::Failed;
    }
    preferred = std::move(opened);
    preferredPeer = peer;
    ++openHandles;
    if (uv_poll_start(&preferredPoll, UV_READABLE, &Pimpl::OnPreferredReadable) < 0) {
      return CommStatus::Failed;  // the handle stays open; the close takes it with the other
    }
    return CommStatus::Ok;
  }

  void DropSocket() {
    if (socket) {
      if (*socket) {
        (*socket)->Close();
      }
      socket.reset();
    }
  }

  // Reads the datagrams that are waiting, up to kMaxDatagramsPerWake, so a burst costs one
  // wake-up of the loop and not one each; the rest wait for the next pass, after the loop's
  // timers have had their turn.
  // The preferred peer's queue is read first, so its datagrams never wait behind a batch of
  // the shared queue's.
  static void OnReadable(uv_poll_t* handle, int /*status*/, int /*events*/) {
    auto* self = static_cast<Pimpl*>(handle->data);
    self->ReadBatch(self->preferred.get());
    self->ReadBatch(self->socket->get());
  }

  static void OnPreferredReadable(uv_poll_t* handle, int /*status*/, int /*events*/) {
    auto* self = static_cast<Pimpl*>(handle->data);
    self->ReadBatch(self->preferred.get());
  }

  void ReadBatch(UdpSocket* from) {
    if (from == nullptr) {
      return;
    }
    for (size_t n = 0; n < kMaxDatagramsPerWake && !closing; ++n) {
      if (!ReadOne(*from)) {
        break;
      }
    }
  }

  // False when nothing more is waiting.
  bool ReadOne(UdpSocket& udp) {
    wpi::net::uv::Buffer raw = pool->TryAcquire();
    if (raw.base == nullptr) {
      // No memory for a buffer: read the datagram into nothing so the socket does not stay
      // readable forever.
      char discard = 0;
      auto dropped = udp.RecvMsg(wpi::net::uv::Buffer{&discard, 1}, nullptr, nullptr);
      if (!dropped && IsDrained(dropped.error())) {
        return false;
      }
      ReportReceiveError(ENOMEM);
      return true;
    }
    DataBuffer buffer = pool->Wrap(raw);
    SocketInfo peer{};
    AncillaryData ancillary{};
    auto received = udp.RecvMsg(buffer.GetBuffer(), &peer, &ancillary);
    if (!received) {
      if (IsDrained(received.error())) {
        return false;
      }
      if (received.error() == ECONNREFUSED) {
        ReportRefused();
        return true;
      }
      ReportReceiveError(received.error());
      return true;
    }
    buffer.SetLength(*received);
    callbacks.data(peer, ancillary, std::move(buffer));
    return true;
  }

  static bool IsDrained(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

  // Any sender can cause these (an oversized datagram), so they are rate limited.
  void ReportReceiveError(int error) {
    if (errorLog.Allow(pyx::util::NowMicros())) {
      pyx::util::PrintOut("Error receiving UDP packet %d\n", error);
    }
  }

  // Only the socket connected to the preferred peer hears of this: the system's answer that
  // nothing listens on the peer's port, to a datagram sent there (a reply after the peer
  // closed its socket). Nothing was lost on the way in.
  void ReportRefused() {
    if (refusedLog.Allow(pyx::util::NowMicros())) {
      const uint32_t a = preferredPeer.address;
      pyx::util::PrintOut("UDP reply to %u.%u.%u.%u:%u refused: nothing listens on that port\n", a >> 24,
                  (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF,
                  static_cast<unsigned>(preferredPeer.port));
    }
  }

  ~Pimpl() {
    datapath.RunSync([this](Loop&) { CloseOnLoop(); });
    closedEvent.Wait();
    pyx::util::PrintOut("Successfully destructed Polled Udp Socket\n");
    callbacks = {};
    DropSocket();
    preferred.reset();
  }
};

PolledUdpSocket::PolledUdpSocket() = default;
PolledUdpSocket::~PolledUdpSocket() = default;
PolledUdpSocket::PolledUdpSocket(PolledUdpSocket&&) noexcept = default;
PolledUdpSocket& PolledUdpSocket::operator=(PolledUdpSocket&&) noexcept = default;

CommStatus PolledUdpSocket::InitAndStartReceive(const UvDatapath& datapath,
                                                const std::string& address, uint16_t port,
                                                DataBufferPool* pool,
                                                PolledUdpCallbacks callbacks) {
  pimpl.reset();
  pimpl = std::make_unique<Pimpl>();
  Pimpl* p = pimpl.get();
  p->datapath = datapath;
  p->callbacks = std::move(callbacks);
  p->pool = pool;
  CommStatus result = CommStatus::Ok;
  bool ran = false;
  p->datapath.RunSync([&](Loop& loop) {
    ran = true;
    p->DropSocket();
    p->socket.emplace(std::make_unique<UdpSocket>());
    if (const CommStatus opened = (*p->socket)->Open(address, port); opened != CommStatus::Ok) {
      p->DropSocket();
      p->closedEvent.Set();
      result = opened;
      return;
    }
    p->poll = {};
    p->poll.data = p;
    if (uv_poll_init_socket(loop.GetRaw(), &p->poll, (*p->socket)->GetFd()) < 0) {
      result = CommStatus::Failed;
      p->DropSocket();
      p->closedEvent.Set();
      return;
    }
    p->openHandles = 1;
    if (uv_poll_start(&p->poll, UV_READABLE, &Pimpl::OnReadable) < 0) {
      result = CommStatus::Failed;  // socket and handle stay; the destructor closes them
    }
  });
  if (!ran) {
    // The loop runs no more work: nothing was opened, so nothing needs closing.
    p->closedEvent.Set();
    result = CommStatus::Failed;
  }
  return result;
}

std::expected<size_t, int> PolledUdpSocket::Send(wpi::net::uv::Buffer buffer,
                                                 SocketInfo destination, AncillaryData ancillary) {
  std::expected<size_t, int> result{0};
  if (!pimpl) {
    return std::unexpected(EBADF);
  }
  Pimpl* p = pimpl.get();
  if (p->datapath.IsOnLoopThread()) {
    if (p->socket && *p->socket) {
      return (*p->socket)->SendMsg(buffer, destination, ancillary);
    }
    return std::unexpected(EBADF);
  }
  p->datapath.RunSync([&](Loop&) {
    if (p->socket && *p->socket) {
      result = (*p->socket)->SendMsg(buffer, destination, ancillary);
    } else {
      result = std::unexpected(EBADF);
    }
  });
  return result;
}

CommStatus PolledUdpSocket::PreferPeer(SocketInfo peer) {
  if (!pimpl) {
    return CommStatus::Failed;
  }
  if (!pimpl->datapath.IsOnLoopThread()) {
    return CommStatus::NotCalledFromLoop;
  }
  return pimpl->PreferPeer(pimpl->poll.loop, peer);
}

void PolledUdpSocket::StopReceive() {
  if (!pimpl) {
    return;
  }
  Pimpl* p = pimpl.get();
  p->datapath.RunSync([p](Loop&) { p->CloseOnLoop(); });
}

uint16_t PolledUdpSocket::LocalPort() const {
  if (!pimpl) {
    return 0;
  }
  uint16_t port = 0;
  Pimpl* p = pimpl.get();
  p->datapath.RunSync([&](Loop&) {
    if (p->socket && *p->socket) {
      port = (*p->socket)->LocalPort();
    }
  });
  return port;
}

}  // namespace ncl
