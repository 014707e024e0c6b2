// The SmartIO family: the instance first (whatever the arguments), then the range tests, then
// the channel table. Getters test channel, open state and mode before their output pointer.
// Once the library is torn down no channel is open (PYX_ERR_NOT_OPEN; opening gives
// PYX_ERR_STATE) and the LED bytes go nowhere.

#include <span>

#include "CallerText.h"
#include "LibraryState.h"
#include "SmartIoChannels.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using pyx::api::LibraryAccess;
using pyx::api::SmartIoChannel;
using pyx::api::SmartIoReading;

// Ranges are tested unsigned, so negative values fail the same test as large ones.
bool InRange(int32_t value, int32_t low, int32_t high) {
  // Subtracting low in unsigned arithmetic folds both bounds into one compare: value -1 with range
  // 0..5 becomes 0xFFFFFFFF, larger than 5, so it fails.
  return static_cast<uint32_t>(value) - static_cast<uint32_t>(low) <=
         static_cast<uint32_t>(high) - static_cast<uint32_t>(low);
}

// Valid modes are the contiguous run from digital input to quadrature, plus the addressable-LED
// mode outside it.
bool IsMode(int32_t mode) {
  return InRange(mode, PYX_SmartIoMode_DigitalInput, PYX_SmartIoMode_Quadrature) ||
         mode == PYX_SmartIoMode_AddressableLed;
}

bool ValidChannel(int32_t channel) {
  return InRange(channel, 0, pyx::api::kSmartIoChannelCount - 1);
}

// The library's state with its instance made (whatever the arguments).
class SmartIoAccess : public LibraryAccess {
 public:
  SmartIoAccess() {
    // Creating the instance here, before any argument test, means every SmartIO export makes it,
    // even one that fails.
    if (*this) (void)(*this)->Instance();
  }
};

// A getter: the field of the latest reading, or 0 and PYX_NO_DATA while there is none.
template <typename Out, typename Field>
int32_t ReadChannel(int32_t channel, std::initializer_list<int32_t> modes, Out* out, Field field) {
  SmartIoAccess state;
  if (!ValidChannel(channel)) return PYX_ERR_RANGE;
  // After teardown a getter reports the channel as not open.
  if (!state) return PYX_ERR_NOT_OPEN;
  SmartIoReading reading;
  // Read returns its own status when the channel is closed or in none of the given modes; that
  // status comes before the output-pointer test.
  if (int32_t status = state->SmartIo().Read(channel, modes, &reading); status != PYX_OK) {
    return status;
  }
  // So a null output pointer is only reported for an open channel in a matching mode.
  if (out == nullptr) return PYX_ERR_NULL;
  // A reading time of 0 means no reading has arrived; the output is zeroed and PYX_NO_DATA
  // returned.
  if (reading.time == 0) {
    *out = Out{};
    return PYX_NO_DATA;
  }
  *out = static_cast<Out>(field(reading.value));
  return PYX_OK;
}

// A setter: range test of the channel, then `set` under the channel's mutex.
template <typename Set>
int32_t UpdateChannel(int32_t channel, std::initializer_list<int32_t> modes, Set set) {
  SmartIoAccess state;
  if (!ValidChannel(channel)) return PYX_ERR_RANGE;
  if (!state) return PYX_ERR_NOT_OPEN;
  // Update checks open state and mode and returns set's own status, so a value rejected inside set
  // leaves the channel unchanged.
  return state->SmartIo().Update(channel, modes, set);
}

constexpr std::initializer_list<int32_t> kCounterModes = {PYX_SmartIoMode_CounterEdgeA,
                                                          PYX_SmartIoMode_CounterEdgeB};

}  // namespace

extern "C" {

PYX_EXPORT int32_t PYX_SmartIO_InitializeMode(int32_t channel, int32_t mode) {
  SmartIoAccess state;
  if (!ValidChannel(channel)) return PYX_ERR_RANGE;
  if (!IsMode(mode)) return PYX_ERR_STATE;
  // Quadrature needs an even channel whose next channel is below 6: channel 4 passes (5 < 6),
  // channel 3 fails as odd, channel 6 fails since 7 >= 6.
  if (mode == PYX_SmartIoMode_Quadrature && (channel % 2 != 0 || channel + 1 >= 6)) {
    return PYX_ERR_VALUE;
  }
  // Once torn down, opening reports PYX_ERR_STATE, after all argument tests have passed.
  if (!state) return PYX_ERR_STATE;
  return state->SmartIo().Open(channel, mode);
}

PYX_EXPORT int32_t PYX_SmartIO_Close(int32_t channel) {
  SmartIoAccess state;
  if (!ValidChannel(channel)) return PYX_ERR_RANGE;
  // Closing after teardown succeeds, since no channel is open any more.
  if (!state) return PYX_OK;
  return state->SmartIo().Close(channel);
}

PYX_EXPORT int32_t PYX_SmartIO_GetDeviceCount(int32_t* count) {
  SmartIoAccess state;
  // The count needs no state, but the access above still made the instance.
  if (count == nullptr) return PYX_ERR_NULL;
  *count = pyx::api::kSmartIoChannelCount;
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_SmartIO_GetDigitalInput(int32_t channel, PYX_Bool* value) {
  // Any nonzero raw value reads as 1.
  return ReadChannel(channel, {PYX_SmartIoMode_DigitalInput}, value,
                     [](const ioget::IOGet& data) { return data.value != 0 ? 1 : 0; });
}

PYX_EXPORT int32_t PYX_SmartIO_GetAnalogInput(int32_t channel, int32_t* value) {
  return ReadChannel(channel, {PYX_SmartIoMode_AnalogInput}, value,
                     [](const ioget::IOGet& data) { return data.value; });
}

PYX_EXPORT int32_t PYX_SmartIO_GetPwmInputMicroseconds(int32_t channel, int32_t* microseconds) {
  return ReadChannel(channel, {PYX_SmartIoMode_PwmInput}, microseconds,
                     [](const ioget::IOGet& data) { return data.value; });
}

PYX_EXPORT int32_t PYX_SmartIO_GetPwmInputPeriodMicroseconds(int32_t channel,
                                                             int32_t* microseconds) {
  return ReadChannel(channel, {PYX_SmartIoMode_PwmInput}, microseconds,
                     [](const ioget::IOGet& data) { return data.period; });
}

PYX_EXPORT int32_t PYX_SmartIO_GetCounter(int32_t channel, int32_t* count) {
  return ReadChannel(channel, kCounterModes, count,
                     [](const ioget::IOGet& data) { return data.value; });
}

PYX_EXPORT int32_t PYX_SmartIO_GetCounterRate(int32_t channel, int32_t* rate) {
  return ReadChannel(channel, kCounterModes, rate,
                     [](const ioget::IOGet& data) { return data.rate; });
}

PYX_EXPORT int32_t PYX_SmartIO_GetQuadrature(int32_t channel, int32_t* count) {
  return ReadChannel(channel, {PYX_SmartIoMode_Quadrature}, count,
                     [](const ioget::IOGet& data) { return data.value; });
}

PYX_EXPORT int32_t PYX_SmartIO_GetQuadratureRate(int32_t channel, int32_t* rate) {
  return ReadChannel(channel, {PYX_SmartIoMode_Quadrature}, rate,
                     [](const ioget::IOGet& data) { return data.rate; });
}

PYX_EXPORT int32_t PYX_SmartIO_SetDigitalOutput(int32_t channel, PYX_Bool value) {
  return UpdateChannel(channel, {PYX_SmartIoMode_DigitalOutput}, [&](SmartIoChannel& record) {
    record.valset.Set(value != 0 ? 1 : 0);
    return PYX_OK;
  });
}

PYX_EXPORT int32_t PYX_SmartIO_SetPwmOutputMicroseconds(int32_t channel, int32_t microseconds) {
  return UpdateChannel(channel, {PYX_SmartIoMode_PwmOutput}, [&](SmartIoChannel& record) {
    // Only limited from above: the I/O service reads negative values as it sees fit.
    record.valset.Set(microseconds > pyx::api::kMaxPwmOutputMicroseconds
                          ? pyx::api::kMaxPwmOutputMicroseconds
                          : microseconds);
    return PYX_OK;
  });
}

PYX_EXPORT int32_t PYX_SmartIO_SetPwmOutputPeriod(int32_t channel, int32_t period) {
  return UpdateChannel(channel, {PYX_SmartIoMode_PwmOutput}, [&](SmartIoChannel& record) {
    // A period outside 0..kMaxPwmPeriodIndex returns PYX_ERR_VALUE without touching the published
    // period.
    if (!InRange(period, 0, pyx::api::kMaxPwmPeriodIndex)) return PYX_ERR_VALUE;
    record.periodset.Set(period);
    return PYX_OK;
  });
}

PYX_EXPORT int32_t PYX_SmartIO_SetRateWindow(int32_t channel, int32_t window) {
  return UpdateChannel(
      channel,
      {PYX_SmartIoMode_CounterEdgeA, PYX_SmartIoMode_CounterEdgeB, PYX_SmartIoMode_Quadrature},
      [&](SmartIoChannel& record) {
        // A window outside kMinRateWindow..kMaxRateWindow is rejected and nothing is published.
        if (!InRange(window, pyx::api::kMinRateWindow, pyx::api::kMaxRateWindow)) {
          return PYX_ERR_VALUE;
        }
        record.ratewindowset.Set(window);
        return PYX_OK;
      });
}

PYX_EXPORT int32_t PYX_SmartIO_SwitchCounterEdge(int32_t channel, PYX_Bool edge) {
  return UpdateChannel(channel, kCounterModes, [&](SmartIoChannel& record) {
    // A nonzero edge selects edge A, zero selects edge B; record.mode is changed with the
    // published type, so later calls match against the new mode.
    record.mode = edge != 0 ? PYX_SmartIoMode_CounterEdgeA : PYX_SmartIoMode_CounterEdgeB;
    record.type.Set(record.mode);
    return PYX_OK;
  });
}

PYX_EXPORT int32_t PYX_SmartIO_SwitchDirection(int32_t channel, PYX_Bool input) {
  return UpdateChannel(channel, {PYX_SmartIoMode_DigitalInput, PYX_SmartIoMode_DigitalOutput},
                       [&](SmartIoChannel& record) {
                         // A nonzero input selects digital input, zero selects digital output; the
                         // channel then accepts only the calls of its new direction.
                         record.mode = input != 0 ? PYX_SmartIoMode_DigitalInput
                                                  : PYX_SmartIoMode_DigitalOutput;
                         record.type.Set(record.mode);
                         return PYX_OK;
                       });
}

PYX_EXPORT int32_t PYX_SmartIO_SetLedLength(int32_t channel, int32_t length) {
  return UpdateChannel(channel, {PYX_SmartIoMode_AddressableLed}, [&](SmartIoChannel& record) {
    // Lengths outside 0..kMaxLedLength are rejected before ledcount changes.
    if (!InRange(length, 0, pyx::api::kMaxLedLength)) return PYX_ERR_VALUE;
    record.ledcount.Set(length);
    return PYX_OK;
  });
}

PYX_EXPORT int32_t PYX_SmartIO_SetLedStartIndex(int32_t channel, int32_t index) {
  return UpdateChannel(channel, {PYX_SmartIoMode_AddressableLed}, [&](SmartIoChannel& record) {
    // A start index outside 0..kMaxLedStartIndex is rejected before ledoffset changes.
    if (!InRange(index, 0, pyx::api::kMaxLedStartIndex)) return PYX_ERR_VALUE;
    record.ledoffset.Set(index);
    return PYX_OK;
  });
}

PYX_EXPORT int32_t PYX_SmartIO_SetLedBuffer(const uint8_t* data, int32_t length) {
  SmartIoAccess state;
  // The length is tested before the pointer, so a negative length with null data reports
  // PYX_ERR_VALUE.
  if (length < 0 || !pyx::api::FitsValue(static_cast<size_t>(length))) return PYX_ERR_VALUE;
  // A zero length with null data is allowed and sets an empty buffer.
  if (length > 0 && data == nullptr) return PYX_ERR_STATE;
  // After teardown the bytes are dropped and the call still reports PYX_OK.
  if (!state) return PYX_OK;
  state->SmartIoLeds().Set(std::span<const uint8_t>(data, static_cast<size_t>(length)));
  return PYX_OK;
}

}  // extern "C"
