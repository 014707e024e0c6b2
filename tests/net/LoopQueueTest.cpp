// The hand-off of work to a loop thread: every piece of work posted with a wake-up runs soon,
// once, in the order each thread posted it, also when posters race the loop's drains (the
// wake-up is signalled after the queue's lock is released, so it can land after the drain
// that already took the work). Work posted without a wake-up rides on the next one, or runs
// once the queue's deferral has passed; an idle queue does not wake its loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pyx/net/EventLoopRunner.h"
#include "pyx/net/LoopQueue.h"
#include "pyx/net/uv/Timer.h"

namespace {

using wpi::net::LoopQueue;

constexpr auto kGenerous = std::chrono::seconds(30);

struct Record {
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::vector<int>> seen;  // per poster, in the order the loop ran its work
  size_t total = 0;
  size_t drains = 0;
};

TEST(LoopQueueTest, RacingPostersLoseNoWorkAndKeepTheirOrder) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 5000;
  wpi::net::EventLoopRunner runner;
  Record record;
  record.seen.resize(kPosters);
  // The queue goes after the loop has stopped, as in the kit.
  std::optional<LoopQueue> holder;
  holder.emplace(runner, [&] {
    std::scoped_lock lock(record.mutex);
    ++record.drains;
  });
  LoopQueue& queue = *holder;
  {
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kPerPoster; ++i) {
          // Some work goes without a wake-up and rides on the next one, as values do.
          const bool wake = i % 3 != 0 || i == kPerPoster - 1;
          queue.Post(
              [&, p, i] {
                std::scoped_lock lock(record.mutex);
                record.seen[p].push_back(i);
                ++record.total;
                record.done.notify_all();
              },
              wake);
          if (i % 64 == 0) std::this_thread::yield();
        }
      });
    }
    for (auto& t : posters) t.join();
    {
      std::unique_lock lock(record.mutex);
      EXPECT_TRUE(record.done.wait_for(lock, kGenerous, [&] {
        return record.total == size_t{kPosters} * kPerPoster;
      })) << "work still queued after the last wake-up: " << record.total;
    }
  }
  runner.ExecSync([&](wpi::net::uv::Loop&) { queue.Close(); });
  runner.Stop();
  holder.reset();
  std::scoped_lock lock(record.mutex);
  EXPECT_GE(record.drains, 1u);
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(record.seen[p].size(), size_t{kPerPoster}) << "poster " << p;
    for (int i = 0; i < kPerPoster; ++i) {
      ASSERT_EQ(record.seen[p][i], i) << "poster " << p << " out of order";
    }
  }
}

// A burst of work queued at once runs in slices: the loop serves its other handles (here a
// timer; in the kit, the sockets whose peers expect an answer) between them, in the burst's order.
TEST(LoopQueueTest, ABurstOfWorkLetsTheLoopServeItsOtherHandlesBetweenSlices) {
  using Clock = std::chrono::steady_clock;
  constexpr int kPieces = 40;
  wpi::net::EventLoopRunner runner;
  std::optional<LoopQueue> holder;
  holder.emplace(runner, nullptr);
  LoopQueue& queue = *holder;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> order;
  std::vector<Clock::time_point> ticks;
  Clock::time_point first{};
  Clock::time_point last{};
  std::shared_ptr<wpi::net::uv::Timer> timer;
  runner.ExecSync([&](wpi::net::uv::Loop& loop) {
    timer = wpi::net::uv::Timer::Create(loop);
    ASSERT_TRUE(timer);
    timer->timeout.connect([&] {
      std::scoped_lock lock(mutex);
      ticks.push_back(Clock::now());
    });
    timer->Start(wpi::net::uv::Timer::Time{1}, wpi::net::uv::Timer::Time{1});
    // Queued from the loop, so that one drain finds the whole burst.
    for (int i = 0; i < kPieces; ++i) {
      queue.Post([&, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::scoped_lock lock(mutex);
        if (i == 0) first = Clock::now();
        last = Clock::now();
        order.push_back(i);
        cv.notify_all();
      });
    }
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, kGenerous, [&] { return order.size() == size_t{kPieces}; }));
  }
  runner.ExecSync([&](wpi::net::uv::Loop&) {
    timer->Close();
    queue.Close();
  });
  runner.Stop();
  holder.reset();
  std::scoped_lock lock(mutex);
  for (int i = 0; i < kPieces; ++i) ASSERT_EQ(order[static_cast<size_t>(i)], i);
  const auto between = std::count_if(ticks.begin(), ticks.end(), [&](Clock::time_point t) {
    return t > first && t < last;
  });
  EXPECT_GT(between, 0) << "the timer waited for the whole burst";
}

TEST(LoopQueueTest, WakeAloneRunsTheDrainedCallback) {
  wpi::net::EventLoopRunner runner;
  std::mutex mutex;
  std::condition_variable cv;
  int drains = 0;
  auto queue = std::make_unique<LoopQueue>(runner, [&] {
    std::scoped_lock lock(mutex);
    ++drains;
    cv.notify_all();
  });
  for (int round = 1; round <= 3; ++round) {
    queue->Wake();
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, kGenerous, [&] { return drains >= round; }));
  }
  runner.ExecSync([&](wpi::net::uv::Loop&) { queue->Close(); });
  runner.Stop();
  queue.reset();
}

TEST(LoopQueueTest, WorkPostedAfterCloseIsDropped) {
  wpi::net::EventLoopRunner runner;
  std::atomic<int> ran{0};
  std::optional<LoopQueue> queue;
  queue.emplace(runner, nullptr);
  runner.ExecSync([&](wpi::net::uv::Loop&) { queue->Close(); });
  // Dropped at once: the work (and what it holds) is gone when Post returns.
  auto held = std::make_shared<int>(0);
  queue->Post([&, held] { ++ran; });
  EXPECT_EQ(held.use_count(), 1);
  queue->Wake();
  runner.ExecSync([](wpi::net::uv::Loop&) {});
  runner.Stop();
  queue.reset();
  EXPECT_EQ(ran.load(), 0);
}

// Counts drains and the work that ran, and when the first piece of work ran.
struct DeferralRecord {
  std::mutex mutex;
  std::condition_variable cv;
  int drains = 0;
  int ran = 0;
  std::chrono::steady_clock::time_point firstRan{};
};

struct DeferredQueue {
  wpi::net::EventLoopRunner runner;
  DeferralRecord record;
  std::optional<LoopQueue> queue;

  DeferredQueue() {
    queue.emplace(runner, [this] {
      std::scoped_lock lock(record.mutex);
      ++record.drains;
    });
  }
  ~DeferredQueue() {
    runner.ExecSync([&](wpi::net::uv::Loop&) { queue->Close(); });
    runner.Stop();
    queue.reset();
  }
  void SetDeferral(std::chrono::microseconds delay) {
    runner.ExecSync([&](wpi::net::uv::Loop&) { queue->SetDeferral(delay); });
  }
  void PostCounted(bool wake) {
    queue->Post(
        [this] {
          std::scoped_lock lock(record.mutex);
          if (record.ran++ == 0) record.firstRan = std::chrono::steady_clock::now();
          record.cv.notify_all();
        },
        wake);
  }
  bool WaitForRan(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(record.mutex);
    return record.cv.wait_for(lock, limit, [&] { return record.ran >= n; });
  }
  int Drains() {
    std::scoped_lock lock(record.mutex);
    return record.drains;
  }
};

TEST(LoopQueueTest, WorkWithoutWakeUpWaitsForTheDeferralOrTheNextWakeUp) {
  using std::chrono::milliseconds;
  {
    // No deferral: it waits for a wake-up however long that takes.
    DeferredQueue q;
    q.PostCounted(false);
    EXPECT_FALSE(q.WaitForRan(1, milliseconds{200}));
    q.queue->Wake();
    EXPECT_TRUE(q.WaitForRan(1, kGenerous));
  }
  {
    // A deferral: it runs after about that long, without any wake-up.
    DeferredQueue q;
    q.SetDeferral(milliseconds{50});
    const auto posted = std::chrono::steady_clock::now();
    q.PostCounted(false);
    q.PostCounted(false);  // rides on the first one's deadline
    ASSERT_TRUE(q.WaitForRan(2, kGenerous));
    {
      std::scoped_lock lock(q.record.mutex);
      EXPECT_GE(q.record.firstRan - posted, milliseconds{45});
    }
    // The expiry that ran it is cleared: the loop does not keep waking for it.
    std::this_thread::sleep_for(milliseconds{20});
    const int drains = q.Drains();
    std::this_thread::sleep_for(milliseconds{150});
    EXPECT_EQ(q.Drains(), drains);
  }
  {
    // A wake-up before the deadline takes the work; the disarmed deadline wakes nothing later.
    DeferredQueue q;
    q.SetDeferral(milliseconds{50});
    q.PostCounted(false);
    q.PostCounted(true);
    ASSERT_TRUE(q.WaitForRan(2, kGenerous));
    // The drained callback runs after the batch's work.
    const auto limit = std::chrono::steady_clock::now() + kGenerous;
    while (q.Drains() == 0 && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(milliseconds{1});
    }
    const int drains = q.Drains();
    ASSERT_GE(drains, 1);
    std::this_thread::sleep_for(milliseconds{150});
    EXPECT_EQ(q.Drains(), drains);
  }
}

TEST(LoopQueueTest, IdleQueueWithADeferralDoesNotWakeItsLoop) {
  DeferredQueue q;
  q.SetDeferral(std::chrono::milliseconds{5});
  std::this_thread::sleep_for(std::chrono::milliseconds{200});
  EXPECT_EQ(q.Drains(), 0);
}

TEST(LoopQueueTest, RacingPostersWithoutWakeUpsAllRunByTheDeferral) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 3000;
  DeferredQueue q;
  q.SetDeferral(std::chrono::microseconds{200});
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < kPerPoster; ++i) {
        q.PostCounted(false);
        if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds{50});
      }
    });
  }
  for (auto& t : posters) t.join();
  EXPECT_TRUE(q.WaitForRan(kPosters * kPerPoster, kGenerous))
      << "work posted without a wake-up was left without a deadline";
}

}  // namespace
