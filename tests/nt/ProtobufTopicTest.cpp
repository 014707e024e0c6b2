// Typed protobuf and struct topics: round trips over the codec hooks, schema registration
// once per instance, and the fall-back to the default.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EventLog.h"
#include "TestRecord.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/ProtobufTopic.h"
#include "pyx/nt/StructTopic.h"

namespace pyx::util {

// A fixed 8-byte struct codec: two 4-byte fields copied in host byte order, first at offset 0 and
// second at offset 4. Every call needs a span of at least 8 bytes.
template <>
struct Struct<nt_test::TestPair> {
  static constexpr std::string_view GetTypeName() { return "TestPair"; }
  static constexpr size_t GetSize() { return 8; }
  static constexpr std::string_view GetSchema() { return "int32 first;int32 second"; }
  // Reads only the first 8 bytes and ignores any extra ones.
  static nt_test::TestPair Unpack(std::span<const uint8_t> bytes) {
    nt_test::TestPair pair;
    std::memcpy(&pair.first, bytes.data(), 4);
    std::memcpy(&pair.second, bytes.data() + 4, 4);
    return pair;
  }
  static void Pack(std::span<uint8_t> bytes, const nt_test::TestPair& value) {
    std::memcpy(bytes.data(), &value.first, 4);
    std::memcpy(bytes.data() + 4, &value.second, 4);
  }
};

}  // namespace pyx::util

namespace {

using nt_test::EventLog;
using nt_test::TestOuter;
using nt_test::TestPair;
using nt_test::TestRecord;
using wpi::nt::EventFlags;
using wpi::nt::NetworkTableInstance;

// The name the protobuf publishers register. The schema topic is "/.schema/" followed by this
// name.
constexpr std::string_view kSchemaName = "proto:TestRecord.proto";
constexpr std::string_view kSchemaTopic = "/.schema/proto:TestRecord.proto";

class ProtobufTopicTest : public ::testing::Test {
 protected:
  void TearDown() override { NetworkTableInstance::Destroy(inst); }
  NetworkTableInstance inst = NetworkTableInstance::Create();
};

TEST_F(ProtobufTopicTest, RecordRoundTripsUnderItsTypeString) {
  auto topic = inst.GetProtobufTopic<TestRecord>("/Netcomm/Control/MatchInfo");
  auto sub = topic.Subscribe(TestRecord{-1, "default"});
  auto pub = topic.Publish();
  EXPECT_EQ(sub.Get(), (TestRecord{-1, "default"}));
  // Time 0 before any Set means the subscriber is returning its default.
  EXPECT_EQ(sub.GetAtomic().time, 0);

  const TestRecord sent{70000, std::string(300, 'x')};  // longer than the inline buffer
  pub.Set(sent);
  // The type string is "proto:" followed by the message's full name, and the topic's type code is
  // raw.
  EXPECT_EQ(topic.GetTypeString(), "proto:pyx.test.TestRecord");
  EXPECT_EQ(topic.GetType(), wpi::nt::NT_RAW);
  auto got = sub.GetAtomic();
  EXPECT_EQ(got.value, sent);
  EXPECT_NE(got.time, 0);
  // Unpack decodes the stored raw bytes directly and gives the same record as Get.
  EXPECT_EQ(sub.Unpack(sub.GetValue().GetRaw()), sent);
}

// Creating the publishers does not register the schema; the first Set does. TestOuter shares the
// same schema name, so its Set publishes no second schema topic.
TEST_F(ProtobufTopicTest, SchemaIsRegisteredOnceForTheInstanceBeforeTheFirstValue) {
  EventLog log;
  const std::string_view prefixes[] = {"/.schema/"};
  // Records publish events and local values for every topic under "/.schema/".
  inst.AddListener(prefixes, EventFlags::kPublish | EventFlags::kValueLocal, log.Callback());

  auto recordPub = inst.GetProtobufTopic<TestRecord>("/a").Publish();
  auto outerPub = inst.GetProtobufTopic<TestOuter>("/b").Publish();
  EXPECT_FALSE(inst.HasSchema(kSchemaName));
  EXPECT_FALSE(recordPub.IsSchemaRegistered());
  recordPub.Set(TestRecord{1, "a"});
  EXPECT_TRUE(recordPub.IsSchemaRegistered());
  EXPECT_TRUE(inst.HasSchema(kSchemaName));
  recordPub.Set(TestRecord{2, "b"});
  outerPub.Set(TestOuter{{3, "c"}});
  EXPECT_TRUE(outerPub.IsSchemaRegistered());
  // Draining first makes sure every event has been delivered before the exact count check.
  nt_test::DrainListeners(inst.GetHandle());

  auto events = log.Events();
  ASSERT_EQ(events.size(), 2u) << "one schema topic published with one value";
  EXPECT_EQ(events[0].flags, EventFlags::kPublish);
  EXPECT_EQ(events[0].GetTopicInfo()->name, kSchemaTopic);
  EXPECT_EQ(events[0].GetTopicInfo()->type_str, "proto:FileDescriptorProto");
  auto bytes = events[1].GetValueEventData()->value.GetRaw();
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            nt_test::kTestSchemaBytes);
  EXPECT_TRUE(inst.GetTopic(kSchemaTopic).IsRetained());
}

// TestOuter nests TestRecord. Registering from the outer message alone still yields a single
// schema topic.
TEST_F(ProtobufTopicTest, NestedMessageOnAFreshInstanceStillLeavesOneSchema) {
  auto outerTopic = inst.GetProtobufTopic<TestOuter>("/outer");
  auto sub = outerTopic.Subscribe({});
  auto pub = outerTopic.Publish();
  pub.Set(TestOuter{{5, "inner text"}});
  EXPECT_EQ(sub.Get(), (TestOuter{{5, "inner text"}}));
  EXPECT_EQ(inst.GetTopics("/.schema/").size(), 1u);
  EXPECT_EQ(inst.GetTopic(kSchemaTopic).GetTypeString(), "proto:FileDescriptorProto");
}

// Registration is tracked per instance: the first instance's schema does not count for the other
// one.
TEST_F(ProtobufTopicTest, EachInstanceGetsTheSchemaOnce) {
  auto other = NetworkTableInstance::Create();
  auto a = inst.GetProtobufTopic<TestRecord>("/r").Publish();
  auto b = other.GetProtobufTopic<TestRecord>("/r").Publish();
  a.Set({});
  EXPECT_TRUE(inst.HasSchema(kSchemaName));
  EXPECT_FALSE(other.HasSchema(kSchemaName));
  b.Set({});
  EXPECT_TRUE(other.HasSchema(kSchemaName));
  NetworkTableInstance::Destroy(other);
}

TEST_F(ProtobufTopicTest, SubscriberDecodesWithoutAnySchemaAndFallsBackOnBadBytes) {
  auto topic = inst.GetProtobufTopic<TestRecord>("/raw-fed");
  auto sub = topic.Subscribe(TestRecord{-7, "fallback"});
  // A raw publisher with the matching type string feeds hand-packed bytes, so no schema is ever
  // registered.
  auto raw = inst.GetRawTopic("/raw-fed").PublishEx("proto:pyx.test.TestRecord", {});

  pyx::util::SmallByteBuffer<64> bytes;
  ASSERT_TRUE(pyx::util::PackProtobuf(bytes, TestRecord{9, "hand made"}));
  raw.Set(bytes.bytes());
  EXPECT_FALSE(inst.HasSchema(kSchemaName));
  EXPECT_EQ(sub.Get(), (TestRecord{9, "hand made"}));

  const std::vector<uint8_t> garbage{0x0A, 0xFF, 0xFF};  // field 1 with a wire type it cannot have
  raw.Set(garbage);
  auto got = sub.GetAtomic();
  // Undecodable bytes read like no value at all: time 0 and the subscriber's default.
  EXPECT_EQ(got.time, 0);
  EXPECT_EQ(got.value, (TestRecord{-7, "fallback"}));
}

TEST_F(ProtobufTopicTest, StructSubscriberNeedsAWholeRecordAndIgnoresExtraBytes) {
  auto topic = inst.GetStructTopic<TestPair>("/io/0/dataget");
  auto sub = topic.Subscribe(TestPair{-1, -1});
  auto raw = inst.GetRawTopic("/io/0/dataget").PublishEx("struct:TestPair", {});
  EXPECT_EQ(topic.GetTypeString(), "struct:TestPair");

  struct Case {
    std::vector<uint8_t> bytes;
    bool hasValue;
    TestPair expected;
  };
  // Exactly 8 bytes decode, 7 bytes count as no value (time 0 and the default), and 11 bytes
  // decode from the first 8.
  const Case cases[] = {
      {{1, 0, 0, 0, 2, 0, 0, 0}, true, {1, 2}},
      {{1, 0, 0, 0, 2, 0, 0}, false, {-1, -1}},
      {{3, 0, 0, 0, 4, 0, 0, 0, 9, 9, 9}, true, {3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    raw.Set(c.bytes);
    auto got = sub.GetAtomic();
    EXPECT_EQ(got.time != 0, c.hasValue);
    EXPECT_EQ(got.value, c.expected);
  }
}

// The struct schema is registered under "struct:TestPair" on a topic with type string
// "structschema".
TEST_F(ProtobufTopicTest, StructPublisherRegistersItsSchema) {
  auto topic = inst.GetStructTopic<TestPair>("/pair");
  auto pub = topic.Publish();
  auto sub = topic.Subscribe({});
  pub.Set(TestPair{5, 6});
  EXPECT_EQ(sub.Get(), (TestPair{5, 6}));
  EXPECT_TRUE(inst.HasSchema("struct:TestPair"));
  EXPECT_EQ(inst.GetTopic("/.schema/struct:TestPair").GetTypeString(), "structschema");
}

}  // namespace
