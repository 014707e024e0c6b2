// The control-data path under load: values at 1 kHz while four threads read them, the
// callback replaced and cleared while values arrive, and the process ending while the listener
// runs. Built for the ThreadSanitizer run too.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ApiTestSupport.h"
#include "pyx/nt/ProtobufTopic.h"
#include "pyx/schema/ProtobufTypes.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using api_test::RunInChild;
using api_test::SystemServer;
using api_test::Text;
using api_test::WaitUntil;
using namespace std::chrono_literals;

constexpr const char* kControlDataTopic = "/Netcomm/Control/ControlData";

// Value n of the stream. Every field is derived from n, and the game data carries a checksum
// of the others, so a record mixed from two values shows.
pyx::ControlData Numbered(uint32_t n) {
  pyx::ControlData data;
  // Each field is derived from n and narrowed in its own way. For example, matchTime keeps the low
  // 16 bits, so n = 65537 gives 1, and controlWord keeps 15 bits. The op mode product is computed
  // in 64 bits before the mask.
  data.controlWord = static_cast<uint16_t>(n & 0x7FFF);
  data.matchTime = static_cast<uint16_t>(n);
  data.currentOpMode = (uint64_t{n} * 2654435761u) & pyx::kOpModeWordMask;
  data.joystickCount = 1;
  data.joysticks[0].availableAxes = pyx::kAxisMask;
  data.joysticks[0].axisCount = pyx::kMaxAxes;
  for (size_t i = 0; i < pyx::kMaxAxes; ++i) {
    data.joysticks[0].axes[i] = static_cast<int16_t>(n * 7 + i);
  }
  // The suffix after the colon depends on currentOpMode, so a record whose game data and op mode
  // come from different values fails the string comparison in IsWhole.
  data.gameData = std::to_string(n) + ":" + std::to_string(data.currentOpMode ^ 0xA5A5A5A5u);
  return data;
}

// Whether a record that the getter returned is one whole value of the stream.
bool IsWhole(const PYX_ControlData& control, const PYX_Joysticks& joysticks) {
  const std::string game(control.gameData, control.gameDataLength);
  const size_t colon = game.find(':');
  if (colon == std::string::npos) return false;
  // The number before the colon chooses which value to rebuild. All other fields must then match
  // that same n, so a record mixed from two values fails.
  const uint32_t n = static_cast<uint32_t>(std::stoul(game.substr(0, colon)));
  const pyx::ControlData expected = Numbered(n);
  if (game != expected.gameData) return false;
  if (control.controlWord != expected.controlWord || control.matchTime != expected.matchTime ||
      control.currentOpMode != expected.currentOpMode) {
    return false;
  }
  if (joysticks.joystickCount != 1 || joysticks.joysticks[0].availableAxes != pyx::kAxisMask) {
    return false;
  }
  for (size_t i = 0; i < pyx::kMaxAxes; ++i) {
    if (joysticks.joysticks[0].axes[i] != expected.joysticks[0].axes[i]) return false;
  }
  return true;
}

// The system server's control stream at about 1 kHz, one flush per value.
class ControlStream {
 public:
  explicit ControlStream(wpi::nt::NetworkTableInstance nt) : m_nt(nt) {
    wpi::nt::PubSubOptions options;
    options.periodic = 0.005;
    // sendAll and keepDuplicates have every Set go out. Flushing after each value sends it at once
    // instead of waiting for the 5 ms period.
    options.sendAll = true;
    options.keepDuplicates = true;
    m_pub = nt.GetProtobufTopic<pyx::ControlData>(kControlDataTopic).Publish(options);
    m_thread = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      // n starts at 1, so Sent() == 0 means no value has been sent yet.
      for (uint32_t n = 1; m_running.load(); ++n) {
        m_pub.Set(Numbered(n));
        m_nt.Flush();
        m_sent.store(n);
        next += 1ms;
        // sleep_until on a deadline that advances by 1 ms keeps the average rate at 1 kHz even
        // when one pass runs late.
        std::this_thread::sleep_until(next);
      }
    });
  }
  // Stopping joins the thread before m_pub and m_nt are destroyed, since the thread uses both.
  ~ControlStream() { Stop(); }
  void Stop() {
    m_running.store(false);
    if (m_thread.joinable()) m_thread.join();
  }
  uint32_t Sent() const { return m_sent.load(); }

 private:
  wpi::nt::NetworkTableInstance m_nt;
  wpi::nt::ProtobufPublisher<pyx::ControlData> m_pub;
  std::atomic<bool> m_running{true};
  std::atomic<uint32_t> m_sent{0};
  std::thread m_thread;
};

// Globals, because the callbacks are plain function pointers with no context. Each case runs in
// its own child, so the counts start at zero in every case.
std::atomic<int> gCallsA{0};
std::atomic<int> gCallsB{0};
std::atomic<int> gTorn{0};
void CallbackA() {
  PYX_ControlData control;
  PYX_Joysticks joysticks;
  // Only a returned record can be torn; PYX_NO_DATA or any other status is not counted here.
  if (PYX_DsComms_GetControlDataWithJoysticks(&control, &joysticks) == PYX_OK &&
      !IsWhole(control, joysticks)) {
    gTorn.fetch_add(1);
  }
  gCallsA.fetch_add(1);
}
void CallbackB() { gCallsB.fetch_add(1); }
// The 2 ms sleep keeps the listener inside a callback for much of the time, so the exit below is
// likely to land while a callback runs.
void SlowCallback() {
  std::this_thread::sleep_for(2ms);
  gCallsA.fetch_add(1);
}

void Connect(SystemServer& server) {
  PYX_String id = Text("concurrency-test");
  EXPECT_EQ(PYX_Initialize(&id), PYX_OK);
  EXPECT_TRUE(server.WaitForClient());
  // Subscribers are initialized only after the server sees the client connect.
  EXPECT_EQ(PYX_InitializeAllSubscribers(), PYX_OK);
}

TEST(ControlDataConcurrency, FourReadersNeverSeeATornRecordAt1kHz) {
  RunInChild([] {
    SystemServer server;
    Connect(server);
    PYX_DsComms_SetNewDataCallback(&CallbackA);
    std::atomic<bool> reading{true};
    std::atomic<int> whole{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&] {
        while (reading.load()) {
          PYX_ControlData control;
          PYX_Joysticks joysticks;
          const int32_t status = PYX_DsComms_GetControlDataWithJoysticks(&control, &joysticks);
          if (status == PYX_OK) {
            (IsWhole(control, joysticks) ? whole : torn).fetch_add(1);
          } else if (status != PYX_NO_DATA) {
            torn.fetch_add(1);
          }
        }
      });
    }
    {
      // The stream lives in its own scope, so its thread is stopped and joined before the readers
      // are told to stop. At 1 kHz, 1500 callbacks take at least 1.5 s of stream.
      ControlStream stream(server.Instance());
      EXPECT_TRUE(WaitUntil([&] { return gCallsA.load() >= 1500; }, 60s))
          << "callbacks: " << gCallsA.load() << ", sent: " << stream.Sent();
    }
    reading.store(false);
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(gTorn.load(), 0) << "seen from the callback";
    EXPECT_GT(whole.load(), 0);
  });
}

TEST(ControlDataConcurrency, CallbackReplacedAndClearedWhileValuesArrive) {
  RunInChild([] {
    SystemServer server;
    Connect(server);
    ControlStream stream(server.Instance());
    const auto end = std::chrono::steady_clock::now() + 1500ms;
    PYX_NewDataCallback choices[] = {&CallbackA, &CallbackB, nullptr};
    for (unsigned i = 0; std::chrono::steady_clock::now() < end; ++i) {
      // Cycles A, B, then cleared (i % 3) every 0.3 ms, so the swaps race with callbacks running
      // on the listener.
      EXPECT_EQ(PYX_DsComms_SetNewDataCallback(choices[i % 3]), PYX_OK);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    EXPECT_GT(gCallsA.load(), 0);
    EXPECT_GT(gCallsB.load(), 0);
    PYX_DsComms_SetNewDataCallback(nullptr);
    // A call that had already loaded the old pointer may still finish; none starts later.
    std::this_thread::sleep_for(100ms);
    const int a = gCallsA.load();
    const int b = gCallsB.load();
    const uint32_t sent = stream.Sent();
    // More than 200 further values are sent after the clear, and neither counter may move during
    // them.
    EXPECT_TRUE(WaitUntil([&] { return stream.Sent() > sent + 200; }, 30s));
    EXPECT_EQ(gCallsA.load(), a);
    EXPECT_EQ(gCallsB.load(), b);
    // Setting a callback again after the clear makes calls start once more.
    PYX_DsComms_SetNewDataCallback(&CallbackB);
    EXPECT_TRUE(WaitUntil([&] { return gCallsB.load() > b; }));
  });
}

TEST(ControlDataConcurrency, ProcessExitsWhileTheListenerRuns) {
  RunInChild([] {
    // The robot program runs in a process of its own and exits in the middle of the stream.
    const int robot = ::fork();
    ASSERT_GE(robot, 0);
    if (robot == 0) {
      PYX_String id = Text("exiting-robot");
      PYX_Initialize(&id);
      PYX_DsComms_SetNewDataCallback(&SlowCallback);
      if (!WaitUntil([] { return gCallsA.load() >= 50; }, 60s)) std::_Exit(3);
      // exit() runs the interface's exit-time destructors while the listener may be in the middle
      // of SlowCallback.
      std::exit(0);
    }
    SystemServer server;
    ControlStream stream(server.Instance());
    EXPECT_EQ(api_test::WaitForChild(robot, std::chrono::seconds(90)), 0)
        << "the robot program did not exit cleanly (3: no values arrived)";
  });
}

// Calls exit from the listener's own thread, so the exit-time teardown starts from inside a
// callback.
void ExitingCallback() { std::exit(0); }

TEST(ControlDataConcurrency, ProcessExitsFromInsideTheCallback) {
  RunInChild([] {
    const int robot = ::fork();
    ASSERT_GE(robot, 0);
    if (robot == 0) {
      PYX_String id = Text("exiting-robot");
      PYX_Initialize(&id);
      PYX_DsComms_SetNewDataCallback(&ExitingCallback);
      // Exit should come from the callback long before this sleep ends; reaching _Exit(3) means no
      // value arrived in 60 s.
      std::this_thread::sleep_for(60s);
      std::_Exit(3);
    }
    SystemServer server;
    ControlStream stream(server.Instance());
    EXPECT_EQ(api_test::WaitForChild(robot, std::chrono::seconds(90)), 0)
        << "the robot program did not exit cleanly (3: no values arrived)";
  });
}

}  // namespace
