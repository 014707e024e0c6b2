#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pyx {

// The longest prefix of `text` that is at most `maxBytes` long and whose cut does not split a
// UTF-8 sequence. A text within the limit is returned whole and never inspected, so malformed
// UTF-8 inside the limit passes unchanged. The result views the same bytes.
std::string_view TruncateUtf8(std::string_view text, size_t maxBytes) noexcept;

// Shortens an owned string in place with the same rule.
inline void TruncateUtf8InPlace(std::string& text, size_t maxBytes) {
  text.resize(TruncateUtf8(text, maxBytes).size());
}

}  // namespace pyx
