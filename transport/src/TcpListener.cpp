#include <arpa/inet.h>

#include "TcpConnectionPimpl.h"
#include "pyx/net/DescriptorReserve.h"
#include "pyx/net/uv/NetworkUtil.h"
#include "pyx/platform/Clock.h"
#include "pyx/platform/Log.h"
#include "pyx/platform/ManualResetEvent.h"
#include "pyx/transport/LogLimiter.h"

namespace ncl {

using wpi::net::uv::Loop;

namespace {
constexpr int kListenBacklog = 128;
// Lines about pausing and resuming, per listener: a process that stays short of descriptors
// pauses the listener again each time it listens again.
constexpr uint32_t kPauseLinesPerSecond = 2;
}  // namespace

// The listening socket and a timer live on the loop. An accept error closes the socket (the
// only way to stop libuv's accept loop, which otherwise calls again at once for as long as
// the accept fails) and the timer opens a new one a little later; the port is free meanwhile.
struct TcpListener::Pimpl {
  UvDatapath datapath;
  uv_loop_t* loop = nullptr;
  uv_tcp_t handle{};
  bool handleOpen = false;  // the listening handle is initialised and its close not requested
  TcpListenerCallbacks callbacks;
  wpi::util::ManualResetEvent closedEvent;
  bool closing = false;
  uint16_t port = 0;
  sockaddr_in address{};
  uv_timer_t retryTimer{};
  bool timerOpen = false;
  // Handles whose close callback has not run yet; the final close completes at zero.
  int openHandles = 0;
  bool paused = false;  // closed after an accept error, listening again later
  LogLimiter pauseLog{kPauseLinesPerSecond, "TCP listener"};

  // Loop thread: a new listening socket on the address. 0 or a libuv error.
  int Listen() {
    handle = {};
    if (const int err = uv_tcp_init(loop, &handle); err < 0) {
      return err;
    }
    handle.data = this;
    handleOpen = true;
    ++openHandles;
    if (const int err = uv_tcp_nodelay(&handle, 1); err < 0) {
      return err;
    }
    if (const int err = uv_tcp_bind(&handle, reinterpret_cast<const sockaddr*>(&address), 0);
        err < 0) {
      return err;
    }
    return uv_listen(reinterpret_cast<uv_stream_t*>(&handle), kListenBacklog, &OnConnection);
  }

  // Loop thread: closes the listening handle; `afterwards` runs from its close callback.
  void CloseHandle(uv_close_cb afterwards) {
    if (!handleOpen) {
      return;
    }
    handleOpen = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&handle), afterwards);
  }

  void HandleGone() {
    if (--openHandles == 0 && closing) {
      closedEvent.Set();
    }
  }

  // Loop thread: stops listening after an accept error and listens again later.
  void Pause(int err) {
    if (closing || paused) {
      return;
    }
    paused = true;
    if (pauseLog.Allow(pyx::util::NowMicros())) {
      pyx::util::PrintOut("TCP port %u: cannot accept a connection (%s); listening again in %lld ms\n",
                  static_cast<unsigned>(port), uv_strerror(err),
                  static_cast<long long>(wpi::net::kListenRetryDelay.count()));
    }
    CloseHandle([](uv_handle_t* h) {
      auto* self = static_cast<Pimpl*>(h->data);
      self->HandleGone();
      self->ScheduleRetry();
    });
  }

  void ScheduleRetry() {
    if (closing || !timerOpen) {
      return;
    }
    uv_timer_start(
        &retryTimer, [](uv_timer_t* t) { static_cast<Pimpl*>(t->data)->Retry(); },
        static_cast<uint64_t>(wpi::net::kListenRetryDelay.count()), 0);
  }

  // Loop thread: the retry timer fired. A failure waits for the next try without a line: the
  // pause said so already.
  void Retry() {
    if (closing) {
      return;
    }
    if (Listen() < 0) {
      if (handleOpen) {
        CloseHandle([](uv_handle_t* h) {
          auto* self = static_cast<Pimpl*>(h->data);
          self->HandleGone();
          self->ScheduleRetry();
        });
      } else {
        ScheduleRetry();
      }
      return;
    }
    paused = false;
    if (pauseLog.Allow(pyx::util::NowMicros())) {
      pyx::util::PrintOut("TCP port %u: listening again\n", static_cast<unsigned>(port));
    }
  }

  // Loop thread.
  void CloseOnLoop() {
    if (closing) {
      return;
    }
    closing = true;
    if (timerOpen) {
      timerOpen = false;
      uv_close(reinterpret_cast<uv_handle_t*>(&retryTimer),
               [](uv_handle_t* h) { static_cast<Pimpl*>(h->data)->HandleGone(); });
    }
    CloseHandle([](uv_handle_t* h) { static_cast<Pimpl*>(h->data)->HandleGone(); });
    if (openHandles == 0) {
      closedEvent.Set();
    }
  }

  static void OnConnection(uv_stream_t* server, int status) {
    auto* self = static_cast<Pimpl*>(server->data);
    if (status < 0) {
      self->Pause(status);
      return;
    }
    auto state = std::make_unique<TcpConnection::Pimpl>();
    int err = 0;
    if (!state->InitHandle(self->datapath, server->loop)) {
      err = UV_ENOMEM;
    } else {
      err = uv_accept(server, reinterpret_cast<uv_stream_t*>(&state->handle));
    }
    if (err == 0) {
      TcpNewConnectionContext context;
      context.pimpl = std::move(state);
      self->callbacks.newConnection(context);
      return;  // the context closes and frees a connection that was not started
    }
    DisposeUnstarted(std::move(state));
    // The pending connection was not taken: libuv stops watching the socket until it is, so
    // the listener starts afresh.
    self->Pause(err);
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
  p->port = port;
  CommStatus result = CommStatus::Ok;
  bool ran = false;
  datapath.RunSync([&](Loop& loop) {
    ran = true;
    p->loop = loop.GetRaw();
    int err = uv_timer_init(p->loop, &p->retryTimer);
    if (err == 0) {
      p->retryTimer.data = p;
      p->timerOpen = true;
      ++p->openHandles;
      // Text that is not an IPv4 address fails instead of listening on every interface.
      err = wpi::net::uv::NameToAddr(address, port, &p->address);
    }
    if (err >= 0) {
      err = p->Listen();
    }
    // Listening again takes the same port, also when the system chose it.
    int length = sizeof(p->address);
    if (err >= 0 &&
        uv_tcp_getsockname(&p->handle, reinterpret_cast<sockaddr*>(&p->address), &length) == 0) {
      p->port = ntohs(p->address.sin_port);
    }
    if (err < 0) {
      pyx::util::PrintOut("TCP port %u: cannot listen on %s: %s\n", static_cast<unsigned>(port),
                  address.c_str(), uv_strerror(err));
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
