// DsComms exports: null checks, then the driver-station data object of the library's state.
// Once the library is torn down the getters report no data.

#include "DriverStationData.h"
#include "LibraryState.h"
#include "pyxcomm/pyxcomm.h"

using pyx::api::LibraryAccess;

extern "C" {

PYX_EXPORT int32_t PYX_DsComms_GetControlData(PYX_ControlData* out) {
  if (out == nullptr) return PYX_ERR_NULL;
  LibraryAccess state;
  if (!state) {
    *out = PYX_ControlData{};
    return PYX_NO_DATA;
  }
  return state->DriverStation().GetControlData(*out, nullptr);
}

PYX_EXPORT int32_t PYX_DsComms_GetControlDataWithJoysticks(PYX_ControlData* control,
                                                           PYX_Joysticks* joysticks) {
  if (control == nullptr || joysticks == nullptr) return PYX_ERR_NULL;
  LibraryAccess state;
  if (!state) {
    *control = PYX_ControlData{};
    *joysticks = PYX_Joysticks{};
    return PYX_NO_DATA;
  }
  return state->DriverStation().GetControlData(*control, joysticks);
}

PYX_EXPORT int32_t PYX_DsComms_GetJoystickDescriptors(PYX_JoystickDescriptors* out) {
  if (out == nullptr) return PYX_ERR_NULL;
  LibraryAccess state;
  if (!state) {
    *out = PYX_JoystickDescriptors{};
    return PYX_NO_DATA;
  }
  return state->DriverStation().GetJoystickDescriptors(*out);
}

PYX_EXPORT int32_t PYX_DsComms_GetMatchInfo(PYX_MatchInfo* out) {
  if (out == nullptr) return PYX_ERR_NULL;
  LibraryAccess state;
  if (!state) {
    *out = PYX_MatchInfo{};
    return PYX_NO_DATA;
  }
  return state->DriverStation().GetMatchInfo(*out);
}

PYX_EXPORT int32_t PYX_DsComms_GetSystemTimeValid(PYX_Bool* out) {
  if (out == nullptr) return PYX_ERR_NULL;
  if (LibraryAccess state; state) (void)state->DriverStation();
  *out = 1;
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_DsComms_SetNewDataCallback(PYX_NewDataCallback callback) {
  if (LibraryAccess state; state) state->DriverStation().SetNewDataCallback(callback);
  return PYX_OK;
}

PYX_EXPORT PYX_Bool PYX_DsComms_WaitForSystemServer(uint32_t timeoutMs) {
  // One of the library's waits: a signal handler that ends the process runs only where this
  // thread holds no lock. Made before the access, so a signal left pending comes after it.
  const pyx::util::SignalsOnlyWhileSleeping wait;
  LibraryAccess state;
  if (!state) return 0;
  return state->DriverStation().WaitForSystemServer(timeoutMs, wait) ? 1 : 0;
}

}  // extern "C"
