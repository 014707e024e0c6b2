#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// UTF-8 checks for texts that must be Unicode: WebSocket text messages and close reasons, and
// the caller's texts that become part of a topic name, which travels in JSON text.

namespace pyx::util {

// Strict UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF, no truncated sequence at the end.
bool IsValidUtf8(std::span<const uint8_t> bytes) noexcept;
inline bool IsValidUtf8(std::string_view text) noexcept {
  return IsValidUtf8({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// The longest prefix of `text` of at most `maxBytes` bytes that does not split a sequence.
std::string_view Utf8Prefix(std::string_view text, size_t maxBytes) noexcept;

}  // namespace pyx::util
