/*
 * Converts between text addresses and socket addresses with libuv, returning 0 or a negative libuv
 * error; text input is IPv4 only, while output handles IPv4 and IPv6 with the port in host order.
 */
#include "pyx/net/uv/NetworkUtil.h"

#include <uv.h>

#include <cstring>

namespace wpi::net::uv {

int NameToAddr(std::string_view ip, unsigned int port, sockaddr_in* addr) {
  char text[INET_ADDRSTRLEN] = {};
  // The zero-filled buffer supplies the terminator that uv_ip4_addr needs, so input may be at most
  // 15 characters; longer input is refused, not cut.
  if (ip.size() >= sizeof(text)) {
    return UV_EINVAL;
  }
  std::memcpy(text, ip.data(), ip.size());
  return uv_ip4_addr(text, static_cast<int>(port), addr);
}

int AddrToName(const sockaddr& addr, std::string* ip, unsigned int* port) {
  char text[INET6_ADDRSTRLEN] = {};
  // Other families keep this error and leave ip and port unchanged.
  int err = UV_EAFNOSUPPORT;
  if (addr.sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, &addr, sizeof(in));
    err = uv_ip4_name(&in, text, sizeof(text));
    if (port != nullptr) {
      *port = ntohs(in.sin_port);
    }
  } else if (addr.sa_family == AF_INET6) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &addr, sizeof(in6));
    err = uv_ip6_name(&in6, text, sizeof(text));
    if (port != nullptr) {
      *port = ntohs(in6.sin6_port);
    }
  }
  if (err == 0 && ip != nullptr) {
    *ip = text;
  }
  return err;
}

int AddrToName(const sockaddr_storage& addr, std::string* ip, unsigned int* port) {
  return AddrToName(reinterpret_cast<const sockaddr&>(addr), ip, port);
}

}  // namespace wpi::net::uv
