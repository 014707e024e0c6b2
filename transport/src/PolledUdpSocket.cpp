#include "pyx/transport/PolledUdpSocket.h"

#include <cstdio>
#include <optional>

#include "pyx/platform/ManualResetEvent.h"
#include "pyx/transport/UdpSocket.h"

namespace ncl {

using wpi::net::uv::Loop;

struct PolledUdpSocket::Pimpl {
  UvDatapath datapath;
  DataBufferPool* pool = nullptr;
  std::optional<std::unique_ptr<UdpSocket>> socket;
  uv_poll_t poll{};
  wpi::util::ManualResetEvent closedEvent;
  PolledUdpCallbacks callbacks;
  bool closing = false;

  // Loop thread.
  void CloseOnLoop() {
    if (closing) {
      return;
    }
    closing = true;
    if (socket) {
      uv_poll_stop(&poll);
      uv_close(reinterpret_cast<uv_handle_t*>(&poll),
               [](uv_handle_t* h) { static_cast<Pimpl*>(h->data)->closedEvent.Set(); });
    }
  }

  void DropSocket() {
    if (socket) {
      if (*socket) {
        (*socket)->Close();
      }
      socket.reset();
    }
  }

  static void OnReadable(uv_poll_t* handle, int /*status*/, int /*events*/) {
    auto* self = static_cast<Pimpl*>(handle->data);
    wpi::net::uv::Buffer raw = self->pool->TryAcquire();
    if (raw.base == nullptr) {
      // No memory for a buffer: read the datagram into nothing so the socket does not stay
      // readable forever.
      char discard = 0;
      static_cast<void>(
          (*self->socket)->RecvMsg(wpi::net::uv::Buffer{&discard, 1}, nullptr, nullptr));
      std::printf("Error receiving UDP packet %d\n", ENOMEM);
      return;
    }
    DataBuffer buffer = self->pool->Wrap(raw);
    SocketInfo peer{};
    AncillaryData ancillary{};
    auto received = (*self->socket)->RecvMsg(buffer.GetBuffer(), &peer, &ancillary);
    if (!received) {
      std::printf("Error receiving UDP packet %d\n", received.error());
      return;
    }
    buffer.SetLength(*received);
    self->callbacks.data(peer, ancillary, std::move(buffer));
  }

  ~Pimpl() {
    datapath.RunSync([this](Loop&) { CloseOnLoop(); });
    closedEvent.Wait();
    std::printf("Successfully destructed Polled Udp Socket\n");
    callbacks = {};
    DropSocket();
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
