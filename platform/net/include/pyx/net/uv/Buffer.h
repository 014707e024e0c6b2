#pragma once

#include <uv.h>

#include <cstddef>
#include <span>
#include <string_view>

namespace wpi::net::uv {

// Descriptor of one buffer: a pointer to the bytes and a length. It is layout-compatible with
// libuv's uv_buf_t (and so with struct iovec), so arrays of it go straight to libuv and to the
// message-based socket calls. A Buffer does not own its bytes; Allocate/Deallocate are helpers
// for code that wants heap buffers.
struct Buffer : public uv_buf_t {
  Buffer() {
    base = nullptr;
    len = 0;
  }
  Buffer(const uv_buf_t& other) {  // NOLINT: implicit by design
    base = other.base;
    len = other.len;
  }
  Buffer(char* data, size_t size) {
    base = data;
    len = size;
  }
  explicit Buffer(std::string_view str) : Buffer{const_cast<char*>(str.data()), str.size()} {}

  char* data() const { return base; }
  size_t size() const { return len; }
  std::span<char> bytes() const { return {base, len}; }

  static Buffer Allocate(size_t size) { return Buffer{new char[size], size}; }
  void Deallocate() {
    delete[] base;
    base = nullptr;
    len = 0;
  }
};

static_assert(sizeof(Buffer) == sizeof(uv_buf_t), "Buffer must stay layout-compatible");

}  // namespace wpi::net::uv
