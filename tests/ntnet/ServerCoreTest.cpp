// The server's subscription bookkeeping without sockets: which topics a client is told about
// and whose values it is sent as subscriptions (exact names, prefixes, overlapping ones) come,
// are replaced and go, and as topics appear and disappear.

#include "ServerCore.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pyx/nt/wire/BinaryMessages.h"
#include "pyx/nt/wire/TextMessages.h"
#include "pyx/nt/wire/WireValue.h"
#include "pyx/platform/ByteBuffer.h"

namespace {

namespace wire = pyx::nt::wire;
using wpi::nt::net::ServerCore;

// What one client was sent: announcements in order and integer values by topic name.
class Recorder final : public wpi::nt::net::ClientOutput {
 public:
  void SendText(std::string_view text) override {
    std::vector<wire::ServerMessage> messages;
    wire::ParseServerMessages(text, messages);
    for (const wire::ServerMessage& message : messages) {
      if (const auto* announce = std::get_if<wire::AnnounceMessage>(&message)) {
        announced.push_back(announce->name);
        names[announce->id] = announce->name;
      }
    }
  }
  void SendBinary(std::span<const uint8_t> bytes) override {
    wire::BinaryDecoder decoder(bytes);
    wire::BinaryMessage message;
    while (decoder.Next(message) == wire::BinaryStatus::kMessage) {
      values[names.at(message.id)].push_back(message.value.integer);
    }
  }
  void Clear() {
    announced.clear();
    values.clear();
  }

  std::vector<std::string> announced;
  std::map<std::string, std::vector<int64_t>> values;
  std::map<int64_t, std::string> names;
};

using Values = std::map<std::string, std::vector<int64_t>>;

class ServerCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    publisher = core.AddClient("pub", true, &pubOut, nullptr);
    client = core.AddClient("sub", true, &out, nullptr);
    for (const char* name : {"/a/x", "/a/y", "/ab", "/b/z"}) Publish(name);
    for (const auto& [name, pubuid] : pubuids) Set(name, 100 + pubuid);
  }

  void Publish(const std::string& name) {
    const int64_t pubuid = ++lastPubuid;
    pubuids[name] = pubuid;
    core.HandleText(publisher, R"([{"method":"publish","params":{"name":")" + name +
                                   R"(","pubuid":)" + std::to_string(pubuid) +
                                   R"(,"type":"int","properties":{}}}])");
  }
  void Unpublish(const std::string& name) {
    core.HandleText(publisher, R"([{"method":"unpublish","params":{"pubuid":)" +
                                   std::to_string(pubuids.at(name)) + "}}]");
    pubuids.erase(name);
  }
  void Set(const std::string& name, int64_t value) {
    pyx::util::SmallByteBuffer<64> frame;
    now += 1000;
    wire::AppendBinaryMessage(frame, pubuids.at(name), static_cast<uint64_t>(now),
                              wire::WireValue::Int(value));
    core.HandleBinary(publisher, frame.bytes(), now);
  }
  // `options` is the JSON object of the subscription's options.
  void Subscribe(int subuid, const std::vector<std::string>& topics, std::string_view options) {
    std::string list;
    for (const std::string& topic : topics) list += (list.empty() ? "\"" : ",\"") + topic + "\"";
    core.HandleText(client, R"([{"method":"subscribe","params":{"subuid":)" +
                                std::to_string(subuid) + R"(,"topics":[)" + list +
                                R"(],"options":)" + std::string(options) + "}}]");
  }
  void Unsubscribe(int subuid) {
    core.HandleText(
        client, R"([{"method":"unsubscribe","params":{"subuid":)" + std::to_string(subuid) + "}}]");
  }
  // Lets every periodic send fall due, then returns what the client was sent and forgets it.
  Values Take() {
    now += 100'000'000;
    core.SendDue(now);
    Values taken = out.values;
    out.values.clear();
    return taken;
  }
  std::vector<std::string> TakeAnnounced() {
    std::vector<std::string> taken = out.announced;
    out.announced.clear();
    return taken;
  }
  // Sets every topic to its number plus `base`, and returns what the client was sent.
  Values SetAll(int64_t base) {
    Take();
    for (const auto& [name, pubuid] : pubuids) Set(name, base + pubuid);
    return Take();
  }

  ServerCore core{nullptr};
  Recorder pubOut;
  Recorder out;
  uint32_t publisher = 0;
  uint32_t client = 0;
  std::map<std::string, int64_t> pubuids;  // /a/x 1, /a/y 2, /ab 3, /b/z 4
  int64_t lastPubuid = 0;
  int64_t now = 1'000'000;
};

TEST_F(ServerCoreTest, ExactNamesAndPrefixesAnnounceAndSendWhatTheyMatch) {
  struct Case {
    const char* what;
    std::vector<std::string> topics;
    const char* options;
    std::vector<std::string> announced;
    Values cached;
  };
  const Case cases[] = {
      {"one exact name", {"/a/x"}, "{}", {"/a/x"}, {{"/a/x", {101}}}},
      {"an unknown name", {"/a"}, "{}", {}, {}},
      {"a prefix (plain string prefix)",
       {"/a"},
       R"({"prefix":true})",
       {"/a/x", "/a/y", "/ab"},
       {{"/a/x", {101}}, {"/a/y", {102}}, {"/ab", {103}}}},
      {"overlapping prefixes in one subscription",
       {"/a/", "/a/x", "/a/"},
       R"({"prefix":true})",
       {"/a/x", "/a/y"},
       {{"/a/x", {101}}, {"/a/y", {102}}}},
      {"the empty prefix",
       {""},
       R"({"prefix":true,"topicsonly":true})",
       {"/a/x", "/a/y", "/ab", "/b/z"},
       {}},
  };
  int subuid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++subuid;
    Subscribe(subuid, c.topics, c.options);
    EXPECT_EQ(TakeAnnounced(), c.announced);
    EXPECT_EQ(Take(), c.cached);
    Unsubscribe(subuid);
    // A new client for each case: what was announced stays announced.
    core.RemoveClient(client);
    client = core.AddClient("sub", true, &out, nullptr);
    out = Recorder();
  }
}

TEST_F(ServerCoreTest, OverlappingSubscriptionsSendEachValueOnceAndUnsubscribeKeepsTheOthers) {
  Subscribe(1, {"/a/x"}, "{}");
  Subscribe(2, {"/a/"}, R"({"prefix":true})");
  Subscribe(3, {"/b/z", "/b/z"}, "{}");
  EXPECT_EQ(TakeAnnounced(), (std::vector<std::string>{"/a/x", "/a/y", "/b/z"}));
  EXPECT_EQ(Take(), (Values{{"/a/x", {101}}, {"/a/y", {102}}, {"/b/z", {104}}}));

  EXPECT_EQ(SetAll(10), (Values{{"/a/x", {11}}, {"/a/y", {12}}, {"/b/z", {14}}}));
  Unsubscribe(2);
  EXPECT_EQ(SetAll(20), (Values{{"/a/x", {21}}, {"/b/z", {24}}})) << "subscription 1 holds /a/x";
  Unsubscribe(3);
  EXPECT_EQ(SetAll(30), (Values{{"/a/x", {31}}})) << "a name listed twice is let go once";
  Unsubscribe(1);
  EXPECT_EQ(SetAll(40), Values{});
  EXPECT_TRUE(TakeAnnounced().empty()) << "unsubscribing announces nothing";

  // Subscribing again sends the cached values again.
  Subscribe(4, {"/a/"}, R"({"prefix":true})");
  EXPECT_TRUE(TakeAnnounced().empty()) << "already announced";
  EXPECT_EQ(Take(), (Values{{"/a/x", {41}}, {"/a/y", {42}}}));
}

TEST_F(ServerCoreTest, TopicsOnlyAndSendAllCountPerSubscription) {
  Subscribe(1, {""}, R"({"prefix":true,"topicsonly":true})");
  Subscribe(2, {"/a/x"}, R"({"all":true})");
  Subscribe(3, {"/a/"}, R"({"prefix":true})");
  EXPECT_EQ(TakeAnnounced(), (std::vector<std::string>{"/a/x", "/a/y", "/ab", "/b/z"}));
  EXPECT_EQ(Take(), (Values{{"/a/x", {101}}, {"/a/y", {102}}}));

  // /a/x wants every value, /a/y only the latest of each period.
  for (int64_t v : {1, 2}) {
    Set("/a/x", v);
    Set("/a/y", v);
  }
  EXPECT_EQ(Take(), (Values{{"/a/x", {1, 2}}, {"/a/y", {2}}}));

  Unsubscribe(2);
  for (int64_t v : {3, 4}) Set("/a/x", v);
  EXPECT_EQ(Take(), (Values{{"/a/x", {4}}})) << "the remaining subscription is periodic";

  Unsubscribe(3);
  EXPECT_EQ(SetAll(10), Values{}) << "topics only";
}

// A value that waits for its period goes out at once when a subscription that wants every value
// comes: it would otherwise wait for the period and then follow the values that came after it.
TEST_F(ServerCoreTest, AValueWaitingForThePeriodLeavesWhenEveryValueIsWanted) {
  Subscribe(1, {"/a/x"}, R"({"periodic":1.0})");
  Take();
  Set("/a/x", 1);
  EXPECT_EQ(out.values, Values{}) << "waits for the period";
  Subscribe(2, {"/a/x"}, R"({"all":true})");
  EXPECT_EQ(out.values, (Values{{"/a/x", {1}}}));
  Set("/a/x", 2);
  EXPECT_EQ(Take(), (Values{{"/a/x", {1, 2}}}));
}

TEST_F(ServerCoreTest, ASubscribeWithAKnownSubuidReplacesTheSubscription) {
  Subscribe(1, {"/a/x"}, "{}");
  EXPECT_EQ(Take(), (Values{{"/a/x", {101}}}));
  Subscribe(1, {"/a/"}, R"({"prefix":true})");
  EXPECT_EQ(TakeAnnounced(), (std::vector<std::string>{"/a/x", "/a/y"}));
  EXPECT_EQ(Take(), (Values{{"/a/y", {102}}})) << "/a/x was wanted already";
  Subscribe(1, {"/b/z"}, "{}");
  EXPECT_EQ(Take(), (Values{{"/b/z", {104}}}));
  EXPECT_EQ(SetAll(10), (Values{{"/b/z", {14}}}));
  Subscribe(1, {"/b/z"}, R"({"topicsonly":true})");
  EXPECT_EQ(SetAll(20), Values{});
  Unsubscribe(1);
  Subscribe(1, {"/a/x"}, "{}");
  EXPECT_EQ(Take(), (Values{{"/a/x", {21}}}));
}

TEST_F(ServerCoreTest, TopicsThatAppearLaterFollowTheSubscriptions) {
  // Overlapping entries: /c/new counts once for subscription 1.
  Subscribe(1, {"/c/", "/c/n"}, R"({"prefix":true})");
  Subscribe(2, {"/c/new"}, R"({"topicsonly":true})");
  Publish("/c/new");
  Publish("/c/other");
  Publish("/d");
  EXPECT_EQ(TakeAnnounced(), (std::vector<std::string>{"/c/new", "/c/other"}));
  EXPECT_EQ(SetAll(10), (Values{{"/c/new", {15}}, {"/c/other", {16}}}));

  // Gone without publishers, then published again: matched afresh.
  Unpublish("/c/new");
  Publish("/c/new");
  EXPECT_EQ(TakeAnnounced(), std::vector<std::string>{"/c/new"});
  EXPECT_EQ(SetAll(20), (Values{{"/c/new", {28}}, {"/c/other", {26}}}));
  Unsubscribe(1);
  EXPECT_EQ(SetAll(30), Values{});
  Unsubscribe(2);
  Publish("/c/third");
  EXPECT_TRUE(TakeAnnounced().empty());
}

// What a client was sent of raw values, in order.
class RawRecorder final : public wpi::nt::net::ClientOutput {
 public:
  void SendText(std::string_view) override {}
  void SendBinary(std::span<const uint8_t> bytes) override {
    wire::BinaryDecoder decoder(bytes);
    wire::BinaryMessage message;
    while (decoder.Next(message) == wire::BinaryStatus::kMessage) {
      values.emplace_back(message.value.raw.begin(), message.value.raw.end());
    }
  }

  std::vector<std::vector<uint8_t>> values;
};

// A value larger than the encode buffer keeps (kMaxKeptEncodeBytes) is encoded once for its size
// check and for its subscribers. Each subscriber still gets the bytes of each value, also when
// the next value of the topic has the same size and time stamp, and a later subscriber gets the
// last one kept.
TEST(ServerCoreLargeValues, EverySubscriberGetsTheBytesOfEachValue) {
  ServerCore core{nullptr};
  RawRecorder pubOut;
  RawRecorder everyOut;
  RawRecorder latestOut;
  RawRecorder lateOut;
  const uint32_t pub = core.AddClient("pub", true, &pubOut, nullptr);
  const uint32_t every = core.AddClient("every", true, &everyOut, nullptr);
  const uint32_t latest = core.AddClient("latest", true, &latestOut, nullptr);
  core.HandleText(
      pub,
      R"([{"method":"publish","params":{"name":"/big","pubuid":1,"type":"raw","properties":{}}}])");
  core.HandleText(
      every,
      R"([{"method":"subscribe","params":{"subuid":1,"topics":["/big"],"options":{"all":true}}}])");
  core.HandleText(
      latest, R"([{"method":"subscribe","params":{"subuid":1,"topics":["/big"],"options":{}}}])");

  const size_t size = 3 * wpi::nt::net::kMaxKeptEncodeBytes;
  const uint64_t stamp = 5000;
  int64_t now = 1'000'000;
  std::vector<std::vector<uint8_t>> sent;
  for (uint8_t fill : {uint8_t{'a'}, uint8_t{'b'}, uint8_t{'c'}}) {
    sent.emplace_back(size, fill);
    pyx::util::SmallByteBuffer<64> frame;
    wire::AppendBinaryMessage(frame, 1, stamp, wire::WireValue::Raw(sent.back()));
    core.HandleBinary(pub, frame.bytes(), now);
    // What a slice left waits for the loop's next turns.
    while (core.HasQueuedInput()) core.ContinueQueued(now);
    // The periodic subscriber's send falls due before the next value.
    now += 100'000'000;
    core.SendDue(now);
  }
  EXPECT_EQ(everyOut.values, sent);
  EXPECT_EQ(latestOut.values, sent);
  EXPECT_TRUE(pubOut.values.empty());

  const uint32_t late = core.AddClient("late", true, &lateOut, nullptr);
  core.HandleText(
      late,
      R"([{"method":"subscribe","params":{"subuid":1,"topics":["/big"],"options":{"all":true}}}])");
  EXPECT_EQ(lateOut.values, std::vector<std::vector<uint8_t>>{sent.back()});

  // Two values of a topic that keeps none, of one size and time stamp, in one frame: the first is
  // gone once handled, and the second may be given its memory.
  core.HandleText(
      pub,
      R"([{"method":"publish","params":{"name":"/big/once","pubuid":2,"type":"raw","properties":{"cached":false}}}])");
  core.HandleText(
      every,
      R"([{"method":"subscribe","params":{"subuid":2,"topics":["/big/once"],"options":{"all":true}}}])");
  everyOut.values.clear();
  const std::vector<std::vector<uint8_t>> pair{std::vector<uint8_t>(size, 'x'),
                                               std::vector<uint8_t>(size, 'y')};
  pyx::util::SmallByteBuffer<64> frame;
  for (const auto& value : pair) {
    wire::AppendBinaryMessage(frame, 2, stamp, wire::WireValue::Raw(value));
  }
  core.HandleBinary(pub, frame.bytes(), now);
  while (core.HasQueuedInput()) core.ContinueQueued(now);
  EXPECT_EQ(everyOut.values, pair);
}

}  // namespace
