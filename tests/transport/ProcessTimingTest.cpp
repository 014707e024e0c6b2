#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "pyx/platform/Clock.h"
#include "pyx/transport/ProcessTiming.h"

using namespace std::chrono_literals;

namespace {

// Polls until the condition holds; false after a bound only a broken thread reaches.
bool Eventually(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= limit) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

TEST(ProcessTiming, SettingsSucceedOrFailQuietly) {
  EXPECT_TRUE(ncl::SetupProcessTiming());
  ncl::RestoreTimerResolution();
  // Raising a thread may be refused (no privilege); when it is not, the thread runs at the
  // highest real-time priority or at a better nice value than before.
  std::thread t{[] {
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    const int niceBefore = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    const bool raised = ncl::SetCurrentThreadTimeCritical(40);
    int policy = 0;
    sched_param param{};
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &param), 0);
    const bool realTime =
        policy == SCHED_FIFO && param.sched_priority == sched_get_priority_max(SCHED_FIFO);
    const bool nicer = getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) < niceBefore;
    EXPECT_EQ(raised, realTime || nicer);
  }};
  t.join();
}

TEST(PeriodicThread, CallsAtThePeriodWithoutCatchingUpAfterALateCycle) {
  std::mutex mutex;
  std::vector<uint64_t> starts;
  std::vector<uint64_t> ends;
  ncl::PeriodicThread periodic;
  periodic.Start(10, [&] {
    const uint64_t start = pyx::util::NowMicros();
    size_t n = 0;
    {
      std::scoped_lock lock{mutex};
      starts.push_back(start);
      n = starts.size();
    }
    if (n == 3) {
      std::this_thread::sleep_for(35ms);  // overruns three periods
    }
    std::scoped_lock lock{mutex};
    ends.push_back(pyx::util::NowMicros());
  });
  const auto limit = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::scoped_lock lock{mutex};
      if (starts.size() >= 8) {
        break;
      }
    }
    ASSERT_LT(std::chrono::steady_clock::now(), limit);
    std::this_thread::sleep_for(5ms);
  }
  periodic.Stop();
  std::scoped_lock lock{mutex};
  // The cycle after the late one starts a whole period after it ended: no catch-up burst.
  EXPECT_GE(starts[3] - ends[2], 10'000u);
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GT(starts[i], starts[i - 1]);
  }
}

TEST(PeriodicThread, StopEndsTheThreadAndARestartReplacesIt) {
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  ncl::PeriodicThread periodic;
  periodic.Start(1, [&] { ++first; });
  ASSERT_TRUE(Eventually([&] { return first.load() > 0; }));
  periodic.Start(1, [&] { ++second; });
  const int frozen = first.load();
  ASSERT_TRUE(Eventually([&] { return second.load() > 0; }));
  periodic.Stop();
  EXPECT_EQ(first.load(), frozen);
  const int after = second.load();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(second.load(), after);
}

// Stopping (or restarting) from inside the callback cannot join the thread it runs on: the
// caller gets the resource-deadlock error, the thread still ends after that cycle, and a later
// stop from outside joins it.
TEST(PeriodicThread, StopOrStartFromTheCallbackReportsTheDeadlockAndEndsTheThread) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "Start from the callback" : "Stop from the callback");
    ncl::PeriodicThread periodic;
    std::atomic<int> calls{0};
    std::atomic<int> restarted{0};
    std::atomic<bool> reported{false};
    periodic.Start(1, [&] {
      if (++calls != 2) {
        return;
      }
      try {
        if (restart) {
          periodic.Start(1, [&] { ++restarted; });
        } else {
          periodic.Stop();
        }
      } catch (const std::system_error& e) {
        reported = e.code() == std::errc::resource_deadlock_would_occur;
      }
    });
    EXPECT_TRUE(Eventually([&] { return calls.load() >= 2; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(reported.load());
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(restarted.load(), 0);
    periodic.Stop();
  }
}

// Destroying the object from its own callback cannot join the thread it runs on either: the
// cycle finishes with its state intact, then the thread ends without another cycle and frees
// that state (the callback goes with it and releases what it holds).
TEST(PeriodicThread, DestructionFromTheCallbackEndsTheThreadAfterThatCycle) {
  auto periodic = std::make_unique<ncl::PeriodicThread>();
  auto token = std::make_shared<int>(0);
  const std::weak_ptr<int> held = token;
  std::atomic<int> calls{0};
  std::atomic<bool> destroyed{false};
  periodic->Start(1, [&, token = std::move(token)] {
    if (++calls != 2) {
      return;
    }
    periodic.reset();
    ++*token;  // the callback's own state is still there until it returns
    destroyed = true;
  });
  ASSERT_TRUE(Eventually([&] { return destroyed.load(); }));
  EXPECT_TRUE(Eventually([&] { return held.expired(); })) << "the thread's state was not freed";
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 2);
}
