// The error and crash report decoders and their time-stamped forms.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  // Each of a decoded error's three text fields must stay at most 10000 bytes.
  if (const auto e = pyx::fuzz::UnpackAndRoundTrip<pyx::ErrorInfo>(bytes)) {
    pyx::fuzz::Check(e->details.size() <= 10000 && e->location.size() <= 10000 &&
                     e->callStack.size() <= 10000);
  }
  // The time-stamped and crash forms are only checked for an exact round trip on the same input.
  pyx::fuzz::UnpackAndRoundTrip<pyx::ErrorInfoTimestamp>(bytes);
  pyx::fuzz::UnpackAndRoundTrip<pyx::ProgramCrashInfo>(bytes);
  pyx::fuzz::UnpackAndRoundTrip<pyx::ProgramCrashInfoTimestamp>(bytes);
  return 0;
}
