// The IMU through the C interface against a real NT4 system server on loopback: 224-byte
// "struct:IMUData" samples in, SI units out, one set of Euler angles and yaw per mounting, and
// the yaw trim back out.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "SystemServer.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using devtest::SystemServer;
using devtest::WaitUntil;

constexpr double kPi = std::numbers::pi;
constexpr double kTolerance = 1e-12;  // conversions are one multiplication each
constexpr double kDeg = kPi / 180.0;

using Sample = std::array<double, 28>;

// Fills the buffer with 0x5A, then copies at most 224 bytes, which is all 28 doubles. A longer
// size, such as 232, leaves 8 trailing 0x5A bytes after the sample. A shorter size, such as 223,
// cuts off the last byte of element 27.
std::vector<uint8_t> Bytes(const Sample& sample, size_t size = 224) {
  std::vector<uint8_t> bytes(size, 0x5A);
  std::memcpy(bytes.data(), sample.data(), std::min<size_t>(size, 224));
  return bytes;
}

// Each call replaces the value of /imu/data with raw bytes typed "struct:IMUData", so the library
// always sees only the latest sample.
void Publish(const std::vector<uint8_t>& bytes) {
  SystemServer::Get().SetRaw("/imu/data", "struct:IMUData", bytes);
}

// A sample from a controller turned 90 degrees about its vertical axis: the quaternion of
// that rotation, and per mounting the angles the IMU service derives for it (each mounting's
// values distinct, so a getter reading another mounting's elements fails).
Sample YawedSample(double marker) {
  // Value-initialised, so every element not set below stays 0. That includes the quaternion's y at
  // s[8] and the elements between the named groups.
  Sample s{};
  s[0] = 0.0, s[1] = 0.0, s[2] = 1.0;            // gravity along z, in g
  s[3] = 0.0, s[4] = 0.0, s[5] = 90.0;           // turning at 90 deg/s
  s[6] = std::sqrt(0.5), s[9] = std::sqrt(0.5);  // w, x, y, z: 90 degrees about z
  s[10] = 1.0, s[11] = 2.0, s[12] = 3.0;         // returned as y: flat, landscape, portrait
  s[13] = 4.0, s[14] = 5.0, s[15] = 6.0;         // returned as x
  s[16] = 90.0, s[17] = -90.0, s[18] = 180.0;    // returned as z
  // Each test passes its own marker as the portrait yaw, so a wait for that yaw proves that this
  // sample, not an earlier one, has reached the library.
  s[22] = 90.0, s[23] = 180.0, s[24] = marker;   // yaw per mounting
  return s;
}

// Polls until the portrait yaw is the given degrees in radians, within 1e-9. For example, -45
// waits for about -0.785398. Returns false if WaitUntil gives up.
bool WaitForPortraitYaw(double degrees) {
  return WaitUntil([&] {
    double yaw = 0;
    int64_t time = 0;
    return PYX_IMU_GetYawPortrait(&yaw, &time) == PYX_OK && std::abs(yaw - degrees * kDeg) < 1e-9;
  });
}

void ExpectAllNoData() {
  // Every field starts at -1, so the checks below prove that a NO_DATA getter zeroes its outputs
  // rather than leaving them untouched.
  PYX_ImuVector3 v{-1, -1, -1, -1};
  for (auto get : {PYX_IMU_GetAcceleration, PYX_IMU_GetGyroRate, PYX_IMU_GetEulerAnglesFlat,
                   PYX_IMU_GetEulerAnglesLandscape, PYX_IMU_GetEulerAnglesPortrait}) {
    v = PYX_ImuVector3{-1, -1, -1, -1};
    EXPECT_EQ(get(&v), PYX_NO_DATA);
    EXPECT_EQ(v.timestamp, 0);
    EXPECT_EQ(v.x, 0.0);
    EXPECT_EQ(v.y, 0.0);
    EXPECT_EQ(v.z, 0.0);
  }
  PYX_ImuQuaternion q{-1, -1, -1, -1, -1};
  EXPECT_EQ(PYX_IMU_GetQuaternion(&q), PYX_NO_DATA);
  EXPECT_EQ(q.timestamp, 0);
  EXPECT_EQ(q.w, 0.0);  // zero, not the identity
  EXPECT_EQ(q.x, 0.0);
  EXPECT_EQ(q.y, 0.0);
  EXPECT_EQ(q.z, 0.0);
  for (auto get : {PYX_IMU_GetYawFlat, PYX_IMU_GetYawLandscape, PYX_IMU_GetYawPortrait}) {
    double yaw = -1;
    int64_t time = -1;
    EXPECT_EQ(get(&yaw, &time), PYX_NO_DATA);
    EXPECT_EQ(yaw, 0.0);
    EXPECT_EQ(time, 0);
  }
}

class ImuTest : public ::testing::Test {
 protected:
  // The server is a process-wide singleton, so topics published by one test remain for the next;
  // the order of tests matters.
  void SetUp() override { server = &SystemServer::Get(); }
  SystemServer* server = nullptr;
};

// Runs first in this program: no sample yet, then a value of another type than raw bytes.
TEST_F(ImuTest, NoSampleGivesNoDataAndZeroedOutputs) {
  ExpectAllNoData();
  // A double on the same topic must also count as no sample. Nothing signals that it has arrived,
  // so the fixed sleep gives it time.
  server->SetDouble("/imu/data", 1.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ExpectAllNoData();
  // Removes the topic so that later tests begin from no value at all.
  server->Unpublish("/imu/data");
  ASSERT_TRUE(WaitUntil([&] { return !server->Exists("/imu/data"); }));
}

TEST_F(ImuTest, NullPointersAreRefusedAndNothingIsWritten) {
  EXPECT_EQ(PYX_IMU_GetAcceleration(nullptr), PYX_ERR_NULL);
  EXPECT_EQ(PYX_IMU_GetGyroRate(nullptr), PYX_ERR_NULL);
  EXPECT_EQ(PYX_IMU_GetQuaternion(nullptr), PYX_ERR_NULL);
  EXPECT_EQ(PYX_IMU_GetEulerAnglesFlat(nullptr), PYX_ERR_NULL);
  EXPECT_EQ(PYX_IMU_GetEulerAnglesLandscape(nullptr), PYX_ERR_NULL);
  EXPECT_EQ(PYX_IMU_GetEulerAnglesPortrait(nullptr), PYX_ERR_NULL);
  for (auto get : {PYX_IMU_GetYawFlat, PYX_IMU_GetYawLandscape, PYX_IMU_GetYawPortrait}) {
    double yaw = 42;
    int64_t time = 42;
    // With one pointer null, the call is refused and the other output keeps its 42: nothing is
    // written.
    EXPECT_EQ(get(&yaw, nullptr), PYX_ERR_NULL);
    EXPECT_EQ(yaw, 42);
    EXPECT_EQ(get(nullptr, &time), PYX_ERR_NULL);
    EXPECT_EQ(time, 42);
  }
}

TEST_F(ImuTest, EachMountingReadsItsOwnAnglesInRadians) {
  Publish(Bytes(YawedSample(-45.0)));
  ASSERT_TRUE(WaitForPortraitYaw(-45.0));

  PYX_ImuVector3 v{};
  ASSERT_EQ(PYX_IMU_GetAcceleration(&v), PYX_OK);
  const int64_t stamp = v.timestamp;
  EXPECT_GT(stamp, 0);
  EXPECT_NEAR(v.x, 0.0, kTolerance);
  // 1 g times 9.80665 m/s² per g.
  EXPECT_NEAR(v.z, 9.80665, kTolerance);
  ASSERT_EQ(PYX_IMU_GetGyroRate(&v), PYX_OK);
  // 90 deg/s times kDeg gives pi/2 rad/s.
  EXPECT_NEAR(v.z, kPi / 2, kTolerance);
  // All getters report the timestamp of the one sample, so the first getter's stamp is the
  // reference.
  EXPECT_EQ(v.timestamp, stamp);

  PYX_ImuQuaternion q{};
  ASSERT_EQ(PYX_IMU_GetQuaternion(&q), PYX_OK);
  EXPECT_EQ(q.timestamp, stamp);
  EXPECT_NEAR(q.w, std::sqrt(0.5), kTolerance);
  EXPECT_EQ(q.x, 0.0);
  EXPECT_EQ(q.y, 0.0);
  EXPECT_NEAR(q.z, std::sqrt(0.5), kTolerance);

  struct Mounting {
    int32_t (*euler)(PYX_ImuVector3*);
    int32_t (*yaw)(double*, int64_t*);
    double x, y, z, yawDegrees;
  };
  // Per row: x from s[13..15], y from s[10..12], z from s[16..18], yaw from s[22..24]. For the
  // flat mounting that is x 4, y 1, z 90 and yaw 90 degrees.
  const Mounting mountings[] = {
      {PYX_IMU_GetEulerAnglesFlat, PYX_IMU_GetYawFlat, 4.0, 1.0, 90.0, 90.0},
      {PYX_IMU_GetEulerAnglesLandscape, PYX_IMU_GetYawLandscape, 5.0, 2.0, -90.0, 180.0},
      {PYX_IMU_GetEulerAnglesPortrait, PYX_IMU_GetYawPortrait, 6.0, 3.0, 180.0, -45.0},
  };
  for (const Mounting& m : mountings) {
    ASSERT_EQ(m.euler(&v), PYX_OK);
    EXPECT_EQ(v.timestamp, stamp);
    EXPECT_NEAR(v.x, m.x * kDeg, kTolerance);
    EXPECT_NEAR(v.y, m.y * kDeg, kTolerance);
    EXPECT_NEAR(v.z, m.z * kDeg, kTolerance);
    double yaw = 0;
    int64_t time = 0;
    ASSERT_EQ(m.yaw(&yaw, &time), PYX_OK);
    EXPECT_NEAR(yaw, m.yawDegrees * kDeg, kTolerance);
    EXPECT_EQ(time, stamp);
  }
  double yaw = 0;
  int64_t time = 0;
  ASSERT_EQ(PYX_IMU_GetYawLandscape(&yaw, &time), PYX_OK);
  // Landscape yaw is 180 degrees, which after conversion is pi.
  EXPECT_NEAR(yaw, kPi, kTolerance);
}

TEST_F(ImuTest, RecordGettersWriteNothingPastTheirRecords) {
  Publish(Bytes(YawedSample(5.0)));
  ASSERT_TRUE(WaitForPortraitYaw(5.0));
  struct Guarded {
    unsigned char before[16];
    PYX_ImuQuaternion quaternion;
    PYX_ImuVector3 vector;
    unsigned char after[16];
  } guarded;
  // Guard bytes of 0xA5 on both sides show whether either getter writes past its own record.
  std::memset(&guarded, 0xA5, sizeof guarded);
  EXPECT_EQ(PYX_IMU_GetQuaternion(&guarded.quaternion), PYX_OK);
  EXPECT_EQ(PYX_IMU_GetEulerAnglesPortrait(&guarded.vector), PYX_OK);
  for (unsigned char byte : guarded.before) EXPECT_EQ(byte, 0xA5);
  for (unsigned char byte : guarded.after) EXPECT_EQ(byte, 0xA5);
  EXPECT_EQ(guarded.quaternion.timestamp, guarded.vector.timestamp);
}

TEST_F(ImuTest, ShortSamplesAreNoSampleAndLongOnesAreReadFromTheirStart) {
  // 232 bytes is longer than a sample, so only the first 224 are read and the 0x5A tail is
  // ignored.
  Publish(Bytes(YawedSample(10.0), 232));
  ASSERT_TRUE(WaitForPortraitYaw(10.0));
  // 223 bytes is one short, so the sample counts as none: every getter returns NO_DATA until a
  // full sample comes.
  Publish(Bytes(YawedSample(20.0), 223));
  ASSERT_TRUE(WaitUntil([] {
    double yaw = 0;
    int64_t time = 0;
    return PYX_IMU_GetYawPortrait(&yaw, &time) == PYX_NO_DATA;
  }));
  ExpectAllNoData();
  Publish(Bytes(YawedSample(30.0)));
  ASSERT_TRUE(WaitForPortraitYaw(30.0));
}

TEST_F(ImuTest, NonFiniteElementsPassThrough) {
  Sample s = YawedSample(40.0);
  // NaN in the acceleration's x and -infinity in the gyro's x must come out unchanged, with no
  // filtering.
  s[0] = std::numeric_limits<double>::quiet_NaN();
  s[3] = -std::numeric_limits<double>::infinity();
  Publish(Bytes(s));
  ASSERT_TRUE(WaitForPortraitYaw(40.0));
  PYX_ImuVector3 v{};
  EXPECT_EQ(PYX_IMU_GetAcceleration(&v), PYX_OK);
  EXPECT_TRUE(std::isnan(v.x));
  EXPECT_EQ(PYX_IMU_GetGyroRate(&v), PYX_OK);
  EXPECT_TRUE(std::isinf(v.x) && v.x < 0);
}

TEST_F(ImuTest, YawTrimIsPublishedInDegreesPerRevolution) {
  // pi radians per revolution is published as 180 degrees per revolution; -pi/2 later gives -90.
  EXPECT_EQ(PYX_IMU_SetYawTrim(kPi), PYX_OK);
  ASSERT_TRUE(server->WaitForValue("/imu/yaw_trim_deg_per_rev", [](const wpi::nt::Value& v) {
    return v.IsDouble() && std::abs(v.GetDouble() - 180.0) < 1e-9;
  }));
  EXPECT_EQ(server->TypeString("/imu/yaw_trim_deg_per_rev"), "double");
  EXPECT_EQ(PYX_IMU_SetYawTrim(-kPi / 2), PYX_OK);
  EXPECT_TRUE(server->WaitForValue("/imu/yaw_trim_deg_per_rev", [](const wpi::nt::Value& v) {
    return std::abs(v.GetDouble() + 90.0) < 1e-9;
  }));
  // No range limit: non-finite trims are passed on as they are.
  EXPECT_EQ(PYX_IMU_SetYawTrim(std::numeric_limits<double>::infinity()), PYX_OK);
  EXPECT_TRUE(server->WaitForValue("/imu/yaw_trim_deg_per_rev", [](const wpi::nt::Value& v) {
    return std::isinf(v.GetDouble());
  }));
  EXPECT_EQ(PYX_IMU_SetYawTrim(std::nan("")), PYX_OK);
  EXPECT_TRUE(server->WaitForValue("/imu/yaw_trim_deg_per_rev", [](const wpi::nt::Value& v) {
    return std::isnan(v.GetDouble());
  }));
}

}  // namespace
