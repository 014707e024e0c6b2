/*
 * Tests the JSON text-frame codec, where a frame is a JSON array of method/params objects.
 * ParseClientMessages and ParseServerMessages append one variant per usable element and return a
 * TextParseReport. That report tells a single skipped message (ignored, problem) apart from a
 * frame refused whole (frameIgnored). TextLimits caps the frame size, the message count, name
 * length and topic count. TextFrameWriter builds frames one message at a time, and its output is
 * checked by parsing it back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pyx/nt/wire/TextMessages.h"

namespace pyx::nt::wire {
namespace {

using nlohmann::json;

// Covers all six client messages; the second subscribe has no options field and must get the
// default SubscribeOptions.
TEST(TextMessages, ParsesEveryClientMessage) {
  const std::string frame = R"([
    {"method":"publish","params":{"name":"/a","pubuid":3,"type":"double","properties":{"retained":true}}},
    {"method":"unpublish","params":{"pubuid":3}},
    {"method":"setproperties","params":{"name":"/a","update":{"persistent":null,"x":[1]}}},
    {"method":"subscribe","params":{"topics":["/a","/b/"],"subuid":7,
      "options":{"periodic":0.02,"all":true,"topicsonly":false,"prefix":true}}},
    {"method":"subscribe","params":{"topics":[],"subuid":8}},
    {"method":"unsubscribe","params":{"subuid":7}}
  ])";
  std::vector<ClientMessage> out;
  const TextParseReport report = ParseClientMessages(frame, out);
  EXPECT_TRUE(report.clean()) << report.problem;
  ASSERT_EQ(out.size(), 6u);

  const auto& publish = std::get<PublishMessage>(out[0]);
  EXPECT_EQ(publish.name, "/a");
  EXPECT_EQ(publish.pubuid, 3);
  EXPECT_EQ(publish.type, "double");
  EXPECT_EQ(publish.properties, json({{"retained", true}}));
  EXPECT_EQ(std::get<UnpublishMessage>(out[1]).pubuid, 3);
  const auto& set = std::get<SetPropertiesMessage>(out[2]);
  EXPECT_TRUE(set.update.at("persistent").is_null()) << "null deletes, so it must survive";
  const auto& subscribe = std::get<SubscribeMessage>(out[3]);
  EXPECT_EQ(subscribe.topics, (std::vector<std::string>{"/a", "/b/"}));
  EXPECT_EQ(subscribe.subuid, 7);
  // SubscribeOptions is built positionally in the order periodic, all, topicsonly, prefix,
  // matching the values in the frame above.
  EXPECT_EQ(subscribe.options, (SubscribeOptions{0.02, true, false, true}));
  EXPECT_EQ(std::get<SubscribeMessage>(out[4]).options, SubscribeOptions{});
  EXPECT_EQ(std::get<UnsubscribeMessage>(out[5]).subuid, 7);
}

TEST(TextMessages, ParsesEveryServerMessage) {
  const std::string frame = R"([
    {"method":"announce","params":{"name":"/a","id":1,"type":"int","properties":{},"pubuid":3}},
    {"method":"announce","params":{"name":"/b","id":2,"type":"proto:pyx.proto.X","properties":{"cached":false}}},
    {"method":"unannounce","params":{"name":"/b","id":2}},
    {"method":"properties","params":{"name":"/a","update":{"retained":true},"ack":true}}
  ])";
  std::vector<ServerMessage> out;
  EXPECT_TRUE(ParseServerMessages(frame, out).clean());
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(std::get<AnnounceMessage>(out[0]).pubuid, 3);
  // A missing pubuid becomes nullopt rather than 0, so an announce that answers no publish stays
  // distinguishable from one for pubuid 0.
  EXPECT_EQ(std::get<AnnounceMessage>(out[1]).pubuid, std::nullopt);
  EXPECT_EQ(std::get<AnnounceMessage>(out[1]).properties, json({{"cached", false}}));
  EXPECT_EQ(std::get<UnannounceMessage>(out[2]).id, 2);
  EXPECT_TRUE(std::get<PropertiesMessage>(out[3]).ack);
}

// Each bad message sits between two good ones, so a broken element must cost only itself: the
// frame stands, one message is counted as ignored with a problem text, and both good ones are
// kept. The cases cover a non-object, a missing or mistyped method or params, and a server message
// in a client frame. They also cover an unknown method, a fractional or oversized pubuid, wrong
// field types and missing required fields.
TEST(TextMessages, SkipsEachMalformedMessageAndKeepsTheOthers) {
  const std::string good = R"({"method":"unpublish","params":{"pubuid":1}})";
  const std::string cases[] = {
      R"(5)",
      R"({"params":{"pubuid":1}})",
      R"({"method":"unpublish"})",
      R"({"method":"unpublish","params":[1]})",
      R"({"method":7,"params":{}})",
      R"({"method":"announce","params":{"name":"/a","id":1,"type":"int","properties":{}}})",
      R"({"method":"frobnicate","params":{}})",
      R"({"method":"publish","params":{"name":"/a","pubuid":1.5,"type":"int"}})",
      R"({"method":"publish","params":{"name":"/a","pubuid":18446744073709551615,"type":"int"}})",
      R"({"method":"publish","params":{"name":5,"pubuid":1,"type":"int"}})",
      R"({"method":"publish","params":{"name":"/a","pubuid":1}})",
      R"({"method":"publish","params":{"name":"/a","pubuid":1,"type":"int","properties":[]}})",
      R"({"method":"setproperties","params":{"name":"/a"}})",
      R"({"method":"subscribe","params":{"topics":"/a","subuid":1}})",
      R"({"method":"subscribe","params":{"topics":["/a",3],"subuid":1}})",
      R"({"method":"subscribe","params":{"topics":["/a"]}})",
      R"({"method":"unsubscribe","params":{"subuid":"1"}})",
  };
  for (const std::string& bad : cases) {
    std::vector<ClientMessage> out;
    const TextParseReport report =
        ParseClientMessages("[" + good + "," + bad + "," + good + "]", out);
    EXPECT_FALSE(report.frameIgnored) << bad;
    EXPECT_EQ(report.ignored, 1u) << bad;
    EXPECT_STRNE(report.problem, "") << bad;
    EXPECT_EQ(out.size(), 2u) << bad;
  }
}

// Options that are out of range or of the wrong type fall back to their defaults, without dropping
// the subscribe or counting as a problem. That covers periodic -1, all as a string, topicsonly as
// a number, prefix as null, and options that are not an object. The third message keeps its valid
// periodic.
TEST(TextMessages, BadOptionValuesKeepTheirDefaults) {
  std::vector<ClientMessage> out;
  const TextParseReport report = ParseClientMessages(
      R"([{"method":"subscribe","params":{"topics":["/a"],"subuid":1,
          "options":{"periodic":-1,"all":"yes","topicsonly":1,"prefix":null}}},
         {"method":"subscribe","params":{"topics":["/a"],"subuid":2,"options":7}},
         {"method":"subscribe","params":{"topics":["/a"],"subuid":3,"options":{"periodic":1}}}])",
      out);
  EXPECT_TRUE(report.clean());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(std::get<SubscribeMessage>(out[0]).options, SubscribeOptions{});
  EXPECT_EQ(std::get<SubscribeMessage>(out[1]).options, SubscribeOptions{});
  EXPECT_EQ(std::get<SubscribeMessage>(out[2]).options.periodic, 1.0);
}

TEST(TextMessages, IgnoresFramesThatAreNotUsableWhole) {
  // Forty levels of nested arrays, which the default limits reject as too deep.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  // The last case's frame is 102 bytes, over this 64-byte cap.
  const TextLimits small{.maxFrameBytes = 64};
  struct Case {
    const char* name;
    std::string frame;
    TextLimits limits;
  };
  const Case cases[] = {
      {"not JSON", "[{", {}},
      {"an object, not an array", R"({"method":"unpublish","params":{"pubuid":1}})", {}},
      {"empty text", "", {}},
      {"nested too deep", deep, {}},
      {"too large", "[" + std::string(100, ' ') + "]", small},
  };
  for (const Case& test : cases) {
    std::vector<ClientMessage> out;
    const TextParseReport report = ParseClientMessages(test.frame, out, test.limits);
    EXPECT_TRUE(report.frameIgnored) << test.name;
    EXPECT_STRNE(report.problem, "") << test.name;
    EXPECT_TRUE(out.empty()) << test.name;
  }
  // Brackets inside strings do not count as nesting.
  std::vector<ClientMessage> out;
  // The escaped quote must not end the string; if it did, the forty braces after it would count as
  // nesting and the frame would be refused.
  const std::string name = std::string(40, '[') + "\\\"" + std::string(40, '{');
  EXPECT_TRUE(
      ParseClientMessages(
          R"([{"method":"setproperties","params":{"name":")" + name + R"(","update":{}}}])", out)
          .clean());
  ASSERT_EQ(out.size(), 1u);
}

// In the first frame the third message is past maxMessages 2 and only counts as ignored. In the
// second, the name "/abcd" is 5 bytes against maxNameBytes 4 while "/abc" fits. Three topics
// exceed maxTopics 2, and the single topic "/abcde" is refused as well, so one message of four is
// kept.
TEST(TextMessages, EnforcesCountAndStringLimits) {
  const TextLimits limits{.maxMessages = 2, .maxNameBytes = 4, .maxTopics = 2};
  const std::string one = R"({"method":"unsubscribe","params":{"subuid":1}})";
  std::vector<ClientMessage> out;
  TextParseReport report =
      ParseClientMessages("[" + one + "," + one + "," + one + "]", out, limits);
  EXPECT_EQ(out.size(), 2u);
  EXPECT_EQ(report.ignored, 1u);

  out.clear();
  report = ParseClientMessages(
      R"([{"method":"setproperties","params":{"name":"/abcd","update":{}}},
          {"method":"setproperties","params":{"name":"/abc","update":{}}},
          {"method":"subscribe","params":{"topics":["/a","/b","/c"],"subuid":1}},
          {"method":"subscribe","params":{"topics":["/abcde"],"subuid":1}}])",
      out, limits);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(report.ignored, 3u);
}

// An empty writer yields "[]". The quote in the first name checks that names are escaped, and the
// null in the update must survive the round trip.
TEST(TextMessages, WriterOutputParsesBackToTheSameMessages) {
  TextFrameWriter writer;
  EXPECT_EQ(writer.Finish(), "[]");
  writer.Add(ClientMessage{PublishMessage{"/x\"y", 4, "struct:IOGet", {{"retained", true}}}});
  writer.Add(ClientMessage{UnpublishMessage{4}});
  writer.Add(ClientMessage{SetPropertiesMessage{"/x", {{"a", nullptr}}}});
  writer.Add(ClientMessage{SubscribeMessage{{"/", "/y"}, 9, {0.05, true, true, true}}});
  writer.Add(ClientMessage{UnsubscribeMessage{9}});
  std::vector<ClientMessage> client;
  EXPECT_TRUE(ParseClientMessages(writer.Finish(), client).clean()) << writer.Finish();
  ASSERT_EQ(client.size(), 5u);
  EXPECT_EQ(std::get<PublishMessage>(client[0]).name, "/x\"y");
  EXPECT_EQ(std::get<PublishMessage>(client[0]).properties, json({{"retained", true}}));
  EXPECT_TRUE(std::get<SetPropertiesMessage>(client[2]).update.at("a").is_null());
  EXPECT_EQ(std::get<SubscribeMessage>(client[3]).options,
            (SubscribeOptions{0.05, true, true, true}));
  EXPECT_EQ(std::get<SubscribeMessage>(client[3]).topics, (std::vector<std::string>{"/", "/y"}));

  // Clear empties the writer so the same object can build a server frame; count then reports only
  // the four new messages.
  writer.Clear();
  writer.Add(ServerMessage{AnnounceMessage{"/x", 1, "double", {}, 4}});
  writer.Add(ServerMessage{AnnounceMessage{"/z", 2, "raw", {}, std::nullopt}});
  writer.Add(ServerMessage{UnannounceMessage{"/x", 1}});
  writer.Add(ServerMessage{PropertiesMessage{"/z", {{"cached", false}}, true}});
  EXPECT_EQ(writer.count(), 4u);
  const std::string text(writer.Finish());
  // The search starts at the first "/z", so it covers the announce without a pubuid and everything
  // after it. The key must be left out entirely, not written as null.
  EXPECT_EQ(text.find("\"pubuid\"", text.find("/z")), std::string::npos)
      << "no pubuid in an announce that answers no publish";
  std::vector<ServerMessage> server;
  EXPECT_TRUE(ParseServerMessages(text, server).clean()) << text;
  ASSERT_EQ(server.size(), 4u);
  EXPECT_EQ(std::get<AnnounceMessage>(server[0]).pubuid, 4);
  EXPECT_EQ(std::get<AnnounceMessage>(server[1]).pubuid, std::nullopt);
  EXPECT_EQ(std::get<UnannounceMessage>(server[2]).name, "/x");
  EXPECT_TRUE(std::get<PropertiesMessage>(server[3]).ack);
}

TEST(TextMessages, WriterReplacesInvalidUtf8InsteadOfFailing) {
  TextFrameWriter writer;
  writer.Add(ServerMessage{UnannounceMessage{"/bad\xFF", 1}});
  std::vector<ServerMessage> out;
  EXPECT_TRUE(ParseServerMessages(writer.Finish(), out).clean());
  ASSERT_EQ(out.size(), 1u);
  // The 0xFF byte is not valid UTF-8; the writer puts the replacement character U+FFFD, encoded as
  // EF BF BD, in its place and keeps the rest of the name.
  EXPECT_EQ(std::get<UnannounceMessage>(out[0]).name, "/bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pyx::nt::wire
