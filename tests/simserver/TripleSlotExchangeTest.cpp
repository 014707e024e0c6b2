// The lock-free hand-over of the latest value from one writer thread to one reader thread.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "TripleSlotExchange.h"

namespace {

TEST(TripleSlotExchangeTest, ReaderSeesOnlyTheLatestValueOnce) {
  pyx::TripleSlotExchange<std::optional<std::string>> exchange;
  EXPECT_FALSE(exchange.Take());
  EXPECT_FALSE(exchange.ReaderSlot().has_value());

  exchange.WriterSlot() = "first";
  exchange.Publish();
  exchange.WriterSlot() = "second";
  exchange.Publish();
  ASSERT_TRUE(exchange.Take());
  EXPECT_EQ(exchange.ReaderSlot(), "second");
  // Nothing new: the reader keeps what it took.
  EXPECT_FALSE(exchange.Take());
  EXPECT_EQ(exchange.ReaderSlot(), "second");

  for (int i = 0; i < 10; ++i) {
    exchange.WriterSlot() = std::to_string(i);
    exchange.Publish();
    ASSERT_TRUE(exchange.Take());
    EXPECT_EQ(exchange.ReaderSlot(), std::to_string(i));
  }
}

TEST(TripleSlotExchangeTest, WriterNeverFillsTheSlotTheReaderHolds) {
  // Follow every interleaving of publish and take for a few steps: after each step the
  // writer's slot must differ from the reader's.
  for (unsigned pattern = 0; pattern < (1u << 10); ++pattern) {
    pyx::TripleSlotExchange<int> exchange;
    int next = 1;
    for (int step = 0; step < 10; ++step) {
      if ((pattern >> step) & 1u) {
        exchange.WriterSlot() = next++;
        exchange.Publish();
      } else {
        exchange.Take();
      }
      ASSERT_NE(&exchange.WriterSlot(), &exchange.ReaderSlot())
          << "pattern " << pattern << " step " << step;
    }
  }
}

TEST(TripleSlotExchangeTest, ConcurrentWriterAndReaderSeeWholeValues) {
  struct Block {
    std::array<uint64_t, 32> words{};
  };
  pyx::TripleSlotExchange<Block> exchange;
  constexpr uint64_t kValues = 200'000;
  std::atomic<bool> done{false};
  std::thread writer{[&] {
    for (uint64_t v = 1; v <= kValues; ++v) {
      exchange.WriterSlot().words.fill(v);
      exchange.Publish();
    }
    done.store(true);
  }};
  uint64_t last = 0;
  uint64_t takes = 0;
  for (;;) {
    // Read the flag before taking: once it is set, a failed take means nothing is left.
    const bool finished = done.load();
    if (!exchange.Take()) {
      if (finished) {
        break;
      }
      continue;
    }
    ++takes;
    const Block& b = exchange.ReaderSlot();
    const uint64_t v = b.words[0];
    for (uint64_t w : b.words) {
      ASSERT_EQ(w, v) << "a torn value";
    }
    ASSERT_GT(v, last) << "values must arrive in order, each at most once";
    last = v;
  }
  writer.join();
  EXPECT_GT(takes, 0u);
  EXPECT_EQ(exchange.ReaderSlot().words[0], kValues);
}

}  // namespace
