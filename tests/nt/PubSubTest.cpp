// Publishers and subscribers on one instance: values, time stamps, defaults, options and the
// typed forms.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pyx/nt/NetworkInterface.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace {

using wpi::nt::NetworkTableInstance;
using wpi::nt::PubSubOptions;

class PubSubTest : public ::testing::Test {
 protected:
  void TearDown() override { NetworkTableInstance::Destroy(inst); }
  NetworkTableInstance inst = NetworkTableInstance::Create();
};

TEST_F(PubSubTest, SetWithTimeZeroIsStampedNowAndReadBackWithItsTimes) {
  auto topic = inst.GetDoubleTopic("/sys/battery");
  auto sub = topic.Subscribe(-1.0);
  auto pub = topic.Publish();

  auto none = sub.GetAtomic();
  EXPECT_EQ(none.time, 0) << "time 0 means no value";
  EXPECT_EQ(none.value, -1.0);

  // The two Now() readings bound the stamp that Set with no time gives.
  int64_t before = wpi::nt::Now();
  pub.Set(12.5);
  int64_t after = wpi::nt::Now();
  auto got = sub.GetAtomic();
  EXPECT_EQ(got.value, 12.5);
  EXPECT_GE(got.time, before);
  EXPECT_LE(got.time, after);
  EXPECT_EQ(got.serverTime, got.time) << "without a server the clocks coincide";

  const int64_t later = after + 1'000'000;
  // later is 1'000'000 past the newest stamp, so it is newer than the stored value.
  pub.Set(13.0, later);
  EXPECT_EQ(sub.GetAtomic().time, later) << "an explicit time is kept";
  EXPECT_EQ(sub.Get(), 13.0);
  // 4242 is older than later, so the stored 13.0 stays.
  pub.Set(14.0, 4242);
  EXPECT_EQ(sub.Get(), 13.0) << "an older value does not replace a newer one";
}

TEST_F(PubSubTest, SetDefaultGivesTimeZeroValueOnlyToATopicWithoutValue) {
  auto topic = inst.GetIntegerTopic("/Netcomm/Control/RobotPidRequested");
  auto pub = topic.Publish();
  auto sub = topic.Subscribe(0);

  pub.SetDefault(77);
  {
    // The argument overrides the subscriber's own default 0, so reading 77 proves the value was
    // stored.
    auto got = sub.GetAtomic(-1);
    EXPECT_EQ(got.value, 77);
    EXPECT_EQ(got.time, 0) << "a default carries time 0 and never overrides a real value";
  }
  pub.SetDefault(88);
  EXPECT_EQ(sub.Get(), 77) << "a second default changes nothing";
  pub.Set(5);
  EXPECT_EQ(sub.Get(), 5);
  EXPECT_NE(sub.GetAtomic().time, 0);
  // After a real value, SetDefault is ignored.
  pub.SetDefault(99);
  EXPECT_EQ(sub.Get(), 5);
}

TEST_F(PubSubTest, TopicWithCachedFalseKeepsNoValue) {
  // Both ways of making a topic uncached: a property set on the topic, and one given at publish.
  auto lineTopic = inst.GetStringTopic("/Netcomm/Console/ConsoleLine");
  auto linePub = lineTopic.Publish();
  // Set after Publish, so the property goes onto an already published topic.
  lineTopic.SetCached(false);
  auto traceTopic = inst.GetIntegerTopic("/Netcomm/Status/CurrentOpModeTrace");
  auto tracePub = traceTopic.PublishEx("int", {{"cached", false}});
  auto lineSub = lineTopic.Subscribe("none");
  auto traceSub = traceTopic.Subscribe(-1);

  linePub.Set("hello");
  tracePub.Set(3);
  EXPECT_FALSE(lineTopic.IsCached());
  EXPECT_FALSE(traceTopic.IsCached());
  EXPECT_EQ(lineSub.Get(), "none");
  EXPECT_EQ(lineSub.GetAtomic().time, 0);
  EXPECT_EQ(traceSub.Get(), -1);

  // Caching again keeps later values.
  lineTopic.SetCached(true);
  linePub.Set("again");
  EXPECT_EQ(lineSub.Get(), "again");
}

TEST_F(PubSubTest, DuplicateValuesAreDroppedUnlessKept) {
  struct Case {
    bool keepDuplicates;
    bool expectNewTime;
  };
  // Each run uses its own topic name, so the runs do not share state. With duplicates dropped, the
  // equal second Set keeps time 100; with duplicates kept it gives 200.
  for (Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.keepDuplicates);
    auto topic =
        inst.GetBooleanTopic(std::string("/dup/") + (c.keepDuplicates ? "kept" : "dropped"));
    PubSubOptions options;
    options.keepDuplicates = c.keepDuplicates;
    auto pub = topic.Publish(options);
    auto sub = topic.Subscribe(false);
    pub.Set(true, 100);
    pub.Set(true, 200);
    EXPECT_EQ(sub.GetAtomic().time, c.expectNewTime ? 200 : 100);
  }
}

TEST_F(PubSubTest, TypedFormsRoundTrip) {
  auto b = inst.GetBooleanTopic("/t/b");
  auto bs = b.Subscribe(false);
  b.Publish().Set(true);  // the publisher goes at once, the value stays with the subscriber

  auto i = inst.GetIntegerTopic("/t/i");
  auto is = i.Subscribe(0);
  auto ip = i.Publish();
  // -4294967296 is -2^32, outside the 32-bit range, so the full 64 bits must survive.
  ip.Set(-4294967296);

  auto f = inst.GetFloatTopic("/t/f");
  auto fs = f.Subscribe(0);
  auto fp = f.Publish();
  fp.Set(1.5f);

  auto s = inst.GetStringTopic("/t/s");
  auto ss = s.Subscribe("");
  auto sp = s.Publish();
  // The count 17 reaches past the embedded NUL, so the NUL and the bytes after it must survive the
  // round trip.
  sp.Set(std::string("text with \0 inside", 17));

  auto r = inst.GetRawTopic("/t/r");
  // Subscriber and publisher agree on the type string. The topic keeps that string with the raw
  // type code.
  auto rs = r.SubscribeEx("struct:IOGet", {});
  auto rp = r.PublishEx("struct:IOGet", {});
  const std::vector<uint8_t> bytes{0, 1, 2, 255};
  rp.Set(bytes);

  auto d = inst.GetDoubleArrayTopic("/t/da");
  auto ds = d.Subscribe({});
  auto dp = d.Publish();
  const std::vector<double> doubles{0.5, -2.0, 10.0};
  dp.Set(doubles);

  auto sa = inst.GetStringArrayTopic("/t/sa");
  auto sas = sa.Subscribe({});
  auto sap = sa.Publish();
  const std::vector<std::string> strings{"a", "", "c"};
  sap.Set(strings);

  EXPECT_EQ(bs.Get(), true);
  EXPECT_EQ(is.Get(), -4294967296);
  EXPECT_EQ(fs.Get(), 1.5f);
  EXPECT_EQ(ss.Get(), std::string("text with \0 inside", 17));
  EXPECT_EQ(rs.Get(), bytes);
  EXPECT_EQ(r.GetTypeString(), "struct:IOGet");
  EXPECT_EQ(r.GetType(), wpi::nt::NT_RAW);
  EXPECT_EQ(ds.Get(), doubles);
  EXPECT_EQ(d.GetTypeString(), "double[]");
  EXPECT_EQ(sas.Get(), strings);
}

TEST_F(PubSubTest, SubscriberOfAnotherTypeSeesItsDefault) {
  auto topic = inst.GetTopic("/mixed");
  auto intPub = wpi::nt::IntegerTopic(topic).Publish();
  // The double subscriber never receives the integer value, so it reads its default with time 0.
  auto doubleSub = wpi::nt::DoubleTopic(topic).Subscribe(7.0);
  intPub.Set(3);
  EXPECT_EQ(doubleSub.Get(), 7.0);
  EXPECT_EQ(doubleSub.GetAtomic().time, 0);
}

// The first publisher fixes the topic's type. A second publisher with another type code, or
// another raw type string, comes back empty and tests false.
TEST_F(PubSubTest, PublishingWithAnotherTypeIsRefusedAndLeavesTheTopicAlone) {
  auto topic = inst.GetTopic("/typed");
  auto intPub = wpi::nt::IntegerTopic(topic).Publish();
  auto doublePub = wpi::nt::DoubleTopic(topic).Publish();
  auto rawA = wpi::nt::RawTopic(inst.GetTopic("/rawtyped")).PublishEx("proto:A", {});
  auto rawB = wpi::nt::RawTopic(inst.GetTopic("/rawtyped")).PublishEx("proto:B", {});
  EXPECT_TRUE(intPub);
  EXPECT_FALSE(doublePub) << "another type code";
  EXPECT_TRUE(rawA);
  EXPECT_FALSE(rawB) << "another type string";
  doublePub.Set(1.0);  // a no-op on an empty publisher
  EXPECT_EQ(topic.GetType(), wpi::nt::NT_INTEGER);
  EXPECT_EQ(topic.GetTypeString(), "int");
}

// The topic exists while any publisher remains. Once the last one goes, with no subscriber, its
// type is unassigned and its value forgotten.
TEST_F(PubSubTest, TopicExistsWhilePublishedAndForgetsItsValueWhenUnused) {
  auto topic = inst.GetStringTopic("/sys/team");
  EXPECT_FALSE(topic.Exists());
  {
    auto first = topic.Publish();
    auto second = topic.Publish();
    first.Set("1234");
    EXPECT_TRUE(topic.Exists());
    { auto gone = std::move(first); }
    EXPECT_TRUE(topic.Exists()) << "one publisher is left";
  }
  EXPECT_FALSE(topic.Exists());
  EXPECT_EQ(topic.GetType(), wpi::nt::NT_UNASSIGNED);
  auto sub = topic.Subscribe("none");
  EXPECT_EQ(sub.Get(), "none") << "an unused topic is reset";
}

// Unlike the previous test, a live subscriber keeps the value although the topic no longer exists.
TEST_F(PubSubTest, ValueOutlivesItsPublisherWhileSubscribed) {
  auto topic = inst.GetIntegerTopic("/kept");
  auto sub = topic.Subscribe(0);
  // The temporary publisher is destroyed at the end of the statement.
  topic.Publish().Set(9);
  EXPECT_FALSE(topic.Exists());
  EXPECT_EQ(sub.Get(), 9);
}

TEST_F(PubSubTest, ExcludeSelfSubscriberSeesOnlyNetworkValues) {
  auto topic = inst.GetIntegerTopic("/Netcomm/Control/RobotPidRequested");
  PubSubOptions options;
  options.excludeSelf = true;
  auto own = topic.Subscribe(-1, options);
  auto plain = topic.Subscribe(-1);
  auto pub = topic.Publish();
  pub.Set(10);
  EXPECT_EQ(own.Get(), -1);
  EXPECT_EQ(plain.Get(), 10);

  // The remote value 20 at time 5 is older than the local 10 stamped now. The plain subscriber
  // keeps 10, while the excludeSelf one sees only the network value.
  wpi::nt::net::RemoteSetValue(topic.GetHandle(), wpi::nt::Value::MakeInteger(20, 5));
  EXPECT_EQ(own.Get(), 20);
  EXPECT_EQ(plain.Get(), 10) << "the newer local value still wins for a plain subscriber";
}

TEST_F(PubSubTest, TopicsOnlySubscriberGetsNoValues) {
  auto topic = inst.GetIntegerTopic("/announcements");
  PubSubOptions options;
  options.topicsOnly = true;
  // A topics-only subscriber sees that the topic exists but only ever reads its default.
  auto sub = topic.Subscribe(-1, options);
  auto pub = topic.Publish();
  pub.Set(3);
  EXPECT_TRUE(sub.Exists());
  EXPECT_EQ(sub.Get(), -1);
}

TEST_F(PubSubTest, PropertiesMergeDeleteAndDriveTheFlags) {
  auto topic = inst.GetTopic("/props");
  EXPECT_TRUE(topic.GetProperties().empty());
  topic.SetProperty("custom", {{"k", 1}});
  topic.SetRetained(true);
  topic.SetPersistent(true);
  EXPECT_EQ(topic.GetProperty("custom")["k"], 1);
  EXPECT_TRUE(topic.IsRetained());
  EXPECT_TRUE(topic.IsPersistent());
  EXPECT_TRUE(topic.IsCached());
  // A null value deletes the key, and an object update returns true.
  EXPECT_TRUE(topic.SetProperties({{"custom", nullptr}, {"cached", false}}));
  EXPECT_TRUE(topic.GetProperty("custom").is_null());
  EXPECT_FALSE(topic.IsCached());
  // An update that is not an object is refused and returns false.
  EXPECT_FALSE(topic.SetProperties(nlohmann::json::array({1, 2})));
  topic.SetRetained(false);
  EXPECT_FALSE(topic.IsRetained());
  // SetRetained(false) removes the key rather than storing false.
  EXPECT_FALSE(topic.GetProperties().contains("retained"));
}

}  // namespace
