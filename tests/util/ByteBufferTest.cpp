#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "pyx/platform/ByteBuffer.h"

namespace {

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

TEST(SmallByteBuffer, EmptyAppendTouchesNothing) {
  pyx::util::SmallByteBuffer<4> buffer;
  buffer.append(nullptr, 0);
  EXPECT_TRUE(buffer.empty());
  EXPECT_TRUE(buffer.IsInline());
}

}  // namespace
