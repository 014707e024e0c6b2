// Driver-station datagrams from the network: the parser in both directions, every tag decoder
// on every tag, the per-datagram tag loop, and both CRC-32C implementations.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include "pyx/simserver/ControlTags.h"
#include "pyx/simserver/Crc32c.h"
#include "pyx/simserver/JoystickTags.h"
#include "pyx/simserver/UdpPacket.h"

namespace {

// Stops the process with a trap instruction, so the fuzzer records the input as a crash; unlike
// assert, it is not compiled out when NDEBUG is defined.
void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Bounds each count in a decoded joystick by the library's limits; every POV value must fit in
// four bits.
void CheckJoystick(const pyx::JoystickData& j) {
  Check(j.availableAxes <= pyx::kAxisMask);
  Check(j.axisCount <= pyx::kMaxAxes);
  Check(j.povCount <= pyx::kMaxPovs);
  for (const uint8_t pov : j.povs) Check(pov <= 0x0F);
  Check(j.buttonCount <= pyx::kMaxButtons);
  Check(j.touchpadCount <= pyx::kMaxTouchpads);
  for (const auto& pad : j.touchpads) Check(pad.fingerCount <= pyx::kMaxFingers);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The decoders print one line per odd tag; keep the fuzzer's own output readable.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> datagram(data, size);
  // The CRC functions take a 32-bit length, so the cast keeps the low 32 bits of size.
  const auto length = static_cast<uint32_t>(size);
  Check(pyx::Crc32cPortable(data, length, 0) == pyx::Crc32c(data, length, 0));
  if (pyx::Crc32cHardwareAvailable()) {
    // A nonzero starting value also covers the seed path; the hardware variant is compared only
    // where it can run.
    Check(pyx::Crc32cHardware(data, length, 7) == pyx::Crc32cPortable(data, length, 7));
  }

  for (const uint8_t direction : {0, 1, 2}) {
    const auto parsed = pyx::ParseUdpPacket(static_cast<pyx::UdpDirection>(direction), datagram);
    if (!parsed) {
      // A failed parse reports 0 or a value below size: for a 10-byte datagram, 0 to 9.
      Check(parsed.error() < size || parsed.error() == 0);
      continue;
    }
    // Direction 2 must never parse, so only 0 and 1 get this far.
    Check(direction < 2);
    Check(parsed->headerSize <= size);
    // The payload is exactly what follows the header: for size 20 and headerSize 6, 14 bytes.
    Check(parsed->payload.size() == size - parsed->headerSize);
    for (size_t i = 0; i < parsed->tags.size(); ++i) {
      const auto tag = pyx::GetUdpTag(*parsed, i);
      Check(tag.data() >= data && tag.data() + tag.size() <= data + size);
      pyx::JoystickData joystick;
      // Every decoder sees every tag, whatever its id, so decoders meet tags that are not meant
      // for them.
      pyx::DecodeJoystickTag12(tag, joystick);
      CheckJoystick(joystick);
      joystick = {};
      pyx::DecodeJoystickTag43(tag, joystick);
      CheckJoystick(joystick);
      // The struct is not reset after tag 43, so tag 44 decodes on top of it and the limits must
      // also hold for the combined result.
      pyx::DecodeJoystickTag44(tag, joystick);
      CheckJoystick(joystick);
      (void)pyx::DecodeMatchTimeTag(tag);
      (void)pyx::DecodeDateTimeTag(tag);
      (void)pyx::DecodeTimeZoneTag(tag);
      (void)pyx::DecodeDateTimeZoneTag(tag);
      (void)pyx::DecodeTimeSyncTag(tag);
    }
    // An index one past the last tag yields an empty span.
    Check(pyx::GetUdpTag(*parsed, parsed->tags.size()).empty());

    pyx::ControlData snapshot;
    bool wallClockSet = false;
    const auto result = pyx::DecodeControlTags(*parsed, snapshot, wallClockSet);
    Check(snapshot.joystickCount <= pyx::kMaxJoysticks);
    for (const auto& joystick : snapshot.joysticks) CheckJoystick(joystick);
    Check(snapshot.gameData.size() <= pyx::kMaxGameDataBytes);
    // Game data can only be reported when the datagram has at least one tag.
    Check(!result.hasGameData || parsed->tags.size() > 0);
  }
  return 0;
}
