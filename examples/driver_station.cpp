// The project's scripted driver station: it speaks the driver-station protocol to a robot on
// this machine for a few seconds and shows the traffic. Over UDP it sends version 2 control
// datagrams at 50 Hz to port 1110 (disabled, then enabled with a moving joystick, then
// disabled again) and prints the replies once a second; over TCP (port 1740) it says it is
// ready and prints the console lines and the operating modes the robot program sends.
//
// Usage: example_driver_station [seconds]   (default 6)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pyx/simserver/Crc32c.h"
#include "pyx/simserver/UdpPacket.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint16_t kRobotUdpPort = 1110;
constexpr uint16_t kRobotTcpPort = 1740;
constexpr uint8_t kTcpConsoleLine = 12;
constexpr uint8_t kTcpOpModeList = 19;
constexpr uint8_t kTcpReady = 254;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

void PutLe32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One version 2 control datagram: header with CRCs, then a form-43 joystick of two axes.
std::vector<uint8_t> ControlDatagram(uint16_t sequence, bool enabled, uint16_t matchTime, int16_t x,
                                     int16_t y) {
  std::vector<uint8_t> d(pyx::kDsV2HeaderSize, 0);
  d[0] = static_cast<uint8_t>(sequence >> 8);
  d[1] = static_cast<uint8_t>(sequence);
  d[2] = pyx::kUdpVersion2;
  d[3] = enabled ? 0x04 : 0x00;  // mode 0, enable bit
  d[5] = 1;                      // alliance station
  d[6] = static_cast<uint8_t>(matchTime);
  d[7] = static_cast<uint8_t>(matchTime >> 8);
  // Tag 43: axis count, the axes, button count 4 and their byte, POV count 0.
  const uint8_t stick[] = {9,
                           43,
                           2,
                           static_cast<uint8_t>(x >> 8),
                           static_cast<uint8_t>(x),
                           static_cast<uint8_t>(y >> 8),
                           static_cast<uint8_t>(y),
                           4,
                           0x05,
                           0};
  d.resize(pyx::kDsV2HeaderSize + sizeof(stick));
  std::copy(std::begin(stick), std::end(stick), d.begin() + pyx::kDsV2HeaderSize);
  PutLe32(d, pyx::kDsV2PayloadCrcOffset,
          pyx::Crc32c(d.data() + pyx::kDsV2HeaderSize,
                      static_cast<uint32_t>(d.size() - pyx::kDsV2HeaderSize), 0));
  PutLe32(d, pyx::kDsV2HeaderCrcOffset, pyx::Crc32c(d.data(), pyx::kDsV2HeaderCrcOffset, 0));
  return d;
}

void PrintReply(const uint8_t* bytes, size_t size, size_t repliesSoFar) {
  const auto parsed = pyx::ParseUdpPacket(pyx::UdpDirection::RobotToDs, {bytes, size});
  if (!parsed) {
    std::printf("ds: unreadable reply of %zu bytes\n", size);
    return;
  }
  if (parsed->kind == pyx::UdpHeaderKind::RobotError) {
    std::printf("ds: error reply, code %u\n", bytes[3]);
    return;
  }
  std::string tags;
  for (const auto& tag : parsed->tags) tags += " " + std::to_string(tag.id);
  std::printf("ds: reply %zu: status 0x%02X (%s%s), robot program %s, battery %u.%02u V, tags:%s\n",
              repliesSoFar, bytes[3], bytes[3] & 0x04 ? "enabled" : "disabled",
              bytes[3] & 0x80 ? ", e-stopped" : "", bytes[4] & 0x40 ? "running" : "absent",
              bytes[5], bytes[6] * 100 / 256, tags.empty() ? " none" : tags.c_str());
}

// Reads whatever TCP frames arrived and prints the interesting ones.
void ReadTcp(int fd, std::string& pending) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
  }
  while (pending.size() >= 2) {
    const size_t length = static_cast<uint8_t>(pending[0]) << 8 | static_cast<uint8_t>(pending[1]);
    if (pending.size() < 2 + length) break;
    if (length > 0) {
      const auto id = static_cast<uint8_t>(pending[2]);
      const std::string data = pending.substr(3, length - 1);
      if (id == kTcpConsoleLine && data.size() >= 6) {
        std::printf("ds: console: %s\n", data.substr(6).c_str());
      } else if (id == kTcpOpModeList) {
        std::printf("ds: the robot program offers its operating modes (%zu bytes)\n", data.size());
      }
    }
    pending.erase(0, 2 + length);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  const int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local = Loopback(0);
  bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  const sockaddr_in robot = Loopback(kRobotUdpPort);

  // The TCP side: connect (retrying while the robot program starts) and say we are ready.
  int tcp = -1;
  const auto start = Clock::now();
  while (tcp < 0 && Clock::now() - start < std::chrono::seconds(10)) {
    tcp = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in to = Loopback(kRobotTcpPort);
    if (connect(tcp, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
      close(tcp);
      tcp = -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (tcp < 0) {
    std::fprintf(stderr, "ds: no robot on this machine (TCP port 1740)\n");
    return 1;
  }
  const char ready[] = {0, 1, static_cast<char>(kTcpReady)};
  send(tcp, ready, sizeof(ready), 0);
  std::printf("ds: connected; sending control datagrams at 50 Hz for %.0f s\n", seconds);

  std::string pending;
  size_t replies = 0;
  uint16_t sequence = 0;
  auto next = Clock::now();
  const auto begin = next;
  auto lastPrint = begin - std::chrono::seconds(1);
  bool lastEnabled = false;
  while (Clock::now() - begin < std::chrono::duration<double>(seconds)) {
    const double t = std::chrono::duration<double>(Clock::now() - begin).count();
    const bool enabled = t > seconds * 0.25 && t < seconds * 0.75;
    if (enabled != lastEnabled) {
      std::printf("ds: %s the robot\n", enabled ? "enabling" : "disabling");
      lastEnabled = enabled;
    }
    const auto x = static_cast<int16_t>(std::sin(t * 3) * 30000);
    const auto y = static_cast<int16_t>(std::cos(t * 3) * 30000);
    const auto datagram = ControlDatagram(++sequence, enabled, static_cast<uint16_t>(t), x, y);
    sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&robot),
           sizeof(robot));

    uint8_t reply[1500];
    pollfd p{udp, POLLIN, 0};
    if (poll(&p, 1, 15) > 0) {
      const ssize_t n = recv(udp, reply, sizeof(reply), 0);
      if (n > 0) {
        ++replies;
        if (Clock::now() - lastPrint >= std::chrono::seconds(1)) {
          lastPrint = Clock::now();
          PrintReply(reply, static_cast<size_t>(n), replies);
        }
      }
    }
    ReadTcp(tcp, pending);
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
  }
  std::printf("ds: done: %u datagrams sent, %zu replies\n", sequence, replies);
  close(tcp);
  close(udp);
  return replies > 0 ? 0 : 1;
}
