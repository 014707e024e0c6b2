#pragma once

// Plain-socket peers on the loopback interface for the transport tests: what a driver station
// or a console viewer does on the other end of the link.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ThreadCount.h"

namespace test {

inline constexpr auto kWait = std::chrono::seconds{10};

inline sockaddr_in Ipv4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Polls pred until it holds or the time is up.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit =
                           std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{2});
  }
  return true;
}

struct Datagram {
  std::string bytes;
  sockaddr_in from{};
};

class UdpPeer {
 public:
  explicit UdpPeer(const char* ip = "127.0.0.1", uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Ipv4(ip, port);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~UdpPeer() { close(fd_); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool SendTo(const std::string& bytes, const char* ip, uint16_t port) const {
    sockaddr_in a = Ipv4(ip, port);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
           static_cast<ssize_t>(bytes.size());
  }
  std::optional<Datagram> Receive(
      std::chrono::milliseconds limit =
          std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
      return std::nullopt;
    }
    Datagram d;
    d.bytes.resize(65536);
    socklen_t len = sizeof(d.from);
    const ssize_t n = recvfrom(fd_, d.bytes.data(), d.bytes.size(), 0,
                               reinterpret_cast<sockaddr*>(&d.from), &len);
    if (n < 0) {
      return std::nullopt;
    }
    d.bytes.resize(static_cast<size_t>(n));
    return d;
  }

 private:
  int fd_;
  bool ok_;
};

class TcpPeer {
 public:
  TcpPeer(const char* ip, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Ipv4(ip, port);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Receive stamps from the start: the kernel turns stamping on lazily, and data that
    // arrived before then carries none.
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
  }
  ~TcpPeer() { Close(); }
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  bool ok() const { return ok_; }
  uint16_t localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  bool Send(const std::string& bytes) const {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Reads until n bytes have arrived, the peer closed, or the time is up.
  std::string Read(size_t n, std::chrono::milliseconds limit =
                                 std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && !eof_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        break;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        break;
      }
      char buf[8192];
      const ssize_t got = recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (got <= 0) {
        eof_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  // True once the other end has closed (waits up to limit).
  bool SeesEnd(std::chrono::milliseconds limit =
                   std::chrono::duration_cast<std::chrono::milliseconds>(kWait)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!eof_ && std::chrono::steady_clock::now() < end) {
      Read(1 << 20, std::chrono::milliseconds{20});
    }
    return eof_;
  }
  // Reads up to n bytes with the kernel's receive time stamp of the data (nanoseconds of the
  // real-time clock; on loopback the stamp is taken when the sender's write is delivered).
  std::optional<std::pair<std::string, int64_t>> ReadStamped(size_t n) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 10'000) <= 0) {
      return std::nullopt;
    }
    std::string data(n, '\0');
    iovec iov{data.data(), n};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(fd_, &msg, MSG_WAITALL);
    if (got <= 0) {
      return std::nullopt;
    }
    data.resize(static_cast<size_t>(got));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
        timespec ts{};
        std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
        return std::pair{data, static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec};
      }
    }
    return std::nullopt;
  }
  // Closes with a reset instead of an orderly end.
  void Abort() {
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    Close();
  }
  void Close() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
  bool ok_;
  bool eof_ = false;
};

// True when a socket of the type can be bound to the port on 0.0.0.0 (nobody holds it).
inline bool PortIsFree(int type, uint16_t port) {
  const int fd = socket(AF_INET, type, 0);
  if (type == SOCK_STREAM) {
    int one = 1;  // as the transport's listeners: a closing connection does not hold the port
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  sockaddr_in a = Ipv4("0.0.0.0", port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

// Number of threads of this process, the output path's writer left out.
inline size_t ThreadCount() { return CountThreadsBesidesLogWriter(); }

// Waits (up to a few seconds) until the process has `expected` threads again: a joined thread
// has left, but on a loaded machine the kernel may list it a little longer. Returns the last
// count seen.
inline size_t WaitForThreadCount(size_t expected) {
  size_t n = ThreadCount();
  for (int i = 0; i < 300 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = ThreadCount();
  }
  return n;
}

}  // namespace test
