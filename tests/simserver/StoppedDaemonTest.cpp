// A program stopped for a while (a debugger, a stalled machine) and continued: the driver
// station's datagrams that waited in the socket meanwhile are history and must not reach the
// program as fresh control; the watchdog acts on the gap first, and the link then follows the
// driver station's current datagrams. The daemon runs in a process of its own, stopped and
// continued with signals.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/StoppedDaemon.h"
#include "support/TestDriverStation.h"

using namespace std::chrono_literals;

namespace {

TEST(StoppedDaemonTest, DatagramsThatWaitedOutAStopAreNotAppliedAndTheWatchdogActsFirst) {
  // Shorter than the disconnect timeout's period plus a little: the datagrams of the stop fit
  // one read pass, so nothing but the daemon's own rule makes the watchdog act before them.
  constexpr auto kStop = 700ms;
  const std::string held = test::WaitForFreeDsPorts();
  ASSERT_TRUE(held.empty()) << held;
  test::RecordingDaemonProcess daemon{PYX_RECORDING_DAEMON};
  ASSERT_GT(daemon.Pid(), 0);
  ASSERT_TRUE(daemon.WaitReady(30s)) << "the daemon did not start:\n" << daemon.Output();
  test::PacedDriverStation ds;
  ASSERT_TRUE(test::Eventually([&] { return daemon.Records().size() >= 20; }))
      << "the driver station's datagrams were not applied before the stop";
  const auto [stopped, continued] = test::StopFor(daemon.Pid(), kStop);
  std::this_thread::sleep_for(600ms);
  const auto dsStopped = test::StopClock::now();
  ds.Stop();
  std::this_thread::sleep_for(100ms);

  const test::StopFigures f = test::Figure(daemon.Records(), ds, stopped, continued, dsStopped);
  EXPECT_EQ(f.staleApplied, 0u) << "datagrams that waited out the stop reached the program";
  EXPECT_FALSE(f.firstAfterHasWatchdog)
      << "the first record after the stop did not withdraw WatchdogActive";
  EXPECT_TRUE(f.followsCurrent) << "the link did not follow the current datagrams";
  EXPECT_LE(f.mayMoveFlips, 1u + 2 * f.lateSends)
      << "the robot was let move, stopped and let move again";
  const std::string out = daemon.Output();
  EXPECT_NE(out.find("control datagrams dropped unapplied"), std::string::npos) << out;
}

}  // namespace
