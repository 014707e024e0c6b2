#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>

namespace ncl {

// Keeps diagnostics that a peer can trigger to a few lines a window. The first `lines` calls of
// a window may print; the rest are counted, and the first call after the window has ended
// prints one line with that count before its own. One thread only (each user owns one).
class LogLimiter {
 public:
  // `what` names the lines in the count line, e.g. "rejected datagram".
  constexpr LogLimiter(uint32_t lines, uint64_t windowUs, const char* what) noexcept
      : linesPerWindow{lines}, window{windowUs}, name{what} {}

  // Whether a line may be printed at nowUs (monotonic microseconds).
  bool Allow(uint64_t nowUs) {
    Flush(nowUs);
    if (printed == 0) {
      windowStart = nowUs;  // a window opens with its first line
    }
    if (printed < linesPerWindow) {
      ++printed;
      return true;
    }
    ++held;
    return false;
  }

  // Prints the count of the lines held back in a window that has ended, if any, and closes
  // that window. Cheap when nothing was printed.
  void Flush(uint64_t nowUs) {
    if (printed == 0 || nowUs - windowStart < window) {
      return;
    }
    if (held != 0) {
      std::printf("%" PRIu64 " %s lines not printed\n", held, name);
    }
    printed = 0;
    held = 0;
  }

  uint64_t HeldBack() const { return held; }

 private:
  uint32_t linesPerWindow;
  uint64_t window;
  const char* name;
  uint64_t windowStart = 0;
  uint32_t printed = 0;
  uint64_t held = 0;
};

}  // namespace ncl
