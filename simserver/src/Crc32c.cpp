#include "pyx/simserver/Crc32c.h"

#include <array>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#define PYX_CRC32C_X86 1
#endif

namespace pyx {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;
constexpr size_t kSlices = 8;

// Slicing-by-8 tables: table[0] is the classic byte table, table[k][b] is the CRC of byte b
// followed by k zero bytes, so eight input bytes fold in with eight independent look-ups.
constexpr std::array<std::array<uint32_t, 256>, kSlices> MakeTables() {
  std::array<std::array<uint32_t, 256>, kSlices> tables{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t crc = b;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ ((crc & 1u) != 0 ? kPolynomial : 0u);
    }
    tables[0][b] = crc;
  }
  for (size_t k = 1; k < kSlices; ++k) {
    for (uint32_t b = 0; b < 256; ++b) {
      const uint32_t prev = tables[k - 1][b];
      tables[k][b] = (prev >> 8) ^ tables[0][prev & 0xFFu];
    }
  }
  return tables;
}

constexpr auto kTables = MakeTables();

uint64_t LoadLittle64(const uint8_t* p) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    v |= uint64_t{p[i]} << (8 * i);
  }
  return v;
}

}  // namespace

uint32_t Crc32cPortable(const uint8_t* data, uint32_t length, uint32_t previous) noexcept {
  uint32_t crc = ~previous;
  size_t n = length;
  while (n >= kSlices) {
    const uint64_t word = LoadLittle64(data) ^ crc;
    crc = kTables[7][word & 0xFFu] ^ kTables[6][(word >> 8) & 0xFFu] ^
          kTables[5][(word >> 16) & 0xFFu] ^ kTables[4][(word >> 24) & 0xFFu] ^
          kTables[3][(word >> 32) & 0xFFu] ^ kTables[2][(word >> 40) & 0xFFu] ^
          kTables[1][(word >> 48) & 0xFFu] ^ kTables[0][word >> 56];
    data += kSlices;
    n -= kSlices;
  }
  while (n-- > 0) {
    crc = (crc >> 8) ^ kTables[0][(crc ^ *data++) & 0xFFu];
  }
  return ~crc;
}

#if PYX_CRC32C_X86

// Byte steps up to an 8-byte boundary, then one crc32 instruction per 8 bytes, then byte
// steps for the tail.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(const uint8_t* data, uint32_t length,
                                                          uint32_t previous) noexcept {
  uint32_t crc = ~previous;
  size_t n = length;
  if (n >= 8) {
    while ((reinterpret_cast<uintptr_t>(data) & 7u) != 0) {
      crc = _mm_crc32_u8(crc, *data++);
      --n;
    }
    uint64_t crc64 = crc;
    while (n >= 8) {
      uint64_t word;
      std::memcpy(&word, data, sizeof word);
      crc64 = _mm_crc32_u64(crc64, word);
      data += 8;
      n -= 8;
    }
    crc = static_cast<uint32_t>(crc64);
  }
  while (n-- > 0) {
    crc = _mm_crc32_u8(crc, *data++);
  }
  return ~crc;
}

bool Crc32cHardwareAvailable() noexcept {
  static const bool available = [] {
    __builtin_cpu_init();  // also valid when called from another static initialiser
    return __builtin_cpu_supports("sse4.2") != 0;
  }();
  return available;
}

#else

uint32_t Crc32cHardware(const uint8_t* data, uint32_t length, uint32_t previous) noexcept {
  return Crc32cPortable(data, length, previous);
}

bool Crc32cHardwareAvailable() noexcept { return false; }

#endif

uint32_t Crc32c(const uint8_t* data, uint32_t length, uint32_t previous) noexcept {
  if (Crc32cHardwareAvailable()) {
    return Crc32cHardware(data, length, previous);
  }
  return Crc32cPortable(data, length, previous);
}

}  // namespace pyx
