// DsCommsControl exports: the controller is tested first (PYX_ERR_STATE), then the index and
// pointers, then the controller does the work.

#include "CallerText.h"
#include "RobotStatusController.h"
#include "pyxcomm/pyxcomm.h"

using pyx::api::GetRobotStatusController;
using pyx::api::RobotStatusController;

extern "C" {

PYX_EXPORT int32_t PYX_DsCommsControl_SetHasUserCode(PYX_Bool hasUserCode) {
  RobotStatusController* controller = GetRobotStatusController();
  if (controller == nullptr) return PYX_ERR_STATE;
  controller->SetHasUserCode(hasUserCode != 0);
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_DsCommsControl_SetHasUserCodeReady(PYX_Bool ready) {
  RobotStatusController* controller = GetRobotStatusController();
  if (controller == nullptr) return PYX_ERR_STATE;
  controller->SetHasUserCodeReady(ready != 0);
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_DsCommsControl_SetJoystickOutputs(int32_t index,
                                                         const PYX_JoystickOutput* outputs) {
  RobotStatusController* controller = GetRobotStatusController();
  if (controller == nullptr) return PYX_ERR_STATE;
  if (static_cast<uint32_t>(index) >= pyx::kMaxJoysticks) return PYX_ERR_RANGE;
  if (outputs == nullptr) return PYX_ERR_NULL;
  controller->SetJoystickOutputs(static_cast<size_t>(index), *outputs);
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_DsCommsControl_SetOpModeOptions(const PYX_OpModeOption* options,
                                                       uint16_t count) {
  RobotStatusController* controller = GetRobotStatusController();
  if (controller == nullptr) return PYX_ERR_STATE;
  if (count > 0 && options == nullptr) return PYX_ERR_NULL;
  controller->SetOpModeOptions(options, count);
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_DsCommsControl_SetOpModeTrace(int64_t trace) {
  RobotStatusController* controller = GetRobotStatusController();
  if (controller == nullptr) return PYX_ERR_STATE;
  controller->SetOpModeTrace(trace);
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_DsCommsControl_WriteAnsi(const PYX_String* text) {
  RobotStatusController* controller = GetRobotStatusController();
  if (controller == nullptr) return PYX_ERR_STATE;
  controller->WriteAnsi(pyx::api::CallerText(text));
  return PYX_OK;
}

}  // extern "C"
