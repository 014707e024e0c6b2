#include "pyx/schema/TruncateUtf8.h"

namespace pyx {
namespace {

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Number of bytes of the sequence that a lead byte announces; 0 when it is not a lead byte.
size_t SequenceLength(unsigned char b) {
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

}  // namespace

std::string_view TruncateUtf8(std::string_view text, size_t maxBytes) noexcept {
  const size_t length = text.size();
  if (length <= maxBytes) return text;
  const auto byteAt = [&](size_t i) { return static_cast<unsigned char>(text[i]); };

  size_t cut = maxBytes;
  while (cut > 0) {
    const unsigned char last = byteAt(cut - 1);
    if (last < 0x80) break;
    if (IsContinuation(last)) {
      size_t i = cut - 1;
      while (i > 0 && IsContinuation(byteAt(i))) --i;
      const size_t sequence = SequenceLength(byteAt(i));
      if (sequence != 0 && i + sequence <= cut) break;  // the last sequence is complete
      cut = i;
      continue;
    }
    // A lead byte (or 0xF8..0xFF) is the last byte kept.
    const size_t sequence = SequenceLength(last);
    if (sequence != 0 && cut + (sequence - 1) <= length) {
      --cut;  // the cut would split this sequence: drop its lead byte too
      continue;
    }
    break;
  }
  return text.substr(0, cut);
}

}  // namespace pyx
