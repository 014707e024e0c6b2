// Every way into a loop from another thread (the runner's Exec calls, the cross-thread call and
// wake-up handles) with the loop at real-time priority and the whole process on one CPU: each
// piece of work must run soon after it was posted, never after the loop has spun waiting for
// the poster to finish its post.

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "OneCpu.h"
#include "pyx/net/EventLoopRunner.h"
#include "pyx/net/uv/Async.h"

using namespace std::chrono_literals;
using wpi::net::EventLoopRunner;
using wpi::net::uv::Loop;

namespace {

constexpr auto kLoad = 1500ms;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The longest delay seen between a post and the moment its work ran, per way in.
struct Longest {
  std::atomic<int64_t> ns{0};
  std::atomic<int> count{0};
  void Record(int64_t posted) {
    const int64_t delay = NowNs() - posted;
    int64_t seen = ns.load();
    while (delay > seen && !ns.compare_exchange_weak(seen, delay)) {
    }
    ++count;
  }
};

}  // namespace

TEST(RealTimeLoop, EveryHandOffFromAnOrdinaryThreadOnTheSameCpuRunsPromptly) {
  const bool realTime = test::RealTimeAllowed() && !test::kSanitizerRuntime;
  if (!realTime) {
    std::printf(
        "%s: the loop runs at an ordinary priority and the hand-offs are exercised "
        "without the real-time preemption\n",
        test::kSanitizerRuntime ? "built with a sanitizer"
                                : "real-time priority is not permitted here");
  }
  test::PinnedProcess pin;
  ASSERT_TRUE(pin.pinned()) << "the process could not be pinned to one CPU";

  EventLoopRunner runner;
  Longest execAsync;
  Longest execSync;
  Longest call;
  Longest wake;
  std::atomic<int64_t> wakePosted{0};
  std::shared_ptr<wpi::net::uv::AsyncFunction<void(int64_t)>> function;
  std::shared_ptr<wpi::net::uv::Async> async;
  runner.ExecSync([&](Loop& loop) {
    if (realTime) {
      EXPECT_TRUE(test::RaiseToRealTime());
    }
    function = wpi::net::uv::AsyncFunction<void(int64_t)>::Create(
        loop, [&](wpi::util::promise<void> done, int64_t posted) {
          call.Record(posted);
          done.set_value();
        });
    async = wpi::net::uv::Async::Create(loop);
    async->wakeup.connect([&] { wake.Record(wakePosted.load()); });
  });
  ASSERT_TRUE(function && async);

  std::atomic<bool> running{true};
  std::vector<std::thread> posters;
  posters.emplace_back([&] {
    while (running) {
      const int64_t posted = NowNs();
      runner.ExecAsync([&, posted](Loop&) { execAsync.Record(posted); });
      std::this_thread::sleep_for(50us);
    }
  });
  posters.emplace_back([&] {
    while (running) {
      const int64_t posted = NowNs();
      runner.ExecSync([&, posted](Loop&) { execSync.Record(posted); });
      std::this_thread::sleep_for(50us);
    }
  });
  posters.emplace_back([&] {
    while (running) {
      (*function)(NowNs()).wait();
      std::this_thread::sleep_for(50us);
    }
  });
  posters.emplace_back([&] {
    while (running) {
      wakePosted = NowNs();
      async->Send();
      std::this_thread::sleep_for(200us);
    }
  });
  std::this_thread::sleep_for(kLoad);
  running = false;
  for (auto& t : posters) {
    t.join();
  }
  runner.Stop();

  const struct {
    const char* name;
    const Longest& longest;
  } ways[] = {
      {"ExecAsync", execAsync}, {"ExecSync", execSync}, {"AsyncFunction", call}, {"Async", wake}};
  for (const auto& way : ways) {
    std::printf("%s: %d hand-offs, longest %.3f ms\n", way.name, way.longest.count.load(),
                static_cast<double>(way.longest.ns.load()) / 1e6);
    EXPECT_GT(way.longest.count.load(), 10) << way.name;
    if (realTime) {
      EXPECT_LT(way.longest.ns.load(), test::kLongestHandOffNs) << way.name;
    }
  }
}
