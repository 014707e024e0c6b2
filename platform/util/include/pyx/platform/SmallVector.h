#pragma once

#include <cstddef>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "pyx/platform/ByteBuffer.h"

namespace pyx::util {

// A vector whose first N elements live inside the object, so that a list that stays within N
// needs no heap block. With N = 0 it is a plain growable vector. Growing past the inline
// capacity moves the elements to a heap block; an allocation failure ends the process.
template <typename T, size_t N>
class SmallVector {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVector() noexcept = default;
  SmallVector(std::initializer_list<T> values) {
    reserve(values.size());
    for (const T& value : values) push_back(value);
  }
  SmallVector(const SmallVector& other) {
    reserve(other.m_size);
    for (const T& value : other) push_back(value);
  }
  SmallVector(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    TakeFrom(other);
  }
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) {
      clear();
      reserve(other.m_size);
      for (const T& value : other) push_back(value);
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
    if (this != &other) {
      clear();
      ReleaseHeap();
      TakeFrom(other);
    }
    return *this;
  }
  ~SmallVector() {
    clear();
    ReleaseHeap();
  }

  static constexpr size_t inline_capacity() noexcept { return N; }
  size_t size() const noexcept { return m_size; }
  size_t capacity() const noexcept { return m_capacity; }
  bool empty() const noexcept { return m_size == 0; }
  bool IsInline() const noexcept { return m_heap == nullptr; }

  T* data() noexcept { return m_heap != nullptr ? m_heap : InlineData(); }
  const T* data() const noexcept { return m_heap != nullptr ? m_heap : InlineData(); }
  T& operator[](size_t i) noexcept { return data()[i]; }
  const T& operator[](size_t i) const noexcept { return data()[i]; }
  T& front() noexcept { return data()[0]; }
  T& back() noexcept { return data()[m_size - 1]; }
  iterator begin() noexcept { return data(); }
  iterator end() noexcept { return data() + m_size; }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + m_size; }
  std::span<T> span() noexcept { return {data(), m_size}; }
  std::span<const T> span() const noexcept { return {data(), m_size}; }

  void reserve(size_t capacity) {
    if (capacity <= m_capacity) return;
    size_t grown = m_capacity * 2;
    if (grown < capacity) grown = capacity;
    if (grown < 4) grown = 4;
    void* block = std::malloc(grown * sizeof(T));
    if (block == nullptr) AllocationFailed();
    T* moved = static_cast<T*>(block);
    T* old = data();
    for (size_t i = 0; i < m_size; ++i) {
      std::construct_at(moved + i, std::move_if_noexcept(old[i]));
      std::destroy_at(old + i);
    }
    ReleaseHeap();
    m_heap = moved;
    m_capacity = grown;
  }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (m_size == m_capacity) reserve(m_size + 1);
    T* slot = std::construct_at(data() + m_size, std::forward<Args>(args)...);
    ++m_size;
    return *slot;
  }
  void push_back(const T& value) { emplace_back(value); }
  void push_back(T&& value) { emplace_back(std::move(value)); }
  void pop_back() noexcept { std::destroy_at(data() + --m_size); }

  void clear() noexcept {
    std::destroy(begin(), end());
    m_size = 0;
  }

 private:
  T* InlineData() noexcept { return reinterpret_cast<T*>(m_inline); }
  const T* InlineData() const noexcept { return reinterpret_cast<const T*>(m_inline); }

  void ReleaseHeap() noexcept {
    std::free(m_heap);
    m_heap = nullptr;
    m_capacity = N;
  }

  // Takes the other's elements; `this` is empty and inline on entry, `other` is left empty.
  void TakeFrom(SmallVector& other) {
    if (other.m_heap != nullptr) {
      m_heap = std::exchange(other.m_heap, nullptr);
      m_capacity = std::exchange(other.m_capacity, N);
      m_size = std::exchange(other.m_size, 0);
      return;
    }
    for (T& value : other) emplace_back(std::move(value));
    other.clear();
  }

  alignas(T) std::byte m_inline[N == 0 ? 1 : N * sizeof(T)];
  T* m_heap = nullptr;
  size_t m_size = 0;
  size_t m_capacity = N;
};

}  // namespace pyx::util
