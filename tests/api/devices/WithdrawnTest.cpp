// Withdrawn values through the C interface: every getter that reads a topic reports no data
// (PYX_NO_DATA, its outputs zeroed) once the system server unpublishes that topic, and the new
// value once one is published again. One table over every such getter.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SystemServer.h"
#include "pyx/nt/ProtobufTopic.h"
#include "pyx/schema/ProtobufTypes.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using devtest::SystemServer;
using devtest::WaitUntil;

// The topics the getters read. Three getters share the control topic and eight share the IMU
// topic, so each of those topics is withdrawn and published again once for every getter that reads
// it.
constexpr const char* kControlData = "/Netcomm/Control/ControlData";
constexpr const char* kMatchInfo = "/Netcomm/Control/MatchInfo";
constexpr const char* kDescriptors = "/Netcomm/Control/JoystickDescriptors";
constexpr const char* kImuData = "/imu/data";
// The IMU value is this many doubles sent as raw bytes: 28 × 8 = 224 bytes under the type string
// "struct:IMUData".
constexpr size_t kImuElements = 28;

// The bytes of a record the getter filled are all zero.
template <typename T>
bool Zeroed(const T& record) {
  // Compares every byte of the object with a value-initialised T, so the getter has to clear the
  // whole record and not only the fields this test knows about.
  const T zero{};
  return std::memcmp(&record, &zero, sizeof(T)) == 0;
}

// An output record full of a pattern, so that a getter that leaves it alone shows.
template <typename T>
T Garbage() {
  T record;
  // The byte pattern fails Zeroed, so a getter that returns without touching its output cannot
  // pass as one that zeroed it.
  std::memset(&record, 0xAB, sizeof record);
  return record;
}

// Channel 2, for example, gives "/io/2/dataget", the topic that both PWM input getters read.
std::string DataTopic(int channel) { return "/io/" + std::to_string(channel) + "/dataget"; }

// Publications of the system server for one round: `round` (1, 2, ...) makes every value
// differ from the last round's and every output of the getters non-zero.
class Publications {
 public:
  explicit Publications(SystemServer& server) : m_server(server) {}

  // Every round ≥ 1 gives non-zero outputs that differ from round to round. In round 1 that is
  // battery 13.0, brownout 1, team "1001", CAN values 0.1, IMU elements 2 to 29 and channel fields
  // {1, 2, 3}.
  void Publish(const std::string& topic, int round) {
    const double x = round;
    if (topic == kControlData) {
      pyx::ControlData data;
      // For rounds up to 63 the round stays in the bits below bit 6. Round 1, for example, gives
      // 0x41, so the watchdog bit is always set and the rest of the word still changes.
      data.controlWord = static_cast<uint16_t>((1u << 6) | round);  // bit 6: the watchdog
      data.matchTime = static_cast<uint16_t>(round);
      data.joystickCount = 1;
      data.joysticks[0].axisCount = 1;
      data.joysticks[0].availableAxes = 1;
      data.joysticks[0].axes[0] = static_cast<int16_t>(round);
      // The protobuf topics go through a publisher of their own, and Keep holds that publisher
      // until Unpublish drops it.
      Keep<pyx::ControlData>(topic, data);
    } else if (topic == kMatchInfo) {
      pyx::MatchInfo info;
      info.matchNumber = static_cast<uint16_t>(round);
      info.eventName = "Event";
      Keep<pyx::MatchInfo>(topic, info);
    } else if (topic == kDescriptors) {
      pyx::JoystickDescriptors descriptors;
      descriptors.count = 1;
      descriptors.descriptors[0].gamepadType = static_cast<uint8_t>(round);
      descriptors.descriptors[0].name = "Pad";
      Keep<pyx::JoystickDescriptors>(topic, descriptors);
    } else if (topic == "/sys/battery") {
      m_server.SetDouble(topic, 12.0 + x);
    } else if (topic == "/sys/brownout") {
      m_server.SetInteger(topic, round);
    } else if (topic == "/sys/team") {
      m_server.SetString(topic, std::to_string(1000 + round));
    } else if (topic == "/diagnostics/canbusutil") {
      // Ten entries are published, but the CAN case reads with a capacity of 5, so only the first
      // five reach the getter's output.
      std::vector<double> utilisation(10, 0.1 * x);
      m_server.SetDoubleArray(topic, utilisation);
    } else if (topic == kImuData) {
      std::array<double, kImuElements> elements;
      // Element i gets round + i + 1, so even element 0 is non-zero in round 1.
      for (size_t i = 0; i < kImuElements; ++i) elements[i] = x + static_cast<double>(i) + 1.0;
      std::vector<uint8_t> bytes(sizeof elements);
      std::memcpy(bytes.data(), elements.data(), bytes.size());
      m_server.SetRaw(topic, "struct:IMUData", bytes);
    } else {  // a SmartIO channel's data: value, rate, period
      // Each of the channel's getters reads one of these three fields, and round, round + 1 and
      // round + 2 are all non-zero and new in each round.
      const std::array<int32_t, 3> fields = {round, round + 1, round + 2};
      std::vector<uint8_t> bytes(sizeof fields);
      std::memcpy(bytes.data(), fields.data(), bytes.size());
      m_server.SetRaw(topic, "struct:IOGet", bytes);
    }
  }

  // Drops the kept protobuf publisher as well as the server's own, so a protobuf topic really
  // disappears and is not kept alive by a stale publisher.
  void Unpublish(const std::string& topic) {
    m_kept.erase(topic);
    m_server.Unpublish(topic);
  }

 private:
  template <typename T>
  void Keep(const std::string& topic, const T& value) {
    // The publisher is held through shared_ptr<void>, which keeps the deleter of the real type, so
    // one map can hold publishers of every message type.
    auto publisher = std::make_shared<wpi::nt::ProtobufPublisher<T>>(
        m_server.Instance().template GetProtobufTopic<T>(topic).Publish());
    publisher->Set(value);
    // The new publisher has already set its value when this assignment destroys any earlier
    // publisher of the same topic.
    m_kept[topic] = publisher;
  }

  SystemServer& m_server;
  // Type-erased owners of the protobuf publishers, keyed by topic.
  std::map<std::string, std::shared_ptr<void>> m_kept;
};

// One getter call: its status and whether its outputs are zeroed.
struct Reading {
  // The status the getter returned.
  int32_t status = 0;
  // True only when every output the getter writes reads back as zero or empty.
  bool zeroed = false;
};

// One row of the table: the name shown in the test's trace, the topic to withdraw, and a call that
// reads the getter once.
struct GetterCase {
  const char* getter;
  std::string topic;
  std::function<Reading()> read;
};

// Fills the output with Garbage first, so that Zeroed proves the getter actually wrote zeros.
Reading ReadImuVector(int32_t (*getter)(PYX_ImuVector3*)) {
  PYX_ImuVector3 out = Garbage<PYX_ImuVector3>();
  const int32_t status = getter(&out);
  return {status, Zeroed(out)};
}

// Both outputs start at -1, so they count as zeroed only if the getter overwrote both.
Reading ReadImuYaw(int32_t (*getter)(double*, int64_t*)) {
  double yaw = -1;
  int64_t time = -1;
  const int32_t status = getter(&yaw, &time);
  return {status, yaw == 0.0 && time == 0};
}

template <typename Out>
Reading ReadChannel(int32_t (*getter)(int32_t, Out*), int32_t channel) {
  // -7 converted to the output type is non-zero, so `out == 0` holds only if the getter wrote a
  // zero.
  Out out = static_cast<Out>(-7);
  const int32_t status = getter(channel, &out);
  return {status, out == 0};
}

// Every getter that reads a topic, paired with that topic. The four IMU vector getters share one
// reader that differs only in the function pointer.
std::vector<GetterCase> EveryGetter() {
  return {
      {"DsComms_GetControlData", kControlData,
       [] {
         auto out = Garbage<PYX_ControlData>();
         const int32_t status = PYX_DsComms_GetControlData(&out);
         return Reading{status, Zeroed(out)};
       }},
      {"DsComms_GetControlDataWithJoysticks", kControlData,
       [] {
         auto control = Garbage<PYX_ControlData>();
         auto joysticks = Garbage<PYX_Joysticks>();
         const int32_t status = PYX_DsComms_GetControlDataWithJoysticks(&control, &joysticks);
         return Reading{status, Zeroed(control) && Zeroed(joysticks)};
       }},
      {"Controller_GetWatchdogActive", kControlData,
       [] {
         // 7 is a sentinel: zeroed means the getter replaced it with 0.
         PYX_Bool active = 7;
         const int32_t status = PYX_Controller_GetWatchdogActive(&active);
         return Reading{status, active == 0};
       }},
      {"DsComms_GetMatchInfo", kMatchInfo,
       [] {
         auto out = Garbage<PYX_MatchInfo>();
         const int32_t status = PYX_DsComms_GetMatchInfo(&out);
         return Reading{status, Zeroed(out)};
       }},
      {"DsComms_GetJoystickDescriptors", kDescriptors,
       [] {
         auto out = Garbage<PYX_JoystickDescriptors>();
         const int32_t status = PYX_DsComms_GetJoystickDescriptors(&out);
         return Reading{status, Zeroed(out)};
       }},
      {"Controller_GetBatteryVoltage", "/sys/battery",
       [] {
         float volts = -1;
         const int32_t status = PYX_Controller_GetBatteryVoltage(&volts);
         return Reading{status, volts == 0.0f};
       }},
      {"Controller_GetBrownedOut", "/sys/brownout",
       [] {
         PYX_Bool brownedOut = 7;
         const int32_t status = PYX_Controller_GetBrownedOut(&brownedOut);
         return Reading{status, brownedOut == 0};
       }},
      {"Controller_GetTeamNumber", "/sys/team",
       [] {
         // The record starts non-empty, so only a getter that hands out {NULL, 0} counts as
         // zeroed.
         PYX_String team{"x", 1};
         const int32_t status = PYX_Controller_GetTeamNumber(&team);
         const bool zeroed = team.data == nullptr && team.length == 0;
         PYX_FreeString(&team);
         return Reading{status, zeroed};
       }},
      {"Controller_GetCanBusUtilizations", "/diagnostics/canbusutil",
       [] {
         // Every slot starts at -1 and the capacity passed in is 5. Zeroed needs the count to stay
         // 5 and all five slots to read 0.0.
         std::array<float, 5> values;
         values.fill(-1.0f);
         size_t count = values.size();
         const int32_t status = PYX_Controller_GetCanBusUtilizations(values.data(), &count);
         bool zeroed = count == values.size();
         for (float v : values) zeroed = zeroed && v == 0.0f;
         return Reading{status, zeroed};
       }},
      {"IMU_GetAcceleration", kImuData, [] { return ReadImuVector(&PYX_IMU_GetAcceleration); }},
      {"IMU_GetGyroRate", kImuData, [] { return ReadImuVector(&PYX_IMU_GetGyroRate); }},
      {"IMU_GetEulerAnglesFlat", kImuData,
       [] { return ReadImuVector(&PYX_IMU_GetEulerAnglesFlat); }},
      {"IMU_GetEulerAnglesLandscape", kImuData,
       [] { return ReadImuVector(&PYX_IMU_GetEulerAnglesLandscape); }},
      {"IMU_GetEulerAnglesPortrait", kImuData,
       [] { return ReadImuVector(&PYX_IMU_GetEulerAnglesPortrait); }},
      {"IMU_GetQuaternion", kImuData,
       [] {
         auto out = Garbage<PYX_ImuQuaternion>();
         const int32_t status = PYX_IMU_GetQuaternion(&out);
         return Reading{status, Zeroed(out)};
       }},
      {"IMU_GetYawFlat", kImuData, [] { return ReadImuYaw(&PYX_IMU_GetYawFlat); }},
      {"IMU_GetYawLandscape", kImuData, [] { return ReadImuYaw(&PYX_IMU_GetYawLandscape); }},
      {"IMU_GetYawPortrait", kImuData, [] { return ReadImuYaw(&PYX_IMU_GetYawPortrait); }},
      {"SmartIO_GetDigitalInput", DataTopic(0),
       [] { return ReadChannel(&PYX_SmartIO_GetDigitalInput, 0); }},
      {"SmartIO_GetAnalogInput", DataTopic(1),
       [] { return ReadChannel(&PYX_SmartIO_GetAnalogInput, 1); }},
      {"SmartIO_GetPwmInputMicroseconds", DataTopic(2),
       [] { return ReadChannel(&PYX_SmartIO_GetPwmInputMicroseconds, 2); }},
      {"SmartIO_GetPwmInputPeriodMicroseconds", DataTopic(2),
       [] { return ReadChannel(&PYX_SmartIO_GetPwmInputPeriodMicroseconds, 2); }},
      {"SmartIO_GetCounter", DataTopic(3), [] { return ReadChannel(&PYX_SmartIO_GetCounter, 3); }},
      {"SmartIO_GetCounterRate", DataTopic(3),
       [] { return ReadChannel(&PYX_SmartIO_GetCounterRate, 3); }},
      {"SmartIO_GetQuadrature", DataTopic(4),
       [] { return ReadChannel(&PYX_SmartIO_GetQuadrature, 4); }},
      {"SmartIO_GetQuadratureRate", DataTopic(4),
       [] { return ReadChannel(&PYX_SmartIO_GetQuadratureRate, 4); }},
  };
}

// The suite shares one server and one client for all its tests.
class WithdrawnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Get connects the library's client before the subscriptions start, so the getters read
    // through a live link.
    SystemServer::Get();
    ASSERT_EQ(PYX_InitializeAllSubscribers(), PYX_OK);
    // Channels 0 to 4 are opened in the mode their getters need. Without a mode, a SmartIO getter
    // never reports the channel's data.
    ASSERT_EQ(PYX_SmartIO_InitializeMode(0, PYX_SmartIoMode_DigitalInput), PYX_OK);
    ASSERT_EQ(PYX_SmartIO_InitializeMode(1, PYX_SmartIoMode_AnalogInput), PYX_OK);
    ASSERT_EQ(PYX_SmartIO_InitializeMode(2, PYX_SmartIoMode_PwmInput), PYX_OK);
    ASSERT_EQ(PYX_SmartIO_InitializeMode(3, PYX_SmartIoMode_CounterEdgeA), PYX_OK);
    ASSERT_EQ(PYX_SmartIO_InitializeMode(4, PYX_SmartIoMode_Quadrature), PYX_OK);
  }
};

// Per getter: a value (0), the topic withdrawn (PYX_NO_DATA, outputs zeroed), a new value
// (0 again). The rounds go on from one getter to the next, so no value repeats.
TEST_F(WithdrawnTest, EveryGetterReportsNoDataOnceItsTopicIsWithdrawnAndTheNewValueAfter) {
  // Uses the same process-wide server as the suite setup.
  Publications publications(SystemServer::Get());
  // The round keeps counting across getters. A value published for one getter is never repeated
  // later, so a stale value cannot pass for a new one.
  int round = 0;
  for (const GetterCase& c : EveryGetter()) {
    SCOPED_TRACE(c.getter);
    Reading reading;
    publications.Publish(c.topic, ++round);
    // Polls until the getter reports the published value. `reading` is captured by reference, so
    // the failure message shows the last status seen.
    ASSERT_TRUE(WaitUntil([&] {
      reading = c.read();
      return reading.status == PYX_OK && !reading.zeroed;
    })) << "status "
        << reading.status << " before the withdrawal";

    // Withdraws the topic on the server side; the library sees the withdrawal after a network
    // round.
    publications.Unpublish(c.topic);
    EXPECT_TRUE(WaitUntil([&] {
      reading = c.read();
      return reading.status == PYX_NO_DATA;
    })) << "withdrawn, still status "
        << reading.status;
    // Checked on the reading that returned PYX_NO_DATA, the last one the loop above took.
    EXPECT_TRUE(reading.zeroed) << "outputs of a withdrawn value";

    publications.Publish(c.topic, ++round);
    EXPECT_TRUE(WaitUntil([&] {
      reading = c.read();
      return reading.status == PYX_OK && !reading.zeroed;
    })) << "status "
        << reading.status << " after a new value";
    // Leaves the topic withdrawn, so the next case that reads the same topic starts from a publish
    // of its own.
    publications.Unpublish(c.topic);
  }
}

// The server's readiness is a topic too: withdrawn, it is no ready server.
TEST_F(WithdrawnTest, WaitForSystemServerIsFalseOnceReadinessIsWithdrawn) {
  // The library reads this boolean topic to decide readiness; the test publishes it directly
  // instead of relying on the server's own.
  SystemServer& server = SystemServer::Get();
  auto ready = server.Instance().GetBooleanTopic("/Netcomm/Control/ServerReady").Publish();
  ready.Set(true);
  ASSERT_TRUE(WaitUntil([] { return PYX_DsComms_WaitForSystemServer(0) == 1; }));
  // Assigning an empty publisher destroys the old one, and that withdraws the readiness topic.
  // WaitForSystemServer(0) only samples the state and does not wait.
  ready = wpi::nt::BooleanPublisher();
  EXPECT_TRUE(WaitUntil([] { return PYX_DsComms_WaitForSystemServer(0) == 0; }));
}

}  // namespace
