/*
 * Owns one multi-subscriber handle and releases it through Release when destroyed or when a move
 * overwrites it. A handle of 0 marks an empty object. Copying is deleted, so each handle has one
 * owner and is released once.
 */
#pragma once

// A subscription to every topic whose name begins with one of its prefixes; released when
// destroyed.

#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

#include "pyx/nt/Core.h"

namespace wpi::nt {

class NetworkTableInstance;

class MultiSubscriber {
 public:
  MultiSubscriber() noexcept = default;
  MultiSubscriber(const NetworkTableInstance& inst, std::span<const std::string_view> prefixes,
                  const PubSubOptions& options = {});
  MultiSubscriber(const NetworkTableInstance& inst,
                  std::initializer_list<std::string_view> prefixes,
                  const PubSubOptions& options = {})
      : MultiSubscriber(inst, std::span<const std::string_view>(prefixes.begin(), prefixes.size()),
                        options) {}
  // Zeroing the source stops its destructor from releasing the handle a second time.
  MultiSubscriber(MultiSubscriber&& other) noexcept : m_handle(std::exchange(other.m_handle, 0)) {}
  MultiSubscriber& operator=(MultiSubscriber&& other) noexcept {
    if (this != &other) {
      // The old handle has no other owner, so it is released here. The self-check keeps a
      // self-move from releasing the handle it would then keep.
      if (m_handle != 0) Release(m_handle);
      m_handle = std::exchange(other.m_handle, 0);
    }
    return *this;
  }
  MultiSubscriber(const MultiSubscriber&) = delete;
  MultiSubscriber& operator=(const MultiSubscriber&) = delete;
  ~MultiSubscriber() {
    if (m_handle != 0) Release(m_handle);
  }

  NT_MultiSubscriber GetHandle() const noexcept { return m_handle; }
  explicit operator bool() const noexcept { return m_handle != 0; }

 private:
  NT_MultiSubscriber m_handle = 0;
};

}  // namespace wpi::nt
