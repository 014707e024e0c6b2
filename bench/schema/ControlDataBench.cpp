// Encoding and decoding of a full control message: this library's codecs and Google's C++
// protobuf side by side on the same bytes, with the heap allocations of each operation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "PyxComm.pb.h"
#include "pyx/platform/ByteBuffer.h"
#include "pyx/schema/ProtobufTypes.h"

// ---- Heap allocation counting: every operator new of the process (libprotobuf included) and
// every malloc family call of the statically linked code (the byte buffers and small vectors).
namespace {
std::atomic<size_t> g_allocations{0};
}

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* pointer, size_t size);
void __real_free(void* pointer);
void __wrap_free(void* pointer) { __real_free(pointer); }
void* __wrap_malloc(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_malloc(size);
}
void* __wrap_calloc(size_t count, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_calloc(count, size);
}
void* __wrap_realloc(void* pointer, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __real_realloc(pointer, size);
}
}

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = __real_malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { __real_free(p); }
void operator delete[](void* p) noexcept { __real_free(p); }
void operator delete(void* p, size_t) noexcept { __real_free(p); }
void operator delete[](void* p, size_t) noexcept { __real_free(p); }

namespace {

namespace g = ::pyx::proto;

pyx::ControlData FullControlMessage() {
  pyx::ControlData c;
  c.controlWord = 0x6035;
  c.matchTime = 135;
  c.currentOpMode = (uint64_t{1} << 58) | 0x1234'5678;
  c.gameData = std::string(64, 'G');
  c.joystickCount = 6;
  for (size_t i = 0; i < 6; ++i) {
    pyx::JoystickData& j = c.joysticks[i];
    j.availableAxes = 0x0FFF;
    j.axisCount = 12;
    for (size_t a = 0; a < 12; ++a) j.axes[a] = static_cast<int16_t>(-20000 + 3000 * a + 7 * i);
    j.povCount = 8;
    for (size_t p = 0; p < 8; ++p) j.povs[p] = static_cast<uint8_t>((p * 3 + i) & 0xF);
    j.availableButtons = ~uint64_t{0};
    j.buttonCount = 64;
    j.buttons = 0x0123'4567'89AB'CDEFull ^ i;
    j.touchpadCount = 2;
    for (auto& pad : j.touchpads) {
      pad.fingerCount = 2;
      pad.fingers[0] = {true, 1920, 1080};
      pad.fingers[1] = {false, 300, static_cast<uint16_t>(40 + i)};
    }
  }
  return c;
}

std::vector<uint8_t> EncodedFullControlMessage() {
  pyx::util::SmallByteBuffer<128> buffer;
  pyx::util::PackProtobuf(buffer, FullControlMessage());
  return {buffer.data(), buffer.data() + buffer.size()};
}

void ReportAllocations(benchmark::State& state, size_t before) {
  const size_t allocations = g_allocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// ---- Encoding

void BM_Pack_PackControlData(benchmark::State& state) {
  const pyx::ControlData control = FullControlMessage();
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    pyx::util::SmallByteBuffer<128> buffer;  // as a publisher does per value
    benchmark::DoNotOptimize(pyx::util::PackProtobuf(buffer, control));
    benchmark::DoNotOptimize(buffer.data());
  }
  ReportAllocations(state, before);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * EncodedFullControlMessage().size()));
}
BENCHMARK(BM_Pack_PackControlData);

void BM_Pack_PackControlDataReusedBuffer(benchmark::State& state) {
  const pyx::ControlData control = FullControlMessage();
  pyx::util::SmallByteBuffer<128> buffer;
  pyx::util::PackProtobuf(buffer, control);
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pyx::util::PackProtobuf(buffer, control));
    benchmark::DoNotOptimize(buffer.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Pack_PackControlDataReusedBuffer);

void BM_Pack_GoogleSerializeToArray(benchmark::State& state) {
  const std::vector<uint8_t> bytes = EncodedFullControlMessage();
  g::ProtobufControlData message;
  message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  std::vector<uint8_t> out(message.ByteSizeLong());
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(message.SerializeToArray(out.data(), static_cast<int>(out.size())));
    benchmark::DoNotOptimize(out.data());
  }
  ReportAllocations(state, before);
  if (out != bytes) state.SkipWithError("Google's encoding differs from ours");
}
BENCHMARK(BM_Pack_GoogleSerializeToArray);

void BM_Pack_GoogleSerializeToString(benchmark::State& state) {
  const std::vector<uint8_t> bytes = EncodedFullControlMessage();
  g::ProtobufControlData message;
  message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    std::string out;
    benchmark::DoNotOptimize(message.SerializeToString(&out));
    benchmark::DoNotOptimize(out.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Pack_GoogleSerializeToString);

// ---- Decoding

void BM_Unpack_UnpackFullControlData(benchmark::State& state) {
  const std::vector<uint8_t> bytes = EncodedFullControlMessage();
  PYX_ControlData control{};
  PYX_Joysticks joysticks{};
  PYX_FullControlData target{&control, &joysticks};
  // The decode must not touch the heap: checked on its own, outside the framework's loop.
  const size_t checkStart = g_allocations.load();
  for (int i = 0; i < 100; ++i) pyx::util::UnpackProtobufInto(&target, bytes);
  if (const size_t allocations = g_allocations.load() - checkStart; allocations != 0) {
    state.SkipWithError(
        ("UnpackFullControlData allocated " + std::to_string(allocations) + " times").c_str());
    return;
  }
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(pyx::util::UnpackProtobufInto(&target, bytes));
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
  if (joysticks.joystickCount != 6 || control.gameDataLength != 64) {
    state.SkipWithError("decode result is wrong");
  }
}
BENCHMARK(BM_Unpack_UnpackFullControlData);

void BM_Unpack_UnpackControlData(benchmark::State& state) {
  const std::vector<uint8_t> bytes = EncodedFullControlMessage();
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    auto control = pyx::util::UnpackProtobuf<pyx::ControlData>(bytes);
    benchmark::DoNotOptimize(control);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Unpack_UnpackControlData);

void BM_Unpack_GoogleParseReusedMessage(benchmark::State& state) {
  const std::vector<uint8_t> bytes = EncodedFullControlMessage();
  g::ProtobufControlData message;
  message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
  if (message.joysticks_size() != 6) state.SkipWithError("decode result is wrong");
}
BENCHMARK(BM_Unpack_GoogleParseReusedMessage);

void BM_Unpack_GoogleParseFreshMessage(benchmark::State& state) {
  const std::vector<uint8_t> bytes = EncodedFullControlMessage();
  const size_t before = g_allocations.load();
  for (auto _ : state) {
    g::ProtobufControlData message;
    benchmark::DoNotOptimize(message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
    benchmark::ClobberMemory();
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_Unpack_GoogleParseFreshMessage);

}  // namespace

BENCHMARK_MAIN();
