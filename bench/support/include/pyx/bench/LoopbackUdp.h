#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace pyx::bench {

sockaddr_in Loopback(uint16_t port);

// A client socket bound to an ephemeral loopback port, with a receive timeout so that a lost
// datagram ends the run instead of hanging it.
int LoopbackClientSocket();

// Sends `bytes` bytes of `buf` to `to` and waits for a reply of the same size; appends the round
// trip in microseconds. False when the send failed or no reply came back.
bool UdpRoundTrip(int fd, const sockaddr_in& to, char* buf, size_t bytes,
                  std::vector<double>& micros);

// The baseline of the round-trip benchmarks: a blocking loopback UDP echo on plain sockets on
// its own thread. `onThreadStart` runs first on that thread (for instance to give it the same
// priority as the thread it is compared with).
class BareUdpEcho {
 public:
  explicit BareUdpEcho(const std::function<void()>& onThreadStart = {});
  ~BareUdpEcho();
  BareUdpEcho(const BareUdpEcho&) = delete;
  BareUdpEcho& operator=(const BareUdpEcho&) = delete;

  const sockaddr_in& Address() const { return m_address; }

 private:
  int m_socket;
  sockaddr_in m_address{};
  std::atomic<bool> m_running{true};
  std::thread m_thread;
};

}  // namespace pyx::bench
