// The IMU family: pointer tests first, then the latest sample, converted to SI units. Once the
// library is torn down the getters report no data and the yaw trim does nothing.

#include "ImuState.h"
#include "LibraryState.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using pyx::api::ImuMounting;
using pyx::api::ImuSample;

ImuSample ReadImuData() {
  pyx::api::LibraryAccess state;
  if (!state) return ImuSample{};
  // Once the library is torn down, a default sample with time 0 is returned instead, so every
  // getter reports PYX_NO_DATA.
  return state->Imu().Read();
}

// Without a sample every field is 0 (the quaternion's w too) and the status is PYX_NO_DATA.
int32_t ReadVector(PYX_ImuVector3* out, size_t x, size_t y, size_t z, double scale) {
  if (out == nullptr) return PYX_ERR_NULL;
  ImuSample sample = ReadImuData();
  if (sample.time == 0) {
    *out = PYX_ImuVector3{0, 0.0, 0.0, 0.0};
    return PYX_NO_DATA;
  }
  const auto& e = sample.data.elements;
  *out = PYX_ImuVector3{sample.time, e[x] * scale, e[y] * scale, e[z] * scale};
  return PYX_OK;
}

int32_t ReadEulerAngles(PYX_ImuVector3* out, ImuMounting mounting) {
  // The mounting number is added to each Euler base index, and the payload stores y before x:
  // landscape (k 1) reads elements 14, 11 and 17 as x, y and z.
  const auto k = static_cast<size_t>(mounting);
  return ReadVector(out, pyx::api::kImuEulerX + k, pyx::api::kImuEulerY + k,
                    pyx::api::kImuEulerZ + k, pyx::api::kDegreesToRadians);
}

int32_t ReadYaw(double* yaw, int64_t* timestamp, ImuMounting mounting) {
  if (yaw == nullptr || timestamp == nullptr) return PYX_ERR_NULL;
  // Yaw for mounting k is element 22 + k, so portrait reads element 24, and 90 degrees there comes
  // back as about 1.5708 radians.
  ImuSample sample = ReadImuData();
  if (sample.time == 0) {
    *yaw = 0.0;
    *timestamp = 0;
    return PYX_NO_DATA;
  }
  *yaw = sample.data.elements[pyx::api::kImuYaw + static_cast<size_t>(mounting)] *
         pyx::api::kDegreesToRadians;
  *timestamp = sample.time;
  return PYX_OK;
}

}  // namespace

extern "C" {

PYX_EXPORT int32_t PYX_IMU_GetAcceleration(PYX_ImuVector3* acceleration) {
  constexpr size_t a = pyx::api::kImuAcceleration;
  return ReadVector(acceleration, a, a + 1, a + 2, pyx::api::kStandardGravity);
}

PYX_EXPORT int32_t PYX_IMU_GetGyroRate(PYX_ImuVector3* rate) {
  constexpr size_t g = pyx::api::kImuGyroRate;
  // The angular rate is converted from deg/s to rad/s, so 180 deg/s becomes about 3.1416.
  return ReadVector(rate, g, g + 1, g + 2, pyx::api::kDegreesToRadians);
}

PYX_EXPORT int32_t PYX_IMU_GetQuaternion(PYX_ImuQuaternion* quaternion) {
  if (quaternion == nullptr) return PYX_ERR_NULL;
  ImuSample sample = ReadImuData();
  if (sample.time == 0) {
    *quaternion = PYX_ImuQuaternion{0, 0.0, 0.0, 0.0, 0.0};
    return PYX_NO_DATA;
  }
  const auto& e = sample.data.elements;
  // The four quaternion elements 6 to 9 are copied unscaled in w x y z order.
  constexpr size_t q = pyx::api::kImuQuaternion;
  *quaternion = PYX_ImuQuaternion{sample.time, e[q], e[q + 1], e[q + 2], e[q + 3]};
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_IMU_GetEulerAnglesFlat(PYX_ImuVector3* angles) {
  return ReadEulerAngles(angles, ImuMounting::kFlat);
}

PYX_EXPORT int32_t PYX_IMU_GetEulerAnglesLandscape(PYX_ImuVector3* angles) {
  return ReadEulerAngles(angles, ImuMounting::kLandscape);
}

PYX_EXPORT int32_t PYX_IMU_GetEulerAnglesPortrait(PYX_ImuVector3* angles) {
  return ReadEulerAngles(angles, ImuMounting::kPortrait);
}

PYX_EXPORT int32_t PYX_IMU_GetYawFlat(double* yaw, int64_t* timestamp) {
  return ReadYaw(yaw, timestamp, ImuMounting::kFlat);
}

PYX_EXPORT int32_t PYX_IMU_GetYawLandscape(double* yaw, int64_t* timestamp) {
  return ReadYaw(yaw, timestamp, ImuMounting::kLandscape);
}

PYX_EXPORT int32_t PYX_IMU_GetYawPortrait(double* yaw, int64_t* timestamp) {
  return ReadYaw(yaw, timestamp, ImuMounting::kPortrait);
}

PYX_EXPORT int32_t PYX_IMU_SetYawTrim(double trim) {
  // The first call makes the trim publisher through the library state, and the status is PYX_OK
  // even after teardown, when nothing is published.
  if (pyx::api::LibraryAccess state; state) state->YawTrim().Set(trim);
  return PYX_OK;
}

}  // extern "C"
