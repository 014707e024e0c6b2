// The datagram socket calls on Linux: recvmsg/sendmsg with IP_PKTINFO control messages,
// IP_PMTUDISC_DO in place of a don't-fragment flag, MSG_TRUNC to see an oversized datagram, and
// the system's arrival stamp of each datagram (SO_TIMESTAMPNS) for the time it waited.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "pyx/platform/Clock.h"
#include "pyx/platform/Log.h"
#include "pyx/transport/UdpSocket.h"

namespace ncl {

namespace {

// Room for the control messages of a received datagram as the kernel writes them: its arrival
// stamp and its packet information.
constexpr size_t kReceiveControlSize =
    CMSG_SPACE(sizeof(timespec)) + CMSG_SPACE(sizeof(in_pktinfo));
// Room for the one IP_PKTINFO control message of a send.
constexpr size_t kSendControlSize = CMSG_SPACE(sizeof(in_pktinfo));
constexpr int64_t kNanosPerSecond = 1'000'000'000;

bool SetIntOption(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof(value)) == 0;
}

}  // namespace

CommStatus UdpSocket::Open(const std::string& address, uint16_t port) {
  socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (socket < 0) {
    return CommStatus::Failed;
  }
  if (!SetIntOption(socket, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO) ||
      !SetIntOption(socket, IPPROTO_IP, IP_PKTINFO, 1) ||
      !SetIntOption(socket, SOL_SOCKET, SO_TIMESTAMPNS, 1)) {
    return CommStatus::Failed;
  }
  emptySinceUs = pyx::util::NowMicros();
  // Best effort: past the system's maximum only a privileged process gets the whole size, any
  // other gets that maximum; the socket works either way.
  if (!SetIntOption(socket, SOL_SOCKET, SO_RCVBUFFORCE, kReceiveBufferBytes)) {
    SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, kReceiveBufferBytes);
  }
  sockaddr_in addr{};
  // Text that is not an IPv4 address fails the open: binding the zeroed record would listen
  // on every interface instead of the one asked for.
  if (uv_ip4_addr(address.c_str(), port, &addr) != 0) {
    return CommStatus::Failed;
  }
  if (bind(socket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (errno == EADDRINUSE) {
      pyx::util::PrintOut("Port %u already in use\n", static_cast<unsigned>(port));
    }
    return CommStatus::Failed;
  }
  return CommStatus::Ok;
}

CommStatus UdpSocket::OpenForPeer(const UdpSocket& shared, SocketInfo peer) {
  Close();
  sockaddr_in local{};
  socklen_t length = sizeof(local);
  if (shared.socket < 0 ||
      getsockname(shared.socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return CommStatus::Failed;
  }
  socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP);
  if (socket < 0) {
    return CommStatus::Failed;
  }
  if (!SetIntOption(socket, IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO) ||
      !SetIntOption(socket, IPPROTO_IP, IP_PKTINFO, 1) ||
      !SetIntOption(socket, SOL_SOCKET, SO_TIMESTAMPNS, 1) ||
      !SetIntOption(socket, SOL_SOCKET, SO_REUSEADDR, 1)) {
    Close();
    return CommStatus::Failed;
  }
  emptySinceUs = pyx::util::NowMicros();
  SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, kPeerReceiveBufferBytes);
  // Both sockets must allow the shared port for this bind; the shared one takes it back at
  // once, so any later bind of the port by someone else still fails.
  if (!SetIntOption(shared.socket, SOL_SOCKET, SO_REUSEADDR, 1)) {
    Close();
    return CommStatus::Failed;
  }
  const bool bound = bind(socket, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) == 0;
  SetIntOption(shared.socket, SOL_SOCKET, SO_REUSEADDR, 0);
  if (!bound || ConnectTo(peer) != CommStatus::Ok) {
    Close();
    return CommStatus::Failed;
  }
  return CommStatus::Ok;
}

CommStatus UdpSocket::ConnectTo(SocketInfo peer) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(peer.port);
  addr.sin_addr.s_addr = htonl(peer.address);
  if (socket < 0 || connect(socket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    return CommStatus::Failed;
  }
  return CommStatus::Ok;
}

std::expected<size_t, int> UdpSocket::RecvMsg(wpi::net::uv::Buffer buffer, SocketInfo* info,
                                              AncillaryData* ancillary) {
  sockaddr_in source{};
  iovec iov{buffer.base, buffer.len};
  alignas(cmsghdr) unsigned char control[kReceiveControlSize];
  msghdr msg{};
  msg.msg_name = &source;
  msg.msg_namelen = sizeof(source);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  const ssize_t n = recvmsg(socket, &msg, 0);
  if (n < 0) {
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      emptySinceUs = pyx::util::NowMicros();
    }
    return std::unexpected(error);
  }
  if ((msg.msg_flags & MSG_TRUNC) != 0) {
    return std::unexpected(EMSGSIZE);
  }
  if (ancillary != nullptr) {
    const in_pktinfo* found = nullptr;
    ancillary->waitedUs = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        found = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec arrival{};
        std::memcpy(&arrival, CMSG_DATA(c), sizeof(arrival));
        ancillary->waitedUs = WaitedUs(arrival.tv_sec * kNanosPerSecond + arrival.tv_nsec);
      }
    }
    if (found == nullptr) {
      return std::unexpected(EINVAL);
    }
    in_pktinfo pi{};
    std::memcpy(&pi, found, sizeof(pi));
    // The local address the datagram was addressed to (for a broadcast, the interface's own
    // address), then the interface index.
    const uint32_t local = pi.ipi_spec_dst.s_addr;
    const uint32_t ifindex = static_cast<uint32_t>(pi.ipi_ifindex);
    std::memcpy(ancillary->data, &local, 4);
    std::memcpy(ancillary->data + 4, &ifindex, 4);
    ancillary->length = AncillaryData::kPacketInfoLength;
  }
  if (info != nullptr) {
    info->address = ntohl(source.sin_addr.s_addr);
    info->port = ntohs(source.sin_port);
  }
  return static_cast<size_t>(n);
}

std::expected<size_t, int> UdpSocket::SendMsg(wpi::net::uv::Buffer buffer, SocketInfo destination,
                                              AncillaryData ancillary) {
  sockaddr_in dest{};
  dest.sin_family = AF_INET;
  dest.sin_port = htons(destination.port);
  dest.sin_addr.s_addr = htonl(destination.address);
  iovec iov{buffer.base, buffer.len};
  alignas(cmsghdr) unsigned char control[kSendControlSize] = {};
  msghdr msg{};
  msg.msg_name = &dest;
  msg.msg_namelen = sizeof(dest);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (ancillary.length == AncillaryData::kPacketInfoLength) {
    in_pktinfo pi{};
    uint32_t ifindex = 0;
    std::memcpy(&pi.ipi_spec_dst.s_addr, ancillary.data, 4);
    std::memcpy(&ifindex, ancillary.data + 4, 4);
    pi.ipi_ifindex = static_cast<int>(ifindex);
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(pi));
    std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
  } else if (ancillary.length != 0) {
    return std::unexpected(EINVAL);
  }
  const ssize_t n = sendmsg(socket, &msg, MSG_NOSIGNAL);
  if (n < 0) {
    return std::unexpected(errno);
  }
  return static_cast<size_t>(n);
}

uint64_t UdpSocket::WaitedUs(int64_t arrivalWallNs) const {
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  const int64_t nowNs = wall.tv_sec * kNanosPerSecond + wall.tv_nsec;
  if (nowNs <= arrivalWallNs) {
    return 0;  // read as it arrived, or the wall clock stepped back meanwhile
  }
  const uint64_t byWallClock = static_cast<uint64_t>(nowNs - arrivalWallNs) / 1000;
  const uint64_t now = pyx::util::NowMicros();
  const uint64_t sinceEmpty = now > emptySinceUs ? now - emptySinceUs : 0;
  return std::min(byWallClock, sinceEmpty);
}

void UdpSocket::Close() {
  if (socket >= 0) {
    shutdown(socket, SHUT_RDWR);
    close(socket);
    socket = -1;
  }
}

uint16_t UdpSocket::LocalPort() const {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (socket < 0 || getsockname(socket, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

}  // namespace ncl
