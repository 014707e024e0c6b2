// Match information, joystick descriptors (list and single) and joystick outputs (single and
// list).
#include "FuzzSupport.h"

// Each decoder below reads the whole input on its own, and UnpackAndRoundTrip has already
// re-encoded and re-decoded any record it returns before the limits here are checked.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  if (const auto m = pyx::fuzz::UnpackAndRoundTrip<pyx::MatchInfo>(bytes)) {
    pyx::fuzz::Check(m->eventName.size() <= 64);
  }
  if (const auto d = pyx::fuzz::UnpackAndRoundTrip<pyx::JoystickDescriptors>(bytes)) {
    // The count and each descriptor's name are checked separately, against 6 and 256 bytes.
    pyx::fuzz::Check(d->count <= 6);
    for (const auto& descriptor : d->descriptors) pyx::fuzz::Check(descriptor.name.size() <= 256);
  }
  // The single forms are only round-tripped, and their results are discarded.
  pyx::fuzz::UnpackAndRoundTrip<pyx::JoystickDescriptor>(bytes);
  pyx::fuzz::UnpackAndRoundTrip<pyx::JoystickOutput>(bytes);
  if (const auto o = pyx::fuzz::UnpackAndRoundTrip<pyx::JoystickOutputs>(bytes)) {
    pyx::fuzz::Check(o->count <= 6);
  }
  return 0;
}
