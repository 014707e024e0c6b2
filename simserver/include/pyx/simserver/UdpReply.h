#pragma once

// The daemon's answer to an accepted control datagram: an 8-byte (version 1) or 24-byte
// (version 2, with CRC-32C values) robot header, then the reply tags in a fixed order; and the
// 4-byte error reply of a rejected version 2 datagram. The builder writes into one preallocated
// buffer that is reused for every reply and belongs to the UDP loop thread; the values it
// reports are gathered by the caller into ReplyInputs, except the joystick outputs, which the
// caller's writer appends in place. Tag contents are big-endian, header fields little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "pyx/schema/Records.h"

namespace pyx {

inline constexpr size_t kUdpReplyCapacity = 1480;

// Reply header bytes.
inline constexpr size_t kReplyStatusOffset = 3;
inline constexpr size_t kReplyTraceOffset = 4;
inline constexpr size_t kReplyBatteryOffset = 5;  // integer volts, then 1/256 volts
inline constexpr size_t kReplyFlagsOffset = 7;

// Status byte.
inline constexpr uint8_t kStatusModeMask = 0x03;
inline constexpr uint8_t kStatusEnabled = 0x04;
inline constexpr uint8_t kStatusBrownout = 0x10;
inline constexpr uint8_t kStatusHighVoltageBattery = 0x20;
inline constexpr uint8_t kStatusEstop = 0x80;
// Trace byte (the robot-program status of the topic bridge plus the op-mode trace bits).
inline constexpr uint8_t kTraceProgramConnected = 0x40;
inline constexpr uint8_t kTraceUserCodeReady = 0x20;
inline constexpr uint8_t kTraceOpModeV2 = 0x01;
// Flags byte.
inline constexpr uint8_t kFlagsWallClockUnset = 0x01;
inline constexpr uint8_t kFlagsEnableRefused = 0x02;

// A battery above this when first seen is reported in status bit 5 for the daemon's lifetime.
inline constexpr double kHighVoltageBatteryVolts = 16.0;

// Reply tag ids.
inline constexpr uint8_t kReplyTagJoystickOutputs = 46;
inline constexpr uint8_t kReplyTagCanUtilization = 53;
inline constexpr uint8_t kReplyTagComputedDelay = 55;
inline constexpr uint8_t kReplyTagDiskUsage = 4;
inline constexpr uint8_t kReplyTagCpuUtilization = 5;
inline constexpr uint8_t kReplyTagMemoryInfo = 6;
inline constexpr uint8_t kReplyTagSystemInfo = 52;
inline constexpr uint8_t kReplyTagPdHub = 17;
inline constexpr uint8_t kReplyTagPdPanelStatus = 8;
inline constexpr uint8_t kReplyTagPdPanelEnergy = 9;
inline constexpr uint8_t kReplyTagTimeSync = 51;

// The CAN utilisation array is reported only with exactly this many values.
inline constexpr size_t kCanUtilizationValues = 10;
// Tag 46 needs room for six joysticks whatever the count.
inline constexpr size_t kJoystickOutputsTagRoom = 2 + kMaxJoysticks * 11;
// Device id bit that selects the hub form of the power-distribution tags.
inline constexpr uint32_t kPdHubDeviceBit = 1u << 16;

// System statistics measured once a second.
struct ReplySystemStats {
  uint64_t freeStorage = 0;
  uint64_t freeMemory = 0;
  uint32_t reserved = 0;
  float cpuPercent = 0;
};

// One set of power-distribution frames.
struct ReplyPowerFrames {
  uint32_t deviceId = 0;
  std::array<std::array<uint8_t, 8>, 4> frames{};
};

// Appends reply tags to the reply buffer behind the header.
class UdpReplyWriter {
 public:
  UdpReplyWriter(uint8_t* bytes, uint16_t length, uint16_t capacity) noexcept
      : bytes_(bytes), length_(length), capacity_(capacity) {}

  size_t Free() const noexcept { return capacity_ - length_; }
  uint16_t Length() const noexcept { return length_; }
  uint16_t Capacity() const noexcept { return capacity_; }
  uint8_t* Bytes() const noexcept { return bytes_; }
  // Takes over the length after another writer appended in place (never beyond capacity).
  void SetLength(uint16_t length) noexcept { length_ = length < capacity_ ? length : capacity_; }

  // Writes one tag of id and data (at most 254 bytes); false, writing nothing, when it does not
  // fit or `room` bytes (at least the tag's own size) are not free.
  bool AppendTag(uint8_t id, std::span<const uint8_t> data, size_t room = 0) noexcept;

 private:
  uint8_t* bytes_;
  uint16_t length_;
  uint16_t capacity_;
};

// Writes tag 46 from the six outputs: nothing when all are zero; false when fewer than
// kJoystickOutputsTagRoom bytes are free.
bool AppendJoystickOutputsTag(UdpReplyWriter& writer,
                              const std::array<JoystickOutput, kMaxJoysticks>& outputs) noexcept;

// Everything a reply reports besides the joystick outputs.
struct ReplyInputs {
  std::span<const uint8_t> requestHeader{};  // 6 or 32 bytes
  uint16_t controlWord = 0;
  bool estopLatched = false;
  bool wallClockSet = false;
  bool brownout = false;
  uint8_t programStatus = 0;             // the bridge's status flags
  std::optional<int64_t> opModeTrace{};  // pending trace value, if any
  double batteryVolts = 0;
  int64_t packetTimeOffset = 0;                      // version 2: tag 55
  std::span<const double> canUtilization{};          // version 2: tag 53 with exactly 10 values
  const ReplySystemStats* newStats = nullptr;        // pending statistics, else null
  const ReplyPowerFrames* newPowerFrames = nullptr;  // fresh frames, else null
  std::optional<uint64_t> timeSync{};                // a valid tag 50 of the request
  uint64_t acceptedUs = 0;                           // when the request was accepted (tag 51)
};

// A non-owning reference to a callable, so that the joystick-output writer can be passed
// without allocating.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>) FunctionRef(F&& f)
  noexcept  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}

  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// The reply buffer and the battery record; one per daemon, used on the UDP loop thread only.
class UdpReplyBuilder {
 public:
  explicit UdpReplyBuilder(size_t capacity = kUdpReplyCapacity) noexcept;

  // Builds the reply. Returns its length, or 0 after printing the message of the tag that did
  // not fit (the caller then sends the error reply kUdpErrorEncoding instead).
  size_t Build(const ReplyInputs& inputs, FunctionRef<bool(UdpReplyWriter&)> appendJoystickOutputs);

  // Writes the 4-byte error reply; 0 (nothing to send) for a version 1 request.
  size_t BuildError(std::span<const uint8_t> requestHeader, uint8_t code) noexcept;

  std::span<const uint8_t> Bytes(size_t length) const noexcept { return {buffer_.data(), length}; }
  uint8_t* Data() noexcept { return buffer_.data(); }

  // Status bit 5: unset until the first non-zero battery reading, then fixed.
  std::optional<bool> HighVoltageBattery() const noexcept { return highVoltageBattery_; }

 private:
  std::array<uint8_t, kUdpReplyCapacity> buffer_{};
  uint16_t capacity_;
  std::optional<bool> highVoltageBattery_;
};

// The battery bytes of the reply header: integer volts and 1/256 volts, each clamped to 0..255.
std::array<uint8_t, 2> EncodeBatteryVolts(double volts) noexcept;

}  // namespace pyx
