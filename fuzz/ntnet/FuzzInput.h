#pragma once

// What the NetworkTables harnesses share: the fuzz input read front to back, and a check that
// ends the run with the harness's name and what failed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace ntnet_fuzz {

// The input, read front to back; reads past the end give zeros.
struct Reader {
  const uint8_t* data;
  size_t size;
  bool empty() const { return size == 0; }
  uint8_t Byte() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  // `bytes` bytes, most significant first.
  uint64_t Word(unsigned bytes) {
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v = (v << 8) | Byte();
    return v;
  }
  std::span<const uint8_t> Bytes(size_t n) {
    if (n > size) n = size;
    std::span<const uint8_t> out(data, n);
    data += n;
    size -= n;
    return out;
  }
};

// Ends the run: `harness` names the harness in the line, e.g. "rtt".
[[noreturn]] inline void Fail(const char* harness, const char* what) {
  std::fprintf(stderr, "%s fuzz check failed: %s\n", harness, what);
  std::abort();
}

}  // namespace ntnet_fuzz
