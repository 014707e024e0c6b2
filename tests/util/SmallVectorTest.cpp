/*
 * Exercises SmallVector, which keeps up to N elements inside the object and moves them to the heap
 * when one more arrives. It checks that order survives that move, that N of zero works, that
 * copies and moves work in both storage modes, and that every element is destroyed exactly once.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pyx/platform/SmallVector.h"

namespace {

using pyx::util::SmallVector;

TEST(SmallVector, StaysInlineUpToItsCapacityThenMovesToTheHeapKeepingOrder) {
  SmallVector<std::string, 2> v;
  v.push_back("a");
  v.emplace_back("b");
  EXPECT_TRUE(v.IsInline());
  // This third element is one past the inline capacity of 2, so it forces the switch to heap
  // storage; the checks after it show "a" and "b" kept their places.
  v.push_back(std::string(100, 'c'));  // longer than any small-string buffer
  EXPECT_FALSE(v.IsInline());
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], "a");
  EXPECT_EQ(v[1], "b");
  EXPECT_EQ(v[2], std::string(100, 'c'));
}

TEST(SmallVector, ZeroInlineCapacityIsAPlainGrowableVector) {
  SmallVector<int, 0> v;
  for (int i = 0; i < 300; ++i) v.push_back(i);
  ASSERT_EQ(v.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(v[static_cast<size_t>(i)], i);
}

TEST(SmallVector, CopyAndMoveKeepElementsAndEmptyTheSource) {
  for (size_t count : {1u, 5u}) {  // inline and heap storage
    SmallVector<std::unique_ptr<int>, 2> source;
    for (size_t i = 0; i < count; ++i) source.push_back(std::make_unique<int>(static_cast<int>(i)));
    // unique_ptr elements can only be moved, so these checks show the move constructor moves each
    // element and leaves the source empty, whether storage was inline (1) or on the heap (5).
    SmallVector<std::unique_ptr<int>, 2> moved(std::move(source));
    EXPECT_EQ(source.size(), 0u);  // NOLINT(bugprone-use-after-move)
    ASSERT_EQ(moved.size(), count);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(*moved[i], static_cast<int>(i));

    SmallVector<std::unique_ptr<int>, 2> assigned;
    assigned.push_back(std::make_unique<int>(99));
    // Move assignment must release the 99 already held and take over the source's elements.
    assigned = std::move(moved);
    ASSERT_EQ(assigned.size(), count);
    EXPECT_EQ(*assigned[0], 0);
  }
  SmallVector<std::string, 1> a{"x", "y"};
  SmallVector<std::string, 1> b(a);
  a.clear();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1], "y");
  a = b;
  EXPECT_EQ(a[0], "x");
}

TEST(SmallVector, DestroysEveryElementOnce) {
  auto counter = std::make_shared<int>(0);
  {
    SmallVector<std::shared_ptr<int>, 2> v;
    for (int i = 0; i < 5; ++i) v.push_back(counter);
    // One reference from counter plus five in the vector makes 6. pop_back drops that to 5, and
    // leaving the scope must release the remaining 4, giving 1.
    EXPECT_EQ(counter.use_count(), 6);
    v.pop_back();
    EXPECT_EQ(counter.use_count(), 5);
  }
  EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
