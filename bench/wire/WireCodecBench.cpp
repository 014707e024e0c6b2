// Cost of the per-value work on the network path: one value set on a client travels as a
// MessagePack message inside a masked WebSocket frame, and the server unmasks, parses and
// re-encodes it for each subscriber. Control messages (JSON) are measured per announce.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pyx/net/websocket/Frame.h"
#include "pyx/nt/wire/BinaryMessages.h"
#include "pyx/nt/wire/TextMessages.h"

namespace {

namespace ws = pyx::net::ws;
namespace wire = pyx::nt::wire;

// One value message (a double) in a frame of its own, client to server and back.
void BM_SingleValueRoundTrip(benchmark::State& state) {
  pyx::util::SmallByteBuffer<64> message;
  uint8_t frame[64];
  const ws::MaskKey key = ws::MakeMaskKey();
  ws::FrameParser server(ws::Endpoint::kServer);
  wire::BinaryDecoder decoder;
  wire::BinaryMessage decoded;
  uint64_t time = 1;
  for (auto _ : state) {
    message.clear();
    wire::AppendBinaryMessage(message, 7, ++time, wire::WireValue::Double(1.5));
    const size_t size = ws::WriteFrame(frame, ws::Opcode::kBinary, message.bytes(), &key);
    std::span<uint8_t> input(frame, size);
    const ws::FrameEvent event = server.Next(input);
    decoder.Reset(event.payload);
    decoder.Next(decoded);
    benchmark::DoNotOptimize(decoded.timestamp);
  }
}
BENCHMARK(BM_SingleValueRoundTrip);

// A frame of many value messages, decoded.
void BM_DecodeValueFrame(benchmark::State& state) {
  pyx::util::SmallByteBuffer<4096> frame;
  const double doubles[] = {1, 2, 3, 4};
  for (int64_t i = 0; i < state.range(0); ++i) {
    if (i % 2 == 0) {
      wire::AppendBinaryMessage(frame, i, 1000 + i, wire::WireValue::Double(0.5 * i));
    } else {
      wire::AppendBinaryMessage(frame, i, 1000 + i, wire::WireValue::DoubleArray(doubles));
    }
  }
  wire::BinaryDecoder decoder;
  wire::BinaryMessage message;
  for (auto _ : state) {
    decoder.Reset(frame.bytes());
    while (decoder.Next(message) == wire::BinaryStatus::kMessage) {
      benchmark::DoNotOptimize(message.id);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeValueFrame)->Arg(64);

// A 64 KiB masked frame fed in 1460-byte segments, as TCP delivers it.
void BM_ParseSegmentedFrame(benchmark::State& state) {
  std::vector<uint8_t> payload(64 << 10, 0x5A);
  const ws::MaskKey key = ws::MakeMaskKey();
  std::vector<uint8_t> frame(payload.size() + ws::kMaxFrameHeaderBytes);
  frame.resize(ws::WriteFrame(frame, ws::Opcode::kBinary, payload, &key));
  std::vector<uint8_t> work(frame.size());
  ws::FrameParser parser(ws::Endpoint::kServer);
  for (auto _ : state) {
    std::copy(frame.begin(), frame.end(), work.begin());
    for (size_t offset = 0; offset < work.size(); offset += 1460) {
      std::span<uint8_t> input(work.data() + offset, std::min<size_t>(1460, work.size() - offset));
      while (!input.empty()) benchmark::DoNotOptimize(parser.Next(input).payload.size());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ParseSegmentedFrame);

// Announces: written by the server and parsed by a client.
void BM_AnnounceTextFrame(benchmark::State& state) {
  std::vector<wire::ServerMessage> parsed;
  wire::TextFrameWriter writer;
  for (auto _ : state) {
    writer.Clear();
    for (int64_t i = 0; i < state.range(0); ++i) {
      writer.Add(wire::ServerMessage{wire::AnnounceMessage{
          "/Netcomm/Control/Topic" + std::to_string(i), i, "double", {{"retained", true}}, i}});
    }
    parsed.clear();
    wire::ParseServerMessages(writer.Finish(), parsed);
    benchmark::DoNotOptimize(parsed.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AnnounceTextFrame)->Arg(32);

}  // namespace

BENCHMARK_MAIN();
