// Topic records, the per-topic user value, tables, schemas and instances by handle.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pyx/nt/NetworkTableInstance.h"

namespace {

using wpi::nt::NetworkTableInstance;

// Each test gets its own instance, destroyed in tear-down, so topics from one test never reach the
// next.
class TopicTest : public ::testing::Test {
 protected:
  void TearDown() override { NetworkTableInstance::Destroy(inst); }
  NetworkTableInstance inst = NetworkTableInstance::Create();
};

TEST_F(TopicTest, UserValueStartsAtZeroAndBelongsToOneTopicOfOneInstance) {
  auto text = inst.GetStringTopic("/Netcomm/Alerts/a/0/b/text");
  auto other = inst.GetTopic("/Netcomm/Alerts/a/0/b/active");
  EXPECT_EQ(wpi::nt::GetTopicUserValue(text.GetHandle()), 0u);

  // All 64 bits set, to show the full width of the value is kept.
  wpi::nt::SetTopicUserValue(text.GetHandle(), 0xFFFF'FFFF'FFFF'FFFFull);
  EXPECT_EQ(wpi::nt::GetTopicUserValue(text.GetHandle()), 0xFFFF'FFFF'FFFF'FFFFull);
  // Looking the name up again reaches the same record, so it reads the same value; a sibling name
  // is another record and stays 0.
  EXPECT_EQ(wpi::nt::GetTopicUserValue(inst.GetTopic("/Netcomm/Alerts/a/0/b/text").GetHandle()),
            0xFFFF'FFFF'FFFF'FFFFull)
      << "the same name is the same topic record";
  EXPECT_EQ(wpi::nt::GetTopicUserValue(other.GetHandle()), 0u);

  // Another instance has its own records even for an identical name; it is destroyed here because
  // tear-down only destroys inst.
  auto second = NetworkTableInstance::Create();
  EXPECT_EQ(wpi::nt::GetTopicUserValue(second.GetTopic("/Netcomm/Alerts/a/0/b/text").GetHandle()),
            0u);
  NetworkTableInstance::Destroy(second);
}

TEST_F(TopicTest, UserValueSurvivesPublishValuesUnpublishAndReset) {
  auto topic = inst.GetStringTopic("/Netcomm/Alerts/x/1/y/text");
  wpi::nt::SetTopicUserValue(topic.GetHandle(), 42);
  {
    auto pub = topic.Publish();
    pub.Set("text");
    auto sub = topic.Subscribe("");
    EXPECT_EQ(wpi::nt::GetTopicUserValue(topic.GetHandle()), 42u);
  }
  // The topic is now unpublished and unused, hence reset.
  EXPECT_FALSE(topic.Exists());
  // The reset leaves the user value with the record, and a later publish keeps it.
  EXPECT_EQ(wpi::nt::GetTopicUserValue(topic.GetHandle()), 42u);
  auto pub = topic.Publish();
  EXPECT_EQ(wpi::nt::GetTopicUserValue(topic.GetHandle()), 42u);
}

TEST_F(TopicTest, UserValueIsZeroAndUnchangeableThroughAnythingButALiveTopicHandle) {
  auto topic = inst.GetIntegerTopic("/user");
  wpi::nt::SetTopicUserValue(topic.GetHandle(), 7);
  auto pub = topic.Publish();
  auto sub = topic.Subscribe(0);

  // Handles that are not live topic handles: zero, the same topic's publisher and subscriber, the
  // instance itself, and a number no call returned.
  const std::vector<std::pair<const char*, wpi::nt::NT_Handle>> notTopics{
      {"zero", 0},
      {"publisher", pub.GetHandle()},
      {"subscriber", sub.GetHandle()},
      {"instance", inst.GetHandle()},
      {"made-up", 0x7FFF'FFFF},
  };
  // Each get must read 0, and each set must leave the real topic's 7 untouched.
  for (const auto& [name, handle] : notTopics) {
    SCOPED_TRACE(name);
    EXPECT_EQ(wpi::nt::GetTopicUserValue(handle), 0u);
    wpi::nt::SetTopicUserValue(handle, 99);
    EXPECT_EQ(wpi::nt::GetTopicUserValue(topic.GetHandle()), 7u);
  }

  auto dead = NetworkTableInstance::Create();
  auto deadTopic = dead.GetTopic("/user");
  wpi::nt::SetTopicUserValue(deadTopic.GetHandle(), 5);
  NetworkTableInstance::Destroy(dead);
  // A topic handle of a destroyed instance reads 0, and setting through it is still callable.
  EXPECT_EQ(wpi::nt::GetTopicUserValue(deadTopic.GetHandle()), 0u) << "destroyed instance";
  wpi::nt::SetTopicUserValue(deadTopic.GetHandle(), 6);
}

TEST_F(TopicTest, TablesListKeysAndSubTablesOfExistingTopics) {
  std::vector<wpi::nt::StringPublisher> pubs;
  for (const char* name :
       {"/Netcomm/Reporting/Versions/31/0/Framework", "/Netcomm/Reporting/Versions/31/0/Vendor",
        "/Netcomm/Reporting/Versions/7/3/Motor", "/Netcomm/Reporting/Versions/256/0/Ignored",
        "/Netcomm/Reporting/Usage/Thing"}) {
    pubs.push_back(inst.GetStringTopic(name).Publish());
    // substr(28) drops the 28 characters of "/Netcomm/Reporting/Versions/", so the first value is
    // "31/0/Framework", as read back below.
    pubs.back().Set(std::string(name).substr(28));
  }
  auto notAString = inst.GetIntegerTopic("/Netcomm/Reporting/Versions/31/0/Number").Publish();
  notAString.Set(1);
  // Creates a record that is never published; "99" must then be missing from the subtables at the
  // check further down.
  inst.GetTopic("/Netcomm/Reporting/Versions/99/0/NeverPublished");

  auto versions = inst.GetTable("/Netcomm/Reporting/Versions");
  // Subtables sort as strings, so "256" precedes "31" and "7"; Versions itself holds no keys.
  EXPECT_EQ(versions->GetSubTables(), (std::vector<std::string>{"256", "31", "7"}));
  EXPECT_TRUE(versions->GetKeys().empty());
  auto ids = versions->GetSubTable("31");
  EXPECT_EQ(ids->GetPath(), "/Netcomm/Reporting/Versions/31");
  EXPECT_EQ(ids->GetSubTables(), (std::vector<std::string>{"0"}));
  auto keys = ids->GetSubTable("0");
  // Without a type every key is listed, the integer included; with NT_STRING only the two strings.
  EXPECT_EQ(keys->GetKeys(), (std::vector<std::string>{"Framework", "Number", "Vendor"}));
  EXPECT_EQ(keys->GetKeys(wpi::nt::NT_STRING), (std::vector<std::string>{"Framework", "Vendor"}));
  EXPECT_EQ(keys->GetString("Framework", "Unknown"), "31/0/Framework");
  // A key of another type yields the given default, as a missing key does.
  EXPECT_EQ(keys->GetString("Number", "default"), "default");
  EXPECT_EQ(keys->GetString("Missing", "Unknown"), "Unknown");
  EXPECT_TRUE(keys->ContainsKey("Vendor"));
  EXPECT_FALSE(keys->ContainsKey("Missing"));
  EXPECT_TRUE(versions->ContainsSubTable("7"));
  EXPECT_FALSE(versions->ContainsSubTable("99"));
  // A path without the leading slash names the same table.
  EXPECT_EQ(inst.GetTable("Netcomm/Reporting")->GetSubTables(),
            (std::vector<std::string>{"Usage", "Versions"}));
}

TEST_F(TopicTest, SchemaIsARetainedRawTopicAddedOncePerName) {
  const std::vector<uint8_t> first{1, 2, 3};
  const std::vector<uint8_t> second{9, 9};
  EXPECT_FALSE(inst.HasSchema("proto:PyxComm.proto"));
  // The second add, with different bytes, is ignored: the topic keeps the first bytes and stays
  // the only one under /.schema/.
  inst.AddSchema("proto:PyxComm.proto", "proto:FileDescriptorProto", first);
  inst.AddSchema("proto:PyxComm.proto", "proto:FileDescriptorProto", second);
  EXPECT_TRUE(inst.HasSchema("proto:PyxComm.proto"));

  auto topic = inst.GetRawTopic("/.schema/proto:PyxComm.proto");
  EXPECT_TRUE(topic.Exists());
  EXPECT_EQ(topic.GetTypeString(), "proto:FileDescriptorProto");
  EXPECT_EQ(topic.GetType(), wpi::nt::NT_RAW);
  EXPECT_TRUE(topic.IsRetained());
  EXPECT_EQ(topic.Subscribe({}).Get(), first) << "a repeated add changes nothing";
  EXPECT_EQ(inst.GetTopics("/.schema/").size(), 1u);
}

TEST_F(TopicTest, DestroyedInstanceHandlesNameNothing) {
  auto other = NetworkTableInstance::Create();
  ASSERT_NE(other.GetHandle(), inst.GetHandle());
  auto topic = other.GetIntegerTopic("/x");
  auto pub = topic.Publish();
  auto sub = topic.Subscribe(5);
  pub.Set(1);
  EXPECT_EQ(wpi::nt::GetInstanceFromHandle(pub.GetHandle()), other.GetHandle());
  EXPECT_FALSE(inst.GetIntegerTopic("/x").Exists()) << "instances share nothing";

  NetworkTableInstance::Destroy(other);
  // After destruction the topic has no name, the subscriber returns its default 5 rather than the
  // 1 set before, and the publisher maps to instance 0.
  EXPECT_EQ(topic.GetName(), "");
  EXPECT_EQ(sub.Get(), 5);
  pub.Set(2);
  EXPECT_EQ(wpi::nt::GetInstanceFromHandle(pub.GetHandle()), 0u);
  EXPECT_EQ(other.GetTopic("/y").GetHandle(), 0u);
  NetworkTableInstance::Destroy(other);  // twice is harmless

  auto fresh = NetworkTableInstance::Create();
  // A new instance does not get the destroyed instance's handle back.
  EXPECT_NE(fresh.GetHandle(), other.GetHandle());
  NetworkTableInstance::Destroy(fresh);
}

TEST(NtTypes, TypeStringsAndCodes) {
  struct Case {
    const char* typeString;
    wpi::nt::NT_Type type;
  };
  // "json" maps to the string type; "proto:" and "struct:" types map to raw; the empty string maps
  // to unassigned.
  for (Case c :
       {Case{"boolean", wpi::nt::NT_BOOLEAN}, Case{"double", wpi::nt::NT_DOUBLE},
        Case{"int", wpi::nt::NT_INTEGER}, Case{"float", wpi::nt::NT_FLOAT},
        Case{"string", wpi::nt::NT_STRING}, Case{"json", wpi::nt::NT_STRING},
        Case{"raw", wpi::nt::NT_RAW}, Case{"proto:pyx.proto.ProtobufMatchInfo", wpi::nt::NT_RAW},
        Case{"struct:IOGet", wpi::nt::NT_RAW}, Case{"double[]", wpi::nt::NT_DOUBLE_ARRAY},
        Case{"int[]", wpi::nt::NT_INTEGER_ARRAY}, Case{"string[]", wpi::nt::NT_STRING_ARRAY},
        Case{"", wpi::nt::NT_UNASSIGNED}}) {
    SCOPED_TRACE(c.typeString);
    EXPECT_EQ(wpi::nt::StringToType(c.typeString), c.type);
  }
  EXPECT_EQ(wpi::nt::TypeToString(wpi::nt::NT_INTEGER), "int");
  EXPECT_EQ(wpi::nt::TypeToString(wpi::nt::NT_DOUBLE_ARRAY), "double[]");
  EXPECT_EQ(wpi::nt::TypeToString(wpi::nt::NT_UNASSIGNED), "");
}

// The second argument of each Make call is a time, which equality ignores.
TEST(NtValue, EqualityComparesTypeAndPayloadNotTime) {
  using wpi::nt::Value;
  EXPECT_EQ(Value::MakeDouble(1.0, 1), Value::MakeDouble(1.0, 2));
  EXPECT_NE(Value::MakeDouble(1.0), Value::MakeInteger(1));
  EXPECT_EQ(Value::MakeString("a"), Value::MakeString("a"));
  EXPECT_NE(Value::MakeString("a"), Value::MakeString("b"));
  const uint8_t bytes[] = {1, 2};
  EXPECT_EQ(Value::MakeRaw(bytes), Value::MakeRaw(bytes));
  // Raw values compare length as well as bytes: {1, 2} differs from {1}.
  EXPECT_NE(Value::MakeRaw(bytes), Value::MakeRaw(std::span(bytes, 1)));
  // NaN compares equal to NaN here, unlike a plain double comparison.
  EXPECT_EQ(Value::MakeDouble(std::nan("")), Value::MakeDouble(std::nan("")))
      << "a repeated NaN is a duplicate";
  EXPECT_EQ(Value(), Value());
  // Reading a value through an accessor of another type yields 0, not a conversion.
  EXPECT_EQ(Value::MakeInteger(5).GetDouble(), 0.0) << "accessor of another type";
}

}  // namespace
