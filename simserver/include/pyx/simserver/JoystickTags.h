#pragma once

// Decoders of the three joystick forms of a driver-station control datagram. Each takes the
// tag's data (length and id bytes excluded), reads it in place, never reads past its end and
// allocates nothing. All multi-byte values are big-endian.

#include <cstdint>
#include <span>

#include "pyx/schema/Records.h"

namespace pyx {

inline constexpr uint8_t kTagJoystick12 = 12;     // 8-bit axes, POVs as angles
inline constexpr uint8_t kTagJoystick43 = 43;     // 16-bit axes, POVs as nibbles
inline constexpr uint8_t kTagJoystick44 = 44;     // axis mask, touchpads, nibble-coded buttons
inline constexpr uint8_t kTagJoystickEmpty = 45;  // an empty joystick slot

inline constexpr size_t kMaxJoystick12Buttons = 32;
// Form 44 carries at most this many button bytes (four buttons each); more are ignored.
inline constexpr size_t kMaxJoystick44ButtonBytes = 16;

// POV direction bits: 0 degrees, 90, 180, 270; diagonals set two bits; 0 is centred.
inline constexpr uint8_t kPovUp = 1;
inline constexpr uint8_t kPovRight = 2;
inline constexpr uint8_t kPovDown = 4;
inline constexpr uint8_t kPovLeft = 8;

// Form 12: axis count, 8-bit axes, button count (at most 32) and button bytes, POV count and
// 16-bit angles. Fills `joystick` in place; on failure the fields decoded so far stay.
bool DecodeJoystickTag12(std::span<const uint8_t> data, JoystickData& joystick) noexcept;

// Form 43: axis count, 16-bit axes, button count (at most 64) and button bytes, POV count (at
// most 8) and POVs packed two per byte. Fills in place like form 12.
bool DecodeJoystickTag43(std::span<const uint8_t> data, JoystickData& joystick) noexcept;

// Form 44: axis mask, 16-bit axes, touchpad byte and fingers, nibble-coded buttons. Decodes
// into a record of its own and assigns `joystick` only on success.
bool DecodeJoystickTag44(std::span<const uint8_t> data, JoystickData& joystick) noexcept;

// The POV bits of an angle in degrees; anything but a multiple of 45 in 0..315 is centred.
uint8_t PovFromAngle(int16_t degrees) noexcept;

}  // namespace pyx
