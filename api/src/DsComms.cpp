// DsComms exports: null checks, then the driver-station data object.

#include "DriverStationData.h"
#include "pyxcomm/pyxcomm.h"

using pyx::api::GetDriverStationData;

extern "C" {

PYX_EXPORT int32_t PYX_DsComms_GetControlData(PYX_ControlData* out) {
  if (out == nullptr) return PYX_ERR_NULL;
  return GetDriverStationData().GetControlData(*out, nullptr);
}

PYX_EXPORT int32_t PYX_DsComms_GetControlDataWithJoysticks(PYX_ControlData* control,
                                                           PYX_Joysticks* joysticks) {
  if (control == nullptr || joysticks == nullptr) return PYX_ERR_NULL;
  return GetDriverStationData().GetControlData(*control, joysticks);
}

PYX_EXPORT int32_t PYX_DsComms_GetJoystickDescriptors(PYX_JoystickDescriptors* out) {
  if (out == nullptr) return PYX_ERR_NULL;
  return GetDriverStationData().GetJoystickDescriptors(*out);
}

PYX_EXPORT int32_t PYX_DsComms_GetMatchInfo(PYX_MatchInfo* out) {
  if (out == nullptr) return PYX_ERR_NULL;
  return GetDriverStationData().GetMatchInfo(*out);
}

PYX_EXPORT int32_t PYX_DsComms_GetSystemTimeValid(PYX_Bool* out) {
  if (out == nullptr) return PYX_ERR_NULL;
  (void)GetDriverStationData();
  *out = 1;
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_DsComms_SetNewDataCallback(PYX_NewDataCallback callback) {
  GetDriverStationData().SetNewDataCallback(callback);
  return PYX_OK;
}

PYX_EXPORT PYX_Bool PYX_DsComms_WaitForSystemServer(uint32_t timeoutMs) {
  return GetDriverStationData().WaitForSystemServer(timeoutMs) ? 1 : 0;
}

}  // extern "C"
