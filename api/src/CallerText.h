#pragma once

// A caller's PYX_String as a view: a null record or a null data pointer is the empty text. And
// the header's limits on what the caller's texts may carry to the system server.

#include <cstddef>
#include <string_view>

#include "pyxcomm/pyxcomm.h"

namespace pyx::api {

inline std::string_view CallerText(const PYX_String* text) noexcept {
  if (text == nullptr || text->data == nullptr) return {};
  return std::string_view(text->data, text->length);
}

// One value to the server: a text or a byte buffer of at most PYX_MAX_VALUE_BYTES.
inline bool FitsValue(size_t bytes) noexcept { return bytes <= PYX_MAX_VALUE_BYTES; }

// The caller's part of a topic name: at most PYX_MAX_NAME_BYTES.
inline bool FitsName(size_t bytes) noexcept { return bytes <= PYX_MAX_NAME_BYTES; }

}  // namespace pyx::api
