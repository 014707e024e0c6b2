#include "pyx/bench/LoopbackUdp.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "pyx/bench/LatencyReport.h"

namespace pyx::bench {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int LoopbackClientSocket() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(0);
  // Port 0 lets the kernel pick a free port.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

bool UdpRoundTrip(int fd, const sockaddr_in& to, char* buf, size_t bytes,
                  std::vector<double>& micros) {
  const auto start = std::chrono::steady_clock::now();
  if (sendto(fd, buf, bytes, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0) {
    return false;
  }
  // A timeout or a shorter reply fails without recording a sample.
  if (recv(fd, buf, bytes, 0) != static_cast<ssize_t>(bytes)) return false;
  micros.push_back(MicrosSince(start));
  return true;
}

BareUdpEcho::BareUdpEcho(const std::function<void()>& onThreadStart)
    : m_socket(socket(AF_INET, SOCK_DGRAM, 0)), m_address(Loopback(0)) {
  bind(m_socket, reinterpret_cast<sockaddr*>(&m_address), sizeof(m_address));
  socklen_t len = sizeof(m_address);
  // Reads back the port the kernel chose, so Address() is a usable destination.
  getsockname(m_socket, reinterpret_cast<sockaddr*>(&m_address), &len);
  // The timeout lets the thread notice the end of the run.
  timeval tv{0, 100'000};
  setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  m_thread = std::thread{[this, onThreadStart] {
    if (onThreadStart) onThreadStart();
    char buf[2048];
    while (m_running.load(std::memory_order_relaxed)) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      const ssize_t n = recvfrom(m_socket, buf, sizeof(buf), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n >= 0) {
        sendto(m_socket, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
               fromLen);
      }
    }
  }};
}

BareUdpEcho::~BareUdpEcho() {
  m_running = false;
  // Joining before close keeps the thread off a closed descriptor; the join can wait up to the 100
  // ms receive timeout.
  m_thread.join();
  close(m_socket);
}

}  // namespace pyx::bench
