/*
 * Unit tests for small utility types: signal slots and their connections, an inline-first vector,
 * a manual reset event, a promise and future pair, and an output stream that writes into buffers
 * handed out by a callback. Each test drives one type through its edge cases: changes made while a
 * signal is being emitted, growth past inline storage, wake-ups of several waiters, a promise
 * dropped unfulfilled, and an allocator that gives no space.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pyx/net/raw_uv_ostream.h"
#include "pyx/platform/ManualResetEvent.h"
#include "pyx/platform/PromiseFuture.h"
#include "pyx/platform/Signal.h"
#include "pyx/platform/SmallVector.h"

using namespace std::chrono_literals;

// Emission 1 runs a, which disconnects b before b's turn, then c, which connects d; d does not run
// in the emission that added it, so the calls are a1,c1. Emission 2 gives a2,c2,d2.
TEST(Signal, CallsSlotsInOrderAndHonoursDisconnectDuringEmission) {
  wpi::util::sig::Signal<int> sig;
  std::vector<std::string> calls;
  wpi::util::sig::Connection second;
  sig.connect([&](int v) {
    calls.push_back(std::string("a").append(std::to_string(v)));
    second.disconnect();  // disconnects a later slot of the same emission
  });
  second = sig.connect_connection(
      [&](int v) { calls.push_back(std::string("b").append(std::to_string(v))); });
  sig.connect([&](int v) {
    calls.push_back(std::string("c").append(std::to_string(v)));
    // Each call of c connects one more d slot, so the slot count grows with every emission.
    sig.connect([&](int w) { calls.push_back(std::string("d").append(std::to_string(w))); });
  });
  sig(1);
  EXPECT_EQ(calls, (std::vector<std::string>{"a1", "c1"}));
  calls.clear();
  sig(2);
  EXPECT_EQ(calls, (std::vector<std::string>{"a2", "c2", "d2"}));
  EXPECT_FALSE(second.connected());
}

TEST(Signal, ScopedConnectionDisconnectsAtScopeEnd) {
  wpi::util::sig::Signal<> sig;
  int n = 0;
  {
    // The ScopedConnection is destroyed at the closing brace and disconnects the slot, so the
    // second sig() adds nothing: n stays 1 and no slot is left.
    wpi::util::sig::ScopedConnection c = sig.connect_connection([&] { ++n; });
    sig();
  }
  sig();
  EXPECT_EQ(n, 1);
  EXPECT_EQ(sig.slot_count(), 0u);
}

TEST(SmallVector, StaysInlineUpToItsRoomThenGrowsKeepingOrder) {
  wpi::util::SmallVector<int, 4> v;
  for (int i = 0; i < 4; ++i) {
    v.push_back(i);
  }
  EXPECT_TRUE(v.IsInline());
  for (int i = 4; i < 100; ++i) {
    // Pushes a reference into v's own storage; at i == 4 the four inline slots are full and this
    // push moves the elements to the heap, so the value must be read before the old storage goes.
    // Each push gives v[i-1] + 1 == i.
    v.push_back(v[static_cast<size_t>(i - 1)] + 1);  // element of its own storage while growing
  }
  EXPECT_FALSE(v.IsInline());
  ASSERT_EQ(v.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(v[static_cast<size_t>(i)], i);
  }
  // 100 elements: pop_back_val returns 99 and leaves 99; erasing the front leaves 1 first;
  // resize(2) then shrinks to two.
  EXPECT_EQ(v.pop_back_val(), 99);
  v.erase(v.begin());
  EXPECT_EQ(v.front(), 1);
  v.resize(2);
  EXPECT_EQ(v.size(), 2u);
}

TEST(ManualResetEvent, StaysSetForEveryWaiterUntilReset) {
  wpi::util::ManualResetEvent ev;
  // The event starts unset, so a timed wait runs out and returns false.
  EXPECT_FALSE(ev.WaitFor(1ms));
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      ev.Wait();
      ++woke;
    });
  }
  // One Set releases all three waiters, and the event stays set afterwards, so WaitFor(0ms)
  // returns true until Reset.
  ev.Set();
  for (auto& t : waiters) {
    t.join();
  }
  EXPECT_EQ(woke.load(), 3);
  EXPECT_TRUE(ev.WaitFor(0ms));
  ev.Reset();
  EXPECT_FALSE(ev.IsSet());
}

TEST(PromiseFuture, BrokenPromiseWakesTheWaiter) {
  wpi::util::future<void> f;
  {
    wpi::util::promise<void> p;
    f = p.get_future();
    // The promise is moved into the thread's callable and destroyed when the thread ends without a
    // value having been set, which breaks it.
    std::thread t{[p = std::move(p)]() mutable { std::this_thread::sleep_for(5ms); }};
    t.join();
  }
  // wait() must return for a broken promise; get() then throws std::future_error instead of giving
  // a value.
  f.wait();  // returns: the promise was dropped
  EXPECT_THROW(f.get(), std::future_error);
  EXPECT_EQ(wpi::util::make_ready_future(7).get(), 7);
}

namespace {
// Hands out fresh 8-byte arrays; each Buffer points into its array, so the arrays must not move
// while buffers are in use.
struct FixedBuffers {
  std::vector<std::array<char, 8>> storage;
  wpi::net::uv::Buffer Next() {
    storage.emplace_back();
    return wpi::net::uv::Buffer{storage.back().data(), storage.back().size()};
  }
};
}  // namespace

TEST(RawUvOstream, FillsEachBufferBeforeTakingTheNext) {
  FixedBuffers source;
  // Reserving room keeps emplace_back in Next from reallocating and leaving earlier Buffers
  // pointing into freed memory.
  source.storage.reserve(16);
  wpi::util::SmallVector<wpi::net::uv::Buffer, 4> bufs;
  wpi::net::raw_uv_ostream os{bufs, [&] { return source.Next(); }};
  // 10 + 1 + 9 = 20 bytes fill the 8-byte buffers in turn: 8, 8, then 4 in the third, with the
  // order kept across the writes.
  os << std::string_view{"0123456789"} << 'A';
  os.write("BCDEFGHIJ", 9);
  ASSERT_EQ(bufs.size(), 3u);
  EXPECT_EQ(bufs[0].len, 8u);
  EXPECT_EQ(bufs[1].len, 8u);
  EXPECT_EQ(bufs[2].len, 4u);
  std::string joined;
  for (const auto& b : bufs) {
    joined.append(b.base, b.len);
  }
  EXPECT_EQ(joined, "0123456789ABCDEFGHIJ");
  EXPECT_EQ(os.tell(), 20u);
  EXPECT_FALSE(os.has_error());
}

TEST(RawUvOstream, ReportsAnAllocatorWithoutBuffers) {
  wpi::util::SmallVector<wpi::net::uv::Buffer, 4> bufs;
  // The allocator returns a default-constructed Buffer; the stream is expected to report an error
  // and append nothing to bufs.
  wpi::net::raw_uv_ostream os{bufs, [] { return wpi::net::uv::Buffer{}; }};
  os << std::string_view{"abc"};
  EXPECT_TRUE(os.has_error());
  EXPECT_TRUE(bufs.empty());
}
