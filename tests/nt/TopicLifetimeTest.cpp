// How long a topic lives in an instance: names that only a peer brought go with their handle
// once the peer withdraws them, names the program asked for stay, and a handle that outlived
// its topic reaches nothing, not even a topic created after it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "EventLog.h"
#include "Storage.h"
#include "pyx/nt/Core.h"
#include "pyx/nt/NetworkInterface.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace {

using nt_test::EventLog;
using wpi::nt::EventFlags;
using wpi::nt::NetworkTableInstance;
using wpi::nt::NT_Topic;
using wpi::nt::Value;
namespace net = wpi::nt::net;
namespace detail = wpi::nt::detail;

class TopicLifetimeTest : public ::testing::Test {
 protected:
  void TearDown() override { NetworkTableInstance::Destroy(inst); }

  NT_Topic Announce(std::string_view name) {
    return net::RemoteAnnounce(inst.GetHandle(), name, "int", {});
  }
  void Unannounce(std::string_view name) { net::RemoteUnannounce(inst.GetHandle(), name); }

  NetworkTableInstance inst = NetworkTableInstance::Create();
};

TEST_F(TopicLifetimeTest, TopicOnlyAPeerHeldIsFreedWithItsHandleAndValue) {
  // A prefix subscription sees the topics but does not hold them.
  EventLog log;
  auto multi = wpi::nt::MultiSubscriber(inst, std::vector<std::string_view>{"/peer/"});
  inst.AddListener(multi, EventFlags::kPublish | EventFlags::kUnpublish, log.Callback());

  const NT_Topic gone = Announce("/peer/gone");
  net::RemoteSetValue(gone, Value::MakeInteger(5, 10));
  auto kept = inst.GetIntegerTopic("/peer/kept");
  ASSERT_EQ(Announce("/peer/kept"), kept.GetHandle());
  net::RemoteSetValue(kept.GetHandle(), Value::MakeInteger(6, 10));
  Unannounce("/peer/gone");
  Unannounce("/peer/kept");

  EXPECT_EQ(wpi::nt::GetTopicName(gone), "");
  EXPECT_FALSE(wpi::nt::GetTopicInfo(gone).has_value());
  EXPECT_FALSE(wpi::nt::GetEntryValue(gone).IsValid());
  EXPECT_EQ(wpi::nt::AddListener(gone, EventFlags::kValueAll, [](const wpi::nt::Event&) {}), 0u);
  EXPECT_EQ(kept.GetName(), "/peer/kept") << "the program asked for it by name";
  EXPECT_EQ(wpi::nt::GetEntryValue(kept.GetHandle()).GetInteger(), 6);

  // Announced again: a new handle, no value from before, and the old handle still reaches
  // nothing (a value sent to it is dropped).
  const NT_Topic again = Announce("/peer/gone");
  EXPECT_NE(again, gone);
  EXPECT_FALSE(wpi::nt::GetEntryValue(again).IsValid());
  net::RemoteSetValue(gone, Value::MakeInteger(7, 20));
  EXPECT_FALSE(wpi::nt::GetEntryValue(again).IsValid());
  EXPECT_EQ(Announce("/peer/kept"), kept.GetHandle());

  // The events of the freed topic still say which topic it was.
  ASSERT_TRUE(log.WaitFor(6));
  const auto events = log.Events();
  const auto unpublished = std::find_if(events.begin(), events.end(), [](const auto& event) {
    return event.Is(EventFlags::kUnpublish) && event.GetTopicInfo()->name == "/peer/gone";
  });
  ASSERT_NE(unpublished, events.end());
  EXPECT_EQ(unpublished->GetTopicInfo()->topic, gone);
}

TEST_F(TopicLifetimeTest, TopicIsKeptWhileAnythingHereHoldsIt) {
  const NT_Topic topic = Announce("/peer/held");
  // A listener on the topic's handle holds it through its own subscriber; a publisher here
  // holds it past the peer's withdrawal.
  const auto listener =
      wpi::nt::AddListener(topic, EventFlags::kValueAll, [](const wpi::nt::Event&) {});
  ASSERT_NE(listener, 0u);
  Unannounce("/peer/held");
  EXPECT_EQ(wpi::nt::GetTopicName(topic), "/peer/held");
  const auto publisher = wpi::nt::Publish(topic, wpi::nt::NT_INTEGER, "int");
  ASSERT_NE(publisher, 0u);
  wpi::nt::RemoveListener(listener);
  EXPECT_EQ(wpi::nt::GetTopicName(topic), "/peer/held");
  wpi::nt::Release(publisher);
  EXPECT_EQ(wpi::nt::GetTopicName(topic), "") << "nothing holds it any more";
}

// New names announced and withdrawn without end, in a small handle space: creation never runs
// out, the topics the program holds keep their handles, and a freed handle does not come back
// before every other free index has been handed out.
// A lowered limit (what tests of the kit's users set instead of making a million names) refuses
// a new name as a full handle space does, while every topic held stays whole and usable.
TEST_F(TopicLifetimeTest, AtItsTopicLimitTheInstanceRefusesNewNamesAndKeepsTheOldOnes) {
  auto old = inst.GetIntegerTopic("/limit/old");
  auto publisher = old.Publish();
  const size_t held = wpi::nt::SetTopicLimitForTesting(inst.GetHandle(), SIZE_MAX);
  EXPECT_GE(held, 1u);
  EXPECT_EQ(wpi::nt::SetTopicLimitForTesting(inst.GetHandle(), held), held);

  EXPECT_EQ(inst.GetTopic("/limit/new").GetHandle(), 0u);
  EXPECT_EQ(net::RemoteAnnounce(inst.GetHandle(), "/limit/announced", "int", {}), 0u);
  EXPECT_FALSE(inst.GetIntegerTopic("/limit/new").Publish()) << "no publisher on a refused topic";
  EXPECT_EQ(inst.GetTopic("/limit/old").GetHandle(), old.GetHandle()) << "a held name is found";
  EXPECT_EQ(old.GetName(), "/limit/old");
  publisher.Set(7);
  EXPECT_EQ(wpi::nt::GetEntryValue(old.GetHandle()).GetInteger(), 7);
  auto second = old.Publish();
  EXPECT_TRUE(second) << "publishers of a held topic are not topics";

  wpi::nt::SetTopicLimitForTesting(inst.GetHandle(), SIZE_MAX);
  EXPECT_NE(inst.GetTopic("/limit/new").GetHandle(), 0u);
}

TEST(TopicHandleSpace, NamesThatComeAndGoNeverExhaustItNorReuseAHandleSoon) {
  constexpr uint32_t kIndices = 64;
  constexpr uint32_t kSlot = 5;
  detail::InstanceStorage storage(
      kSlot, detail::MakeHandle(detail::HandleKind::kInstance, kSlot, 1), kIndices);
  std::vector<NT_Topic> held;
  for (int i = 0; i < 8; ++i) held.push_back(storage.GetTopic("/held/" + std::to_string(i)));
  const size_t freeIndices = kIndices - held.size();

  std::deque<NT_Topic> recent;  // the latest handles created, at most freeIndices - 1
  for (int i = 0; i < 20 * static_cast<int>(kIndices); ++i) {
    const std::string name = "/peer/" + std::to_string(i);
    const NT_Topic topic = storage.RemoteAnnounce(name, "int", {});
    ASSERT_NE(topic, 0u) << "out of handles after " << i << " names";
    EXPECT_EQ(std::count(recent.begin(), recent.end(), topic), 0) << "handle reused at " << i;
    storage.RemoteSetValue(topic, Value::MakeInteger(i, i + 1));
    storage.RemoteUnannounce(name);
    ASSERT_EQ(storage.GetTopicName(topic), "");
    recent.push_back(topic);
    if (recent.size() >= freeIndices) recent.pop_front();
  }
  for (size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(storage.GetTopicName(held[i]), "/held/" + std::to_string(i));
  }

  // Every index held: a new name is refused until one is given back.
  std::vector<std::string> filling;
  for (size_t i = 0; i < freeIndices; ++i) {
    filling.push_back("/full/" + std::to_string(i));
    ASSERT_NE(storage.RemoteAnnounce(filling.back(), "int", {}), 0u);
  }
  EXPECT_EQ(storage.RemoteAnnounce("/refused", "int", {}), 0u);
  EXPECT_EQ(storage.GetTopic("/refused/too"), 0u);
  storage.RemoteUnannounce(filling.front());
  EXPECT_NE(storage.RemoteAnnounce("/refused", "int", {}), 0u);
  storage.Shutdown();
}

}  // namespace
