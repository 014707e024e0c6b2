#pragma once

// A caller's PYX_String as a view: a null record or a null data pointer is the empty text.

#include <string_view>

#include "pyxcomm/pyxcomm.h"

namespace pyx::api {

inline std::string_view CallerText(const PYX_String* text) noexcept {
  if (text == nullptr || text->data == nullptr) return {};
  return std::string_view(text->data, text->length);
}

}  // namespace pyx::api
