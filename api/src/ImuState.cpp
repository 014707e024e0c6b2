#include "ImuState.h"

#include "NtConnection.h"
#include "Subscribers.h"

namespace pyx::api {
namespace {

imu::IMUData DefaultImuData() {
  imu::IMUData data;
  data.elements[kImuQuaternion] = 1.0;  // identity orientation
  return data;
}

const wpi::nt::StructSubscriber<imu::IMUData>& GetImuSubscriber() {
  static const wpi::nt::StructSubscriber<imu::IMUData> subscriber =
      GetNtConnection()
          .instance.GetStructTopic<imu::IMUData>("/imu/data")
          .Subscribe(DefaultImuData());
  return subscriber;
}

}  // namespace

void EnsureImuSubscriber() { GetImuSubscriber(); }

ImuSample ReadImuData() {
  auto latest = GetImuSubscriber().GetAtomic();
  if (latest.time == 0) return ImuSample{0, 0, DefaultImuData()};
  return ImuSample{latest.time, latest.serverTime, latest.value};
}

void SetImuYawTrim(double radiansPerRevolution) {
  static const wpi::nt::DoublePublisher publisher =
      GetNtConnection().instance.GetDoubleTopic("/imu/yaw_trim_deg_per_rev").Publish();
  publisher.Set(radiansPerRevolution * kRadiansToDegrees);
}

}  // namespace pyx::api
