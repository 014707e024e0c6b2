#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>

#include "TcpConnectionPimpl.h"
#include "pyx/net/DescriptorReserve.h"
#include "pyx/net/uv/NetworkUtil.h"
#include "pyx/platform/Clock.h"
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

// The listening socket is the listener's own, watched by a poll handle, and the listener
// accepts itself rather than through libuv's listen: libuv meets a failing accept with a spare
// descriptor that it gives back to close the waiting connections unseen, and when it has none
// left it calls again at once, for as long as the accept fails. Here an accept that fails
// stops the watch, says so once, and a timer resumes it a little later; the waiting
// connections stay in the backlog until then, and the port stays held.
struct TcpListener::Pimpl {
  UvDatapath datapath;
  uv_loop_t* loop = nullptr;
  int fd = -1;  // the listening socket
  uv_poll_t poll{};
  bool pollOpen = false;
  TcpListenerCallbacks callbacks;
  wpi::util::ManualResetEvent closedEvent;
  bool closing = false;
  uint16_t port = 0;
  uv_timer_t retryTimer{};
  bool timerOpen = false;
  // Handles whose close callback has not run yet; the final close completes at zero.
  int openHandles = 0;
  bool paused = false;  // an accept failed; no accept has succeeded since
  bool said = false;    // the pause of this episode was said
  LogLimiter pauseLog{kPauseLinesPerSecond, "TCP listener"};

  // Loop thread: the socket bound to the address and listening. 0 or a libuv error.
  int Listen(const sockaddr_in& address) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return -errno;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, kListenBacklog) != 0) {
      return -errno;
    }
    if (const int err = uv_poll_init(loop, &poll, fd); err < 0) {
      return err;
    }
    poll.data = this;
    pollOpen = true;
    ++openHandles;
    return Watch();
  }

  int Watch() {
    return uv_poll_start(&poll, UV_READABLE,
                         [](uv_poll_t* h, int, int) { static_cast<Pimpl*>(h->data)->AcceptAll(); });
  }

  void HandleGone() {
    if (--openHandles == 0 && closing) {
      if (fd >= 0) {
        ::close(fd);
        fd = -1;
      }
      closedEvent.Set();
    }
  }

  // Loop thread: every connection that waits, until none is left or an accept fails.
  void AcceptAll() {
    while (!closing && !paused) {
      const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (accepted < 0) {
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          Pause(-errno);
        }
        return;
      }
      if (said) {
        said = false;
        if (pauseLog.Allow(pyx::util::NowMicros())) {
          std::printf("TCP port %u: accepting connections again\n", static_cast<unsigned>(port));
        }
      }
      Hand(accepted);
    }
  }

  // Loop thread: the accepted socket into a connection for the callback.
  void Hand(int accepted) {
    auto state = std::make_unique<TcpConnection::Pimpl>();
    if (!state->InitHandle(datapath, loop) ||
        uv_tcp_open(&state->handle, static_cast<uv_os_sock_t>(accepted)) < 0) {
      ::close(accepted);
      DisposeUnstarted(std::move(state));
      return;
    }
    TcpNewConnectionContext context;
    context.pimpl = std::move(state);
    callbacks.newConnection(context);
    // the context closes and frees a connection that was not started
  }

  // Loop thread: stops accepting after an accept error and tries again later.
  void Pause(int err) {
    paused = true;
    uv_poll_stop(&poll);
    if (!said) {
      said = true;
      if (pauseLog.Allow(pyx::util::NowMicros())) {
        std::printf("TCP port %u: cannot accept a connection (%s); trying again every %lld ms\n",
                    static_cast<unsigned>(port), uv_strerror(err),
                    static_cast<long long>(wpi::net::kListenRetryDelay.count()));
      }
    }
    if (timerOpen) {
      uv_timer_start(
          &retryTimer, [](uv_timer_t* t) { static_cast<Pimpl*>(t->data)->Resume(); },
          static_cast<uint64_t>(wpi::net::kListenRetryDelay.count()), 0);
    }
  }

  void Resume() {
    if (closing) {
      return;
    }
    paused = false;
    Watch();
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
    if (pollOpen) {
      pollOpen = false;
      uv_close(reinterpret_cast<uv_handle_t*>(&poll),
               [](uv_handle_t* h) { static_cast<Pimpl*>(h->data)->HandleGone(); });
    }
    if (openHandles == 0) {
      if (fd >= 0) {
        ::close(fd);
        fd = -1;
      }
      closedEvent.Set();
    }
  }

  ~Pimpl() {
    datapath.RunSync([this](Loop&) { CloseOnLoop(); });
    closedEvent.Wait();
    std::printf("Successfully destructed TCP Listener\n");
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
    sockaddr_in addr{};
    if (err == 0) {
      p->retryTimer.data = p;
      p->timerOpen = true;
      ++p->openHandles;
      // Text that is not an IPv4 address fails instead of listening on every interface.
      err = wpi::net::uv::NameToAddr(address, port, &addr);
    }
    if (err >= 0) {
      err = p->Listen(addr);
    }
    socklen_t length = sizeof(addr);
    if (err >= 0 && ::getsockname(p->fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
      p->port = ntohs(addr.sin_port);
    }
    if (err < 0) {
      std::printf("TCP port %u: cannot listen on %s: %s\n", static_cast<unsigned>(port),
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
    if (p->fd >= 0 && !p->closing) {
      port = p->port;
    }
  });
  return port;
}

}  // namespace ncl
