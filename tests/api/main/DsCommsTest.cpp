// Driver-station data through a real NT4 server on port 6810: control data pushed into the
// double buffer with the new-data callback, match information and joystick descriptors pulled,
// the server-ready wait.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

constexpr const char* kControlDataTopic = "/Netcomm/Control/ControlData";
constexpr const char* kMatchInfoTopic = "/Netcomm/Control/MatchInfo";
constexpr const char* kDescriptorsTopic = "/Netcomm/Control/JoystickDescriptors";
constexpr const char* kServerReadyTopic = "/Netcomm/Control/ServerReady";

// What the callback saw when it ran: the getter's result at that moment.
std::atomic<int> gCallbacks{0};
std::atomic<int> gStatusInCallback{-100};
std::atomic<uint16_t> gMatchTimeInCallback{0};

void RecordingCallback() {
  PYX_ControlData control;
  PYX_Joysticks joysticks;
  gStatusInCallback = PYX_DsComms_GetControlDataWithJoysticks(&control, &joysticks);
  gMatchTimeInCallback = control.matchTime;
  gCallbacks.fetch_add(1);
}

pyx::ControlData SampleControl(uint16_t matchTime) {
  pyx::ControlData data;
  data.controlWord = 0x2021;
  data.matchTime = matchTime;
  data.currentOpMode = 0x123456789ABCDEFull & pyx::kOpModeWordMask;
  data.gameData = "RBL";
  data.joystickCount = 2;
  data.joysticks[1].availableAxes = 0x7;
  data.joysticks[1].axisCount = 3;
  data.joysticks[1].axes = {-32768, 0, 32767};
  data.joysticks[1].availableButtons = 0xFF;
  data.joysticks[1].buttonCount = 8;
  data.joysticks[1].buttons = 0xA5;
  data.joysticks[1].povCount = 1;
  data.joysticks[1].povs[0] = 3;
  return data;
}

// How the system server publishes control data: every value, duplicates too.
wpi::nt::PubSubOptions EveryValue() {
  wpi::nt::PubSubOptions options;
  options.periodic = 0.005;
  options.sendAll = true;
  options.keepDuplicates = true;
  return options;
}

// The library connected to a server that publishes what the system server does.
struct Connected {
  SystemServer server;
  Connected() {
    PYX_String id = Text("dscomms-test");
    EXPECT_EQ(PYX_Initialize(&id), PYX_OK);
    EXPECT_TRUE(server.WaitForClient()) << "the library's client did not connect";
    EXPECT_EQ(PYX_InitializeAllSubscribers(), PYX_OK);
  }
  wpi::nt::NetworkTableInstance& Nt() { return server.Instance(); }
};

bool IsZero(const void* bytes, size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

TEST(DsCommsControlData, DecodedIntoBothBuffersWithTheCallbackAfterTheSwap) {
  RunInChild([] {
    Connected c;
    PYX_ControlData control;
    std::memset(&control, 0xAB, sizeof control);
    EXPECT_EQ(PYX_DsComms_GetControlData(&control), PYX_NO_DATA);
    EXPECT_TRUE(IsZero(&control, sizeof control));
    EXPECT_EQ(PYX_DsComms_SetNewDataCallback(&RecordingCallback), PYX_OK);

    auto pub = c.Nt().GetProtobufTopic<pyx::ControlData>(kControlDataTopic).Publish(EveryValue());
    // Four values, so that each of the two buffers is written twice.
    for (uint16_t n = 1; n <= 4; ++n) {
      pub.Set(SampleControl(n));
      c.Nt().Flush();
      ASSERT_TRUE(WaitUntil([&] { return gCallbacks.load() == n; })) << "value " << n;
      EXPECT_EQ(gStatusInCallback.load(), PYX_OK);
      EXPECT_EQ(gMatchTimeInCallback.load(), n) << "the callback runs after the swap";
      PYX_Joysticks joysticks;
      ASSERT_EQ(PYX_DsComms_GetControlDataWithJoysticks(&control, &joysticks), PYX_OK);
      EXPECT_EQ(control.controlWord, 0x2021u);
      EXPECT_EQ(control.matchTime, n);
      EXPECT_EQ(control.currentOpMode, 0x123456789ABCDEFull & pyx::kOpModeWordMask);
      ASSERT_EQ(control.gameDataLength, 3);
      EXPECT_EQ(std::string(control.gameData, 3), "RBL");
      EXPECT_EQ(joysticks.joystickCount, 2);
      EXPECT_EQ(joysticks.joysticks[1].availableAxes, 0x7);
      EXPECT_EQ(joysticks.joysticks[1].axes[0], -32768);
      EXPECT_EQ(joysticks.joysticks[1].axes[2], 32767);
      EXPECT_EQ(joysticks.joysticks[1].buttons, 0xA5u);
      EXPECT_EQ(joysticks.joysticks[1].povs[0], 3);
    }
    // Two identical values in a row: two callbacks.
    pub.Set(SampleControl(4));
    c.Nt().Flush();
    EXPECT_TRUE(WaitUntil([&] { return gCallbacks.load() == 5; }));
  });
}

TEST(DsCommsControlData, GarbageUnpublishAndWrongTypeZeroAndReportNoData) {
  RunInChild([] {
    Connected c;
    PYX_DsComms_SetNewDataCallback(&RecordingCallback);
    auto topic = c.Nt().GetProtobufTopic<pyx::ControlData>(kControlDataTopic);
    auto pub =
        std::make_unique<wpi::nt::ProtobufPublisher<pyx::ControlData>>(topic.Publish(EveryValue()));
    auto raw = std::make_unique<wpi::nt::RawPublisher>(
        c.Nt()
            .GetRawTopic(kControlDataTopic)
            .PublishEx(wpi::nt::ProtobufTypeStringOf<pyx::ControlData>(), nlohmann::json::object(),
                       EveryValue()));
    int expected = 0;
    auto good = [&](uint16_t n) {
      pub->Set(SampleControl(n));
      c.Nt().Flush();
      ++expected;
      ASSERT_TRUE(WaitUntil([&] { return gCallbacks.load() == expected; }));
      PYX_ControlData control;
      ASSERT_EQ(PYX_DsComms_GetControlData(&control), PYX_OK);
      EXPECT_EQ(control.matchTime, n);
    };
    auto expectNoData = [&](const char* what) {
      PYX_ControlData control;
      PYX_Joysticks joysticks;
      std::memset(&control, 0xAB, sizeof control);
      std::memset(&joysticks, 0xAB, sizeof joysticks);
      EXPECT_EQ(PYX_DsComms_GetControlDataWithJoysticks(&control, &joysticks), PYX_NO_DATA) << what;
      EXPECT_TRUE(IsZero(&control, sizeof control)) << what;
      EXPECT_TRUE(IsZero(&joysticks, sizeof joysticks)) << what;
      EXPECT_EQ(gStatusInCallback.load(), PYX_NO_DATA) << what << ": seen by the callback";
    };

    good(7);
    // Field 1 announced as 127 bytes long with one byte present; then a varint that never ends.
    const std::vector<std::vector<uint8_t>> garbage = {
        {0x0A, 0x7F, 0x01},
        {0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0xFF}};
    for (const auto& bytes : garbage) {
      raw->Set(bytes);
      c.Nt().Flush();
      ++expected;
      ASSERT_TRUE(WaitUntil([&] { return gCallbacks.load() == expected; }));
      expectNoData("garbage");
      good(8);
    }

    // The server withdraws the topic.
    pub.reset();
    raw.reset();
    ++expected;
    ASSERT_TRUE(WaitUntil([&] { return gCallbacks.load() == expected; }));
    expectNoData("unpublished");

    // Published again with another type: nothing is taken from it.
    auto wrong = c.Nt().GetIntegerTopic(kControlDataTopic).Publish();
    wrong.Set(42);
    c.Nt().Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    PYX_ControlData control;
    EXPECT_EQ(PYX_DsComms_GetControlData(&control), PYX_NO_DATA);
  });
}

// A callback slower than the driver station's period, or one that blocks until the test lets
// it go. The getters must not wait for it; when it returns it is called for the newest value
// only. Every value the callback was still owed would be one more call after it returns, so
// that count also shows whether values piled up meanwhile.
enum class Stall { kSlow, kBlocked };

constexpr auto kDriverStationPeriod = std::chrono::milliseconds(20);
constexpr auto kSlowCallbackTime = std::chrono::milliseconds(30);
// Enabled for long enough that a slow callback falls a second behind: the values it is owed
// then stand in front of every newer one.
constexpr auto kEnabledTime = std::chrono::seconds(2);
// How soon the getters return a value once the server has sent it.
constexpr auto kFollowLimit = std::chrono::milliseconds(100);
// Calls that may still start once the last change has been sent: one for a change that came
// just before it and one for the change itself.
constexpr int kCallsAfterLastChange = 2;
constexpr uint32_t kEnabled = 1u << 0;
constexpr uint32_t kWatchdogActive = 1u << 6;

struct StallingCallbackState {
  std::atomic<Stall> stall{Stall::kSlow};
  std::atomic<int> calls{0};
  std::atomic<int> status{-100};  // what the getter said at the start of the latest call
  std::mutex gateMutex;
  std::condition_variable gateOpened;
  bool gateOpen = false;

  void OpenGate() {
    {
      std::scoped_lock lock(gateMutex);
      gateOpen = true;
    }
    gateOpened.notify_all();
  }
};
StallingCallbackState gStalling;

void StallingCallback() {
  PYX_ControlData control;
  gStalling.status = PYX_DsComms_GetControlData(&control);
  gStalling.calls.fetch_add(1);
  if (gStalling.stall == Stall::kSlow) {
    std::this_thread::sleep_for(kSlowCallbackTime);
    return;
  }
  std::unique_lock lock(gStalling.gateMutex);
  gStalling.gateOpened.wait(lock, [] { return gStalling.gateOpen; });
}

// The driver station through the system server: the current control word at its period, with
// the match time counting the values, from a thread of its own.
class PeriodicControlPublisher {
 public:
  explicit PeriodicControlPublisher(wpi::nt::NetworkTableInstance& nt)
      : m_nt(nt),
        m_pub(nt.GetProtobufTopic<pyx::ControlData>(kControlDataTopic).Publish(EveryValue())),
        m_thread([this] { Run(); }) {}
  ~PeriodicControlPublisher() { Stop(); }

  // When the first value with this word went out.
  std::chrono::steady_clock::time_point SetWord(uint32_t word) {
    m_word = word;
    EXPECT_TRUE(WaitUntil([&] { return m_sentWord.load() == word; })) << "no value sent";
    return m_changed.load();
  }
  // Stops sending and withdraws the value; when it was withdrawn.
  std::chrono::steady_clock::time_point Withdraw() {
    Stop();
    m_pub = wpi::nt::ProtobufPublisher<pyx::ControlData>();
    m_nt.Flush();
    return std::chrono::steady_clock::now();
  }

 private:
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  void Run() {
    pyx::ControlData data;
    auto next = std::chrono::steady_clock::now();
    while (!m_stop) {
      const uint32_t word = m_word;
      const bool changed = word != data.controlWord;
      data.controlWord = word;
      ++data.matchTime;
      m_pub.Set(data);
      m_nt.Flush();
      if (changed) m_changed = std::chrono::steady_clock::now();
      m_sentWord = word;
      next += kDriverStationPeriod;
      std::this_thread::sleep_until(next);
    }
  }

  wpi::nt::NetworkTableInstance& m_nt;
  wpi::nt::ProtobufPublisher<pyx::ControlData> m_pub;
  std::atomic<uint32_t> m_word{0};
  // The word of the latest value sent, and when it was first sent (stored before the word).
  std::atomic<uint32_t> m_sentWord{0};
  std::atomic<std::chrono::steady_clock::time_point> m_changed{};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// How long after `since` the getters first showed what `seen` looks for; nothing when they
// did not within the wait timeout.
std::optional<std::chrono::milliseconds> GettersShowAfter(
    std::chrono::steady_clock::time_point since,
    const std::function<bool(int32_t status, uint32_t word, PYX_Bool watchdog)>& seen) {
  const bool shown = WaitUntil([&] {
    PYX_ControlData control;
    const int32_t status = PYX_DsComms_GetControlData(&control);
    PYX_Bool watchdog = 1;
    (void)PYX_Controller_GetWatchdogActive(&watchdog);
    return seen(status, control.controlWord, watchdog);
  });
  if (!shown) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since);
}

TEST(DsCommsControlData, GettersDoNotWaitForASlowOrBlockedCallback) {
  const struct {
    const char* name;
    Stall stall;
  } cases[] = {{"slow", Stall::kSlow}, {"blocked", Stall::kBlocked}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    RunInChild([&] {
      gStalling.stall = test.stall;
      // A failed assertion must not leave the callback blocked: the exit waits for it.
      struct OpenAtEnd {
        ~OpenAtEnd() { gStalling.OpenGate(); }
      } openAtEnd;
      Connected c;
      ASSERT_EQ(PYX_DsComms_SetNewDataCallback(&StallingCallback), PYX_OK);
      PeriodicControlPublisher ds(c.Nt());

      const auto enabledAt = ds.SetWord(kEnabled | kWatchdogActive);
      const auto enabled = GettersShowAfter(enabledAt, [](int32_t status, uint32_t word, PYX_Bool) {
        return status == PYX_OK && (word & kEnabled) != 0;
      });
      ASSERT_TRUE(enabled.has_value()) << "the enable never reached the getters";
      std::this_thread::sleep_until(enabledAt + kEnabledTime);
      if (test.stall == Stall::kBlocked) {
        EXPECT_EQ(gStalling.calls.load(), 1) << "the blocked call is the only one";
      }

      const auto disabledAt = ds.SetWord(kWatchdogActive);
      const auto disabled =
          GettersShowAfter(disabledAt, [](int32_t status, uint32_t word, PYX_Bool) {
            return status == PYX_OK && (word & kEnabled) == 0;
          });
      // Not fatal: what the callback is handed afterwards is worth seeing too.
      EXPECT_TRUE(disabled.has_value()) << "the disable never reached the getters";
      if (disabled) {
        EXPECT_LT(*disabled, kFollowLimit) << "Enabled read after the disable";
      }

      const auto withdrawnAt = ds.Withdraw();
      const auto withdrawn =
          GettersShowAfter(withdrawnAt, [](int32_t status, uint32_t, PYX_Bool watchdog) {
            return status == PYX_NO_DATA && watchdog == 0;
          });
      EXPECT_TRUE(withdrawn.has_value()) << "the withdrawal never reached the getters";
      if (withdrawn) {
        EXPECT_LT(*withdrawn, kFollowLimit) << "WatchdogActive read after the withdrawal";
      }

      // The callback is let go (or just goes on): it is owed only the newest value, once.
      const int callsBefore = gStalling.calls.load();
      gStalling.OpenGate();
      ASSERT_TRUE(WaitUntil([] { return gStalling.status.load() == PYX_NO_DATA; }))
          << "the callback was never called for the newest value";
      std::this_thread::sleep_for(kFollowLimit + 10 * kSlowCallbackTime);
      EXPECT_LE(gStalling.calls.load() - callsBefore, kCallsAfterLastChange)
          << "the callback was handed the values it missed";
      EXPECT_EQ(gStalling.status.load(), PYX_NO_DATA);
    });
  }
}

TEST(DsCommsControlData, NullPointersAreRefusedAndNothingIsWritten) {
  RunInChild([] {
    PYX_ControlData control;
    std::memset(&control, 0x5A, sizeof control);
    EXPECT_EQ(PYX_DsComms_GetControlData(nullptr), PYX_ERR_NULL);
    EXPECT_EQ(PYX_DsComms_GetControlDataWithJoysticks(&control, nullptr), PYX_ERR_NULL);
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&control)[0], 0x5A) << "left untouched";
    PYX_Joysticks joysticks;
    EXPECT_EQ(PYX_DsComms_GetControlDataWithJoysticks(nullptr, &joysticks), PYX_ERR_NULL);
    EXPECT_EQ(PYX_DsComms_GetMatchInfo(nullptr), PYX_ERR_NULL);
    EXPECT_EQ(PYX_DsComms_GetJoystickDescriptors(nullptr), PYX_ERR_NULL);
    EXPECT_EQ(PYX_DsComms_GetSystemTimeValid(nullptr), PYX_ERR_NULL);
    PYX_Bool valid = 0;
    EXPECT_EQ(PYX_DsComms_GetSystemTimeValid(&valid), PYX_OK);
    EXPECT_EQ(valid, 1);
    EXPECT_EQ(PYX_DsComms_SetNewDataCallback(nullptr), PYX_OK);
  });
}

TEST(DsCommsMatchInfo, PulledWithDefaultsLimitsAndBadValues) {
  RunInChild([] {
    Connected c;
    PYX_MatchInfo info;
    std::memset(&info, 0xAB, sizeof info);
    EXPECT_EQ(PYX_DsComms_GetMatchInfo(&info), PYX_NO_DATA);
    EXPECT_TRUE(IsZero(&info, sizeof info));

    auto pub = c.Nt().GetProtobufTopic<pyx::MatchInfo>(kMatchInfoTopic).Publish();
    pyx::MatchInfo sent;
    sent.matchNumber = 65535;
    sent.replayNumber = 2;
    sent.matchType = 3;
    sent.eventName = std::string(64, 'E');
    pub.Set(sent);
    c.Nt().Flush();
    ASSERT_TRUE(WaitUntil([&] { return PYX_DsComms_GetMatchInfo(&info) == PYX_OK; }));
    EXPECT_EQ(info.matchNumber, 65535);
    EXPECT_EQ(info.replayNumber, 2);
    EXPECT_EQ(info.matchType, 3);
    EXPECT_EQ(info.eventNameLength, 64);
    EXPECT_EQ(std::string(info.eventName, 64), std::string(64, 'E'));

    sent.eventName = "Qual";
    pub.Set(sent);
    c.Nt().Flush();
    ASSERT_TRUE(WaitUntil([&] {
      PYX_MatchInfo probe;
      return PYX_DsComms_GetMatchInfo(&probe) == PYX_OK && probe.eventNameLength == 4;
    }));
    std::memset(info.eventName, 'Z', sizeof info.eventName);
    ASSERT_EQ(PYX_DsComms_GetMatchInfo(&info), PYX_OK);
    EXPECT_EQ(std::string(info.eventName, 4), "Qual");
    EXPECT_EQ(info.eventName[4], 'Z') << "bytes after the name keep what the caller held";
    EXPECT_EQ(info.eventName[63], 'Z');

    // An empty value and garbage both mean no data.
    auto raw =
        c.Nt()
            .GetRawTopic(kMatchInfoTopic)
            .PublishEx(wpi::nt::ProtobufTypeStringOf<pyx::MatchInfo>(), nlohmann::json::object());
    for (const std::vector<uint8_t>& bytes :
         {std::vector<uint8_t>{}, std::vector<uint8_t>{0x22, 0x50, 0x41}}) {
      raw.Set(bytes);
      c.Nt().Flush();
      EXPECT_TRUE(WaitUntil([&] { return PYX_DsComms_GetMatchInfo(&info) == PYX_NO_DATA; }));
      EXPECT_TRUE(IsZero(&info, sizeof info));
    }
  });
}

TEST(DsCommsDescriptors, CountAndNameLimitsLeaveTheRestOfTheRecord) {
  RunInChild([] {
    Connected c;
    PYX_JoystickDescriptors out;
    std::memset(&out, 0xAB, sizeof out);
    EXPECT_EQ(PYX_DsComms_GetJoystickDescriptors(&out), PYX_NO_DATA);
    EXPECT_TRUE(IsZero(&out, sizeof out));

    auto pub = c.Nt().GetProtobufTopic<pyx::JoystickDescriptors>(kDescriptorsTopic).Publish();
    pyx::JoystickDescriptors sent;
    sent.count = 2;
    sent.descriptors[0].isGamepad = true;
    sent.descriptors[0].gamepadType = 21;
    sent.descriptors[0].supportedOutputs = 0x5;
    sent.descriptors[0].name = "Pad";
    sent.descriptors[1].name = std::string(256, 'n');
    pub.Set(sent);
    c.Nt().Flush();
    ASSERT_TRUE(WaitUntil([&] {
      PYX_JoystickDescriptors probe;
      return PYX_DsComms_GetJoystickDescriptors(&probe) == PYX_OK;
    }));
    std::memset(&out, 0xCD, sizeof out);
    ASSERT_EQ(PYX_DsComms_GetJoystickDescriptors(&out), PYX_OK);
    EXPECT_EQ(out.count, 2);
    EXPECT_EQ(out.descriptors[0].isGamepad, 1);
    EXPECT_EQ(out.descriptors[0].gamepadType, 21);
    EXPECT_EQ(out.descriptors[0].supportedOutputs, 0x5);
    EXPECT_EQ(out.descriptors[0].nameLength, 3);
    EXPECT_EQ(std::string(out.descriptors[0].name, 3), "Pad");
    EXPECT_EQ(static_cast<unsigned char>(out.descriptors[0].name[3]), 0xCD);
    EXPECT_EQ(out.descriptors[1].isGamepad, 0);
    EXPECT_EQ(out.descriptors[1].nameLength, 255) << "a 256-byte name loses its last byte";
    EXPECT_EQ(std::string(out.descriptors[1].name, 255), std::string(255, 'n'));
    for (int i = 2; i < 6; ++i) {
      EXPECT_EQ(out.descriptors[i].nameLength, 0xCD) << "entry " << i << " is left unchanged";
    }
    EXPECT_EQ(
        static_cast<unsigned char>(reinterpret_cast<const unsigned char*>(&out)[sizeof out - 1]),
        0xCD);

    // Garbage from the server: no data, the record zeroed.
    auto raw = c.Nt()
                   .GetRawTopic(kDescriptorsTopic)
                   .PublishEx(wpi::nt::ProtobufTypeStringOf<pyx::JoystickDescriptors>(),
                              nlohmann::json::object());
    raw.Set(std::vector<uint8_t>{0x0A, 0x05, 0x08});
    c.Nt().Flush();
    EXPECT_TRUE(WaitUntil([&] { return PYX_DsComms_GetJoystickDescriptors(&out) == PYX_NO_DATA; }));
    EXPECT_TRUE(IsZero(&out, sizeof out));
  });
}

TEST(DsCommsServerReady, WaitPollsUntilTrueOrTheDeadline) {
  RunInChild([] {
    Connected c;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(PYX_DsComms_WaitForSystemServer(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(PYX_DsComms_WaitForSystemServer(150));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));

    // A wrong type on the topic is not readiness.
    {
      auto wrong = c.Nt().GetStringTopic(kServerReadyTopic).Publish();
      wrong.Set("true");
      c.Nt().Flush();
      EXPECT_FALSE(PYX_DsComms_WaitForSystemServer(300));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    auto ready = c.Nt().GetBooleanTopic(kServerReadyTopic).Publish();
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ready.Set(true);
      c.Nt().Flush();
    });
    EXPECT_TRUE(PYX_DsComms_WaitForSystemServer(10000));
    later.join();
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(PYX_DsComms_WaitForSystemServer(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  });
}

TEST(DsCommsNoServer, GettersAnswerNoDataWithoutAServer) {
  RunInChild([] {
    PYX_String id = Text("lonely");
    EXPECT_EQ(PYX_Initialize(&id), PYX_OK);
    PYX_MatchInfo info;
    EXPECT_EQ(PYX_DsComms_GetMatchInfo(&info), PYX_NO_DATA);
    PYX_JoystickDescriptors descriptors;
    EXPECT_EQ(PYX_DsComms_GetJoystickDescriptors(&descriptors), PYX_NO_DATA);
    EXPECT_FALSE(PYX_DsComms_WaitForSystemServer(40));
  });
}

}  // namespace
