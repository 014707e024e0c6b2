#pragma once

// What the flood benchmark and the attack figures share: counting the lines the process prints,
// a sender of random datagrams at full speed, and one 50 Hz period of a driver station that
// tallies the replies it gets.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "DsBench.h"
#include "pyx/bench/LoopbackUdp.h"
#include "pyx/platform/Log.h"

namespace pyx::bench {

// The lines the process prints while this lives: stdout goes to a pipe whose lines are counted,
// one write a line as on a terminal.
class PrintedLines {
 public:
  PrintedLines() {
    pyx::util::FlushLog();
    std::fflush(stdout);
    int fds[2];
    if (pipe(fds) != 0) return;
    saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    close(fds[1]);
    readFd = fds[0];
    reader = std::thread{[this] {
      char buf[65536];
      for (ssize_t n = 0; (n = read(readFd, buf, sizeof(buf))) > 0;) {
        lines.fetch_add(static_cast<uint64_t>(std::count(buf, buf + n, '\n')));
      }
    }};
  }
  ~PrintedLines() {
    pyx::util::FlushLog();
    std::fflush(stdout);
    if (saved >= 0) {
      dup2(saved, STDOUT_FILENO);  // the pipe's last writer goes: the reader sees its end
      close(saved);
    }
    if (reader.joinable()) reader.join();
    if (readFd >= 0) close(readFd);
  }
  PrintedLines(const PrintedLines&) = delete;
  PrintedLines& operator=(const PrintedLines&) = delete;

  uint64_t Count() const { return lines.load(); }

 private:
  int saved = -1;
  int readFd = -1;
  std::atomic<uint64_t> lines{0};
  std::thread reader;
};

// Random datagrams of random length (0 to 1399 bytes) at full speed from one loopback port to
// `port`, until destroyed or after kMaxDatagrams.
class Flooder {
 public:
  static constexpr uint64_t kMaxDatagrams = 200'000'000;

  explicit Flooder(uint16_t port)
      : thread{[this, port] {
          const int fd = LoopbackClientSocket();
          const sockaddr_in to = Loopback(port);
          std::mt19937 random{11};
          std::vector<uint8_t> bytes(1400);
          while (!stop.load(std::memory_order_relaxed) && sent.load() < kMaxDatagrams) {
            const size_t length = random() % bytes.size();
            for (size_t i = 0; i < length; i += 4) {
              const uint32_t r = random();
              std::memcpy(&bytes[i], &r, std::min<size_t>(4, bytes.size() - i));
            }
            sendto(fd, bytes.data(), length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
            sent.fetch_add(1, std::memory_order_relaxed);
          }
          close(fd);
        }} {}
  ~Flooder() {
    stop.store(true);
    thread.join();
  }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;

  uint64_t Sent() const { return sent.load(); }

 private:
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread thread;
};

// What a driver station got back.
struct DsTally {
  uint64_t asked = 0;
  uint64_t answered = 0;   // status replies, each sequence counted once
  uint64_t late = 0;       // of those, the ones that came after the next period had begun
  uint64_t colliding = 0;  // error replies "colliding": another sender held the link
  uint64_t estop = 0;      // status replies with the emergency stop set
  uint16_t sequence = 0;
  std::vector<bool> seen = std::vector<bool>(65536, false);

  double Ratio() const {
    return asked ? static_cast<double>(answered) / static_cast<double>(asked) : 0.0;
  }
};

// One driver-station period: sends the next control datagram from `fd` to `to` and reads
// replies until `periodEnd`.
inline void DsPeriod(int fd, const sockaddr_in& to, std::chrono::steady_clock::time_point periodEnd,
                     DsTally& tally) {
  constexpr uint8_t kErrorColliding = 5;
  constexpr uint8_t kStatusEstop = 0x80;
  const auto datagram = ControlDatagram(++tally.sequence);
  sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
         sizeof(to));
  ++tally.asked;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        periodEnd - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    uint8_t reply[1500];
    const ssize_t n = recv(fd, reply, sizeof(reply), 0);
    if (n == 4 && reply[3] == kErrorColliding) ++tally.colliding;
    const uint16_t replied = static_cast<uint16_t>(reply[0] << 8 | reply[1]);
    if (n > 4 && replied <= tally.sequence && !tally.seen[replied]) {
      tally.seen[replied] = true;
      ++tally.answered;
      if (replied != tally.sequence) ++tally.late;
      if ((reply[3] & kStatusEstop) != 0) ++tally.estop;
    }
  }
}

}  // namespace pyx::bench
