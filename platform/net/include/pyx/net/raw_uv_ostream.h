#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "pyx/net/uv/Buffer.h"
#include "pyx/platform/SmallVector.h"

namespace wpi::net {

// An unbuffered output stream that writes into a list of buffers. Each time it needs room it
// asks the allocator for a new buffer, appends it to the list and fills it; every buffer's
// length is kept equal to the bytes written into it, so after the writes the list holds the
// bytes in order, every buffer full except the last. An allocator that returns an empty
// buffer makes the stream drop the rest of the bytes and report has_error().
class raw_uv_ostream {
 public:
  raw_uv_ostream(wpi::util::SmallVectorImpl<uv::Buffer>& bufs,
                 std::function<uv::Buffer()> allocator)
      : m_bufs{bufs}, m_alloc{std::move(allocator)} {}
  raw_uv_ostream(const raw_uv_ostream&) = delete;
  raw_uv_ostream& operator=(const raw_uv_ostream&) = delete;

  raw_uv_ostream& write(const void* data, size_t size);
  raw_uv_ostream& write(std::span<const uint8_t> bytes) {
    return write(bytes.data(), bytes.size());
  }
  raw_uv_ostream& operator<<(std::string_view str) { return write(str.data(), str.size()); }
  raw_uv_ostream& operator<<(char c) { return write(&c, 1); }
  raw_uv_ostream& put(uint8_t b) { return write(&b, 1); }

  std::span<uv::Buffer> bufs() { return {m_bufs.data(), m_bufs.size()}; }
  // Bytes written through this stream.
  size_t tell() const { return m_written; }
  bool has_error() const { return m_error; }

 private:
  wpi::util::SmallVectorImpl<uv::Buffer>& m_bufs;
  std::function<uv::Buffer()> m_alloc;
  size_t m_left = 0;  // room left in the last buffer
  size_t m_written = 0;
  bool m_error = false;
};

}  // namespace wpi::net
