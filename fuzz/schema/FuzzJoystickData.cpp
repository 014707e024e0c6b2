// The nested control-data decoders on their own: joystick, touchpad, finger.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  // A decoded joystick's axis, POV, touchpad and button counts must each stay within these caps
  // after the round trip.
  if (const auto j = pyx::fuzz::UnpackAndRoundTrip<pyx::JoystickData>(bytes)) {
    pyx::fuzz::Check(j->axisCount <= 12 && j->povCount <= 8 && j->touchpadCount <= 2);
    pyx::fuzz::Check(j->buttonCount <= 64);
  }
  if (const auto t = pyx::fuzz::UnpackAndRoundTrip<pyx::TouchpadData>(bytes)) {
    pyx::fuzz::Check(t->fingerCount <= 2);
  }
  // Finger data is only round-tripped, with no field limit checked.
  pyx::fuzz::UnpackAndRoundTrip<pyx::FingerData>(bytes);
  return 0;
}
