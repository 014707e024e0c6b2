/*
 * Tests the CRC-32C functions against a bitwise reference and against each other: a fixed check
 * string, every length up to 1500 bytes at eight start offsets, and a CRC resumed across a split.
 * Crc32c and Crc32cPortable are checked on every machine, and Crc32cHardware only where
 * Crc32cHardwareAvailable reports the instruction. Each function takes data, a length and a
 * previous CRC, which is 0 for a fresh start.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "pyx/simserver/Crc32c.h"

namespace {

// Bit by bit, straight from the definition: reflected polynomial, all-ones start, final
// complement.
uint32_t ReferenceCrc32c(const uint8_t* data, size_t length) {
  // For an empty range the loop never runs and the result is ~0xFFFFFFFF, which is 0, the same
  // value the first test expects from Crc32c with a null pointer.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      // Each step shifts out the lowest bit and folds in the polynomial when that bit was 1, so
      // eight steps consume one byte.
      crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
  }
  return ~crc;
}

const uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

TEST(Crc32c, CheckValueAndEmptyRange) {
  constexpr std::string_view kCheck = "123456789";
  EXPECT_EQ(pyx::Crc32c(Bytes(kCheck), kCheck.size(), 0), 0xE3069283u);
  EXPECT_EQ(pyx::Crc32cPortable(Bytes(kCheck), kCheck.size(), 0), 0xE3069283u);
  if (pyx::Crc32cHardwareAvailable()) {
    EXPECT_EQ(pyx::Crc32cHardware(Bytes(kCheck), kCheck.size(), 0), 0xE3069283u);
  }
  EXPECT_EQ(pyx::Crc32c(nullptr, 0, 0), 0u);
}

// Every length from 0 to 1500 at every start alignment, against the bitwise reference.
TEST(Crc32c, BothImplementationsMatchTheReference) {
  constexpr size_t kMaxLength = 1500;
  constexpr size_t kAlignments = 8;
  // A fixed seed makes a failing length and offset repeat on every run.
  std::mt19937 rng(20261212);
  // Over-allocated by 8 so that the alignment offset stays inside; uint64_t storage gives a
  // known 8-byte aligned base.
  std::vector<uint64_t> storage((kMaxLength + kAlignments) / 8 + 2);
  auto* base = reinterpret_cast<uint8_t*>(storage.data());
  for (size_t i = 0; i < storage.size() * 8; ++i) {
    base[i] = static_cast<uint8_t>(rng());
  }
  const bool hardware = pyx::Crc32cHardwareAvailable();
  if (!hardware) {
    std::printf("CRC-32C instruction not available: only the portable path is checked\n");
  }
  // Offsets 0 to 7 put the start at each position relative to an 8-byte boundary.
  for (size_t alignment = 0; alignment < kAlignments; ++alignment) {
    const uint8_t* data = base + alignment;
    for (size_t length = 0; length <= kMaxLength; ++length) {
      const uint32_t expected = ReferenceCrc32c(data, length);
      const auto len32 = static_cast<uint32_t>(length);
      ASSERT_EQ(pyx::Crc32cPortable(data, len32, 0), expected)
          << "portable, alignment " << alignment << ", length " << length;
      if (hardware) {
        ASSERT_EQ(pyx::Crc32cHardware(data, len32, 0), expected)
            << "hardware, alignment " << alignment << ", length " << length;
      }
      ASSERT_EQ(pyx::Crc32c(data, len32, 0), expected);
    }
  }
}

TEST(Crc32c, PreviousValueContinuesTheCrc) {
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const uint32_t whole = pyx::Crc32c(data.data(), 300, 0);
  // Splits at 0 and 300 leave one part empty, and 7, 8 and 9 fall around an 8-byte boundary; the
  // first part's CRC, passed as the previous value, must yield the CRC of all 300 bytes.
  for (uint32_t split : {0u, 1u, 7u, 8u, 9u, 150u, 299u, 300u}) {
    const uint32_t first = pyx::Crc32c(data.data(), split, 0);
    EXPECT_EQ(pyx::Crc32c(data.data() + split, 300 - split, first), whole) << split;
    EXPECT_EQ(pyx::Crc32cPortable(data.data() + split, 300 - split,
                                  pyx::Crc32cPortable(data.data(), split, 0)),
              whole)
        << split;
  }
}

}  // namespace
