// Latency of the in-process paths of the NetworkTables kit on one instance:
//   set -> listener callback (through the instance's listener thread), and
//   set -> Get on a subscriber (same thread).
// Each reports the median and the 99th percentile in microseconds as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "pyx/bench/LatencyReport.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace {

using Clock = std::chrono::steady_clock;
using pyx::bench::ReportPercentiles;
using wpi::nt::NetworkTableInstance;

// The listener records when it ran, so each sample spans from just before Set until the callback
// on the listener thread.
void BM_SetToListenerCallback(benchmark::State& state) {
  auto inst = NetworkTableInstance::Create();
  auto topic = inst.GetDoubleTopic("/Netcomm/Control/ControlData");
  wpi::nt::PubSubOptions streaming;
  streaming.periodic = 0.005;
  streaming.sendAll = true;
  streaming.keepDuplicates = true;
  // Every value is kept and sent, so each Set should produce one callback.
  auto sub = topic.Subscribe(0.0, streaming);
  auto pub = topic.Publish(streaming);
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> deliveredAtNanos{0};
  // kValueLocal fires for values set on this same instance.
  inst.AddListener(sub, wpi::nt::EventFlags::kValueLocal, [&](const wpi::nt::Event&) {
    deliveredAtNanos.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    // The release increment pairs with the acquire load in the wait loop, which makes the relaxed
    // timestamp store visible to the timing thread.
    delivered.fetch_add(1, std::memory_order_release);
  });
  std::vector<double> micros;
  // Reserving up front keeps vector growth out of the timed loop.
  micros.reserve(1 << 16);
  int64_t sent = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    pub.Set(static_cast<double>(sent));
    ++sent;
    while (delivered.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    // The stored count is in Clock::duration units and is rebuilt with the same units.
    auto end = Clock::time_point(Clock::duration(deliveredAtNanos.load(std::memory_order_relaxed)));
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  ReportPercentiles(state, micros);
  NetworkTableInstance::Destroy(inst);
}
BENCHMARK(BM_SetToListenerCallback)->UseRealTime();

// Baseline for the above: a bare hand-over to a thread sleeping on a condition variable, the
// wake-up that every listener callback pays when its thread was idle.
void BM_BareThreadWakeup(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable wake;
  int64_t requested = 0;
  bool stop = false;
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> deliveredAtNanos{0};
  std::thread worker([&] {
    std::unique_lock lock(mutex);
    int64_t seen = 0;
    while (true) {
      // The predicate covers both spurious wake-ups and a notify that arrives before the wait
      // starts.
      wake.wait(lock, [&] { return stop || requested > seen; });
      if (stop) return;
      seen = requested;
      deliveredAtNanos.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      delivered.store(seen, std::memory_order_release);
    }
  });
  std::vector<double> micros;
  micros.reserve(1 << 16);
  int64_t sent = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    {
      std::scoped_lock lock(mutex);
      // requested is written under the mutex so the worker's predicate cannot miss it.
      requested = ++sent;
    }
    wake.notify_one();
    while (delivered.load(std::memory_order_acquire) < sent) std::this_thread::yield();
    auto end = Clock::time_point(Clock::duration(deliveredAtNanos.load(std::memory_order_relaxed)));
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  {
    std::scoped_lock lock(mutex);
    // stop is also set under the mutex, so the worker sees it and returns, and join completes.
    stop = true;
  }
  wake.notify_one();
  worker.join();
  ReportPercentiles(state, micros);
}
BENCHMARK(BM_BareThreadWakeup)->UseRealTime();

// Measures Set followed by Get on the same thread, with default options and no listener.
void BM_SetThenGet(benchmark::State& state) {
  auto inst = NetworkTableInstance::Create();
  auto topic = inst.GetDoubleTopic("/sys/battery");
  auto sub = topic.Subscribe(0.0);
  auto pub = topic.Publish();
  std::vector<double> micros;
  // This same-thread loop runs many more iterations than the listener benchmarks, hence the larger
  // reservation.
  micros.reserve(1 << 20);
  double value = 0.0;
  for (auto _ : state) {
    auto start = Clock::now();
    pub.Set(value);
    double got = sub.Get();
    auto end = Clock::now();
    // Keeps the read value from being optimised away.
    benchmark::DoNotOptimize(got);
    value += 1.0;
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  ReportPercentiles(state, micros);
  NetworkTableInstance::Destroy(inst);
}
BENCHMARK(BM_SetThenGet);

}  // namespace

BENCHMARK_MAIN();
