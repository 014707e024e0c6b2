#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace wpi::util {

// A growable array of trivially copyable values that keeps its first few elements inline,
// so that short lists (buffer lists, free lists) need no heap allocation. SmallVectorImpl is
// the size-independent base through which functions take any SmallVector<T, N>.
template <typename T>
class SmallVectorImpl {
  static_assert(std::is_trivially_copyable_v<T>, "SmallVector holds trivially copyable values");

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;
  using size_type = std::size_t;

  SmallVectorImpl(const SmallVectorImpl&) = delete;
  SmallVectorImpl& operator=(const SmallVectorImpl&) = delete;

  size_type size() const { return m_size; }
  size_type capacity() const { return m_capacity; }
  bool empty() const { return m_size == 0; }
  bool is_small() const { return m_data == m_inline; }
  T* data() { return m_data; }
  const T* data() const { return m_data; }
  iterator begin() { return m_data; }
  iterator end() { return m_data + m_size; }
  const_iterator begin() const { return m_data; }
  const_iterator end() const { return m_data + m_size; }
  T& operator[](size_type i) { return m_data[i]; }
  const T& operator[](size_type i) const { return m_data[i]; }
  T& front() { return m_data[0]; }
  T& back() { return m_data[m_size - 1]; }
  const T& back() const { return m_data[m_size - 1]; }

  void push_back(const T& value) {
    if (m_size == m_capacity) {
      const T copy = value;  // value may live in the storage that Grow moves
      Grow(m_capacity * 2);
      m_data[m_size++] = copy;
      return;
    }
    m_data[m_size++] = value;
  }
  template <typename... A>
  T& emplace_back(A&&... args) {
    push_back(T{static_cast<A&&>(args)...});
    return back();
  }
  void pop_back() { --m_size; }
  T pop_back_val() { return m_data[--m_size]; }
  void clear() { m_size = 0; }
  // Grows with value-initialised elements or drops trailing ones.
  void resize(size_type n) {
    reserve(n);
    for (size_type i = m_size; i < n; ++i) {
      m_data[i] = T{};
    }
    m_size = n;
  }
  void reserve(size_type n) {
    if (n > m_capacity) {
      Grow(n);
    }
  }
  iterator erase(iterator pos) {
    std::memmove(pos, pos + 1, static_cast<size_type>(end() - pos - 1) * sizeof(T));
    --m_size;
    return pos;
  }

 protected:
  SmallVectorImpl(T* inlineStorage, size_type inlineCapacity)
      : m_data{inlineStorage}, m_inline{inlineStorage}, m_capacity{inlineCapacity} {}
  ~SmallVectorImpl() {
    if (!is_small()) {
      std::free(m_data);
    }
  }

 private:
  void Grow(size_type minCapacity) {
    size_type capacity = m_capacity < 1 ? 1 : m_capacity;
    while (capacity < minCapacity) {
      capacity *= 2;
    }
    T* fresh = static_cast<T*>(std::malloc(capacity * sizeof(T)));
    if (fresh == nullptr) {
      throw std::bad_alloc{};
    }
    if (m_size != 0) {
      std::memcpy(fresh, m_data, m_size * sizeof(T));
    }
    if (!is_small()) {
      std::free(m_data);
    }
    m_data = fresh;
    m_capacity = capacity;
  }

  T* m_data;
  T* m_inline;
  size_type m_size = 0;
  size_type m_capacity;
};

template <typename T, std::size_t N>
class SmallVector : public SmallVectorImpl<T> {
  static_assert(N > 0, "SmallVector needs inline room for at least one element");

 public:
  SmallVector() : SmallVectorImpl<T>{static_cast<T*>(static_cast<void*>(m_storage)), N} {}

 private:
  alignas(T) unsigned char m_storage[N * sizeof(T)];
};

}  // namespace wpi::util
