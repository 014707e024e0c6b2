// Robot status and outputs: the process-id handshake with a real NT4 server on port 6810 and
// what the controller publishes, read back on the server with its type strings and options.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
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
using api_test::ValueLog;
using api_test::WaitUntil;
using Clock = std::chrono::steady_clock;

// Exercises PYX_InitializeMainRobotApp's process-id handshake and the robot-status exports that
// work only once it is granted. Granter plays the server's part: it answers each request on
// kPidRequested by publishing an id on kPidAllowed, and only the child's own getpid() counts as a
// grant. The handshake tests check timing: a refusal takes at least 3 s, a repeat start returns at
// once, and concurrent starts share one result. Granted builds a server, a Granter and a granted
// controller, and the topic tests then read back types, values and limits on the server. Every
// test body runs inside RunInChild.
constexpr const char* kPidRequested = "/Netcomm/Control/RobotPidRequested";
// A value already present on this topic counts as an answer, as GrantAlreadyPresentIsTakenAtOnce
// shows.
constexpr const char* kPidAllowed = "/Netcomm/Control/RobotPidAllowed";

// The system server's side of the handshake: answers every request with the requested id, or
// with a fixed id when one is given, after `delay`.
class Granter {
 public:
  // Members are initialized before the body adds the listener, so the callback never sees an
  // unbuilt publisher or counter.
  Granter(wpi::nt::NetworkTableInstance& nt, std::optional<int64_t> fixed = std::nullopt,
          std::chrono::milliseconds delay = std::chrono::milliseconds(0))
      : m_nt(nt), m_allowed(nt.GetIntegerTopic(kPidAllowed).Publish()) {
    // kValueRemote fires only for values that arrive from the client, not for values set on the
    // server itself.
    m_requests = nt.GetIntegerTopic(kPidRequested).Subscribe(0);
    m_listener = nt.AddListener(m_requests, wpi::nt::EventFlags::kValueRemote,
                                [this, fixed, delay](const wpi::nt::Event& e) {
                                  const auto* data = e.GetValueEventData();
                                  // Events that carry no value data are ignored.
                                  if (data == nullptr) return;
                                  // The id is recorded before the delay, so tests can see that a
                                  // request arrived while the grant is still pending.
                                  m_seen.store(data->value.GetInteger());
                                  std::this_thread::sleep_for(delay);
                                  // fixed replaces the requested id; for example, fixed = pid + 1
                                  // makes every answer a grant for another process.
                                  m_allowed.Set(fixed.value_or(data->value.GetInteger()));
                                  // Flush sends the answer now rather than at the next periodic
                                  // update.
                                  m_nt.Flush();
                                });
  }
  // Removing the listener before the members are destroyed keeps later requests from reaching a
  // dead Granter. The scoped Granter in the refusal test relies on this.
  ~Granter() { wpi::nt::NetworkTableInstance::RemoveListener(m_listener); }
  // A value of 0 means no request has been seen yet, since m_seen starts at 0 and a pid is
  // positive.
  int64_t Seen() const { return m_seen.load(); }

 private:
  wpi::nt::NetworkTableInstance& m_nt;
  wpi::nt::IntegerPublisher m_allowed;
  wpi::nt::IntegerSubscriber m_requests;
  wpi::nt::NT_Listener m_listener = 0;
  std::atomic<int64_t> m_seen{0};
};

// Each call gets PYX_ERR_STATE even with null or out-of-range arguments, which shows the state
// check comes before the argument checks.
void ExpectFamilyWithoutController() {
  PYX_JoystickOutput out{};
  EXPECT_EQ(PYX_DsCommsControl_SetHasUserCode(1), PYX_ERR_STATE);
  EXPECT_EQ(PYX_DsCommsControl_SetHasUserCodeReady(1), PYX_ERR_STATE);
  EXPECT_EQ(PYX_DsCommsControl_SetJoystickOutputs(9, nullptr), PYX_ERR_STATE);
  EXPECT_EQ(PYX_DsCommsControl_SetJoystickOutputs(0, &out), PYX_ERR_STATE);
  EXPECT_EQ(PYX_DsCommsControl_SetOpModeOptions(nullptr, 3), PYX_ERR_STATE);
  EXPECT_EQ(PYX_DsCommsControl_SetOpModeTrace(1), PYX_ERR_STATE);
  EXPECT_EQ(PYX_DsCommsControl_WriteAnsi(nullptr), PYX_ERR_STATE);
}

// A granted start stores the identity "MainRobotApp", so a later PYX_Initialize with that text
// matches and "Other" is refused.
TEST(DsCommsControlHandshake, GrantedOnceAndKeptForTheSameIdentity) {
  RunInChild([] {
    SystemServer server;
    Granter granter(server.Instance());
    ExpectFamilyWithoutController();
    EXPECT_EQ(PYX_InitializeMainRobotApp(), PYX_OK);
    // The request carries the process id.
    EXPECT_EQ(granter.Seen(), static_cast<int64_t>(getpid()));
    const auto start = Clock::now();
    EXPECT_EQ(PYX_InitializeMainRobotApp(), PYX_OK) << "the same identity again";
    // A second handshake would not fit in 1 s, so a fast answer shows the stored grant was reused.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << "no second handshake";
    PYX_String id = Text("MainRobotApp");
    EXPECT_EQ(PYX_Initialize(&id), PYX_OK);
    PYX_String other = Text("Other");
    EXPECT_EQ(PYX_Initialize(&other), PYX_ERR_STATE);
    EXPECT_EQ(PYX_DsCommsControl_SetOpModeTrace(5), PYX_OK);
  });
}

TEST(DsCommsControlHandshake, GrantAlreadyPresentIsTakenAtOnce) {
  RunInChild([] {
    SystemServer server;
    // The grant is on the server before the client connects, so the client finds it without a
    // request being answered.
    auto allowed = server.Instance().GetIntegerTopic(kPidAllowed).Publish();
    allowed.Set(getpid());
    EXPECT_EQ(PYX_InitializeMainRobotApp(), PYX_OK);
  });
}

TEST(DsCommsControlHandshake, RefusedAfterAboutThreeSecondsThenRetried) {
  RunInChild([] {
    SystemServer server;
    {
      // A grant of another process is no grant.
      Granter other(server.Instance(), int64_t{getpid()} + 1);
      const auto start = Clock::now();
      EXPECT_EQ(PYX_InitializeMainRobotApp(), PYX_ERR_PID_DENIED);
      const auto took = Clock::now() - start;
      // The lower bound is the handshake's wait, and the upper bound catches a handshake that does
      // not give up.
      EXPECT_GE(took, std::chrono::seconds(3));
      EXPECT_LT(took, std::chrono::seconds(10));
      EXPECT_NE(other.Seen(), 0) << "the request reached the server";
    }
    ExpectFamilyWithoutController();
    // The refused request is withdrawn.
    const auto request = server.Instance().GetTopic(kPidRequested).GetHandle();
    // The request topic disappearing on the server shows that the client unpublished it.
    EXPECT_TRUE(WaitUntil([&] { return !wpi::nt::GetTopicExists(request); }));
    {
      // Setting 0 replaces the other process's id left on the topic, so the retry is granted only
      // through the new Granter's answer.
      auto stale = server.Instance().GetIntegerTopic(kPidAllowed).Publish();
      stale.Set(0);
    }
    Granter granter(server.Instance());
    EXPECT_EQ(PYX_InitializeMainRobotApp(), PYX_OK) << "a later call tries again";
    EXPECT_EQ(PYX_DsCommsControl_SetHasUserCode(1), PYX_OK);
  });
}

TEST(DsCommsControlHandshake, NoServerMeansRefused) {
  RunInChild([] {
    const auto start = Clock::now();
    // Without a server no answer can come, so the full wait passes before PYX_ERR_PID_DENIED.
    EXPECT_EQ(PYX_InitializeMainRobotApp(), PYX_ERR_PID_DENIED);
    EXPECT_GE(Clock::now() - start, std::chrono::seconds(3));
    ExpectFamilyWithoutController();
    PYX_String other = Text("Other");
    EXPECT_EQ(PYX_Initialize(&other), PYX_ERR_STATE) << "the client stays MainRobotApp";
  });
}

// Far below a second handshake (3 s), far above a poll step (20 ms): the bounds hold in the
// sanitizer builds too.
constexpr auto kStartsTogether = std::chrono::milliseconds(1000);
constexpr auto kAtOnce = std::chrono::milliseconds(500);

// A start on a second thread while the first one's handshake runs joins it: both return its
// result when it ends, rather than the second running a handshake of its own after it. The
// robot-status family answers at once meanwhile.
TEST(DsCommsControlHandshake, ConcurrentStartsShareOneHandshake) {
  // want is the result both starts must return.
  struct Case {
    const char* name;
    bool granted;  // else the server grants another process
    std::chrono::milliseconds grantDelay;
    int32_t want;
  };
  // The grant comes well inside the 3 s a handshake waits, also on a loaded machine.
  const Case cases[] = {
      {"refused", false, std::chrono::milliseconds(0), PYX_ERR_PID_DENIED},
      {"granted after 1 s", true, std::chrono::milliseconds(1000), PYX_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunInChild([&c] {
      SystemServer server;
      std::optional<int64_t> fixed;
      // In the refused case every answer grants pid + 1.
      if (!c.granted) fixed = int64_t{getpid()} + 1;
      Granter granter(server.Instance(), fixed, c.grantDelay);
      struct Start {
        int32_t status = 1;
        Clock::time_point end;
      };
      Start first;
      Start second;
      auto run = [](Start& start) {
        start.status = PYX_InitializeMainRobotApp();
        start.end = Clock::now();
      };
      std::thread firstThread(run, std::ref(first));
      // The first handshake is under way once its request reached the server.
      EXPECT_TRUE(WaitUntil([&] { return granter.Seen() != 0; }));
      // The second start begins while the first waits for its answer; in the granted case that
      // answer comes 1 s after the request.
      std::thread secondThread(run, std::ref(second));
      // The pause gives the second start time to join the pending handshake before the family is
      // called.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const auto before = Clock::now();
      // The handshake has not granted yet, so both calls must refuse within kAtOnce instead of
      // waiting for it to end.
      EXPECT_EQ(PYX_DsCommsControl_SetHasUserCode(1), PYX_ERR_STATE);
      EXPECT_EQ(PYX_DsCommsControl_SetOpModeTrace(1), PYX_ERR_STATE);
      EXPECT_LT(Clock::now() - before, kAtOnce) << "the family waited for the handshake";
      firstThread.join();
      secondThread.join();
      EXPECT_EQ(first.status, c.want);
      EXPECT_EQ(second.status, c.want);
      // This is the absolute difference of the end times. Separate handshakes would end at least
      // one handshake apart, e.g. 3 s in the refused case, well past kStartsTogether.
      const auto apart = second.end > first.end ? second.end - first.end : first.end - second.end;
      EXPECT_LT(apart, kStartsTogether) << "the second start ran a handshake of its own";
      // Once the shared result is in, the family works only if the grant was given.
      EXPECT_EQ(PYX_DsCommsControl_SetHasUserCode(1), c.want == PYX_OK ? PYX_OK : PYX_ERR_STATE);
    });
  }
}

// A granted controller and the server that reads what it publishes.
struct Granted {
  SystemServer server;
  Granter granter{server.Instance()};
  Granted() { EXPECT_EQ(PYX_InitializeMainRobotApp(), PYX_OK); }
  wpi::nt::NetworkTableInstance& Nt() { return server.Instance(); }
  std::string TypeOf(std::string_view name) {
    return wpi::nt::GetTopicTypeString(Nt().GetTopic(name).GetHandle());
  }
};

TEST(DsCommsControlTopics, PublishedWithTheirTypesAndTheEmptyOpModeList) {
  RunInChild([] {
    Granted g;
    // Joystick indexes 0 to 5 each get their own topic with the protobuf type string.
    for (int i = 0; i < 6; ++i) {
      const std::string name = "/Netcomm/Outputs/JoystickOutput/" + std::to_string(i);
      ASSERT_TRUE(g.server.WaitForTopic(name)) << name;
      EXPECT_EQ(g.TypeOf(name), "proto:pyx.proto.ProtobufJoystickOutput");
    }
    ASSERT_TRUE(g.server.WaitForTopic("/Netcomm/OpModeOptions"));
    EXPECT_EQ(g.TypeOf("/Netcomm/OpModeOptions"), "proto:pyx.proto.ProtobufAvailableOpModes");
    // The default holds one element, so an empty list can come only from a published value.
    // Waiting for a non-zero time ensures one was received.
    auto modes = g.Nt()
                     .GetProtobufTopic<std::vector<pyx::OpMode>>("/Netcomm/OpModeOptions")
                     .Subscribe({pyx::OpMode{}});
    EXPECT_TRUE(WaitUntil([&] { return modes.GetAtomic().time != 0; }));
    EXPECT_TRUE(modes.Get().empty());

    ASSERT_TRUE(g.server.WaitForTopic("/Netcomm/Status/CurrentOpModeTrace"));
    EXPECT_EQ(g.TypeOf("/Netcomm/Status/CurrentOpModeTrace"), "int");
    const auto trace = g.Nt().GetTopic("/Netcomm/Status/CurrentOpModeTrace").GetHandle();
    EXPECT_TRUE(WaitUntil([&] { return !wpi::nt::GetTopicCached(trace); }))
        << "the server keeps no last value of the trace";
    ASSERT_TRUE(g.server.WaitForTopic("/Netcomm/Display/AnsiText"));
    EXPECT_EQ(g.TypeOf("/Netcomm/Display/AnsiText"), "string");
    // After a grant, the request topic still exists with type int, unlike after a refusal.
    EXPECT_EQ(g.TypeOf("/Netcomm/Control/RobotPidRequested"), "int");
    EXPECT_TRUE(g.server.WaitForTopic("/.schema/proto:PyxComm.proto"))
        << "the first protobuf set registers the schema";
  });
}

TEST(DsCommsControlTopics, JoystickOutputsPerIndexWithTheRangeCheck) {
  RunInChild([] {
    Granted g;
    PYX_JoystickOutput out{};
    out.ledRed = 1;
    out.ledGreen = 2;
    out.ledBlue = 3;
    // 0xFFFF and 0x8000 check that the rumble fields keep their full 16 bits.
    out.rumbleLeft = 0xFFFF;
    out.rumbleRight = 5;
    out.triggerRumbleLeft = 6;
    out.triggerRumbleRight = 0x8000;
    // Indexes outside 0 to 5 give PYX_ERR_RANGE even with a null output, so the range is checked
    // before the null.
    EXPECT_EQ(PYX_DsCommsControl_SetJoystickOutputs(-1, &out), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_DsCommsControl_SetJoystickOutputs(6, &out), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_DsCommsControl_SetJoystickOutputs(INT32_MIN, nullptr), PYX_ERR_RANGE);
    EXPECT_EQ(PYX_DsCommsControl_SetJoystickOutputs(0, nullptr), PYX_ERR_NULL);

    for (int index : {0, 5}) {
      const std::string name = "/Netcomm/Outputs/JoystickOutput/" + std::to_string(index);
      auto sub = g.Nt().GetProtobufTopic<pyx::JoystickOutput>(name).Subscribe({});
      // ledRed differs per index, so a value landing on the wrong topic shows up as a wrong
      // ledRed.
      out.ledRed = static_cast<uint8_t>(10 + index);
      ASSERT_EQ(PYX_DsCommsControl_SetJoystickOutputs(index, &out), PYX_OK);
      ASSERT_TRUE(WaitUntil([&] { return sub.GetAtomic().time != 0; })) << name;
      const pyx::JoystickOutput got = sub.Get();
      EXPECT_EQ(got.ledRed, 10 + index);
      EXPECT_EQ(got.ledGreen, 2);
      EXPECT_EQ(got.ledBlue, 3);
      EXPECT_EQ(got.rumbleLeft, 0xFFFF);
      EXPECT_EQ(got.rumbleRight, 5);
      EXPECT_EQ(got.triggerRumbleLeft, 6);
      EXPECT_EQ(got.triggerRumbleRight, 0x8000);
    }
  });
}

TEST(DsCommsControlTopics, OpModeOptionsAreCutMaskedAndChecked) {
  RunInChild([] {
    Granted g;
    auto sub =
        g.Nt().GetProtobufTopic<std::vector<pyx::OpMode>>("/Netcomm/OpModeOptions").Subscribe({});
    ValueLog log(g.Nt(), "/Netcomm/OpModeOptions");
    EXPECT_EQ(PYX_DsCommsControl_SetOpModeOptions(nullptr, 3), PYX_ERR_NULL);

    PYX_OpModeOption options[2];
    std::memset(options, 0, sizeof options);
    options[0].hash = -1;  // every bit set: only the low 59 bits travel
    // The length is past the record's name, and exactly 64 bytes of it arrive.
    options[0].nameLength = 200;
    std::memset(options[0].name, 'N', sizeof options[0].name);
    options[0].groupLength = 4;
    std::memcpy(options[0].group, "Auto", 4);
    options[0].descriptionLength = 0;
    // A negative colour arrives unchanged.
    options[0].textColor = -1;
    options[0].backgroundColor = 0x00FF00;
    options[1].hash = 42;
    options[1].nameLength = 64;
    // A 64-byte name whose last sequence is cut by the record is passed on unchanged.
    std::memset(options[1].name, 'x', 62);
    options[1].name[62] = static_cast<char>(0xE2);
    options[1].name[63] = static_cast<char>(0x82);
    options[1].groupLength = 1;
    options[1].group[0] = 'T';
    ASSERT_EQ(PYX_DsCommsControl_SetOpModeOptions(options, 2), PYX_OK);
    ASSERT_TRUE(WaitUntil([&] { return sub.Get().size() == 2; }));
    const std::vector<pyx::OpMode> got = sub.Get();
    // The all-ones hash arrives as kOpModeWordMask.
    EXPECT_EQ(got[0].hash, pyx::kOpModeWordMask);
    EXPECT_EQ(got[0].name, std::string(64, 'N'));
    EXPECT_EQ(got[0].group, "Auto");
    EXPECT_EQ(got[0].description, "");
    EXPECT_EQ(got[0].textColor, -1);
    EXPECT_EQ(got[0].backgroundColor, 0x00FF00);
    EXPECT_EQ(got[1].hash, 42u);
    EXPECT_EQ(got[1].name.size(), 64u);

    // Null options with count 0 are accepted, unlike null with count 3.
    EXPECT_EQ(PYX_DsCommsControl_SetOpModeOptions(nullptr, 0), PYX_OK);
    EXPECT_TRUE(WaitUntil([&] { return sub.Get().empty(); })) << "count 0: the empty list";
  });
}

TEST(DsCommsControlTopics, TraceAndDisplayTextPassValuesUnchanged) {
  RunInChild([] {
    Granted g;
    ValueLog traces(g.Nt(), "/Netcomm/Status/CurrentOpModeTrace");
    ValueLog texts(g.Nt(), "/Netcomm/Display/AnsiText");
    ASSERT_TRUE(g.server.WaitForTopic("/Netcomm/Display/AnsiText"));
    // The int64 extremes and a repeated INT64_MAX check that traces are neither clamped nor
    // dropped.
    const std::vector<int64_t> sent = {INT64_MIN, -1, 0, INT64_MAX, INT64_MAX};
    for (int64_t trace : sent) EXPECT_EQ(PYX_DsCommsControl_SetOpModeTrace(trace), PYX_OK);
    ASSERT_TRUE(traces.WaitForCount(sent.size())) << "every value, duplicates too";
    std::vector<int64_t> got;
    for (const auto& v : traces.Values()) got.push_back(v.GetInteger());
    EXPECT_EQ(got, sent);

    PYX_String text = Text("\033[2J\033[1;1Hhello");
    EXPECT_EQ(PYX_DsCommsControl_WriteAnsi(&text), PYX_OK);
    // A null text and null data each publish an empty string, so four writes give four values.
    EXPECT_EQ(PYX_DsCommsControl_WriteAnsi(nullptr), PYX_OK);
    PYX_String nullData{nullptr, 12};
    EXPECT_EQ(PYX_DsCommsControl_WriteAnsi(&nullData), PYX_OK);
    const std::string longText(50000, 'L');
    PYX_String big = Text(longText);
    EXPECT_EQ(PYX_DsCommsControl_WriteAnsi(&big), PYX_OK);
    ASSERT_TRUE(texts.WaitForCount(4));
    const auto values = texts.Values();
    EXPECT_EQ(values[0].GetString(), "\033[2J\033[1;1Hhello");
    EXPECT_EQ(values[1].GetString(), "");
    EXPECT_EQ(values[2].GetString(), "");
    EXPECT_EQ(values[3].GetString(), longText) << "no length limit";
  });
}

// Values past the header's limits are refused at the export and never reach the link; the
// largest accepted ones arrive, on the same connection.
TEST(DsCommsControlTopics, OpModeListsAndDisplayTextsPastTheLimitsAreRefused) {
  RunInChild([] {
    Granted g;
    auto modes =
        g.Nt().GetProtobufTopic<std::vector<pyx::OpMode>>("/Netcomm/OpModeOptions").Subscribe({});
    ValueLog texts(g.Nt(), "/Netcomm/Display/AnsiText");
    ASSERT_TRUE(g.server.WaitForTopic("/Netcomm/Display/AnsiText"));
    const auto before = wpi::nt::GetConnections(g.Nt().GetHandle());
    ASSERT_EQ(before.size(), 1u);

    // Every option at its largest: full texts, a hash and colours of the widest encodings.
    PYX_OpModeOption widest{};
    widest.hash = -1;
    widest.nameLength = widest.groupLength = widest.descriptionLength = 64;
    std::memset(widest.name, 'n', sizeof widest.name);
    std::memset(widest.group, 'g', sizeof widest.group);
    std::memset(widest.description, 'd', sizeof widest.description);
    widest.textColor = widest.backgroundColor = -1;
    // The full vector of widest options and one option past PYX_MAX_OP_MODE_OPTIONS are both
    // refused. Exactly PYX_MAX_OP_MODE_OPTIONS of them must still be published whole.
    const std::vector<PYX_OpModeOption> options(UINT16_MAX, widest);
    EXPECT_EQ(PYX_DsCommsControl_SetOpModeOptions(options.data(), UINT16_MAX), PYX_ERR_VALUE);
    EXPECT_EQ(PYX_DsCommsControl_SetOpModeOptions(options.data(), PYX_MAX_OP_MODE_OPTIONS + 1),
              PYX_ERR_VALUE);
    ASSERT_EQ(PYX_DsCommsControl_SetOpModeOptions(options.data(), PYX_MAX_OP_MODE_OPTIONS), PYX_OK);
    EXPECT_TRUE(WaitUntil([&] { return modes.Get().size() == PYX_MAX_OP_MODE_OPTIONS; }));

    const std::string tooLong(PYX_MAX_VALUE_BYTES + 1, 'a');
    PYX_String refused = Text(tooLong);
    EXPECT_EQ(PYX_DsCommsControl_WriteAnsi(&refused), PYX_ERR_VALUE);
    const std::string longest(PYX_MAX_VALUE_BYTES, 'b');
    PYX_String whole = Text(longest);
    EXPECT_EQ(PYX_DsCommsControl_WriteAnsi(&whole), PYX_OK);
    ASSERT_TRUE(texts.WaitForCount(1));
    EXPECT_EQ(texts.Values()[0].GetString().size(), longest.size());

    // An unchanged remote port shows the refused values never reached the link.
    const auto after = wpi::nt::GetConnections(g.Nt().GetHandle());
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].remote_port, before[0].remote_port) << "the same connection";
  });
}

TEST(DsCommsControlTopics, UserCodeFlagsArePublishedOnlyWhileTrue) {
  RunInChild([] {
    Granted g;
    const auto hasCode = g.Nt().GetTopic("/Netcomm/Status/HasUserCode").GetHandle();
    const auto ready = g.Nt().GetTopic("/Netcomm/Status/HasUserCodeReady").GetHandle();
    // readySub waits for the true value itself, not just for the topic to exist.
    auto readySub = g.Nt().GetBooleanTopic("/Netcomm/Status/HasUserCodeReady").Subscribe(false);
    EXPECT_EQ(PYX_DsCommsControl_SetHasUserCode(0), PYX_OK) << "nothing to withdraw";
    EXPECT_EQ(PYX_DsCommsControl_SetHasUserCode(1), PYX_OK);
    ASSERT_TRUE(WaitUntil([&] { return wpi::nt::GetTopicExists(hasCode); }));
    EXPECT_EQ(wpi::nt::GetTopicTypeString(hasCode), "boolean");
    EXPECT_EQ(PYX_DsCommsControl_SetHasUserCode(2), PYX_OK) << "any non-zero byte is true";
    EXPECT_EQ(PYX_DsCommsControl_SetHasUserCodeReady(1), PYX_OK);
    ASSERT_TRUE(WaitUntil([&] { return readySub.Get(); }));
    EXPECT_TRUE(wpi::nt::GetTopicExists(hasCode)) << "published throughout";
    EXPECT_EQ(PYX_DsCommsControl_SetHasUserCode(0), PYX_OK);
    // Clearing the flag withdraws the topic, so the server sees it vanish rather than receiving a
    // false value.
    EXPECT_TRUE(WaitUntil([&] { return !wpi::nt::GetTopicExists(hasCode); }));
    EXPECT_EQ(PYX_DsCommsControl_SetHasUserCodeReady(0), PYX_OK);
    EXPECT_TRUE(WaitUntil([&] { return !wpi::nt::GetTopicExists(ready); }));
  });
}

// Exports may be called from any thread: two threads toggle each flag at once, then one clears
// it. A publisher lost in a race would keep the topic published for good.
TEST(DsCommsControlTopics, UserCodeFlagsToggledFromTwoThreadsCanStillBeWithdrawn) {
  RunInChild([] {
    Granted g;
    struct Flag {
      const char* topic;
      int32_t (*set)(PYX_Bool);
    };
    const Flag flags[] = {
        {"/Netcomm/Status/HasUserCode", &PYX_DsCommsControl_SetHasUserCode},
        {"/Netcomm/Status/HasUserCodeReady", &PYX_DsCommsControl_SetHasUserCodeReady}};
    constexpr int kToggles = 1000;
    for (const Flag& flag : flags) {
      SCOPED_TRACE(flag.topic);
      const auto topic = g.Nt().GetTopic(flag.topic).GetHandle();
      std::atomic<int> failures{0};
      // waiting counts down from 2, and each thread spins until both have arrived.
      std::atomic<int> waiting{2};
      auto toggle = [&] {
        // Both threads start together, so that their calls overlap.
        waiting.fetch_sub(1);
        while (waiting.load() > 0) std::this_thread::yield();
        for (int i = 0; i < kToggles; ++i) {
          // i % 2 == 0 alternates true and false; with 1000 toggles each thread's last call sets
          // false.
          if (flag.set(static_cast<PYX_Bool>(i % 2 == 0)) != PYX_OK) failures.fetch_add(1);
        }
      };
      std::thread other(toggle);
      toggle();
      other.join();
      EXPECT_EQ(failures.load(), 0);
      // A final set to true ensures the topic exists before the withdrawal is checked, whatever
      // state the race left.
      ASSERT_EQ(flag.set(1), PYX_OK);
      ASSERT_TRUE(WaitUntil([&] { return wpi::nt::GetTopicExists(topic); }));
      ASSERT_EQ(flag.set(0), PYX_OK);
      EXPECT_TRUE(WaitUntil([&] { return !wpi::nt::GetTopicExists(topic); }))
          << "the topic stays published after the flag was cleared";
    }
  });
}

}  // namespace
