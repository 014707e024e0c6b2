// UnpackOpModeList and UnpackOpMode.
#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  // Each mode in a decoded list must keep its hash within kOpModeWordMask and each text field to
  // 64 bytes.
  if (const auto list = pyx::fuzz::UnpackAndRoundTrip<std::vector<pyx::OpMode>>(bytes)) {
    for (const pyx::OpMode& mode : *list) {
      pyx::fuzz::Check(mode.hash <= pyx::kOpModeWordMask);
      pyx::fuzz::Check(mode.name.size() <= 64 && mode.group.size() <= 64 &&
                       mode.description.size() <= 64);
    }
  }
  // The same bytes are also tried as one mode, round trip only.
  pyx::fuzz::UnpackAndRoundTrip<pyx::OpMode>(bytes);
  return 0;
}
