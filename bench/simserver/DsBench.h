#pragma once

// What the simulated server's latency benchmarks share: the control datagram they send, the
// driver station's 50 Hz pacing, and the bare loopback UDP ping-pong they are measured against
// in the same run (paced the same way when argument 1 asks for it).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <thread>
#include <vector>

#include "pyx/bench/LatencyReport.h"
#include "pyx/bench/LoopbackUdp.h"
#include "pyx/simserver/Crc32c.h"

namespace pyx::bench {

inline constexpr auto kDsPeriod = std::chrono::milliseconds(20);

// A version 2 control datagram, enabled, with one joystick, CRCs filled in.
inline std::vector<uint8_t> ControlDatagram(uint16_t sequence) {
  // Tag 43: two 16-bit axes, 16 buttons, one POV.
  static constexpr uint8_t kStick[] = {11, 43, 2, 0x00, 0x64, 0xFF, 0x9C, 16, 0x00, 0x01, 1, 0x01};
  std::vector<uint8_t> d(32 + sizeof(kStick), 0);
  d[0] = static_cast<uint8_t>(sequence >> 8);
  d[1] = static_cast<uint8_t>(sequence);
  d[2] = 2;
  d[3] = 0x04;
  std::copy(std::begin(kStick), std::end(kStick), d.begin() + 32);
  const uint32_t payload = pyx::Crc32c(d.data() + 32, static_cast<uint32_t>(d.size() - 32), 0);
  for (int i = 0; i < 4; ++i) d[24 + i] = static_cast<uint8_t>(payload >> (8 * i));
  const uint32_t header = pyx::Crc32c(d.data(), 28, 0);
  for (int i = 0; i < 4; ++i) d[28 + i] = static_cast<uint8_t>(header >> (8 * i));
  return d;
}

// With argument 1 set, sleeps until the next 50 Hz tick, so every thread on the path has slept
// a whole period, as with a real driver station.
inline void Pace(benchmark::State& state, std::chrono::steady_clock::time_point& next) {
  if (state.range(0) == 0) return;
  next += kDsPeriod;
  std::this_thread::sleep_until(next);
}

inline void PacedUdpPingPong(benchmark::State& state) {
  BareUdpEcho echo;
  const int fd = LoopbackClientSocket();
  char buf[64] = {};
  std::vector<double> micros;
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Pace(state, next);
    if (!UdpRoundTrip(fd, echo.Address(), buf, 44, micros)) {
      state.SkipWithError("echo lost");
      break;
    }
  }
  close(fd);
  ReportPercentiles(state, micros);
}

}  // namespace pyx::bench
