#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pyx::util {

// A growable byte buffer whose first bytes live in storage supplied by the derived class, so
// that small payloads need no heap block. Code that only appends takes a ByteBuffer&; owners
// declare a SmallByteBuffer<N>. Not copyable: a buffer is a scratch area, not a value.
// Growing it throws std::bad_alloc when the heap refuses, with the buffer unchanged, as the
// standard containers do: a server drops the work whose buffer could not grow and goes on.
class ByteBuffer {
 public:
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  uint8_t* data() noexcept { return m_data; }
  const uint8_t* data() const noexcept { return m_data; }
  size_t size() const noexcept { return m_size; }
  size_t capacity() const noexcept { return m_capacity; }
  bool empty() const noexcept { return m_size == 0; }
  bool IsInline() const noexcept { return m_data == m_inline; }
  std::span<const uint8_t> bytes() const noexcept { return {m_data, m_size}; }

  void clear() noexcept { m_size = 0; }
  void reserve(size_t capacity);
  void append(const uint8_t* bytes, size_t count);
  void append(std::span<const uint8_t> bytes) { append(bytes.data(), bytes.size()); }
  void push_back(uint8_t byte) { append(&byte, 1); }
  // Sets the size; new bytes are uninitialised.
  void resize_for_overwrite(size_t size);
  // Empties the buffer and, when its heap block is larger than `keep` bytes, frees the block
  // and goes back to the inline storage, so that one large message does not keep its room.
  void clear_and_release_above(size_t keep) noexcept;

 protected:
  ByteBuffer(uint8_t* inlineStorage, size_t inlineCapacity) noexcept
      : m_data(inlineStorage),
        m_inline(inlineStorage),
        m_capacity(inlineCapacity),
        m_inlineCapacity(inlineCapacity) {}
  ~ByteBuffer();

 private:
  uint8_t* m_data;
  uint8_t* m_inline;
  size_t m_size = 0;
  size_t m_capacity;
  size_t m_inlineCapacity;
};

template <size_t N>
class SmallByteBuffer final : public ByteBuffer {
 public:
  SmallByteBuffer() noexcept : ByteBuffer(m_storage, N) {}

 private:
  uint8_t m_storage[N];
};

// Reports "Allocation failed" on standard error and ends the process: the library's rule for
// a heap allocation that cannot be satisfied.
[[noreturn]] void AllocationFailed() noexcept;

}  // namespace pyx::util
