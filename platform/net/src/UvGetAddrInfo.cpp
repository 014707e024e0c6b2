#include "pyx/net/uv/GetAddrInfo.h"

#include <memory>
#include <string>

namespace wpi::net::uv {

namespace {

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
  const int err = uv_getaddrinfo(
      loop.GetRaw(), &r->req,
      [](uv_getaddrinfo_t* req, int status, addrinfo* res) {
        std::unique_ptr<Resolution> owned{static_cast<Resolution*>(req->data)};
        if (owned->callback) {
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
