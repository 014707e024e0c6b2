/*
 * Tests UvDatapath, which binds to an EventLoopRunner's loop and runs callbacks there, and
 * UvDatapathTimer, a one-shot countdown driven by that loop. RunSync called from another thread
 * blocks until the callback has run. Called on the loop thread, RunSync and RunAsync both run
 * inline. Once the runner has stopped, callbacks are skipped without blocking, GetLoop returns
 * null and a new Init fails. Each object prints a destruction line, and the timer's line comes
 * before its datapath's.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "CapturedOutput.h"
#include "LoopbackPeers.h"
#include "pyx/net/EventLoopRunner.h"
#include "pyx/platform/Clock.h"
#include "pyx/transport/UvDatapath.h"

using namespace std::chrono_literals;
using ncl::CommStatus;
using ncl::UvDatapath;
using ncl::UvDatapathTimer;
using wpi::net::uv::Loop;

// The first RunSync comes from the test thread, so done being true right after it returns shows
// the call waited out the 5 ms callback. loopThread keeps the loop's thread id for the nested
// check.
TEST(UvDatapath, RunSyncWaitsFromOutsideAndRunsInlineOnTheLoop) {
  wpi::net::EventLoopRunner runner;
  UvDatapath dp;
  ASSERT_EQ(dp.Init(runner), CommStatus::Ok);
  EXPECT_FALSE(dp.IsOnLoopThread());
  EXPECT_NE(dp.GetLoop(), nullptr);
  std::thread::id loopThread;
  bool done = false;
  dp.RunSync([&](Loop&) {
    std::this_thread::sleep_for(5ms);
    loopThread = std::this_thread::get_id();
    done = true;
  });
  EXPECT_TRUE(done);
  std::vector<int> order;
  // The outer callback already runs on the loop thread, so the nested calls cannot wait for a
  // later turn of the loop. The expected order 1, 2, 3, 4 shows that both the inner RunSync and
  // the RunAsync ran inline, before 4 was pushed.
  dp.RunSync([&](Loop&) {
    EXPECT_TRUE(dp.IsOnLoopThread());
    order.push_back(1);
    dp.RunSync([&](Loop&) {
      EXPECT_EQ(std::this_thread::get_id(), loopThread);
      order.push_back(2);
    });
    dp.RunAsync([&](Loop&) { order.push_back(3); });
    order.push_back(4);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(UvDatapath, AfterTheLoopStoppedNothingRunsAndNothingBlocks) {
  wpi::net::EventLoopRunner runner;
  UvDatapath dp;
  ASSERT_EQ(dp.Init(runner), CommStatus::Ok);
  // The copy is what gets used after Stop, so the stopped state must be visible through a copied
  // datapath too.
  UvDatapath copy = dp;
  runner.Stop();
  bool ran = false;
  // Returning here is part of the check: the loop is stopped, so a wait for this callback could
  // never end.
  copy.RunSync([&](Loop&) { ran = true; });
  copy.RunAsync([&](Loop&) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(copy.GetLoop(), nullptr);
  UvDatapath late;
  EXPECT_EQ(late.Init(runner), CommStatus::Failed);
}

// Whether Init succeeded or failed, leaving the scope prints exactly one destruction line. The
// capture is taken only around the datapath's scope.
TEST(UvDatapath, EveryDestructionIsReportedAlsoAfterAFailedStart) {
  for (const bool startFails : {false, true}) {
    SCOPED_TRACE(startFails ? "failed start" : "bound");
    wpi::net::EventLoopRunner runner;
    if (startFails) {
      runner.Stop();
    }
    test::CaptureStdout();
    {
      UvDatapath dp;
      EXPECT_EQ(dp.Init(runner), startFails ? CommStatus::Failed : CommStatus::Ok);
    }
    const std::string out = test::GetCapturedStdout();
    EXPECT_EQ(out, "Successfully destructed Uv Datapath\n");
  }
}

// The timer callback runs on the loop thread while the test reads its results from its own thread,
// so fired and lastFireUs are atomic.
class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(dp.Init(runner), CommStatus::Ok);
    ASSERT_EQ(timer.Init(dp,
                         [this] {
                           ++fired;
                           lastFireUs = pyx::util::NowMicros();
                         }),
              CommStatus::Ok);
  }
  // Timer calls count only on the loop thread (see CallsFromAnotherThread…), so they go through
  // RunSync. Capturing f by reference is fine because RunSync blocks this thread until f has run.
  void OnLoop(const std::function<void()>& f) {
    dp.RunSync([&](Loop&) { f(); });
  }

  wpi::net::EventLoopRunner runner;
  UvDatapath dp;
  UvDatapathTimer timer;
  std::atomic<int> fired{0};
  std::atomic<uint64_t> lastFireUs{0};
};

TEST_F(TimerTest, RestartingACountdownReplacesIt) {
  // 125 ms at 0 and again at 100 ms gives one call at 225 ms; the times are stretched here so
  // that a loaded machine cannot let the first countdown run out before the restart.
  const uint64_t start = pyx::util::NowMicros();
  OnLoop([&] { timer.UpdateTimeoutTime(500ms); });
  std::this_thread::sleep_for(100ms);
  const uint64_t restart = pyx::util::NowMicros();
  OnLoop([&] { timer.UpdateTimeoutTime(500ms); });
  ASSERT_TRUE(test::Eventually([&] { return fired.load() == 1; }));
  // The restart is at about 100 ms and the countdown is 500 ms, so the single fire lands at 600 ms
  // or later. The first countdown alone would have fired at about 500 ms, only about 400 ms after
  // the restart. The 1 ms margin allows for rounding.
  EXPECT_GE(lastFireUs.load() - restart, 499'000u);
  EXPECT_GE(lastFireUs.load() - start, 599'000u);
  std::this_thread::sleep_for(200ms);  // repeat 0: it does not fire again by itself
  EXPECT_EQ(fired.load(), 1);
}

// The 50 ms countdown is cancelled in the same loop turn that started it. Waiting 120 ms, more
// than twice its length, would reveal a stray fire. The later 40 ms countdown is then measured in
// full from its own start.
TEST_F(TimerTest, CancelStopsTheCountdownAndTheNextUpdateStartsAFullOne) {
  OnLoop([&] {
    timer.UpdateTimeoutTime(50ms);
    timer.CancelCurrentTimeout();
  });
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(fired.load(), 0);
  const uint64_t start = pyx::util::NowMicros();
  OnLoop([&] { timer.UpdateTimeoutTime(40ms); });
  ASSERT_TRUE(test::Eventually([&] { return fired.load() == 1; }));
  EXPECT_GE(lastFireUs.load() - start, 39'000u);
}

TEST_F(TimerTest, CallsFromAnotherThreadPrintAndChangeNothing) {
  OnLoop([&] { timer.UpdateTimeoutTime(400ms); });
  test::CaptureStdout();
  timer.UpdateTimeoutTime(1ms);
  timer.CancelCurrentTimeout();
  const std::string out = test::GetCapturedStdout();
  EXPECT_NE(out.find("UpdateTimeoutTime not called from loop\n"), std::string::npos);
  EXPECT_NE(out.find("CancelCurrentTimeout not called from loop\n"), std::string::npos);
  std::this_thread::sleep_for(20ms);
  // Twenty milliseconds covers the 1 ms countdown that was ignored. The later fire shows the
  // off-loop cancel was ignored too, so the 400 ms countdown ran out as set.
  EXPECT_EQ(fired.load(), 0);  // neither shortened nor cancelled
  ASSERT_TRUE(test::Eventually([&] { return fired.load() == 1; }));
}

// The timer is declared after dp, so it is destroyed first. That is why its line must come first.
// The pending 10 s countdown must not hold up destruction.
TEST(UvDatapathTimerLifetime, DestructionPrintsAfterTheHandlesClosed) {
  wpi::net::EventLoopRunner runner;
  test::CaptureStdout();
  {
    UvDatapath dp;
    ASSERT_EQ(dp.Init(runner), CommStatus::Ok);
    UvDatapathTimer timer;
    ASSERT_EQ(timer.Init(dp, [] {}), CommStatus::Ok);
    dp.RunSync([&](Loop&) { timer.UpdateTimeoutTime(10'000ms); });
  }
  const std::string out = test::GetCapturedStdout();
  const auto timerLine = out.find("Successfully destructed UvDatapathTimer\n");
  const auto datapathLine = out.find("Successfully destructed Uv Datapath\n");
  ASSERT_NE(timerLine, std::string::npos);
  ASSERT_NE(datapathLine, std::string::npos);
  EXPECT_LT(timerLine, datapathLine);
  // Both handles are closed: the loop has no kit handle left but its runner's own.
  int open = 0;
  // Counts the remaining handles on the loop thread. Only the runner's own handle should be left.
  runner.ExecSync([&](Loop& loop) { loop.WalkKitHandles([&](wpi::net::uv::Handle&) { ++open; }); });
  EXPECT_EQ(open, 1);
}

// Init returns Ok on a stopped loop without making a timer. The timer, declared after dp, is
// destroyed first at scope end, and that must return even though the loop no longer runs.
TEST(UvDatapathTimerLifetime, TimerOnAStoppedLoopIsDestroyedWithoutBlocking) {
  wpi::net::EventLoopRunner runner;
  UvDatapath dp;
  ASSERT_EQ(dp.Init(runner), CommStatus::Ok);
  runner.Stop();
  UvDatapathTimer timer;
  EXPECT_EQ(timer.Init(dp, [] {}), CommStatus::Ok);  // no timer was made, nothing to wait for
}
