#pragma once

// Layout of the kit's 32-bit handles: bit 31 clear (handles stay positive as a signed int),
// bits 27-30 the kind of object, bits 20-26 the instance slot, bits 0-19 the object's index
// within its kind and instance. Within an instance, indices are handed out round the whole
// index space, skipping those in use, so a released or freed handle names nothing until about
// a million later handles of its kind have been handed out. An instance handle's index is the
// generation of its slot.

#include <cstdint>

#include "pyx/nt/NtTypes.h"

namespace wpi::nt::detail {

enum class HandleKind : uint32_t {
  kNone = 0,
  kInstance = 1,
  kTopic = 2,
  kPublisher = 3,
  kSubscriber = 4,
  kMultiSubscriber = 5,
  kListener = 6,
};

inline constexpr uint32_t kHandleKindShift = 27;
inline constexpr uint32_t kHandleKindMask = 0xF;
inline constexpr uint32_t kHandleInstanceShift = 20;
inline constexpr uint32_t kMaxInstances = 128;         // instance slots (7 bits)
inline constexpr uint32_t kHandleIndexMask = 0xFFFFF;  // 20 bits
inline constexpr uint32_t kMaxHandleIndex = kHandleIndexMask;

constexpr NT_Handle MakeHandle(HandleKind kind, uint32_t instance, uint32_t index) noexcept {
  return (static_cast<uint32_t>(kind) << kHandleKindShift) |
         ((instance & (kMaxInstances - 1)) << kHandleInstanceShift) | (index & kHandleIndexMask);
}

constexpr HandleKind KindOf(NT_Handle handle) noexcept {
  return static_cast<HandleKind>((handle >> kHandleKindShift) & kHandleKindMask);
}

constexpr uint32_t InstanceOf(NT_Handle handle) noexcept {
  return (handle >> kHandleInstanceShift) & (kMaxInstances - 1);
}

constexpr uint32_t IndexOf(NT_Handle handle) noexcept { return handle & kHandleIndexMask; }

}  // namespace wpi::nt::detail
