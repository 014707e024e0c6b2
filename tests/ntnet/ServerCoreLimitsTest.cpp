// What one client can make the server hold, without sockets: unique names for many clients of
// one name, the topic budget of a client and the topics kept after clients left, and the
// diagnostic lines of a client name across its connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "CapturedOutput.h"
#include "ServerCore.h"
#include "pyx/nt/wire/BinaryMessages.h"
#include "pyx/nt/wire/TextMessages.h"
#include "pyx/nt/wire/WireValue.h"
#include "pyx/platform/ByteBuffer.h"

namespace {

namespace net = wpi::nt::net;
namespace wire = pyx::nt::wire;
using net::ServerCore;

// Counts the announcements that answer this client's own publish requests.
class Output final : public net::ClientOutput {
 public:
  void SendText(std::string_view text) override {
    std::vector<wire::ServerMessage> messages;
    wire::ParseServerMessages(text, messages);
    for (const wire::ServerMessage& message : messages) {
      if (const auto* announce = std::get_if<wire::AnnounceMessage>(&message)) {
        if (announce->pubuid) ++answeredPublishes;
      }
    }
  }
  void SendBinary(std::span<const uint8_t>) override {}

  int answeredPublishes = 0;
};

std::string PublishFrame(std::string_view name, int64_t pubuid, bool retained) {
  return R"([{"method":"publish","params":{"name":")" + std::string(name) + R"(","pubuid":)" +
         std::to_string(pubuid) + R"(,"type":"int","properties":{"retained":)" +
         (retained ? "true" : "false") + "}}}]";
}

// Publishes `count` topics named prefix0, prefix1, ...; returns the publishes answered.
int PublishMany(ServerCore& core, uint32_t client, Output& out, std::string_view prefix,
                size_t count, bool retained) {
  static int64_t lastPubuid = 0;  // unique across clients too, which does no harm
  const int before = out.answeredPublishes;
  for (size_t i = 0; i < count; ++i) {
    core.HandleText(client,
                    PublishFrame(std::string(prefix) + std::to_string(i), ++lastPubuid, retained));
  }
  return out.answeredPublishes - before;
}

size_t CountLines(const std::string& text, std::string_view needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TEST(ServerCoreNames, ManyClientsOfOneNameGetNumberedNamesAtOnce) {
  constexpr int kJoins = 5000;
  ServerCore core{nullptr};
  Output out;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kJoins; ++i) {
    std::string unique;
    core.AddClient("x", true, &out, &unique);
    ASSERT_EQ(unique, i == 0 ? std::string("x") : "x@" + std::to_string(i));
  }
  // Generous: a join that looked at every client for every candidate took minutes here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(ServerCoreNames, NamesStayUniqueAsClientsComeAndGo) {
  struct Step {
    const char* join;      // a name to join under, or null to remove `leave`
    int leave;             // index of the join whose client leaves
    const char* expected;  // the unique name of the join
  };
  const Step steps[] = {
      {"x@1", 0, "x@1"},                         // a client may ask for a numbered name itself
      {"x", 0, "x"},     {"x", 0, "x@2"},        // x@1 is taken
      {"x", 0, "x@3"},   {nullptr, 1, nullptr},  // "x" leaves: the plain name is free again
      {"x", 0, "x"},     {"x", 0, "x@4"},        // numbers are not reused while the name is in use
      {"y", 0, "y"},     {"y", 0, "y@1"},
  };
  ServerCore core{nullptr};
  Output out;
  std::vector<uint32_t> ids;
  for (const Step& step : steps) {
    if (step.join == nullptr) {
      core.RemoveClient(ids.at(static_cast<size_t>(step.leave)));
      ids.push_back(0);
      continue;
    }
    std::string unique;
    ids.push_back(core.AddClient(step.join, true, &out, &unique));
    EXPECT_EQ(unique, step.expected) << "join " << ids.size() << " as " << step.join;
  }
}

class ServerCoreTopicBudget : public ::testing::Test {
 protected:
  ServerCore core{nullptr};
  Output honestOut;
  uint32_t honest = core.AddClient("robot program", true, &honestOut, nullptr);
};

TEST_F(ServerCoreTopicBudget, AFloodingClientLeavesRoomForOthersAndTakesItsTopicsAlong) {
  ASSERT_EQ(PublishMany(core, honest, honestOut, "/program/", 10, true), 10);
  Output floodOut;
  const uint32_t flooder = core.AddClient("flood", true, &floodOut, nullptr);
  test::CaptureStderr();
  EXPECT_EQ(PublishMany(core, flooder, floodOut, "/flood/", net::kMaxTopicsPerClient + 100, true),
            static_cast<int>(net::kMaxTopicsPerClient));
  const std::string printed = test::GetCapturedStderr();
  EXPECT_EQ(CountLines(printed, "reached the limit of 8192 topics of one client"), 1u) << printed;
  EXPECT_NE(printed.find("\"flood\""), std::string::npos) << printed;

  // Topics of its own come to a newcomer, and to those already there.
  Output newOut;
  const uint32_t newcomer = core.AddClient("dashboard", true, &newOut, nullptr);
  EXPECT_EQ(PublishMany(core, newcomer, newOut, "/dashboard/", 10, true), 10);
  EXPECT_EQ(PublishMany(core, honest, honestOut, "/program/more/", 10, true), 10);

  // Its retained topics go with it: they only served the flood.
  core.RemoveClient(flooder);
  EXPECT_EQ(core.TopicCount(), 30u);
  EXPECT_EQ(core.DepartedTopicCount(), 0u);
}

TEST_F(ServerCoreTopicBudget, RetainedTopicsOfClientsThatLeftAreKeptWithinTheirRoom) {
  // An honest client's retained topic outlives it.
  Output out;
  const uint32_t first = core.AddClient("tool", true, &out, nullptr);
  ASSERT_EQ(PublishMany(core, first, out, "/kept/", 3, true), 3);
  ASSERT_EQ(PublishMany(core, first, out, "/gone/", 3, false), 3);
  core.RemoveClient(first);
  EXPECT_EQ(core.TopicCount(), 3u);
  EXPECT_EQ(core.DepartedTopicCount(), 3u);

  // Clients that each stay under their budget and leave their topics retained fill only the
  // room kept for departed clients.
  constexpr size_t kEach = net::kMaxTopicsPerClient - 1;
  size_t published = 0;
  for (int round = 0; published < net::kMaxTopics; ++round) {
    const uint32_t cycler = core.AddClient("tool", true, &out, nullptr);
    ASSERT_EQ(PublishMany(core, cycler, out, "/cycle" + std::to_string(round) + "/", kEach, true),
              static_cast<int>(kEach));
    published += kEach;
    core.RemoveClient(cycler);
    EXPECT_LE(core.TopicCount(), net::kMaxDepartedTopics);
  }
  EXPECT_EQ(core.DepartedTopicCount(), net::kMaxDepartedTopics);
  EXPECT_EQ(PublishMany(core, honest, honestOut, "/program/", 10, true), 10);
}

TEST(ServerCoreDiagnostics, AClientNameKeepsItsLineCountAcrossConnections) {
  ServerCore core{nullptr};
  Output out;
  test::CaptureStderr();
  for (int connection = 0; connection < 3; ++connection) {
    const uint32_t id = core.AddClient("noisy", true, &out, nullptr);
    for (int i = 0; i < 10; ++i) core.HandleText(id, "not json");
    core.RemoveClient(id);
  }
  // Another name has lines of its own.
  const uint32_t other = core.AddClient("other", true, &out, nullptr);
  core.HandleText(other, "not json");
  const std::string printed = test::GetCapturedStderr();
  EXPECT_EQ(CountLines(printed, "client \"noisy\": "), net::kMaxDiagnosticsPerClient) << printed;
  EXPECT_EQ(CountLines(printed, "client \"noisy\" reached the limit of 4 diagnostic lines"), 1u)
      << printed;
  EXPECT_EQ(CountLines(printed, "client \"other\": "), 1u) << printed;
}

// ---- Message sizes, kept values, subscription patterns and slices ----

// Everything a client is sent: frame sizes, announcements and string values by topic name,
// and whether the server gave it up.
class Peer final : public net::ClientOutput {
 public:
  void SendText(std::string_view text) override {
    largestFrame = std::max(largestFrame, text.size());
    ++textFrames;
    std::vector<wire::ServerMessage> messages;
    wire::ParseServerMessages(text, messages);
    mostMessages = std::max(mostMessages, messages.size());
    for (const wire::ServerMessage& message : messages) {
      if (const auto* announce = std::get_if<wire::AnnounceMessage>(&message)) {
        names[announce->id] = announce->name;
        announced.push_back(announce->name);
        if (announce->pubuid) ++answered;
      }
    }
  }
  void SendBinary(std::span<const uint8_t> bytes) override {
    largestFrame = std::max(largestFrame, bytes.size());
    ++binaryFrames;
    wire::BinaryDecoder decoder(bytes);
    wire::BinaryMessage message;
    while (decoder.Next(message) == wire::BinaryStatus::kMessage) {
      values[names.at(message.id)].push_back(std::string(message.value.string));
    }
  }
  void Drop(std::string_view reason) override { dropped = reason; }
  void PauseInput(bool paused) override { pauses.push_back(paused); }
  size_t UnsentBytes() const override { return unsent; }
  bool IsOwnClient() const override { return own; }

  bool own = false;
  size_t unsent = 0;         // what its connection would still have to write
  std::vector<bool> pauses;  // PauseInput calls, in order
  size_t largestFrame = 0;
  size_t mostMessages = 0;  // in a text frame
  int textFrames = 0;
  int binaryFrames = 0;
  int answered = 0;
  std::map<int64_t, std::string> names;
  std::vector<std::string> announced;
  std::map<std::string, std::vector<std::string>> values;
  std::string dropped;
};

std::string Publish(std::string_view name, int64_t pubuid, std::string_view type = "string",
                    std::string_view properties = "{}") {
  return R"({"method":"publish","params":{"name":")" + std::string(name) + R"(","pubuid":)" +
         std::to_string(pubuid) + R"(,"type":")" + std::string(type) + R"(","properties":)" +
         std::string(properties) + "}}";
}

std::string Subscribe(int64_t subuid, const std::vector<std::string>& topics, bool prefix,
                      bool all = true) {
  std::string list;
  for (const std::string& topic : topics) list += (list.empty() ? "\"" : ",\"") + topic + "\"";
  return R"({"method":"subscribe","params":{"subuid":)" + std::to_string(subuid) +
         R"(,"topics":[)" + list + R"(],"options":{"prefix":)" + (prefix ? "true" : "false") +
         R"(,"all":)" + (all ? "true" : "false") + "}}}";
}

std::string Frame(const std::vector<std::string>& messages) {
  std::string frame = "[";
  for (const std::string& message : messages) frame += (frame.size() > 1 ? "," : "") + message;
  return frame + "]";
}

// A binary frame of string values for the publishers, in order.
std::vector<uint8_t> Values(const std::vector<std::pair<int64_t, std::string>>& values,
                            uint64_t timestamp = 1000) {
  pyx::util::SmallByteBuffer<256> frame;
  for (const auto& [pubuid, text] : values) {
    wire::AppendBinaryMessage(frame, pubuid, timestamp, wire::WireValue::String(text));
  }
  return {frame.bytes().begin(), frame.bytes().end()};
}

// Long enough that frames run whole, however slow the machine.
constexpr std::chrono::hours kWhole{1};

class ServerCoreMessageLimit : public ::testing::Test {
 protected:
  static constexpr size_t kLimit = 4096;

  void SetUp() override {
    publisher = core.AddClient("pub", true, &pubOut, nullptr);
    subscriber = core.AddClient("sub", true, &subOut, nullptr);
    core.HandleText(subscriber, Frame({Subscribe(1, {""}, true)}));
  }

  ServerCore core{nullptr,
                  {.maxMessageBytes = kLimit,
                   .maxTextBytes = kLimit,
                   .maxTextMessages = 16,
                   .sliceTime = kWhole}};
  Peer pubOut;
  Peer subOut;
  uint32_t publisher = 0;
  uint32_t subscriber = 0;
};

TEST_F(ServerCoreMessageLimit, BatchesOfValuesAndAnnouncementsAreSplitAtTheLimit) {
  // Announcements of 40 topics of 200-byte names and values of 300 bytes each: several times
  // the limit in one frame each way.
  std::vector<std::string> publishes;
  std::vector<std::pair<int64_t, std::string>> values;
  for (int i = 0; i < 40; ++i) {
    publishes.push_back(Publish("/t/" + std::string(200, 'a') + std::to_string(i), i + 1));
    values.emplace_back(i + 1, std::string(300, static_cast<char>('A' + i % 26)));
  }
  core.HandleText(publisher, Frame(publishes));
  core.HandleBinary(publisher, Values(values), 2000);

  EXPECT_EQ(subOut.announced.size(), 40u);
  EXPECT_GT(subOut.textFrames, 1);
  EXPECT_GT(subOut.binaryFrames, 1);
  EXPECT_LE(subOut.largestFrame, kLimit);
  // Batches of short announcements: split at the count of messages.
  core.HandleText(
      publisher,
      Frame({Publish("/u1", 101), Publish("/u2", 102), Publish("/u3", 103), Publish("/u4", 104),
             Publish("/u5", 105), Publish("/u6", 106), Publish("/u7", 107), Publish("/u8", 108),
             Publish("/u9", 109), Publish("/u10", 110), Publish("/u11", 111), Publish("/u12", 112),
             Publish("/u13", 113), Publish("/u14", 114), Publish("/u15", 115), Publish("/u16", 116),
             Publish("/u17", 117)}));
  EXPECT_EQ(subOut.announced.size(), 57u);
  EXPECT_LE(subOut.mostMessages, 16u);
  ASSERT_EQ(subOut.values.size(), 40u);
  for (const auto& [pubuid, text] : values) {
    EXPECT_EQ(subOut.values["/t/" + std::string(200, 'a') + std::to_string(pubuid - 1)],
              std::vector<std::string>{text});
  }
}

TEST_F(ServerCoreMessageLimit, AValueTooLargeToSendIsRefusedWhateverItsTimeStamp) {
  core.HandleText(publisher, Frame({Publish("/big", 1, "string", R"({"retained":true})")}));
  struct Case {
    const char* what;
    uint64_t timestamp;
  };
  for (const Case& c : {Case{"now", 5000}, Case{"far future", uint64_t{1} << 62}}) {
    SCOPED_TRACE(c.what);
    test::CaptureStderr();
    core.HandleBinary(publisher, Values({{1, std::string(kLimit, 'x')}}, c.timestamp), 5000);
    const std::string err = test::GetCapturedStderr();
    EXPECT_EQ(CountLines(err, "\n"), 1u) << err;
    EXPECT_NE(err.find("\"pub\""), std::string::npos) << err;
    EXPECT_NE(err.find("/big"), std::string::npos) << err;
    EXPECT_TRUE(subOut.values.empty());
  }
  // Neither kept: the publisher leaves, the retained topic stays without a value, and a client
  // that connects later is sent its announcement and nothing it could not read.
  core.RemoveClient(publisher);
  Peer late;
  const uint32_t lateId = core.AddClient("late", true, &late, nullptr);
  core.HandleText(lateId, Frame({Subscribe(1, {"/big"}, false)}));
  EXPECT_EQ(late.announced, std::vector<std::string>{"/big"});
  EXPECT_TRUE(late.values.empty());
  EXPECT_LE(late.largestFrame, kLimit);
  EXPECT_EQ(core.ValueBytes(), 0u);
}

TEST_F(ServerCoreMessageLimit, TopicsAndPropertiesTooLargeToAnnounceAreRefused) {
  const std::string bigProperties = R"({"note":")" + std::string(kLimit, 'p') + R"("})";
  core.HandleText(publisher, Frame({Publish("/p", 1, "string", bigProperties)}));
  EXPECT_EQ(pubOut.answered, 0);
  EXPECT_EQ(core.TopicCount(), 0u);

  core.HandleText(publisher, Frame({Publish("/p", 2)}));
  ASSERT_EQ(pubOut.answered, 1);
  // Properties that grow by parts beyond what an announcement can carry.
  for (int i = 0; i < 4; ++i) {
    core.HandleText(publisher, R"([{"method":"setproperties","params":{"name":"/p","update":{"k)" +
                                   std::to_string(i) + R"(":")" + std::string(kLimit / 3, 'q') +
                                   R"("}}}])");
  }
  Peer late;
  const uint32_t lateId = core.AddClient("late", true, &late, nullptr);
  core.HandleText(lateId, Frame({Subscribe(1, {"/p"}, false)}));
  EXPECT_EQ(late.announced, std::vector<std::string>{"/p"});
  EXPECT_LE(late.largestFrame, kLimit);
  EXPECT_LE(subOut.largestFrame, kLimit);
}

TEST(ServerCoreValueBudget, KeptValuesCountInBytesPerClientAndInAllIncludingDepartedOnes) {
  // Values of about 1000 bytes: a client keeps three, the server six.
  ServerCore core{nullptr,
                  {.maxValueBytesPerClient = 3200,
                   .maxValueBytes = 6400,
                   .valueBytesAlwaysKept = 0,
                   .sliceTime = kWhole}};
  Peer watchOut;
  const uint32_t watcher = core.AddClient("watch", true, &watchOut, nullptr);
  core.HandleText(watcher, Frame({Subscribe(1, {"/"}, true)}));
  const std::string text(1000, 'v');
  // Each client publishes four retained topics and sets each; `kept` of them stay.
  struct Step {
    const char* client;
    bool leaves;
    int kept;
  };
  int topic = 0;
  for (const Step& step : {Step{"a", true, 3}, Step{"b", false, 3}, Step{"c", false, 0}}) {
    SCOPED_TRACE(step.client);
    Peer out;
    const uint32_t id = core.AddClient(step.client, true, &out, nullptr);
    std::vector<std::string> publishes;
    std::vector<std::pair<int64_t, std::string>> values;
    for (int i = 1; i <= 4; ++i) {
      publishes.push_back(
          Publish("/" + std::to_string(++topic), i, "string", R"({"retained":true})"));
      values.emplace_back(i, text);
    }
    core.HandleText(id, Frame(publishes));
    test::CaptureStderr();
    const size_t before = watchOut.values.size();
    core.HandleBinary(id, Values(values), 2000);
    // Setting a value it holds again costs nothing more.
    core.HandleBinary(id, Values({{1, text}}, 3000), 3000);
    const std::string err = test::GetCapturedStderr();
    EXPECT_EQ(watchOut.values.size() - before, static_cast<size_t>(step.kept));
    EXPECT_EQ(CountLines(err, "refused"), 1u) << err;
    EXPECT_LE(core.ValueBytes(), 6400u);
    if (step.leaves) core.RemoveClient(id);
  }
  EXPECT_GT(core.ValueBytes(), 5000u);
}

TEST(ServerCoreValueBudget, AClientThatKeepsLittleIsNotRefusedForTheTotal) {
  ServerCore core{nullptr,
                  {.maxValueBytesPerClient = 5000,
                   .maxValueBytes = 4000,
                   .valueBytesAlwaysKept = 1500,
                   .sliceTime = kWhole}};
  Peer fullOut;
  Peer smallOut;
  const uint32_t full = core.AddClient("full", true, &fullOut, nullptr);
  const uint32_t small = core.AddClient("small", true, &smallOut, nullptr);
  core.HandleText(full, Frame({Publish("/f1", 1), Publish("/f2", 2), Publish("/f3", 3)}));
  core.HandleText(small, Frame({Publish("/s1", 1), Publish("/s2", 2)}));
  test::CaptureStderr();
  core.HandleBinary(full, Values({{1, std::string(1900, 'f')}, {2, std::string(1900, 'f')}}), 2000);
  const size_t filled = core.ValueBytes();
  core.HandleBinary(full, Values({{3, std::string(1000, 'f')}}), 2000);
  EXPECT_EQ(core.ValueBytes(), filled);  // the total is reached
  core.HandleBinary(small, Values({{1, std::string(1000, 's')}}), 2000);
  EXPECT_GT(core.ValueBytes(), filled);  // kept: it holds little
  const size_t withSmall = core.ValueBytes();
  core.HandleBinary(small, Values({{2, std::string(1000, 's')}}), 2000);
  EXPECT_EQ(core.ValueBytes(), withSmall);  // refused: now it would hold more
  test::GetCapturedStderr();
}

TEST(ServerCoreValueBudget, ArraysOfSmallElementsCountByWhatTheyTakeInMemory) {
  ServerCore core{nullptr, {.maxValueBytesPerClient = 10'000, .sliceTime = kWhole}};
  Peer out;
  const uint32_t id = core.AddClient("a", true, &out, nullptr);
  core.HandleText(id, Frame({Publish("/few", 1, "string[]"), Publish("/many", 2, "string[]")}));
  // About a byte each on the wire, a string object each in memory.
  auto frame = [](int64_t pubuid, size_t count) {
    const std::vector<std::string_view> empty(count);
    pyx::util::SmallByteBuffer<256> bytes;
    wire::AppendBinaryMessage(bytes, pubuid, 1000, wire::WireValue::StringArray(empty));
    return std::vector<uint8_t>(bytes.bytes().begin(), bytes.bytes().end());
  };
  test::CaptureStderr();
  core.HandleBinary(id, frame(1, 100), 2000);
  EXPECT_GT(core.ValueBytes(), 0u);
  const size_t few = core.ValueBytes();
  core.HandleBinary(id, frame(2, 2000), 2000);
  test::GetCapturedStderr();
  EXPECT_EQ(core.ValueBytes(), few);
}

// A sink whose instance cannot take another topic.
class FailingSink final : public net::LocalSink {
 public:
  wpi::nt::NT_Topic Announce(std::string_view name, std::string_view,
                             const nlohmann::json&) override {
    if (name.starts_with("/fail")) throw std::bad_alloc();
    return 1;
  }
  void Unannounce(std::string_view) override {}
  void PropertiesUpdate(std::string_view, const nlohmann::json&) override {}
  void ValueUpdate(wpi::nt::NT_Topic, const wpi::nt::Value&) override {}
};

TEST(ServerCoreAllocation, AnAllocationFailureInAFrameDropsThatClientAndTheServerGoesOn) {
  FailingSink sink;
  ServerCore core{&sink};
  Peer badOut;
  Peer goodOut;
  const uint32_t bad = core.AddClient("bad", true, &badOut, nullptr);
  const uint32_t good = core.AddClient("good", true, &goodOut, nullptr);
  test::CaptureStderr();
  core.HandleText(bad, Frame({Publish("/fail", 1)}));
  const std::string err = test::GetCapturedStderr();
  EXPECT_FALSE(badOut.dropped.empty());
  EXPECT_NE(err.find("\"bad\""), std::string::npos) << err;
  // The dropped client's later frames are ignored; the others are served.
  core.HandleText(bad, Frame({Publish("/later", 2)}));
  core.HandleText(good, Frame({Publish("/ok", 1)}));
  EXPECT_EQ(badOut.answered, 0);
  EXPECT_EQ(goodOut.answered, 1);
  core.RemoveClient(bad);
}

TEST(ServerCorePatterns, SubscriptionsAreLimitedInNamesAndInBytes) {
  ServerCore core{nullptr, {.maxPatternsPerClient = 10, .maxPatternBytesPerClient = 100}};
  Peer pubOut;
  const uint32_t publisher = core.AddClient("pub", true, &pubOut, nullptr);
  for (int i = 0; i < 8; ++i)
    core.HandleText(publisher, Frame({Publish("/s" + std::to_string(i), i + 1)}));
  // `count` names of `length` bytes; the last one is the topic of step `step`, announced
  // when the subscription is accepted.
  auto names = [](int count, size_t length, int step) {
    std::vector<std::string> out;
    for (int i = 1; i < count; ++i) {
      std::string name = "/n" + std::to_string(i);
      name.resize(std::max(length, name.size()), '_');
      out.push_back(name);
    }
    out.push_back("/s" + std::to_string(step));
    return out;
  };
  struct Step {
    int64_t subuid;  // 0: unsubscribe subscription 1
    int count;
    size_t length;
    bool accepted;
  };
  // clang-format off
  const Step steps[] = {
      {1, 11, 3, false},  // too many names
      {1, 2, 98, false},  // too many bytes
      {1, 6, 3, true},
      {2, 4, 3, true},
      {3, 1, 3, false},   // the eleventh name
      {2, 4, 3, true},    // a replacement takes the room of what it replaces
      {0, 0, 0, true},
      {3, 6, 3, true},
  };
  // clang-format on
  Peer out;
  const uint32_t id = core.AddClient("sub", true, &out, nullptr);
  for (int k = 0; k < static_cast<int>(std::size(steps)); ++k) {
    const Step& step = steps[k];
    SCOPED_TRACE(k);
    out.announced.clear();
    test::CaptureStderr();
    core.HandleText(
        id, step.subuid == 0
                ? std::string(R"([{"method":"unsubscribe","params":{"subuid":1}}])")
                : Frame({Subscribe(step.subuid, names(step.count, step.length, k), false)}));
    const std::string err = test::GetCapturedStderr();
    if (step.subuid == 0) continue;
    EXPECT_EQ(out.announced.size(), step.accepted ? 1u : 0u);
    // One line, the first time.
    EXPECT_EQ(CountLines(err, "subscriptions"), k == 0 ? 1u : 0u) << err;
  }
}

// The subscriptions that match a new topic, whichever way they came and went, are the ones
// that a look at every subscription finds.
TEST(ServerCorePatterns, NewTopicsReachTheSubscriptionsThatMatchThem) {
  ServerCore core{nullptr};
  std::mt19937 random(20261213);
  const std::vector<std::string> parts = {"/", "a", "ab", "b", "/a", "/ab/", "c"};
  auto name = [&](size_t maxParts) {
    std::string out;
    const size_t count = std::uniform_int_distribution<size_t>(0, maxParts)(random);
    for (size_t i = 0; i < count; ++i) {
      out += parts[std::uniform_int_distribution<size_t>(0, parts.size() - 1)(random)];
    }
    return out;
  };
  constexpr int kClients = 6;
  struct Sub {
    std::vector<std::string> names;
    bool prefix;
  };
  std::vector<Peer> outs(kClients);
  std::vector<uint32_t> ids;
  std::vector<std::map<int64_t, Sub>> subs(kClients);
  for (int c = 0; c < kClients; ++c) ids.push_back(core.AddClient("c", true, &outs[c], nullptr));
  Peer pubOut;
  const uint32_t publisher = core.AddClient("pub", true, &pubOut, nullptr);
  int64_t pubuid = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Some subscriptions come, are replaced or go.
    for (int change = 0; change < 6; ++change) {
      const int c = std::uniform_int_distribution<int>(0, kClients - 1)(random);
      const int64_t subuid = std::uniform_int_distribution<int64_t>(1, 4)(random);
      if (std::uniform_int_distribution<int>(0, 3)(random) == 0) {
        core.HandleText(ids[c], R"([{"method":"unsubscribe","params":{"subuid":)" +
                                    std::to_string(subuid) + "}}]");
        subs[c].erase(subuid);
        continue;
      }
      Sub sub{{}, std::uniform_int_distribution<int>(0, 1)(random) == 1};
      const size_t count = std::uniform_int_distribution<size_t>(1, 3)(random);
      for (size_t i = 0; i < count; ++i) sub.names.push_back(name(3));
      core.HandleText(ids[c], Frame({Subscribe(subuid, sub.names, sub.prefix)}));
      subs[c][subuid] = sub;
    }
    // A new topic.
    const std::string topic = name(4) + "#" + std::to_string(round);
    for (Peer& out : outs) out.announced.clear();
    core.HandleText(publisher, Frame({Publish(topic, ++pubuid)}));
    for (int c = 0; c < kClients; ++c) {
      bool matches = false;
      for (const auto& [subuid, sub] : subs[c]) {
        for (const std::string& n : sub.names) {
          matches |= sub.prefix ? std::string_view(topic).starts_with(n) : topic == n;
        }
      }
      EXPECT_EQ(outs[c].announced.size(), matches ? 1u : 0u) << "client " << c << " " << topic;
    }
  }
}

// A frame's messages beyond a slice wait, with the client's later frames behind them, while
// other clients are served; the client whose waiting frames pass their limit is dropped.
TEST(ServerCoreSlices, ALargeFrameRunsInSlicesInOrderWhileOthersAreServed) {
  ServerCore core{nullptr,
                  {.sliceTime = std::chrono::microseconds(0),
                   .minMessagesPerSlice = 10,
                   .maxQueuedInputBytesPerClient = 4000}};
  Peer bigOut;
  Peer otherOut;
  Peer watchOut;
  const uint32_t big = core.AddClient("big", true, &bigOut, nullptr);
  const uint32_t other = core.AddClient("other", true, &otherOut, nullptr);
  const uint32_t watcher = core.AddClient("watch", true, &watchOut, nullptr);
  core.HandleText(watcher, Frame({Subscribe(1, {"/"}, true)}));
  std::vector<std::string> publishes;
  for (int i = 1; i <= 35; ++i) publishes.push_back(Publish("/big/" + std::to_string(i), i));
  core.HandleText(big, Frame(publishes));
  EXPECT_EQ(bigOut.answered, 10);
  EXPECT_TRUE(core.HasQueuedInput());
  // Its value for the last topic waits behind the publishes, and runs with them in the next
  // slices: a frame that comes in does not add a slice of its own.
  core.HandleBinary(big, Values({{35, "last"}}), 2000);
  EXPECT_EQ(bigOut.answered, 10);
  core.HandleText(other, Frame({Publish("/other", 1)}));
  EXPECT_EQ(otherOut.answered, 1);
  int turns = 0;
  while (core.HasQueuedInput() && turns < 10) {
    core.ContinueQueued(3000);
    ++turns;
  }
  EXPECT_EQ(turns, 3);
  EXPECT_EQ(bigOut.answered, 35);
  EXPECT_EQ(watchOut.values["/big/35"], std::vector<std::string>{"last"});
  EXPECT_EQ(core.QueuedInputBytes(), 0u);

  // Frames that keep coming faster than their slices run.
  test::CaptureStderr();
  for (int i = 0; i < 20 && bigOut.dropped.empty(); ++i) core.HandleText(big, Frame(publishes));
  const std::string err = test::GetCapturedStderr();
  EXPECT_FALSE(bigOut.dropped.empty());
  EXPECT_EQ(CountLines(err, "\"big\" dropped"), 1u) << err;
  EXPECT_EQ(core.QueuedInputBytes(), 0u);
  EXPECT_FALSE(core.HasQueuedInput());
  core.HandleText(other, Frame({Publish("/other2", 2)}));
  EXPECT_EQ(otherOut.answered, 2);
}

// A frame whose last message ends a slice leaves nothing waiting: the client's next frames run
// at once, text and binary alike.
TEST(ServerCoreSlices, AFrameThatEndsWithItsSliceLeavesNothingWaiting) {
  ServerCore core{nullptr, {.sliceTime = std::chrono::microseconds(0), .minMessagesPerSlice = 1}};
  Peer pubOut;
  Peer watchOut;
  const uint32_t pub = core.AddClient("pub", true, &pubOut, nullptr);
  const uint32_t watcher = core.AddClient("watch", true, &watchOut, nullptr);
  core.HandleText(watcher, Frame({Subscribe(1, {"/"}, true)}));
  core.HandleText(pub, Frame({Publish("/a", 1)}));
  core.HandleBinary(pub, Values({{1, "one"}}), 2000);
  EXPECT_FALSE(core.HasQueuedInput());
  core.HandleText(pub, Frame({Publish("/b", 2)}));
  core.HandleBinary(pub, Values({{2, "two"}}), 3000);
  EXPECT_FALSE(core.HasQueuedInput());
  EXPECT_EQ(pubOut.answered, 2);
  EXPECT_EQ(watchOut.values["/a"], std::vector<std::string>{"one"});
  EXPECT_EQ(watchOut.values["/b"], std::vector<std::string>{"two"});
}

// "from" ... "to", each padded to `bytes`.
std::vector<std::string> Numbers(int from, int to, size_t bytes = 1) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i) + std::string(bytes - 1, ' '));
  return out;
}

// A client of this process that takes every value of a topic and falls behind holds the
// publisher back (the server stops reading it) until its output is down to the release mark;
// past a further mark values are not sent to it but counted and said once. Neither a stranger
// nor a client that takes only the latest value holds anybody back.
class ServerCoreSlowSubscriber : public ::testing::Test {
 protected:
  void SetUp() override {
    ownOut.own = true;
    latestOut.own = true;
    pub = core.AddClient("pub", true, &pubOut, nullptr);
    own = core.AddClient("own", true, &ownOut, nullptr);
    stranger = core.AddClient("stranger", true, &strangerOut, nullptr);
    latest = core.AddClient("latest", true, &latestOut, nullptr);
    core.HandleText(own, Frame({Subscribe(1, {"/c"}, true)}));
    core.HandleText(stranger, Frame({Subscribe(1, {"/c"}, true)}));
    core.HandleText(latest, Frame({Subscribe(1, {"/c"}, true, false)}));
    core.HandleText(pub, Frame({Publish("/c", 1)}));
  }
  // Values "1", "2", ... in frames of `count`.
  void Send(int count = 1, size_t bytes = 1) {
    std::vector<std::pair<int64_t, std::string>> values;
    for (int i = 0; i < count; ++i) {
      ++sent;
      values.emplace_back(1, std::to_string(sent) + std::string(bytes - 1, ' '));
    }
    core.HandleBinary(pub, Values(values, static_cast<uint64_t>(1000 + sent)), 1000 + sent);
  }
  ServerCore core{nullptr,
                  {.sliceTime = kWhole,
                   .holdSubscriberOutputBytes = 1000,
                   .releaseSubscriberOutputBytes = 100,
                   .skipSubscriberOutputBytes = 5000}};
  Peer pubOut;
  Peer ownOut;
  Peer strangerOut;
  Peer latestOut;
  uint32_t pub = 0;
  uint32_t own = 0;
  uint32_t stranger = 0;
  uint32_t latest = 0;
  int sent = 0;
};

TEST_F(ServerCoreSlowSubscriber, HoldsThePublisherUntilItsOutputHasGoneAndCountsWhatItSkips) {
  strangerOut.unsent = latestOut.unsent = size_t{1} << 30;
  Send();
  EXPECT_TRUE(pubOut.pauses.empty()) << "held for a stranger or a latest-only subscriber";

  ownOut.unsent = 2000;
  Send();
  Send();
  EXPECT_EQ(pubOut.pauses, std::vector<bool>{true});
  ownOut.unsent = 500;
  core.OutputWritten(own);
  EXPECT_EQ(pubOut.pauses, std::vector<bool>{true}) << "released above the release mark";
  ownOut.unsent = 50;
  core.OutputWritten(own);
  EXPECT_EQ(pubOut.pauses, (std::vector<bool>{true, false}));

  // Past the skip mark the values are not sent to it (in order, none cut), and it holds the
  // publisher again.
  ownOut.unsent = 6000;
  Send(3);
  EXPECT_EQ(pubOut.pauses, (std::vector<bool>{true, false, true}));
  ownOut.unsent = 0;
  test::CaptureStderr();
  core.OutputWritten(own);
  core.OutputWritten(own);
  const std::string err = test::GetCapturedStderr();
  EXPECT_EQ(CountLines(err, "3 values not sent to client \"own\": its unsent output was over 5000"),
            1u)
      << err;
  EXPECT_EQ(CountLines(err, "values not sent"), 1u) << err;
  EXPECT_EQ(pubOut.pauses, (std::vector<bool>{true, false, true, false}));
  Send();
  std::vector<std::string> expected = Numbers(1, 3);
  expected.push_back("7");
  EXPECT_EQ(ownOut.values["/c"], expected);
  EXPECT_EQ(strangerOut.values["/c"], Numbers(1, 7));
  EXPECT_TRUE(ownOut.dropped.empty());

  // A subscriber that leaves lets its publishers go.
  ownOut.unsent = 2000;
  Send();
  EXPECT_EQ(pubOut.pauses.back(), true);
  core.RemoveClient(own);
  EXPECT_EQ(pubOut.pauses.back(), false);
  EXPECT_EQ(pubOut.pauses.size(), 6u);
}

TEST_F(ServerCoreSlowSubscriber, AnnouncementsToItHoldTheClientThatCausedThem) {
  ownOut.unsent = 2000;
  core.HandleText(pub, Frame({Publish("/c2", 2)}));
  EXPECT_EQ(ownOut.announced.back(), "/c2");
  EXPECT_EQ(pubOut.pauses, std::vector<bool>{true});
  // What it asks for itself does not hold it.
  core.HandleText(own, Frame({Publish("/c3", 1)}));
  EXPECT_EQ(ownOut.answered, 1);
  EXPECT_TRUE(ownOut.pauses.empty());
  ownOut.unsent = 0;
  core.OutputWritten(own);
  EXPECT_EQ(pubOut.pauses, (std::vector<bool>{true, false}));
}

TEST(ServerCoreSlowSubscriberQueue,
     ThePublisherIsReadAgainOnlyOnceNeitherItsQueueNorASubscriberHoldsIt) {
  ServerCore slow{nullptr,
                  {.sliceTime = std::chrono::microseconds(0),
                   .minMessagesPerSlice = 1,
                   .pauseInputBytesPerClient = 200,
                   .resumeInputBytesPerClient = 50,
                   .holdSubscriberOutputBytes = 1000,
                   .releaseSubscriberOutputBytes = 100,
                   .skipSubscriberOutputBytes = size_t{1} << 30}};
  Peer pubOut;
  Peer ownOut;
  ownOut.own = true;
  const uint32_t pub = slow.AddClient("pub", true, &pubOut, nullptr);
  const uint32_t own = slow.AddClient("own", true, &ownOut, nullptr);
  int sent = 0;
  slow.HandleText(own, Frame({Subscribe(1, {"/c"}, false)}));
  slow.HandleText(pub, Frame({Publish("/c", 1)}));
  auto send = [&] {
    std::vector<std::pair<int64_t, std::string>> values;
    for (int i = 0; i < 20; ++i)
      values.emplace_back(1, std::to_string(++sent) + std::string(49, ' '));
    slow.HandleBinary(pub, Values(values, static_cast<uint64_t>(1000 + sent)), 1000 + sent);
  };
  auto drain = [&] {
    for (int turns = 0; slow.HasQueuedInput() && turns < 100; ++turns) slow.ContinueQueued(5000);
    EXPECT_FALSE(slow.HasQueuedInput());
  };

  // Held and queued: the queue runs empty first.
  ownOut.unsent = 2000;
  send();
  EXPECT_EQ(pubOut.pauses, std::vector<bool>{true});
  drain();
  EXPECT_EQ(pubOut.pauses, std::vector<bool>{true}) << "read again while still held";
  ownOut.unsent = 0;
  slow.OutputWritten(own);
  EXPECT_EQ(pubOut.pauses, (std::vector<bool>{true, false}));

  // Held and queued: the subscriber catches up first.
  ownOut.unsent = 2000;
  send();
  ownOut.unsent = 0;
  slow.OutputWritten(own);
  EXPECT_EQ(pubOut.pauses, (std::vector<bool>{true, false, true})) << "read again while queued";
  drain();
  EXPECT_EQ(pubOut.pauses, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(ownOut.values["/c"], Numbers(1, 40, 50));
}

}  // namespace
