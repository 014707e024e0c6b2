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

// A client that comes back over a new link while the server still has the old one: once the
// old link goes, a topic that lives on through the new link's publisher keeps no value of the
// old link's, unless the new publisher set one or the topic is kept without publishers anyway.
// The same holds for a publisher of the new link that the client replaced meanwhile.
TEST(ServerCoreDepartureTest, AValueOfAClientThatLeftStaysOnlyWhereSomeoneStillOwnsIt) {
  struct Case {
    const char* what;
    const char* properties;
    std::vector<int64_t> newLinkSets;  // values the new link's publisher set, in order
    bool replaced;                     // ... which then gave way to one that set none
    std::vector<int64_t> fresh;        // what a new subscriber is then sent
  };
  const Case cases[] = {
      {"the new publisher set none", "{}", {}, false, {}},
      {"the new publisher set its own later", "{}", {7}, false, {7}},
      {"the new publisher set one, then was replaced", "{}", {7}, true, {}},
      {"a retained topic keeps what it has", R"({"retained":true})", {}, false, {5}},
      {"a persistent topic too", R"({"persistent":true})", {}, false, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerCore core{nullptr};
    Recorder oldOut, newOut, freshOut;
    const uint32_t oldLink = core.AddClient("program", true, &oldOut, nullptr);
    const uint32_t newLink = core.AddClient("program", true, &newOut, nullptr);
    int64_t now = 1'000'000;
    auto publish = [&](uint32_t id, int pubuid = 1) {
      core.HandleText(id, std::string(R"([{"method":"publish","params":{"name":"/t","pubuid":)") +
                              std::to_string(pubuid) + R"(,"type":"int","properties":)" +
                              c.properties + "}}]");
    };
    auto set = [&](uint32_t id, int64_t value) {
      pyx::util::SmallByteBuffer<64> frame;
      now += 1000;
      wire::AppendBinaryMessage(frame, 1, static_cast<uint64_t>(now), wire::WireValue::Int(value));
      core.HandleBinary(id, frame.bytes(), now);
    };
    publish(oldLink);
    set(oldLink, 5);
    publish(newLink);
    for (int64_t value : c.newLinkSets) set(newLink, value);
    if (c.replaced) {
      publish(newLink, 2);
      core.HandleText(newLink, R"([{"method":"unpublish","params":{"pubuid":1}}])");
    }
    core.RemoveClient(oldLink);

    const uint32_t fresh = core.AddClient("fresh", true, &freshOut, nullptr);
    core.HandleText(
        fresh, R"([{"method":"subscribe","params":{"subuid":1,"topics":["/t"],"options":{}}}])");
    core.SendDue(now + 100'000'000);
    EXPECT_EQ(freshOut.announced, std::vector<std::string>{"/t"});
    EXPECT_EQ(freshOut.values["/t"], c.fresh);
  }
}

// Values that lose to the topic's current one by their stamp: a subscriber of every value gets
// a publisher's own step back, and every value of a topic that keeps none, but not another
// client's older value, which is stale for it (an old link that the server reads late, after
// its client set the topic again over a new one).
TEST(ServerCoreOrderTest, AnOlderValueOfAnotherClientIsNotPassedOnForACachedTopic) {
  struct Case {
    const char* what;
    const char* properties;
    bool sameClient;                // the second value comes from the client of the first
    int64_t secondStamp;            // the first is stamped 2000
    std::vector<int64_t> received;  // by the subscriber of every value
    std::vector<int64_t> fresh;     // what a new subscriber is then sent
  };
  const Case cases[] = {
      {"another client's older value", "{}", false, 1500, {5}, {5}},
      {"another client's newer value", "{}", false, 2500, {5, 6}, {6}},
      {"the same client steps back", "{}", true, 1500, {5, 6}, {5}},
      {"a topic that keeps no value", R"({"cached":false})", false, 1500, {5, 6}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerCore core{nullptr};
    Recorder aOut, bOut, everyOut, freshOut;
    const uint32_t a = core.AddClient("a", true, &aOut, nullptr);
    const uint32_t b = core.AddClient("b", true, &bOut, nullptr);
    const uint32_t every = core.AddClient("every", true, &everyOut, nullptr);
    core.HandleText(every, R"([{"method":"subscribe","params":{"subuid":1,"topics":["/t"],)"
                           R"("options":{"all":true}}}])");
    for (const uint32_t id : {a, b}) {
      core.HandleText(id, std::string(R"([{"method":"publish","params":{"name":"/t","pubuid":1,)") +
                              R"("type":"int","properties":)" + c.properties + "}}]");
    }
    const int64_t now = 1'000'000;
    auto set = [&](uint32_t id, int64_t stamp, int64_t value) {
      pyx::util::SmallByteBuffer<64> frame;
      wire::AppendBinaryMessage(frame, 1, static_cast<uint64_t>(stamp),
                                wire::WireValue::Int(value));
      core.HandleBinary(id, frame.bytes(), now);
    };
    set(a, 2000, 5);
    set(c.sameClient ? a : b, c.secondStamp, 6);
    core.SendDue(now + 100'000'000);
    EXPECT_EQ(everyOut.values["/t"], c.received);

    const uint32_t fresh = core.AddClient("fresh", true, &freshOut, nullptr);
    core.HandleText(
        fresh, R"([{"method":"subscribe","params":{"subuid":1,"topics":["/t"],"options":{}}}])");
    core.SendDue(now + 200'000'000);
    EXPECT_EQ(freshOut.values["/t"], c.fresh);
  }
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
