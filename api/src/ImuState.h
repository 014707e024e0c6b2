#pragma once

// The IMU: samples that the controller's IMU service publishes as one 224-byte "struct:IMUData"
// payload on "/imu/data", and the yaw trim published back for it.

#include <cstdint>

#include "DevicePayloads.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/StructTopic.h"
#include "pyx/nt/TypedTopics.h"

namespace pyx::api {

inline constexpr double kStandardGravity = 9.80665;  // m/s^2 per g
inline constexpr double kDegreesToRadians = 0.017453292519943295;
inline constexpr double kRadiansToDegrees = 57.29577951308232;

// Element indexes of the payload; k is the mounting (0 flat, 1 landscape, 2 portrait).
inline constexpr size_t kImuAcceleration = 0;
inline constexpr size_t kImuGyroRate = 3;
inline constexpr size_t kImuQuaternion = 6;
inline constexpr size_t kImuEulerY = 10;
inline constexpr size_t kImuEulerX = 13;
inline constexpr size_t kImuEulerZ = 16;
inline constexpr size_t kImuYaw = 22;

enum class ImuMounting : size_t { kFlat = 0, kLandscape = 1, kPortrait = 2 };

// One sample; time 0 means none (nothing yet, or a payload shorter than 224 bytes).
struct ImuSample {
  int64_t time = 0;
  int64_t serverTime = 0;
  imu::IMUData data;
};

// The subscriber of "/imu/data", kept by the library's owner (LibraryState.h).
class ImuSubscriber {
 public:
  explicit ImuSubscriber(wpi::nt::NetworkTableInstance instance);
  // The current sample; time 0 when there is none.
  ImuSample Read() const;

 private:
  wpi::nt::StructSubscriber<imu::IMUData> m_subscriber;
};

// The yaw-trim publisher, made by the first PYX_IMU_SetYawTrim.
class ImuYawTrim {
 public:
  explicit ImuYawTrim(wpi::nt::NetworkTableInstance instance);
  void Set(double radiansPerRevolution) const;

 private:
  wpi::nt::DoublePublisher m_publisher;
};

}  // namespace pyx::api
