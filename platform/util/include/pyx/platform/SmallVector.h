#pragma once

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "pyx/platform/ByteBuffer.h"

namespace pyx::util {

// A vector whose first N elements live inside the object, so that a list that stays within N
// needs no heap block (decode collectors, buffer lists, free lists). SmallVectorImpl<T> is the
// size-independent base through which functions take any SmallVector<T, N>. Growing past the
// inline capacity moves the elements to a heap block; an allocation failure ends the process.
template <typename T>
class SmallVectorImpl {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;
  using size_type = size_t;

  SmallVectorImpl(const SmallVectorImpl&) = delete;
  SmallVectorImpl& operator=(const SmallVectorImpl&) = delete;

  size_t size() const noexcept { return m_size; }
  size_t capacity() const noexcept { return m_capacity; }
  bool empty() const noexcept { return m_size == 0; }
  bool IsInline() const noexcept { return m_data == m_inline; }

  T* data() noexcept { return m_data; }
  const T* data() const noexcept { return m_data; }
  T& operator[](size_t i) noexcept { return m_data[i]; }
  const T& operator[](size_t i) const noexcept { return m_data[i]; }
  T& front() noexcept { return m_data[0]; }
  const T& front() const noexcept { return m_data[0]; }
  T& back() noexcept { return m_data[m_size - 1]; }
  const T& back() const noexcept { return m_data[m_size - 1]; }
  iterator begin() noexcept { return m_data; }
  iterator end() noexcept { return m_data + m_size; }
  const_iterator begin() const noexcept { return m_data; }
  const_iterator end() const noexcept { return m_data + m_size; }
  std::span<T> span() noexcept { return {m_data, m_size}; }
  std::span<const T> span() const noexcept { return {m_data, m_size}; }

  void reserve(size_t capacity) {
    if (capacity > m_capacity) Grow(capacity);
  }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (m_size == m_capacity) {
      // Build first: an argument may refer to an element that growing moves.
      T value(std::forward<Args>(args)...);
      Grow(m_size + 1);
      return *std::construct_at(m_data + m_size++, std::move(value));
    }
    return *std::construct_at(m_data + m_size++, std::forward<Args>(args)...);
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void pop_back() noexcept { std::destroy_at(m_data + --m_size); }
  T pop_back_val() {
    T value = std::move(back());
    pop_back();
    return value;
  }
  iterator erase(iterator pos) {
    std::move(pos + 1, end(), pos);
    pop_back();
    return pos;
  }
  // Grows with value-initialised elements or drops trailing ones.
  void resize(size_t count) {
    if (count < m_size) {
      std::destroy(m_data + count, end());
      m_size = count;
      return;
    }
    reserve(count);
    for (; m_size < count; ++m_size) std::construct_at(m_data + m_size);
  }
  void clear() noexcept {
    std::destroy(begin(), end());
    m_size = 0;
  }

 protected:
  SmallVectorImpl(T* inlineStorage, size_t inlineCapacity) noexcept
      : m_data(inlineStorage), m_inline(inlineStorage), m_capacity(inlineCapacity) {}
  ~SmallVectorImpl() {
    clear();
    if (!IsInline()) std::free(m_data);
  }

  void CopyFrom(const SmallVectorImpl& other) {
    reserve(other.m_size);
    for (const T& value : other) emplace_back(value);
  }

  // Takes the other's elements; `this` is empty on entry, `other` (whose inline capacity is
  // given) is left empty.
  void TakeFrom(SmallVectorImpl& other, size_t otherInlineCapacity) {
    if (!other.IsInline()) {
      if (!IsInline()) std::free(m_data);
      m_data = std::exchange(other.m_data, other.m_inline);
      m_capacity = std::exchange(other.m_capacity, otherInlineCapacity);
      m_size = std::exchange(other.m_size, 0);
      return;
    }
    reserve(other.m_size);
    for (T& value : other) emplace_back(std::move(value));
    other.clear();
  }

 private:
  void Grow(size_t minimum) {
    size_t grown = m_capacity * 2;
    if (grown < minimum) grown = minimum;
    if (grown < 4) grown = 4;
    T* block = static_cast<T*>(std::malloc(grown * sizeof(T)));
    if (block == nullptr) AllocationFailed();
    for (size_t i = 0; i < m_size; ++i) {
      std::construct_at(block + i, std::move_if_noexcept(m_data[i]));
      std::destroy_at(m_data + i);
    }
    if (!IsInline()) std::free(m_data);
    m_data = block;
    m_capacity = grown;
  }

  T* m_data;
  T* m_inline;
  size_t m_size = 0;
  size_t m_capacity;
};

// N = 0 gives a plain growable vector.
template <typename T, size_t N>
class SmallVector final : public SmallVectorImpl<T> {
 public:
  SmallVector() noexcept : SmallVectorImpl<T>(InlineData(), N) {}
  SmallVector(std::initializer_list<T> values) : SmallVector() {
    this->reserve(values.size());
    for (const T& value : values) this->push_back(value);
  }
  SmallVector(const SmallVector& other) : SmallVector() { this->CopyFrom(other); }
  SmallVector(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
      : SmallVector() {
    this->TakeFrom(other, N);
  }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) {
      this->clear();
      this->CopyFrom(other);
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      this->clear();
      this->TakeFrom(other, N);
    }
    return *this;
  }
  ~SmallVector() = default;

  static constexpr size_t inline_capacity() noexcept { return N; }

 private:
  T* InlineData() noexcept { return reinterpret_cast<T*>(m_storage); }

  alignas(T) std::byte m_storage[N == 0 ? 1 : N * sizeof(T)];
};

}  // namespace pyx::util

// The event-loop kit names the same container under its own namespace.
namespace wpi::util {
using pyx::util::SmallVector;
using pyx::util::SmallVectorImpl;
}  // namespace wpi::util
