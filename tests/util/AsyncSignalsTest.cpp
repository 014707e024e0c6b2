// Where asynchronous signals are taken: a deferring thread handles them only in its sleeps, a
// mask the thread had keeps holding, and the library's threads never take them.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "pyx/platform/AsyncSignals.h"

namespace {

// Written by the signal handler and read by the test, so it is atomic. SetUp resets it for each
// test.
std::atomic<int> gHandled{0};

void CountSignal(int) { gHandled.fetch_add(1); }

class AsyncSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gHandled = 0;
    struct sigaction action {};
    action.sa_handler = &CountSignal;
    sigemptyset(&action.sa_mask);
    // Saves the previous action in m_previous so that TearDown can put it back.
    ASSERT_EQ(::sigaction(SIGUSR2, &action, &m_previous), 0);
  }
  void TearDown() override { ::sigaction(SIGUSR2, &m_previous, nullptr); }

 private:
  struct sigaction m_previous {};
};

// sigismember returns 1 for a member, 0 for a non-member and -1 on error. Only 1 counts as
// blocked.
bool Blocked(const sigset_t& mask, int signal) { return sigismember(&mask, signal) == 1; }

// raise delivers to this thread. While the guard exists, the signal stays pending until Sleep and
// is handled there. The second raise waits until the guard's destruction restores the thread's
// mask, which makes the count 2.
TEST_F(AsyncSignalsTest, ASignalWaitsForTheSleepThenTheEnd) {
  {
    const pyx::util::SignalsOnlyWhileSleeping wait;
    ::raise(SIGUSR2);
    EXPECT_EQ(gHandled.load(), 0) << "handled outside a sleep";
    wait.Sleep(std::chrono::milliseconds(1));
    EXPECT_EQ(gHandled.load(), 1);
    ::raise(SIGUSR2);
    EXPECT_EQ(gHandled.load(), 1);
  }
  EXPECT_EQ(gHandled.load(), 2) << "still pending once the thread's own mask is back";
}

// SIGUSR2 was blocked before the guard, so even its Sleep must not open it. The signal stays
// pending until sigtimedwait with a zero timeout takes it, and then the earlier mask is restored.
TEST_F(AsyncSignalsTest, WhatTheThreadBlockedStaysBlocked) {
  sigset_t usr2;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &before), 0);
  {
    const pyx::util::SignalsOnlyWhileSleeping wait;
    ::raise(SIGUSR2);
    wait.Sleep(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(gHandled.load(), 0);
  sigset_t now;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
  EXPECT_TRUE(Blocked(now, SIGUSR2));
  const timespec none{0, 0};
  EXPECT_EQ(::sigtimedwait(&usr2, nullptr, &none), SIGUSR2) << "left pending";
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// The sender signals this thread every 5 ms. Each handler that returns must not end the 100 ms
// sleep early, and more than one handled signal shows they arrived during it.
TEST_F(AsyncSignalsTest, HandlersThatReturnDoNotCutTheSleepShort) {
  const pthread_t sleeper = ::pthread_self();
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done.load()) {
      ::pthread_kill(sleeper, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  {
    const pyx::util::SignalsOnlyWhileSleeping wait;
    wait.Sleep(std::chrono::milliseconds(100));
  }
  const auto slept = std::chrono::steady_clock::now() - start;
  done = true;
  sender.join();
  EXPECT_GE(slept, std::chrono::milliseconds(100));
  EXPECT_GT(gHandled.load(), 1) << "the signals were handled during the sleep";
}

// Runs in a fresh thread so that the test thread's mask is untouched. The first list must be
// blocked, while the fault signals in the second list stay deliverable.
TEST(BlockAsyncSignals, BlocksWhatComesFromOutsideNotWhatTheThreadRaises) {
  sigset_t mask;
  std::thread([&] {
    pyx::util::BlockAsyncSignals();
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  }).join();
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGCHLD, SIGPIPE, SIGRTMIN}) {
    EXPECT_TRUE(Blocked(mask, signal)) << signal;
  }
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
    EXPECT_FALSE(Blocked(mask, signal)) << signal;
  }
}

}  // namespace
