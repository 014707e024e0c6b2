#pragma once

// A caller's PYX_String as a view: a null record or a null data pointer is the empty text. And
// the header's limits on what the caller's texts may carry to the system server.

#include <cstddef>
#include <string_view>

#include "pyx/platform/Utf8.h"
#include "pyxcomm/pyxcomm.h"

namespace pyx::api {

inline std::string_view CallerText(const PYX_String* text) noexcept {
  if (text == nullptr || text->data == nullptr) return {};
  return std::string_view(text->data, text->length);
}

// One value to the server: a text or a byte buffer of at most PYX_MAX_VALUE_BYTES.
inline bool FitsValue(size_t bytes) noexcept { return bytes <= PYX_MAX_VALUE_BYTES; }

// The caller's part of a topic name, in one or two pieces: at most PYX_MAX_NAME_BYTES together,
// and UTF-8, since topic names travel in the server's JSON text (a text that is not would go out
// with replacement characters: under another name, or past the server's limit).
inline bool FitsName(std::string_view name, std::string_view more = {}) noexcept {
  return name.size() + more.size() <= PYX_MAX_NAME_BYTES && pyx::util::IsValidUtf8(name) &&
         pyx::util::IsValidUtf8(more);
}

}  // namespace pyx::api
