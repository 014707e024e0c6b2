/*
 * Binds a client's socket to the loopback address of the server it is about to reach, on a port
 * the kernel picks, and records that address and port in a fixed table shared by the whole
 * process. The server side asks IsOwnClientPort whether a peer matches a record. BindSocket does
 * the binding and takes a free slot; Bind then hands the socket to a libuv stream. The returned
 * object's destructor clears its slot and only then closes a duplicate descriptor it holds, so the
 * record is gone before the socket can close.
 */
#include "OwnClientPorts.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>

namespace wpi::nt::net {

namespace {

// An IPv4 or IPv6 address with its port, IPv4-mapped IPv6 addresses taken as IPv4 (a
// dual-stack server sees IPv4 peers that way).
struct PortKey {
  sa_family_t family = AF_UNSPEC;  // AF_UNSPEC: an empty slot
  std::array<uint8_t, 16> address{};
  uint16_t port = 0;

  bool operator==(const PortKey&) const = default;
};

bool MakeKey(const sockaddr& addr, PortKey& key) {
  key = {};
  if (addr.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    key.family = AF_INET;
    std::memcpy(key.address.data(), &in.sin_addr, 4);
    key.port = ntohs(in.sin_port);
    return true;
  }
  if (addr.sa_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    key.port = ntohs(in6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      key.family = AF_INET;
      // The last four bytes of an IPv4-mapped address hold the IPv4 address.
      std::memcpy(key.address.data(), in6.sin6_addr.s6_addr + 12, 4);
    } else {
      key.family = AF_INET6;
      std::memcpy(key.address.data(), in6.sin6_addr.s6_addr, 16);
    }
    return true;
  }
  return false;
}

bool IsLoopback(const sockaddr& addr) {
  if (addr.sa_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (addr.sa_family == AF_INET6) {
    return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr);
  }
  return false;
}

// The records, shared by every client and server of the process. Constant-initialised and
// trivially destroyed, so no order of construction or destruction between instances matters.
struct Records {
  std::mutex mutex;
  std::array<PortKey, kMaxOwnClientPorts> keys{};
};
constinit Records gRecords;

}  // namespace

std::unique_ptr<OwnClientPort> OwnClientPort::Bind(wpi::net::uv::Tcp& tcp, const sockaddr& server) {
  int fd = -1;
  std::unique_ptr<OwnClientPort> port = BindSocket(server, fd);
  if (!port) return nullptr;
  // On failure the stream does not own `fd`. The reset clears the slot first, then `fd` is closed
  // here.
  if (uv_tcp_open(reinterpret_cast<uv_tcp_t*>(tcp.GetRawHandle()), fd) != 0) {
    port.reset();
    ::close(fd);
    return nullptr;
  }
  // From here the stream owns `fd`: it is bound, and connects from there.
  return port;
}

std::unique_ptr<OwnClientPort> OwnClientPort::BindSocket(const sockaddr& server, int& fd) {
  fd = -1;
  // This check also ensures the family is AF_INET or AF_INET6 for the branch below.
  if (!IsLoopback(server)) return nullptr;
  sockaddr_storage local{};
  socklen_t length = 0;
  if (server.sa_family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(local);
    in.sin_family = AF_INET;
    in.sin_addr = reinterpret_cast<const sockaddr_in&>(server).sin_addr;
    length = sizeof(sockaddr_in);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(local);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  }
  // Bound without SO_REUSEADDR (which binding through a stream would set).
  const int bound = ::socket(server.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (bound < 0) return nullptr;
  // The port is left at 0, so the kernel picks one. getsockname reads it back into `local`, so the
  // key holds the real port.
  if (::bind(bound, reinterpret_cast<const sockaddr*>(&local), length) != 0 ||
      ::getsockname(bound, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(bound);
    return nullptr;
  }
  PortKey key;
  // The duplicate keeps the socket open after the caller or stream closes `fd`, until the
  // destructor has cleared the record.
  const int held = ::fcntl(bound, F_DUPFD_CLOEXEC, 0);
  if (held < 0 || !MakeKey(reinterpret_cast<const sockaddr&>(local), key)) {
    if (held >= 0) ::close(held);
    ::close(bound);
    return nullptr;
  }
  std::scoped_lock lock(gRecords.mutex);
  // When all kMaxOwnClientPorts slots are taken, both descriptors are closed and null is returned.
  for (size_t slot = 0; slot < gRecords.keys.size(); ++slot) {
    if (gRecords.keys[slot].family == AF_UNSPEC) {
      gRecords.keys[slot] = key;
      // `fd` is set only here; every failure leaves it at -1.
      fd = bound;
      return std::unique_ptr<OwnClientPort>(new OwnClientPort(slot, held));
    }
  }
  ::close(held);
  ::close(bound);
  return nullptr;
}

OwnClientPort::~OwnClientPort() {
  {
    std::scoped_lock lock(gRecords.mutex);
    // The slot is cleared under the lock before the held descriptor closes, so no lookup matches a
    // port the kernel may hand out again.
    gRecords.keys[m_slot] = {};
  }
  ::close(m_heldFd);
}

bool IsOwnClientPort(const sockaddr_storage& peer) {
  PortKey key;
  if (!MakeKey(reinterpret_cast<const sockaddr&>(peer), key)) return false;
  std::scoped_lock lock(gRecords.mutex);
  for (const PortKey& recorded : gRecords.keys) {
    if (recorded.family != AF_UNSPEC && recorded == key) return true;
  }
  return false;
}

}  // namespace wpi::nt::net
