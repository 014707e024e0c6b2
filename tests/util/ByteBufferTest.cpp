/*
 * Tests SmallByteBuffer<N>, which keeps up to N bytes inline and moves to a heap block beyond
 * that, keeping its contents across the move, across clear and after a refused growth.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <numeric>
#include <vector>

#include "pyx/platform/ByteBuffer.h"

namespace {

// Eight bytes fill the inline capacity exactly and the ninth forces the move to the heap. The
// values 0..99 must all survive the move.
TEST(SmallByteBuffer, StaysInlineUpToItsCapacityThenGrowsKeepingContents) {
  pyx::util::SmallByteBuffer<8> buffer;
  std::vector<uint8_t> expected(100);
  std::iota(expected.begin(), expected.end(), uint8_t{0});

  buffer.append(expected.data(), 8);
  EXPECT_TRUE(buffer.IsInline());
  buffer.append(expected.data() + 8, 1);
  EXPECT_FALSE(buffer.IsInline());
  for (size_t i = 9; i < expected.size(); ++i) buffer.push_back(expected[i]);

  ASSERT_EQ(buffer.size(), expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.data()));

  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_GE(buffer.capacity(), 100u) << "clear keeps the block for reuse";
}

// A zero-length append with a null pointer changes nothing and allocates nothing.
TEST(SmallByteBuffer, EmptyAppendTouchesNothing) {
  pyx::util::SmallByteBuffer<4> buffer;
  buffer.append(nullptr, 0);
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(buffer.IsInline());
}

// clear_and_release_above(n) keeps a block whose capacity is not above n, so 4096 against 4096
// stays. With n of 1024 the block is freed and the capacity returns to the inline 8, after which 9
// bytes grow the buffer again correctly.
TEST(SmallByteBuffer, ALargeBlockIsGivenBackAndTheBufferGoesOnInline) {
  pyx::util::SmallByteBuffer<8> buffer;
  const std::vector<uint8_t> big(4096, 7);
  buffer.append(big.data(), big.size());
  ASSERT_FALSE(buffer.IsInline());

  buffer.clear_and_release_above(big.size());  // not above: the block stays
  EXPECT_TRUE(buffer.empty());
  EXPECT_FALSE(buffer.IsInline());
  EXPECT_GE(buffer.capacity(), big.size());

  buffer.append(big.data(), big.size());
  buffer.clear_and_release_above(1024);
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(buffer.IsInline());
  EXPECT_EQ(buffer.capacity(), 8u);

  const uint8_t again[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  buffer.append(again, sizeof(again));
  EXPECT_EQ(std::vector<uint8_t>(buffer.bytes().begin(), buffer.bytes().end()),
            std::vector<uint8_t>(std::begin(again), std::end(again)));
}

// The sanitizers' allocators end the process on a size this large instead of refusing it.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(SmallByteBuffer, AGrowthTheHeapRefusesThrowsAndLeavesTheBufferAsItWas) {
  // A refused reserve throws std::bad_alloc and leaves the three bytes inline, and later appends
  // still work.
  pyx::util::SmallByteBuffer<8> buffer;
  const uint8_t bytes[] = {1, 2, 3};
  buffer.append(bytes, sizeof(bytes));
  EXPECT_THROW(buffer.reserve(SIZE_MAX / 2), std::bad_alloc);
  EXPECT_EQ(buffer.size(), sizeof(bytes));
  EXPECT_TRUE(buffer.IsInline());
  buffer.append(bytes, sizeof(bytes));
  EXPECT_EQ(buffer.size(), 2 * sizeof(bytes));
}
#endif

}  // namespace
