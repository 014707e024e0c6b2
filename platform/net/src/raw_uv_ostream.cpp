/*
 * Appends bytes to a chain of buffers from m_alloc, filling the last one before asking for the
 * next; a missing allocator or an empty buffer sets m_error, which ends this write and every later
 * one.
 */
#include "pyx/net/raw_uv_ostream.h"

#include <algorithm>
#include <cstring>

namespace wpi::net {

raw_uv_ostream& raw_uv_ostream::write(const void* data, size_t size) {
  const auto* src = static_cast<const char*>(data);
  while (size > 0 && !m_error) {
    if (m_left == 0) {
      uv::Buffer fresh = m_alloc ? m_alloc() : uv::Buffer{};
      if (fresh.base == nullptr || fresh.len == 0) {
        m_error = true;
        break;
      }
      m_left = fresh.len;
      // From here len counts the bytes filled and m_left the room left: a 4096-byte buffer given
      // 100 bytes ends with len 100 and m_left 3996.
      fresh.len = 0;
      m_bufs.push_back(fresh);
    }
    uv::Buffer& last = m_bufs.back();
    const size_t n = std::min(size, m_left);
    std::memcpy(last.base + last.len, src, n);
    last.len += n;
    m_left -= n;
    m_written += n;
    src += n;
    size -= n;
  }
  return *this;
}

}  // namespace wpi::net
