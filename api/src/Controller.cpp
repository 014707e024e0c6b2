// The Controller family (system status): pointer tests first, then the family's objects in the
// library's state. Once the library is torn down the getters report no data and the setters,
// after their range tests, do nothing.

#include <algorithm>
#include <cstring>
#include <utility>

#include "ControllerState.h"
#include "CurrentValue.h"
#include "LibraryState.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using pyx::api::ControllerState;
using pyx::api::LibraryAccess;

// The current value of one of the status subscribers; time 0 when there is none.
template <typename Subscriber>
auto ReadStatus(Subscriber ControllerState::*subscriber) {
  LibraryAccess state;
  using Result = decltype(pyx::api::CurrentValue(std::declval<const Subscriber&>()));
  if (!state) return Result{};
  return pyx::api::CurrentValue(state->SystemStatus().*subscriber);
}

}  // namespace

extern "C" {

PYX_EXPORT int32_t PYX_Controller_GetBatteryVoltage(float* volts) {
  if (volts == nullptr) return PYX_ERR_NULL;
  auto latest = ReadStatus(&ControllerState::battery);
  if (latest.time == 0) {
    *volts = 0.0f;
    return PYX_NO_DATA;
  }
  *volts = static_cast<float>(latest.value);
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Controller_GetBrownedOut(PYX_Bool* brownedOut) {
  if (brownedOut == nullptr) return PYX_ERR_NULL;
  auto latest = ReadStatus(&ControllerState::brownout);
  if (latest.time == 0) {
    *brownedOut = 0;
    return PYX_NO_DATA;
  }
  *brownedOut = latest.value != 0 ? 1 : 0;
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Controller_GetCanBusUtilizations(float* values, size_t* count) {
  if (count == nullptr) return PYX_ERR_NULL;
  if (values == nullptr && *count != 0) return PYX_ERR_NULL;
  const size_t n = std::min(*count, pyx::api::kCanBusCount);
  auto latest = ReadStatus(&ControllerState::canBusUtilization);
  *count = n;
  // Utilisation of bus i is element 2i; an array of any other size than ten reads as zeros.
  const bool usable =
      latest.time != 0 && latest.value.size() == pyx::api::kCanBusUtilizationElements;
  for (size_t i = 0; i < n; ++i) {
    values[i] = usable ? static_cast<float>(latest.value[2 * i]) : 0.0f;
  }
  return latest.time == 0 ? PYX_NO_DATA : PYX_OK;
}

PYX_EXPORT int32_t PYX_Controller_GetTeamNumber(PYX_String* team) {
  if (team == nullptr) return PYX_ERR_NULL;
  auto latest = ReadStatus(&ControllerState::team);
  if (latest.time == 0 || latest.value.empty()) {
    *team = PYX_String{nullptr, 0};
    return latest.time == 0 ? PYX_NO_DATA : PYX_OK;
  }
  char* bytes = PYX_AllocateString(team, latest.value.size());  // fatal when the heap refuses
  std::memcpy(bytes, latest.value.data(), latest.value.size());
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Controller_GetWatchdogActive(PYX_Bool* active) {
  if (active == nullptr) return PYX_ERR_NULL;
  if (LibraryAccess state; state) (void)state->SystemStatus();
  PYX_ControlData control{};
  // The control word of the driver-station data: bit 6 is the watchdog.
  const int32_t status = PYX_DsComms_GetControlData(&control);
  *active = status == PYX_OK && (control.controlWord & (1u << 6)) != 0 ? 1 : 0;
  return status;
}

PYX_EXPORT int32_t PYX_Controller_SetBrownoutVoltages(uint16_t brownout, uint16_t recovery) {
  if (brownout < pyx::api::kMinBrownoutMillivolts || brownout > pyx::api::kMaxBrownoutMillivolts ||
      recovery > pyx::api::kMaxRecoveryMillivolts ||
      recovery < brownout + pyx::api::kMinRecoveryMarginMillivolts) {
    return PYX_ERR_VALUE;
  }
  if (LibraryAccess state; state) state->Brownout().Set(brownout, recovery);
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Controller_SetCanBusCrossDetection(uint8_t bus, uint8_t value) {
  if (bus >= pyx::api::kCanBusCount || value > pyx::api::kMaxCanCrossDetectionValue) {
    return PYX_ERR_VALUE;
  }
  if (LibraryAccess state; state) state->CanCross().Set(bus, value);
  return PYX_OK;
}

}  // extern "C"
