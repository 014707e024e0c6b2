#pragma once

#include <netdb.h>

#include <functional>
#include <string_view>

#include "pyx/net/uv/Error.h"
#include "pyx/net/uv/Loop.h"

namespace wpi::net::uv {

// Resolves node/service on the loop's worker pool. The callback runs on the loop thread with
// the result list (null on error); the list is freed when the callback returns. Errors of the
// start are reported through the callback too, before this returns.
void GetAddrInfo(Loop& loop, std::function<void(Error, const addrinfo*)> callback,
                 std::string_view node, std::string_view service = {},
                 const addrinfo* hints = nullptr);

}  // namespace wpi::net::uv
