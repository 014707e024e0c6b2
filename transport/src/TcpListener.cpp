#include <arpa/inet.h>


#include "TcpConnectionPimpl.h"
#include "pyx/net/uv/NetworkUtil.h"
#include "pyx/platform/Log.h"
#include "pyx/platform/ManualResetEvent.h"

namespace ncl {

using wpi::net::uv::Loop;

namespace {
constexpr int kListenBacklog = 128;
}  // namespace

struct TcpListener::Pimpl {
  UvDatapath datapath;
  uv_tcp_t handle{};
  bool handleOpen = false;
  TcpListenerCallbacks callbacks;
  wpi::util::ManualResetEvent closedEvent;
  bool closing = false;

  // Loop thread.
  void CloseOnLoop() {
    if (closing) {
      return;
    }
    closing = true;
    if (handleOpen) {
      uv_close(reinterpret_cast<uv_handle_t*>(&handle),
               [](uv_handle_t* h) { static_cast<Pimpl*>(h->data)->closedEvent.Set(); });
    }
  }

  static void OnConnection(uv_stream_t* server, int status) {
    if (status < 0) {
      return;
    }
    auto* self = static_cast<Pimpl*>(server->data);
    auto state = std::make_unique<TcpConnection::Pimpl>();
    if (!state->InitHandle(self->datapath, server->loop)) {
      pyx::util::PrintOut("Failed to initiate accept connection\n");
    } else if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&state->handle)) < 0) {
      pyx::util::PrintOut("Failed to accept connection\n");
    } else {
      TcpNewConnectionContext context;
      context.pimpl = std::move(state);
      self->callbacks.newConnection(context);
      return;  // the context closes and frees a connection that was not started
    }
    DisposeUnstarted(std::move(state));
  }

  ~Pimpl() {
    datapath.RunSync([this](Loop&) { CloseOnLoop(); });
    closedEvent.Wait();
    pyx::util::PrintOut("Successfully destructed TCP Listener\n");
  }
};

TcpListener::TcpListener() = default;
TcpListener::~TcpListener() = default;
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;

CommStatus TcpListener::InitAndStartListening(const UvDatapath& datapath, uint16_t port,
                                              const std::string& address,
                                              TcpListenerCallbacks callbacks) {
  pimpl.reset();
  pimpl = std::make_unique<Pimpl>();
  Pimpl* p = pimpl.get();
  p->datapath = datapath;
  p->callbacks = std::move(callbacks);
  CommStatus result = CommStatus::Ok;
  bool ran = false;
  datapath.RunSync([&](Loop& loop) {
    ran = true;
    p->handle = {};
    p->handleOpen = true;
    p->handle.data = p;
    if (uv_tcp_init(loop.GetRaw(), &p->handle) < 0) {
      result = CommStatus::Failed;
      p->handleOpen = false;
      p->closedEvent.Set();
      return;
    }
    p->handle.data = p;
    if (uv_tcp_nodelay(&p->handle, 1) < 0) {
      result = CommStatus::Failed;
      return;
    }
    sockaddr_in addr{};
    // Text that is not an IPv4 address fails instead of listening on every interface.
    if (wpi::net::uv::NameToAddr(address, port, &addr) < 0 ||
        uv_tcp_bind(&p->handle, reinterpret_cast<const sockaddr*>(&addr), 0) < 0) {
      result = CommStatus::Failed;
      return;
    }
    if (uv_listen(reinterpret_cast<uv_stream_t*>(&p->handle), kListenBacklog,
                  &Pimpl::OnConnection) < 0) {
      result = CommStatus::Failed;
    }
  });
  if (!ran) {
    p->closedEvent.Set();
    result = CommStatus::Failed;
  }
  return result;
}

void TcpListener::StopListening() {
  if (!pimpl) {
    return;
  }
  Pimpl* p = pimpl.get();
  p->datapath.RunSync([p](Loop&) { p->CloseOnLoop(); });
}

uint16_t TcpListener::LocalPort() const {
  if (!pimpl) {
    return 0;
  }
  uint16_t port = 0;
  Pimpl* p = pimpl.get();
  p->datapath.RunSync([&](Loop&) {
    if (!p->handleOpen || p->closing) {
      return;
    }
    sockaddr_in addr{};
    int len = sizeof(addr);
    if (uv_tcp_getsockname(&p->handle, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
  });
  return port;
}

}  // namespace ncl
