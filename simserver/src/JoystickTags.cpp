/*
 * Decodes three joystick tag forms into JoystickData. Forms 12 and 43 are count-prefixed: axes,
 * then a button count with packed big-endian button bytes, then POVs, and the total length must
 * match exactly. Form 12 uses 8-bit axes and 16-bit POV angles; form 43 uses 16-bit axes and 4-bit
 * POVs. Form 44 instead starts with an axis mask, then touchpad fingers and trailing button bytes.
 * A tag of exactly the minimum size gives an empty joystick. Forms 12 and 43 write as they go, so
 * a failure can leave the joystick partly filled; form 44 assigns only on success.
 */
#include "pyx/simserver/JoystickTags.h"

#include <algorithm>
#include <bit>

namespace pyx {
namespace {

// Fewer bytes than this fail; exactly this many give an empty joystick.
constexpr size_t kMinForm12 = 3;
constexpr size_t kMinForm43 = 3;
constexpr size_t kMinForm44 = 2;
constexpr size_t kMaxJoystick43Buttons = 64;
constexpr uint8_t kForm44WideMaskFlag = 0x80;
constexpr uint8_t kFingerCountBits = 0x03;
constexpr uint8_t kMaxFingerCount = 2;
constexpr uint8_t kFinger0DownBit = 0x04;

uint16_t LoadBig16(const uint8_t* p) noexcept {
  return static_cast<uint16_t>((uint16_t{p[0]} << 8) | p[1]);
}

// n must not exceed 8. The first byte is the most significant: 0x01 0x80 give 0x0180.
uint64_t LoadBigN(const uint8_t* p, size_t n) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    v = (v << 8) | p[i];
  }
  return v;
}

// 3 bits give 0b111. 64 or more give all ones, avoiding a shift by 64, which is undefined.
uint64_t LowBitsMask(size_t bits) noexcept {
  return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
}

// This is the highest set bit's position plus one, so gaps count: 0b1010 gives 4.
uint8_t HighestBitCount(uint64_t mask) noexcept {
  return static_cast<uint8_t>(std::bit_width(mask));
}

// An 8-bit axis scaled to 16 bits so that -128 maps to -32768 and 127 to 32767.
int16_t ScaleAxis8(int8_t v) noexcept {
  // Negative values scale by 256 and positive ones by 258: -128 gives -32768, 0 stays 0, and 127
  // gives 32766, which is bumped to 32767.
  int32_t scaled = v <= 0 ? int32_t{v} * 256 : int32_t{v} * 258;
  if (scaled == 32766) scaled = 32767;
  return static_cast<int16_t>(scaled);
}

}  // namespace

// Only multiples of 45 from 0 to 315 map; any other angle, including -1, gives 0.
uint8_t PovFromAngle(int16_t degrees) noexcept {
  switch (degrees) {
    case 0:
      return kPovUp;
    case 45:
      return kPovUp | kPovRight;
    case 90:
      return kPovRight;
    case 135:
      return kPovRight | kPovDown;
    case 180:
      return kPovDown;
    case 225:
      return kPovDown | kPovLeft;
    case 270:
      return kPovLeft;
    case 315:
      return kPovLeft | kPovUp;
    default:
      return 0;
  }
}

// Example layout: axis count 2, two axis bytes, button count 10 with two button bytes, POV count 1
// with two angle bytes. That is 9 bytes, which equals axes + buttonBytes + 3 + 2 * povs.
bool DecodeJoystickTag12(std::span<const uint8_t> data, JoystickData& joystick) noexcept {
  const size_t size = data.size();
  if (size < kMinForm12) return false;
  if (size == kMinForm12) {
    joystick = JoystickData{};
    return true;
  }
  const size_t axes = std::min<size_t>(data[0], kMaxAxes);
  joystick.axisCount = static_cast<uint8_t>(axes);
  joystick.availableAxes = static_cast<uint16_t>(LowBitsMask(axes));
  // Guarantees that the button-count byte at data[axes + 1] exists.
  if (size < axes + 3) return false;
  for (size_t i = 0; i < axes; ++i) {
    joystick.axes[i] = ScaleAxis8(static_cast<int8_t>(data[1 + i]));
  }

  const size_t buttons = data[axes + 1];
  if (buttons > kMaxJoystick12Buttons) return false;
  const size_t buttonBytes = (buttons + 7) / 8;
  // Guarantees that the POV-count byte at povPos exists.
  if (axes + buttonBytes + 3 > size) return false;
  joystick.buttons = LoadBigN(&data[axes + 2], buttonBytes);
  joystick.availableButtons = LowBitsMask(buttons);
  joystick.buttonCount = static_cast<uint8_t>(buttons);

  const size_t povPos = axes + 2 + buttonBytes;
  const size_t povs = std::min<size_t>(data[povPos], kMaxPovs);
  if (size != axes + buttonBytes + 3 + 2 * povs) return false;
  for (size_t i = 0; i < povs; ++i) {
    joystick.povs[i] = PovFromAngle(static_cast<int16_t>(LoadBig16(&data[povPos + 1 + 2 * i])));
  }
  joystick.povCount = static_cast<uint8_t>(povs);
  return true;
}

// POVs are packed two per byte, low nibble first. Example: 3 POVs need (12 + 7) / 8 = 2 bytes; POV
// 0 and POV 1 share byte 0, and POV 2 is the low nibble of byte 1.
bool DecodeJoystickTag43(std::span<const uint8_t> data, JoystickData& joystick) noexcept {
  const size_t size = data.size();
  if (size < kMinForm43) return false;
  if (size == kMinForm43) {
    joystick = JoystickData{};
    return true;
  }
  const size_t axes = std::min<size_t>(data[0], kMaxAxes);
  joystick.axisCount = static_cast<uint8_t>(axes);
  joystick.availableAxes = static_cast<uint16_t>(LowBitsMask(axes));
  // Guarantees that the button-count byte at 2 * axes + 1 exists.
  if (size < 2 * axes + 3) return false;
  for (size_t i = 0; i < axes; ++i) {
    joystick.axes[i] = static_cast<int16_t>(LoadBig16(&data[1 + 2 * i]));
  }

  const size_t buttonPos = 2 * axes + 1;
  const size_t buttons = data[buttonPos];
  if (buttons > kMaxJoystick43Buttons) return false;
  const size_t buttonBytes = (buttons + 7) / 8;
  // Guarantees that the POV-count byte exists.
  if (buttonPos + buttonBytes + 2 > size) return false;
  joystick.buttons = LoadBigN(&data[buttonPos + 1], buttonBytes);
  joystick.availableButtons = LowBitsMask(buttons);
  joystick.buttonCount = static_cast<uint8_t>(buttons);

  const size_t povPos = buttonPos + 1 + buttonBytes;
  const size_t povs = data[povPos];
  // Unlike form 12, a POV count over the limit fails instead of being capped.
  if (povs > kMaxPovs) return false;
  const size_t povBytes = (4 * povs + 7) / 8;
  if (size != povPos + 1 + povBytes) return false;
  for (size_t i = 0; i < povs; ++i) {
    const uint8_t packed = data[povPos + 1 + i / 2];
    joystick.povs[i] = (i % 2 == 0) ? (packed & 0x0F) : (packed >> 4);
  }
  joystick.povCount = static_cast<uint8_t>(povs);
  return true;
}

bool DecodeJoystickTag44(std::span<const uint8_t> data, JoystickData& joystick) noexcept {
  const size_t size = data.size();
  if (size < kMinForm44) return false;
  JoystickData decoded;
  if (size == kMinForm44) {
    joystick = decoded;
    return true;
  }

  uint16_t mask = data[0];
  size_t pos = 1;
  // The wide mask takes 7 bits from byte 0 and the next 8 from byte 1: 0x81 0x02 give 0x101.
  // data[1] exists because size exceeds kMinForm44 here.
  if ((data[0] & kForm44WideMaskFlag) != 0) {
    mask = static_cast<uint16_t>((data[0] & 0x7F) | (uint16_t{data[1]} << 7));
    pos = 2;
  }
  mask &= kAxisMask;
  decoded.availableAxes = mask;
  // Every axis up to the highest available one is read: mask 0b101 reads 3 axes, 6 bytes.
  decoded.axisCount = HighestBitCount(mask);
  if (size - pos < 2 * size_t{decoded.axisCount}) return false;
  for (size_t i = 0; i < decoded.axisCount; ++i, pos += 2) {
    decoded.axes[i] = static_cast<int16_t>(LoadBig16(&data[pos]));
  }

  // The touchpad byte is required even when there are no touchpads.
  if (pos >= size) return false;
  const uint8_t touchpadByte = data[pos++];
  const uint8_t nibbles[kMaxTouchpads] = {static_cast<uint8_t>(touchpadByte & 0x0F),
                                          static_cast<uint8_t>(touchpadByte >> 4)};
  uint8_t touchpads = 0;
  // In each nibble, the low two bits give a finger count up to 2, and a 3 fails. Bits 2 and 3 are
  // the down flags for fingers 0 and 1.
  for (const uint8_t nibble : nibbles) {
    const uint8_t fingers = nibble & kFingerCountBits;
    if (fingers > kMaxFingerCount) return false;
    if (fingers != 0) ++touchpads;
  }
  decoded.touchpadCount = touchpads;
  for (size_t m = 0; m < touchpads; ++m) {
    TouchpadData& pad = decoded.touchpads[m];
    pad.fingerCount = nibbles[m] & kFingerCountBits;
    for (size_t f = 0; f < pad.fingerCount; ++f) {
      // Each finger takes 4 bytes: big-endian x then y.
      if (size - pos < 4) return false;
      pad.fingers[f].down = (nibbles[m] & (kFinger0DownBit << f)) != 0;
      pad.fingers[f].x = LoadBig16(&data[pos]);
      pad.fingers[f].y = LoadBig16(&data[pos + 2]);
      pos += 4;
    }
  }

  // The last button byte used holds buttons 0-3, the one before it 4-7, and so on; each byte
  // has the states in its low nibble and their availability in its high nibble.
  const size_t buttonBytes = std::min(size - pos, kMaxJoystick44ButtonBytes);
  // Example: the bytes 0x31 0xF2. i = 0 reads 0xF2, putting state 2 and availability 0xF in bits
  // 0-3. i = 1 reads 0x31, putting state 1 and availability 3 in bits 4-7. availableButtons
  // becomes 0x3F and buttonCount 6. Bytes beyond the cap are ignored.
  for (size_t i = 0; i < buttonBytes; ++i) {
    const uint8_t byte = data[pos + buttonBytes - 1 - i];
    decoded.buttons |= uint64_t{static_cast<uint8_t>(byte & 0x0F)} << (4 * i);
    decoded.availableButtons |= uint64_t{static_cast<uint8_t>(byte >> 4)} << (4 * i);
  }
  decoded.buttonCount = HighestBitCount(decoded.availableButtons);

  joystick = decoded;
  return true;
}

}  // namespace pyx
