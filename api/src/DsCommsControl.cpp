// DsCommsControl exports: the controller is tested first (PYX_ERR_STATE, also once the library
// is torn down), then the index and pointers, then the sizes against the header's limits, then
// the controller does the work.

#include "CallerText.h"
#include "LibraryState.h"
#include "RobotStatusController.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using pyx::api::RobotStatusController;

// Runs `body` on the controller, which stays alive for the call.
template <typename Body>
int32_t WithController(const Body& body) {
  pyx::api::LibraryAccess state;
  RobotStatusController* controller = state ? state->RobotStatus() : nullptr;
  if (controller == nullptr) return PYX_ERR_STATE;
  return body(*controller);
}

}  // namespace

extern "C" {

PYX_EXPORT int32_t PYX_DsCommsControl_SetHasUserCode(PYX_Bool hasUserCode) {
  return WithController([&](RobotStatusController& controller) {
    controller.SetHasUserCode(hasUserCode != 0);
    return PYX_OK;
  });
}

PYX_EXPORT int32_t PYX_DsCommsControl_SetHasUserCodeReady(PYX_Bool ready) {
  return WithController([&](RobotStatusController& controller) {
    controller.SetHasUserCodeReady(ready != 0);
    return PYX_OK;
  });
}

PYX_EXPORT int32_t PYX_DsCommsControl_SetJoystickOutputs(int32_t index,
                                                         const PYX_JoystickOutput* outputs) {
  return WithController([&](RobotStatusController& controller) {
    if (static_cast<uint32_t>(index) >= pyx::kMaxJoysticks) return PYX_ERR_RANGE;
    if (outputs == nullptr) return PYX_ERR_NULL;
    controller.SetJoystickOutputs(static_cast<size_t>(index), *outputs);
    return PYX_OK;
  });
}

PYX_EXPORT int32_t PYX_DsCommsControl_SetOpModeOptions(const PYX_OpModeOption* options,
                                                       uint16_t count) {
  return WithController([&](RobotStatusController& controller) {
    if (count > 0 && options == nullptr) return PYX_ERR_NULL;
    if (count > PYX_MAX_OP_MODE_OPTIONS) return PYX_ERR_VALUE;
    controller.SetOpModeOptions(options, count);
    return PYX_OK;
  });
}

PYX_EXPORT int32_t PYX_DsCommsControl_SetOpModeTrace(int64_t trace) {
  return WithController([&](RobotStatusController& controller) {
    controller.SetOpModeTrace(trace);
    return PYX_OK;
  });
}

PYX_EXPORT int32_t PYX_DsCommsControl_WriteAnsi(const PYX_String* text) {
  return WithController([&](RobotStatusController& controller) {
    const std::string_view ansi = pyx::api::CallerText(text);
    if (!pyx::api::FitsValue(ansi.size())) return PYX_ERR_VALUE;
    controller.WriteAnsi(ansi);
    return PYX_OK;
  });
}

}  // extern "C"
