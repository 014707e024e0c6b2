// The per-datagram cost of the control path: splitting a full control datagram and decoding
// its tags into a snapshot, and the CRC-32C of a whole 1480-byte datagram buffer.

#include <benchmark/benchmark.h>

#include <vector>

#include "pyx/simserver/ControlTags.h"
#include "pyx/simserver/Crc32c.h"
#include "pyx/simserver/UdpPacket.h"

namespace {

constexpr size_t kDatagramBuffer = 1480;

void AppendTag(std::vector<uint8_t>& out, uint8_t id, const std::vector<uint8_t>& data) {
  out.push_back(static_cast<uint8_t>(data.size() + 1));
  out.push_back(id);
  out.insert(out.end(), data.begin(), data.end());
}

void StoreLittle32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A version 2 control datagram with match time, game data and six form-44 joysticks, each with
// all 12 axes, two touchpads of two fingers and 64 buttons; CRCs filled in.
std::vector<uint8_t> FullControlDatagram() {
  std::vector<uint8_t> datagram(pyx::kDsV2HeaderSize, 0);
  datagram[2] = pyx::kUdpVersion2;
  datagram[3] = 0x04;
  AppendTag(datagram, pyx::kTagMatchTime, {0x42, 0x70, 0x00, 0x00});
  AppendTag(datagram, pyx::kTagGameData, {'L', 'R', 'L'});
  for (uint8_t stick = 0; stick < 6; ++stick) {
    std::vector<uint8_t> tag = {0xFF, 0x1F};  // wide mask: axes 0 to 11
    for (uint8_t axis = 0; axis < 12; ++axis) {
      tag.push_back(static_cast<uint8_t>(axis * 10));
      tag.push_back(stick);
    }
    tag.push_back(0xEE);  // two touchpads, two fingers each, all down
    for (uint8_t finger = 0; finger < 4; ++finger) {
      tag.insert(tag.end(), {0x01, finger, 0x02, stick});
    }
    for (uint8_t b = 0; b < 16; ++b) tag.push_back(static_cast<uint8_t>(0xF0 | (b & 0x0F)));
    AppendTag(datagram, 44, tag);
  }
  const uint32_t payloadCrc =
      pyx::Crc32c(datagram.data() + pyx::kDsV2HeaderSize,
                  static_cast<uint32_t>(datagram.size() - pyx::kDsV2HeaderSize), 0);
  StoreLittle32(datagram, pyx::kDsV2PayloadCrcOffset, payloadCrc);
  StoreLittle32(datagram, pyx::kDsV2HeaderCrcOffset,
                pyx::Crc32c(datagram.data(), pyx::kDsV2HeaderCrcOffset, 0));
  return datagram;
}

void BM_ParseAndDecodeSixForm44Joysticks(benchmark::State& state) {
  const std::vector<uint8_t> datagram = FullControlDatagram();
  bool wallClockSet = false;
  for (auto _ : state) {
    auto parsed = pyx::ParseUdpPacket(pyx::UdpDirection::DsToRobot, datagram);
    pyx::ControlData snapshot;
    const auto result = pyx::DecodeControlTags(*parsed, snapshot, wallClockSet);
    benchmark::DoNotOptimize(snapshot);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
  state.counters["datagram_bytes"] = static_cast<double>(datagram.size());
}
BENCHMARK(BM_ParseAndDecodeSixForm44Joysticks);

// The same with both CRC checks of a version 2 datagram, as the daemon runs them.
void BM_ParseCheckAndDecodeSixForm44Joysticks(benchmark::State& state) {
  const std::vector<uint8_t> datagram = FullControlDatagram();
  bool wallClockSet = false;
  for (auto _ : state) {
    auto parsed = pyx::ParseUdpPacket(pyx::UdpDirection::DsToRobot, datagram);
    const uint32_t payloadCrc =
        pyx::Crc32c(parsed->payload.data(), static_cast<uint32_t>(parsed->payload.size()), 0);
    const uint32_t headerCrc = pyx::Crc32c(parsed->header.data(), pyx::kDsV2HeaderCrcOffset, 0);
    benchmark::DoNotOptimize(payloadCrc);
    benchmark::DoNotOptimize(headerCrc);
    pyx::ControlData snapshot;
    const auto result = pyx::DecodeControlTags(*parsed, snapshot, wallClockSet);
    benchmark::DoNotOptimize(snapshot);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * datagram.size()));
}
BENCHMARK(BM_ParseCheckAndDecodeSixForm44Joysticks);

template <uint32_t (*Crc)(const uint8_t*, uint32_t, uint32_t)>
void BM_Crc32c(benchmark::State& state) {
  if (Crc == &pyx::Crc32cHardware && !pyx::Crc32cHardwareAvailable()) {
    state.SkipWithError("no CRC-32C instruction on this processor");
    return;
  }
  std::vector<uint8_t> buffer(kDatagramBuffer);
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(i * 31 + 7);
  for (auto _ : state) {
    benchmark::DoNotOptimize(Crc(buffer.data(), kDatagramBuffer, 0));
  }
  // Rate counters are per second; dividing the bytes by 1e9 gives bytes per nanosecond.
  state.counters["bytes_per_ns"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kDatagramBuffer / 1e9, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Crc32c<pyx::Crc32cHardware>)->Name("BM_Crc32c1480/hardware");
BENCHMARK(BM_Crc32c<pyx::Crc32cPortable>)->Name("BM_Crc32c1480/portable");

}  // namespace

BENCHMARK_MAIN();
