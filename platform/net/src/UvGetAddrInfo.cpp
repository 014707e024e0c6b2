#include "pyx/net/uv/GetAddrInfo.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "pyx/platform/Log.h"

namespace wpi::net::uv {

namespace {

// libuv runs name lookups on a pool of worker threads that it starts on first use and joins
// when the process exits (in its library destructor). A forked child inherits the pool's
// bookkeeping but not its threads, and that join crashes or hangs the child's exit. So a child
// of a process that started the pool ends at once when it exits: standard I/O is flushed, and
// the exit handlers and destructors inherited from the parent, whose threads are gone as well,
// are skipped. Handlers that the child registers itself run first, as usual.
void EndAtOnce(int status, void*) {
  pyx::util::FlushLog(pyx::util::kLogExitWait);
  std::fflush(nullptr);
  _exit(status);
}
void EndChildAtOnce() { on_exit(&EndAtOnce, nullptr); }

std::once_flag gChildExitRegistered;

struct Resolution {
  uv_getaddrinfo_t req{};
  std::function<void(Error, const addrinfo*)> callback;
  std::string node;
  std::string service;
};

}  // namespace

void GetAddrInfo(Loop& loop, std::function<void(Error, const addrinfo*)> callback,
                 std::string_view node, std::string_view service, const addrinfo* hints) {
  auto r = std::make_unique<Resolution>();
  r->callback = std::move(callback);
  r->node.assign(node);
  r->service.assign(service);
  r->req.data = r.get();
  if (loop.IsClosing()) {
    r->callback(Error{UV_ECANCELED}, nullptr);
    return;
  }
  std::call_once(gChildExitRegistered, [] { pthread_atfork(nullptr, nullptr, &EndChildAtOnce); });
  const int err = uv_getaddrinfo(
      loop.GetRaw(), &r->req,
      [](uv_getaddrinfo_t* req, int status, addrinfo* res) {
        std::unique_ptr<Resolution> owned{static_cast<Resolution*>(req->data)};
        // A lookup that ends while its loop is being stopped reaches nobody: its owner may be
        // going away with the loop.
        const auto* owner = static_cast<const Loop*>(req->loop->data);
        if (owned->callback && !owner->IsClosing()) {
          owned->callback(Error{status}, status < 0 ? nullptr : res);
        }
        uv_freeaddrinfo(res);
      },
      r->node.empty() ? nullptr : r->node.c_str(),
      r->service.empty() ? nullptr : r->service.c_str(), hints);
  if (err < 0) {
    r->callback(Error{err}, nullptr);
    return;
  }
  static_cast<void>(r.release());  // owned by the request until its callback
}

}  // namespace wpi::net::uv
