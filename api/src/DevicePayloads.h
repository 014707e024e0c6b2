#pragma once

// The fixed-layout payloads that the controller's device services publish: SmartIO channel
// data ("struct:IOGet", 12 bytes) and IMU samples ("struct:IMUData", 224 bytes). Both are
// little-endian with no padding, as the struct layer of the utility kit carries them.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "pyx/platform/Struct.h"

namespace ioget {

struct IOGet {
  int32_t value = 0;   // digital level, analog reading, pulse width, counter or quadrature count
  int32_t rate = 0;    // counter or quadrature rate
  int32_t period = 0;  // PWM input period, microseconds
};

}  // namespace ioget

namespace imu {

inline constexpr size_t kImuDataElements = 28;

// Elements: 0-2 acceleration (g), 3-5 angular rate (deg/s), 6-9 quaternion w x y z,
// 10+k / 13+k / 16+k the Euler angles returned as y / x / z for mounting k (flat, landscape,
// portrait; degrees), 19-21 unused here, 22+k yaw for mounting k (degrees), 25-27 unused here.
struct IMUData {
  std::array<double, kImuDataElements> elements{};
};

}  // namespace imu

namespace pyx::util {

static_assert(std::endian::native == std::endian::little, "payloads are read in place");

template <>
struct Struct<ioget::IOGet> {
  static constexpr std::string_view GetTypeName() { return "IOGet"; }
  static constexpr size_t GetSize() { return 12; }
  static constexpr std::string_view GetSchema() { return "int32 value;int32 rate;int32 period"; }
  static ioget::IOGet Unpack(std::span<const uint8_t> bytes) {
    ioget::IOGet out;
    std::memcpy(&out.value, bytes.data(), 4);
    std::memcpy(&out.rate, bytes.data() + 4, 4);
    std::memcpy(&out.period, bytes.data() + 8, 4);
    return out;
  }
  static void Pack(std::span<uint8_t> bytes, const ioget::IOGet& value) {
    std::memcpy(bytes.data(), &value.value, 4);
    std::memcpy(bytes.data() + 4, &value.rate, 4);
    std::memcpy(bytes.data() + 8, &value.period, 4);
  }
};

template <>
struct Struct<imu::IMUData> {
  static constexpr std::string_view GetTypeName() { return "IMUData"; }
  static constexpr size_t GetSize() { return imu::kImuDataElements * sizeof(double); }
  static constexpr std::string_view GetSchema() {
    return "double accel[3];double gyro_rate[3];double quat[4];double euler_y[3];"
           "double euler_x[3];double euler_z[3];double reserved_a[3];double yaw[3];"
           "double reserved_b[3]";
  }
  static imu::IMUData Unpack(std::span<const uint8_t> bytes) {
    imu::IMUData out;
    std::memcpy(out.elements.data(), bytes.data(), GetSize());
    return out;
  }
  static void Pack(std::span<uint8_t> bytes, const imu::IMUData& value) {
    std::memcpy(bytes.data(), value.elements.data(), GetSize());
  }
};

}  // namespace pyx::util
