#pragma once

#include <cinttypes>
#include <cstdint>

#include "pyx/platform/Log.h"

namespace ncl {

// Keeps diagnostics that a peer can trigger to a few lines a second. The first `lines` calls of
// a second may print; the rest are counted, and the first call after that second prints one
// line with the count and the limit before its own. One thread only (each user owns one).
class LogLimiter {
 public:
  static constexpr uint64_t kWindowUs = 1'000'000;

  // `what` names the lines in the count line, e.g. "rejected datagram".
  constexpr LogLimiter(uint32_t lines, const char* what) noexcept
      : linesPerWindow{lines}, name{what} {}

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
    if (printed == 0 || nowUs - windowStart < kWindowUs) {
      return;
    }
    if (held != 0) {
      pyx::util::PrintOut("%" PRIu64 " %s lines not printed (at most %" PRIu32 " a second)\n", held, name,
                  linesPerWindow);
    }
    printed = 0;
    held = 0;
  }

  uint64_t HeldBack() const { return held; }

 private:
  uint32_t linesPerWindow;
  const char* name;
  uint64_t windowStart = 0;
  uint32_t printed = 0;
  uint64_t held = 0;
};

}  // namespace ncl
