/*
 * Exercises EventLoopRunner from the outside. ExecSync runs its function on a separate loop thread
 * and returns only once it has finished, and calls made from the loop thread itself run inline.
 * ExecAsync work runs later, in posting order. Stop closes the loop's open handles, after which
 * Exec calls neither run nor block. Several threads waiting in ExecSync at once all return. Each
 * test owns its own runner, so no state is shared between tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pyx/net/EventLoopRunner.h"
#include "pyx/net/uv/Timer.h"
#include "pyx/platform/ManualResetEvent.h"

using namespace std::chrono_literals;
using wpi::net::EventLoopRunner;
using wpi::net::uv::Loop;

TEST(EventLoopRunner, ExecSyncRunsOnTheLoopThreadAndWaits) {
  EventLoopRunner runner;
  std::thread::id loopThread;
  bool ran = false;
  runner.ExecSync([&](Loop& loop) {
    loopThread = std::this_thread::get_id();
    EXPECT_TRUE(loop.IsLoopThread());
    // The sleep makes an early return visible: if ExecSync came back before the function ended,
    // ran would still be false below.
    std::this_thread::sleep_for(10ms);
    ran = true;
  });
  EXPECT_TRUE(ran);
  EXPECT_NE(loopThread, std::this_thread::get_id());
  // Checked from the test thread, which is never the loop thread.
  EXPECT_FALSE(runner.IsLoopThread());
}

TEST(EventLoopRunner, ExecOnTheLoopThreadRunsInline) {
  EventLoopRunner runner;
  std::vector<int> order;
  runner.ExecSync([&](Loop&) {
    order.push_back(1);
    // On the loop thread both calls run at once rather than queueing or deadlocking, so 2 and 3
    // land between 1 and 4.
    runner.ExecSync([&](Loop&) { order.push_back(2); });
    runner.ExecAsync([&](Loop&) { order.push_back(3); });
    order.push_back(4);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(EventLoopRunner, ExecAsyncRunsLaterInOrderOfPosting) {
  EventLoopRunner runner;
  wpi::util::ManualResetEvent done;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    runner.ExecAsync([&order, i](Loop&) { order.push_back(i); });
  }
  // Posted after the 50 pieces, so it runs last; once done is set, all 50 have run.
  runner.ExecAsync([&](Loop&) { done.Set(); });
  ASSERT_TRUE(done.WaitFor(10s));
  // A round trip through the loop before order is read from this thread.
  runner.ExecSync([](Loop&) {});
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(order[static_cast<size_t>(i)], i);
  }
}

TEST(EventLoopRunner, StopClosesKitHandlesAndLaterCallsNeitherRunNorBlock) {
  EventLoopRunner runner;
  std::atomic<bool> closed{false};
  runner.ExecSync([&](Loop& loop) {
    auto timer = wpi::net::uv::Timer::Create(loop);
    ASSERT_TRUE(timer);
    timer->closed.connect([&] { closed = true; });
    // A 60-second repeating timer keeps the handle open, so only Stop closing it can set closed.
    timer->Start(wpi::net::uv::Timer::Time{60'000}, wpi::net::uv::Timer::Time{60'000});
  });
  runner.Stop();
  EXPECT_TRUE(closed.load());
  bool ran = false;
  // After Stop neither call runs its function, and ExecSync must return rather than wait on a
  // stopped loop.
  runner.ExecSync([&](Loop&) { ran = true; });
  runner.ExecAsync([&](Loop&) { ran = true; });
  EXPECT_FALSE(ran);
  runner.Stop();  // idempotent
}

TEST(EventLoopRunner, ManyThreadsWaitingTogetherAllReturn) {
  EventLoopRunner runner;
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  // 4 threads of 200 calls give 800 increments, and every call must return while others wait
  // alongside it.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        runner.ExecSync([&](Loop&) { ++count; });
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(count.load(), 800);
}
