/*
 * Reads IMU samples from the "/imu/data" struct topic, with a default payload that holds the
 * identity orientation, and publishes the yaw trim back after converting it from radians to
 * degrees per revolution.
 */
#include "ImuState.h"

#include "CurrentValue.h"

namespace pyx::api {
namespace {

imu::IMUData DefaultImuData() {
  imu::IMUData data;
  data.elements[kImuQuaternion] = 1.0;  // identity orientation
  return data;
}

}  // namespace

ImuSubscriber::ImuSubscriber(wpi::nt::NetworkTableInstance instance)
    : m_subscriber(instance.GetStructTopic<imu::IMUData>("/imu/data").Subscribe(DefaultImuData())) {
}

ImuSample ImuSubscriber::Read() const {
  auto latest = CurrentValue(m_subscriber);
  // Time 0 means no usable sample, so the default data goes back with it rather than whatever the
  // subscriber holds.
  if (latest.time == 0) return ImuSample{0, 0, DefaultImuData()};
  return ImuSample{latest.time, latest.serverTime, latest.value};
}

ImuYawTrim::ImuYawTrim(wpi::nt::NetworkTableInstance instance)
    : m_publisher(instance.GetDoubleTopic("/imu/yaw_trim_deg_per_rev").Publish()) {}

void ImuYawTrim::Set(double radiansPerRevolution) const {
  // The topic carries degrees, so a trim of 0.01 rad/rev is published as about 0.573.
  m_publisher.Set(radiansPerRevolution * kRadiansToDegrees);
}

}  // namespace pyx::api
