/*
 * Grows a byte buffer from inline storage into a heap block: append and resize_for_overwrite go
 * through reserve, and clear_and_release_above returns to inline storage; AllocationFailed aborts
 * after a message on stderr.
 */
#include "pyx/platform/ByteBuffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace pyx::util {

void AllocationFailed() noexcept {
  std::fputs("Allocation failed\n", stderr);
  std::abort();
}

ByteBuffer::~ByteBuffer() {
  if (!IsInline()) std::free(m_data);
}

// Doubles capacity unless the request is larger: capacity 64, request 100 gives 128. Inline bytes
// are copied into a new malloc block, since realloc only moves heap blocks.
void ByteBuffer::reserve(size_t capacity) {
  if (capacity <= m_capacity) return;
  size_t grown = m_capacity * 2;
  if (grown < capacity) grown = capacity;
  uint8_t* block;
  if (IsInline()) {
    block = static_cast<uint8_t*>(std::malloc(grown));
    if (block == nullptr) throw std::bad_alloc();
    if (m_size != 0) std::memcpy(block, m_data, m_size);
  } else {
    block = static_cast<uint8_t*>(std::realloc(m_data, grown));
    if (block == nullptr) throw std::bad_alloc();
  }
  m_data = block;
  m_capacity = grown;
}

// A heap block of at most keep bytes stays for reuse; a larger one is freed.
void ByteBuffer::clear_and_release_above(size_t keep) noexcept {
  m_size = 0;
  if (IsInline() || m_capacity <= keep) return;
  std::free(m_data);
  m_data = m_inline;
  m_capacity = m_inlineCapacity;
}

void ByteBuffer::append(const uint8_t* bytes, size_t count) {
  if (count == 0) return;
  reserve(m_size + count);
  std::memcpy(m_data + m_size, bytes, count);
  m_size += count;
}

void ByteBuffer::resize_for_overwrite(size_t size) {
  reserve(size);
  m_size = size;
}

}  // namespace pyx::util
