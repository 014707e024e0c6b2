/*
 * Tests two cooperating pools: data-buffer pools that hand out fixed-size blocks, which a
 * DataBuffer wrapper returns to their maker when it dies, and a send-request pool whose requests
 * write through an output stream into a chain of those blocks. The cases check the reuse order and
 * the kept block size, shared requests returning their blocks once, reuse after a burst, use from
 * many threads, and a limited pool refusing blocks past its cap without throwing. Counts are read
 * through BlockCount (blocks made) and FreeCount (blocks idle).
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include "pyx/transport/DataBufferPool.h"
#include "pyx/transport/StreamSendRequest.h"

using ncl::DataBuffer;
using ncl::SingleThreadedDataBufferPool;
using ncl::StreamSendRequest;
using ncl::StreamSendRequestPool;
using ncl::ThreadSafeDataBufferPool;

// Wrappers die in reverse order, b first and a last, so a's block is on top of the free list and
// comes back first.
TEST(DataBufferPool, ReusesTheBufferReleasedLastAndReturnsWholeBlocks) {
  SingleThreadedDataBufferPool pool{1480};
  auto first = pool.Acquire();
  auto second = pool.Acquire();
  EXPECT_EQ(first.len, 1480u);
  EXPECT_EQ(pool.BlockCount(), 2u);
  {
    DataBuffer a = pool.Wrap(first);
    DataBuffer b = pool.Wrap(second);
    b.SetLength(0);  // shortened to nothing: still returns whole
  }
  // Both blocks are idle again, and BlockCount stays 2 because reuse makes no new block.
  EXPECT_EQ(pool.FreeCount(), 2u);
  auto again = pool.Acquire();
  EXPECT_EQ(again.base, first.base);  // a was destroyed last, so it comes back first
  EXPECT_EQ(again.len, 1480u);
  auto next = pool.Acquire();
  EXPECT_EQ(next.base, second.base);
  EXPECT_EQ(pool.BlockCount(), 2u);
  // Raw Acquire results are not wrapped, so they go back by hand.
  pool.Release(again.base);
  pool.Release(next.base);
}

// The owner comes from the block, not from the pool asked to wrap it: `other` never made a block,
// so its counts stay zero and only maker gets the block back.
TEST(DataBufferPool, WrapFindsTheMakingPoolWhicheverPoolIsAsked) {
  SingleThreadedDataBufferPool maker{64};
  ThreadSafeDataBufferPool other{64};
  {
    DataBuffer b = other.Wrap(maker.Acquire());
    EXPECT_EQ(b.Owner(), &maker);
    // After the move only `moved` holds the block, so it is returned once (FreeCount 1).
    DataBuffer moved = std::move(b);
    EXPECT_TRUE(b.Empty());
    EXPECT_EQ(moved.Owner(), &maker);
  }
  EXPECT_EQ(maker.FreeCount(), 1u);
  EXPECT_EQ(other.FreeCount(), 0u);
  EXPECT_EQ(other.BlockCount(), 0u);
}

// Assignment returns a's old block at once; b's block now lives in a, so one block is idle.
TEST(DataBufferPool, MoveAssignmentReturnsTheBufferItReplaces) {
  SingleThreadedDataBufferPool pool{16};
  DataBuffer a = pool.Wrap(pool.Acquire());
  DataBuffer b = pool.Wrap(pool.Acquire());
  a = std::move(b);
  EXPECT_EQ(pool.FreeCount(), 1u);
}

namespace {

// Joins the request's buffers in order: the bytes exactly as written.
std::string Bytes(const StreamSendRequest& r) {
  std::string s;
  for (const auto& b : r.Buffers()) {
    s.append(b.base, b.len);
  }
  return s;
}

}  // namespace

// Opening a stream draws no buffer: only the request's own block is pooled.
TEST(StreamSendRequest, EmptyRequestReturnsOnlyItsBlock) {
  StreamSendRequestPool pool{4096};
  {
    StreamSendRequest r = pool.CreateRequest();
    auto os = r.CreateOStream();
    EXPECT_TRUE(r.Buffers().empty());
  }
  EXPECT_EQ(pool.BufferPool().BlockCount(), 0u);
  EXPECT_EQ(pool.RequestCount(), 1u);
  EXPECT_EQ(pool.FreeRequestCount(), 1u);
}

// 8292 bytes split as 4096 + 4096 + 100; the i*7 pattern makes a misplaced byte show in the
// comparison.
TEST(StreamSendRequest, LongFrameFillsWholeBuffersBeforeTheLast) {
  StreamSendRequestPool pool{4096};
  std::string frame(4096 * 2 + 100, '\0');
  for (size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<char>(i * 7);
  }
  {
    StreamSendRequest r = pool.CreateRequest();
    r.CreateOStream() << frame;
    ASSERT_EQ(r.Buffers().size(), 3u);
    EXPECT_EQ(r.Buffers()[0].len, 4096u);
    EXPECT_EQ(r.Buffers()[1].len, 4096u);
    EXPECT_EQ(r.Buffers()[2].len, 100u);
    EXPECT_EQ(Bytes(r), frame);
  }
  EXPECT_EQ(pool.BufferPool().FreeCount(), 3u);
  // A reused block starts empty with an armed write slot.
  StreamSendRequest again = pool.CreateRequest();
  EXPECT_TRUE(again.Buffers().empty());
  EXPECT_EQ(again.Block()->writeSlot.load(), &again.Block()->writeStorage);
  // The same request block was reused, so no second one was made.
  EXPECT_EQ(pool.RequestCount(), 1u);
}

TEST(StreamSendRequest, SharedRequestReturnsItsBuffersOnceWhenTheLastCopyDrops) {
  // Every order of dropping the three references of three connections.
  std::array<int, 3> order{0, 1, 2};
  // Starting from the sorted order, next_permutation visits all six drop orders.
  do {
    StreamSendRequestPool pool{16};
    std::array<StreamSendRequest, 3> refs;
    refs[0] = pool.CreateRequest();
    // 40 bytes in 16-byte buffers take three of them (16 + 16 + 8), hence the expected 3.
    refs[0].CreateOStream() << std::string_view{"a frame of forty bytes, more or less...."};
    refs[1] = refs[0];
    refs[2] = refs[1];
    const size_t blocks = pool.BufferPool().BlockCount();
    EXPECT_EQ(blocks, 3u);
    for (size_t i = 0; i < 2; ++i) {
      refs[static_cast<size_t>(order[i])].Reset();
      EXPECT_EQ(pool.BufferPool().FreeCount(), 0u);
      EXPECT_EQ(pool.FreeRequestCount(), 0u);
    }
    refs[static_cast<size_t>(order[2])].Reset();
    EXPECT_EQ(pool.BufferPool().FreeCount(), blocks);
    EXPECT_EQ(pool.FreeRequestCount(), 1u);
  } while (std::next_permutation(order.begin(), order.end()));
}

// 5000 bytes take two 4096-byte buffers, so 40 live requests hold 80 blocks, and all come back
// when the vector dies.
TEST(StreamSendRequest, PoolsKeepEveryBlockAfterABurst) {
  StreamSendRequestPool pool{4096};
  {
    std::vector<StreamSendRequest> inFlight;
    for (int i = 0; i < 40; ++i) {
      inFlight.push_back(pool.CreateRequest());
      inFlight.back().CreateOStream() << std::string(5000, 'x');
    }
  }
  EXPECT_EQ(pool.RequestCount(), 40u);
  EXPECT_EQ(pool.FreeRequestCount(), 40u);
  EXPECT_EQ(pool.BufferPool().BlockCount(), 80u);
  EXPECT_EQ(pool.BufferPool().FreeCount(), 80u);
  // Each request here dies before the next one is made, so the pool serves all of them from what
  // it already has.
  for (int i = 0; i < 40; ++i) {
    StreamSendRequest r = pool.CreateRequest();
    r.CreateOStream() << std::string(5000, 'y');
  }
  EXPECT_EQ(pool.RequestCount(), 40u);  // reused, nothing new
  EXPECT_EQ(pool.BufferPool().BlockCount(), 80u);
}

// Each thread writes 1 to 600 bytes per request (up to three 256-byte buffers) and copies it;
// every hundredth copy outlives its thread and is dropped by clear on the main thread, after which
// every request and block must be idle.
TEST(StreamSendRequest, RequestsMadeAndDroppedOnManyThreadsAllReturn) {
  StreamSendRequestPool pool{256};
  std::vector<std::thread> threads;
  std::vector<StreamSendRequest> handedOver(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool, &handedOver, t] {
      for (int i = 0; i < 2000; ++i) {
        StreamSendRequest r = pool.CreateRequest();
        r.CreateOStream() << std::string(static_cast<size_t>(1 + (i % 600)), 'z');
        StreamSendRequest copy = r;
        if (i % 100 == 0) {
          handedOver[static_cast<size_t>(t)] = copy;  // dropped later on the main thread
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  handedOver.clear();
  EXPECT_EQ(pool.FreeRequestCount(), pool.RequestCount());
  EXPECT_EQ(pool.BufferPool().FreeCount(), pool.BufferPool().BlockCount());
}

TEST(StreamSendRequest, ALimitedPoolRefusesBuffersPastItsLimitWithoutThrowing) {
  // A cap of 3 buffers: fits takes two and leaves one for tooLong.
  StreamSendRequestPool pool{4096, 3};
  StreamSendRequest fits = pool.CreateRequest();
  {
    auto out = fits.CreateOStream();
    out << std::string(2 * 4096, 'a');
    EXPECT_FALSE(out.has_error());
  }
  StreamSendRequest tooLong = pool.CreateRequest();
  {
    auto out = tooLong.CreateOStream();
    out << std::string(2 * 4096, 'b');  // one buffer left: the second is refused
    EXPECT_TRUE(out.has_error());
    // tell reports the 4096 bytes taken before the refusal.
    EXPECT_EQ(out.tell(), 4096u);
  }
  EXPECT_EQ(pool.BufferPool().BlockCount(), 3u);
  EXPECT_EQ(pool.BufferPool().FreeCount(), 0u);
  tooLong.Reset();  // its one buffer goes back and serves the next request
  EXPECT_EQ(pool.BufferPool().FreeCount(), 1u);
  StreamSendRequest next = pool.CreateRequest();
  {
    auto out = next.CreateOStream();
    out << std::string(100, 'c');
    EXPECT_FALSE(out.has_error());
  }
  EXPECT_EQ(pool.BufferPool().BlockCount(), 3u) << "the limit is the high-water mark";
}
