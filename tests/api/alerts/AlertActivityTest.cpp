// An alert's active topic and the state read back agree after any interleaving of activations
// and deactivations on two threads. The registry runs on an instance of its own with no
// network, so the topic's value is read at once, with no server in between, and many rounds
// fit in a short run. On a loaded machine a round can wait for the scheduler several times:
// the barriers' waiters yield their processor, and a thread that yields to another process's
// busy thread waits for that thread's whole time slice. There the rounds stop at a time limit:
// the race is tried fewer times, but what a round checks stays the same.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "AlertRegistry.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace {

using pyx::api::AlertRegistry;

constexpr int kRounds = 100000;
// Far more than the rounds take on a quiet machine (a few seconds with the thread sanitizer),
// and far less than the test's own time limit: a round that begins before this time ends
// within a few of the scheduler's time slices.
constexpr auto kRoundsTime = std::chrono::seconds(30);
constexpr unsigned kSweepSteps = 400;

TEST(AlertActivity, RacingActivationAndDeactivationLeaveTheTopicAtTheState) {
  wpi::nt::NetworkTableInstance instance = wpi::nt::NetworkTableInstance::Create();
  {
    AlertRegistry registry(instance);
    PYX_Alert* alert = nullptr;
    ASSERT_EQ(registry.Create("Race", "Activity", "text", 1, &alert), PYX_OK);
    wpi::nt::IntegerSubscriber active =
        instance.GetIntegerTopic("/Netcomm/Alerts/Race/1/Activity/active").Subscribe(-1);

    // Each round: one thread activates while the other deactivates, both released at once;
    // then, with both done, the topic's last value must be the state.
    std::barrier start(3);
    std::barrier done(3);
    std::atomic<bool> stop{false};
    // The deactivation starts a little later from round to round, sweeping across the
    // activation's steps (the state's change, then the topic's set).
    auto racer = [&](bool on) {
      for (unsigned round = 0;; ++round) {
        start.arrive_and_wait();
        if (stop.load()) return;
        if (!on) {
          for (volatile unsigned spin = 0; spin < round % kSweepSteps;) spin = spin + 1;
        }
        AlertRegistry::SetActive(*alert, on);
        done.arrive_and_wait();
      }
    };
    std::thread activate(racer, true);
    std::thread deactivate(racer, false);
    int disagreements = 0;
    int rounds = 0;
    const auto end = std::chrono::steady_clock::now() + kRoundsTime;
    for (; rounds < kRounds && std::chrono::steady_clock::now() < end; ++rounds) {
      start.arrive_and_wait();
      done.arrive_and_wait();
      const int64_t since = alert->activeSince.load();
      const int64_t published = active.Get();
      if (published != since) ++disagreements;
      // The next round begins inactive, so that every round can race an activation.
      AlertRegistry::SetActive(*alert, false);
    }
    stop.store(true);
    start.arrive_and_wait();
    activate.join();
    deactivate.join();
    std::printf("%d rounds of %d within the time\n", rounds, kRounds);
    EXPECT_EQ(disagreements, 0) << "rounds whose topic contradicts the alert's state, of "
                                << rounds;
    registry.Destroy(alert);
  }
  wpi::nt::NetworkTableInstance::Destroy(instance);
}

}  // namespace
