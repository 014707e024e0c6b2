/*
 * Implements the loopback driver-station helpers: big-endian readers, frame building, a TCP frame
 * client, the driver station's tag senders, a UDP socket, port probes and polling waits. The TCP
 * client keeps received bytes in pending and cuts whole frames from its front. ReadFrame is the
 * core: WaitFor, WaitForTag and ReadFor loop on it with the time left, and Fill does the only
 * blocking read. Partial frames stay buffered across calls, so the next read picks up where the
 * last one stopped.
 */
#include "TestDriverStation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <string>
#include <thread>

#include "ThreadCount.h"

namespace test {

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Probes by binding a fresh socket and closing it at once, so a port found free may be taken again
// before the caller binds. If socket fails, bind on -1 fails too and the port counts as held.
bool PortIsFree(int type, uint16_t port) {
  const int s = socket(AF_INET, type, 0);
  int one = 1;
  if (type == SOCK_STREAM) {
    // SO_REUSEADDR lets a TCP port left in TIME_WAIT by a closed connection count as free.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  }
  sockaddr_in a = Loopback(port);
  const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(s);
  return free;
}

}  // namespace

// The first byte is the high one: 0x01 0x02 gives 0x0102. There is no bounds check, so the caller
// must have offset + 1 below the size.
uint16_t Be16(std::string_view data, size_t offset) {
  return static_cast<uint16_t>(static_cast<uint8_t>(data[offset]) << 8 |
                               static_cast<uint8_t>(data[offset + 1]));
}

uint32_t Be32(std::string_view data, size_t offset) {
  return static_cast<uint32_t>(Be16(data, offset)) << 16 | Be16(data, offset + 2);
}

uint64_t Be64(std::string_view data, size_t offset) {
  return static_cast<uint64_t>(Be32(data, offset)) << 32 | Be32(data, offset + 4);
}

// The 32 bits are reinterpreted, not converted: 0x3F800000 gives 1.0f.
float BeFloat(std::string_view data, size_t offset) {
  return std::bit_cast<float>(Be32(data, offset));
}

// The two-byte length counts the id plus the data. Id 7 with 3 data bytes gives 00 04 07 followed
// by the data.
std::string MakeFrame(uint8_t id, std::string_view data) {
  const size_t length = data.size() + 1;
  std::string frame;
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length & 0xFF));
  frame.push_back(static_cast<char>(id));
  frame.append(data);
  return frame;
}

TcpFrameClient::TcpFrameClient(uint16_t port) {
  fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Loopback(port);
  // A failed socket call leaves fd at -1, so connect fails too and ok() reports false.
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    fd = -1;
    return;
  }
  int one = 1;
  // TCP_NODELAY sends small frames at once instead of holding them for coalescing.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

TcpFrameClient::~TcpFrameClient() { Close(); }

void TcpFrameClient::Close() {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

bool TcpFrameClient::SendBytes(std::string_view bytes) const {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // The loop covers partial writes. MSG_NOSIGNAL turns a closed peer into an error return
    // instead of a SIGPIPE.
    const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Does at most one poll and one recv. Less than 1 ms left truncates to 0 and counts as expired. A
// recv of 0 or an error sets closed for good, so every later call returns false at once.
bool TcpFrameClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (fd < 0 || closed) {
    return false;
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
    return false;
  }
  char buf[65536];
  const ssize_t n = recv(fd, buf, sizeof(buf), 0);
  if (n <= 0) {
    closed = true;
    return false;
  }
  pending.append(buf, static_cast<size_t>(n));
  return true;
}

std::optional<TcpFrame> TcpFrameClient::ReadFrame(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A length of 0 is a keep-alive frame with no id. Pending 00 03 05 AA BB gives id 5 with data
    // AA BB and erases 5 bytes.
    if (pending.size() >= 2) {
      const size_t length = Be16(pending, 0);
      if (pending.size() >= 2 + length) {
        TcpFrame frame;
        // The stamp is when the frame is cut from pending, not when its bytes arrived.
        frame.received = std::chrono::steady_clock::now();
        if (length > 0) {
          frame.id = static_cast<uint8_t>(pending[2]);
          frame.data = pending.substr(3, length - 1);
        }
        pending.erase(0, 2 + length);
        return frame;
      }
    }
    if (!Fill(deadline)) {
      return std::nullopt;
    }
  }
}

// The limit covers all frames read, not each one. Frames that fail the match are kept in skipped
// in order, even when the wait then times out.
std::optional<TcpFrame> TcpFrameClient::WaitFor(const std::function<bool(const TcpFrame&)>& match,
                                                std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::nullopt;
    }
    std::optional<TcpFrame> frame = ReadFrame(left);
    if (!frame) {
      return std::nullopt;
    }
    if (match(*frame)) {
      return frame;
    }
    skipped.push_back(std::move(*frame));
  }
}

std::optional<TcpFrame> TcpFrameClient::WaitForTag(uint8_t id, std::chrono::milliseconds limit) {
  return WaitFor([id](const TcpFrame& f) { return f.id == id; }, limit);
}

// Stops early when the connection closes. A frame still partly received stays in pending.
std::vector<TcpFrame> TcpFrameClient::ReadFor(std::chrono::milliseconds window) {
  std::vector<TcpFrame> frames;
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return frames;
    }
    std::optional<TcpFrame> frame = ReadFrame(left);
    if (!frame) {
      return frames;
    }
    frames.push_back(std::move(*frame));
  }
}

// Data arriving meanwhile is appended to pending, not dropped, so later reads still see it.
bool TcpFrameClient::SeesEnd(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    Fill(deadline);
  }
  return closed;
}

// Data layout is a name-length byte, the name, the match type, the match number high byte first,
// then the replay. "ABC", 2, 300, 1 gives 03 'A' 'B' 'C' 02 01 2C 01.
bool TestDriverStation::SendMatchInfo(std::string_view eventName, uint8_t matchType,
                                      uint16_t matchNumber, uint8_t replayNumber) const {
  std::string data;
  data.push_back(static_cast<char>(eventName.size()));
  data.append(eventName);
  data.push_back(static_cast<char>(matchType));
  data.push_back(static_cast<char>(matchNumber >> 8));
  data.push_back(static_cast<char>(matchNumber & 0xFF));
  data.push_back(static_cast<char>(replayNumber));
  return tcp.SendFrame(7, data);
}

// A count byte, then for each descriptor a gamepad flag of 1 or 0, the type, the outputs, a
// name-length byte and the name.
bool TestDriverStation::SendJoystickDescriptors(const std::vector<Descriptor>& descriptors) const {
  std::string data;
  data.push_back(static_cast<char>(descriptors.size()));
  for (const Descriptor& d : descriptors) {
    data.push_back(static_cast<char>(d.isGamepad ? 1 : 0));
    data.push_back(static_cast<char>(d.gamepadType));
    data.push_back(static_cast<char>(d.supportedOutputs));
    data.push_back(static_cast<char>(d.name.size()));
    data.append(d.name);
  }
  return tcp.SendFrame(18, data);
}

bool TcpPortIsFree(uint16_t port) { return PortIsFree(SOCK_STREAM, port); }
bool UdpPortIsFree(uint16_t port) { return PortIsFree(SOCK_DGRAM, port); }

UdpDsSocket::UdpDsSocket(uint16_t localPort) {
  fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Loopback(localPort);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    if (fd >= 0) close(fd);
    fd = -1;
    return;
  }
  socklen_t length = sizeof(a);
  // With localPort 0 the system picks the port; getsockname reads back the one bound, so Port()
  // reports it. On failure port stays 0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  port = ntohs(a.sin_port);
}

UdpDsSocket::~UdpDsSocket() {
  if (fd >= 0) close(fd);
}

bool UdpDsSocket::Send(std::span<const uint8_t> bytes, uint16_t toPort) const {
  const sockaddr_in to = Loopback(toPort);
  // True only when the whole datagram went out in one sendto.
  return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                sizeof(to)) == static_cast<ssize_t>(bytes.size());
}

std::optional<std::vector<uint8_t>> UdpDsSocket::Receive(std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  // The fd check runs before poll through short-circuit evaluation.
  if (fd < 0 || poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
  // A datagram longer than 2048 bytes is cut to 2048. An empty datagram gives an empty vector,
  // which is not nullopt.
  std::vector<uint8_t> datagram(2048);
  const ssize_t n = recv(fd, datagram.data(), datagram.size(), 0);
  if (n < 0) return std::nullopt;
  datagram.resize(static_cast<size_t>(n));
  return datagram;
}

std::vector<std::vector<uint8_t>> UdpDsSocket::ReceiveFor(std::chrono::milliseconds window) {
  std::vector<std::vector<uint8_t>> all;
  const auto end = std::chrono::steady_clock::now() + window;
  for (auto now = std::chrono::steady_clock::now(); now < end;
       now = std::chrono::steady_clock::now()) {
    // Each wait gets only the rest of the window. The loop ends at the first wait that sees no
    // datagram.
    auto datagram = Receive(std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    if (!datagram) break;
    all.push_back(std::move(*datagram));
  }
  return all;
}

std::string WaitForFreeDsPorts(std::chrono::milliseconds limit) {
  std::string held;
  Eventually(
      [&] {
        held.clear();
        // Checks TCP 1740 and 1741, then UDP 1110 and 1115, in that order. held names the first
        // busy port from the last pass only.
        for (uint16_t port : {kDsTcpPort, kConsolePort}) {
          if (!TcpPortIsFree(port)) {
            held = "TCP port " + std::to_string(port);
            return false;
          }
        }
        for (uint16_t port : {uint16_t{1110}, uint16_t{1115}}) {
          if (!UdpPortIsFree(port)) {
            held = "UDP port " + std::to_string(port);
            return false;
          }
        }
        return true;
      },
      limit);
  return held.empty() ? held : held + " is held by another process; these tests need it free";
}

size_t ThreadCount() { return CountThreadsBesidesLogWriter(); }

size_t WaitForThreadCount(size_t expected) {
  size_t n = ThreadCount();
  // Up to 500 checks 10 ms apart, about 5 s, before the last count is returned unmatched.
  for (int i = 0; i < 500 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = ThreadCount();
  }
  return n;
}

size_t SettledThreadCount() {
  size_t n = ThreadCount();
  int same = 0;
  for (int i = 0; i < 500 && same < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t now = ThreadCount();
    // Any change resets the run. Twenty equal readings 10 ms apart make the 200 ms of stability;
    // after 500 tries the last count is returned anyway.
    same = now == n ? same + 1 : 0;
    n = now;
  }
  return n;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // pred runs at least once, even with a zero limit, and once more after the deadline passes
  // before false is returned. Checks are about 2 ms apart.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds{2});
  }
  return true;
}

}  // namespace test
