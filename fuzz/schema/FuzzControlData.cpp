// UnpackControlData and UnpackFullControlData (with and without the joystick block) on the same
// input: both succeed or fail together and agree on what they share.
#include <cstring>

#include "FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  const auto control = pyx::fuzz::UnpackAndRoundTrip<pyx::ControlData>(bytes);

  PYX_ControlData record;
  PYX_Joysticks joysticks;
  std::memset(&record, 0xAB, sizeof(record));
  std::memset(&joysticks, 0xAB, sizeof(joysticks));
  PYX_FullControlData full{&record, &joysticks};
  const bool ok = pyx::util::UnpackProtobufInto(&full, bytes);
  pyx::fuzz::Check(ok == control.has_value());
  if (ok) {
    pyx::fuzz::Check(record.gameDataLength <= 64);
    pyx::fuzz::Check(record.gameDataLength == control->gameData.size());
    pyx::fuzz::Check(
        std::memcmp(record.gameData, control->gameData.data(), record.gameDataLength) == 0);
    pyx::fuzz::Check(static_cast<uint16_t>(record.controlWord) == control->controlWord);
    pyx::fuzz::Check(record.matchTime == control->matchTime);
    pyx::fuzz::Check(joysticks.joystickCount == control->joystickCount);
    for (size_t i = 0; i < joysticks.joystickCount; ++i) {
      PYX_JoystickData expected;
      pyx::ExportJoystickData(control->joysticks[i], expected);
      pyx::fuzz::Check(std::memcmp(&expected, &joysticks.joysticks[i], sizeof(expected)) == 0);
    }
  }

  // Without the joystick block the joysticks are skipped unread: whatever decodes with them
  // decodes without them, and the control record comes out the same.
  PYX_ControlData alone;
  std::memset(&alone, 0xCD, sizeof(alone));
  PYX_FullControlData withoutJoysticks{&alone, nullptr};
  const bool aloneOk = pyx::util::UnpackProtobufInto(&withoutJoysticks, bytes);
  if (ok) {
    pyx::fuzz::Check(aloneOk);
    pyx::fuzz::Check(alone.controlWord == record.controlWord &&
                     alone.matchTime == record.matchTime &&
                     alone.currentOpMode == record.currentOpMode &&
                     alone.gameDataLength == record.gameDataLength);
  }
  return 0;
}
