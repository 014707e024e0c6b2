// A server instance and two client instances over loopback: values with their time stamps
// and events, options, properties, and what a lost client or server leaves behind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EventLog.h"
#include "NetFixture.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace {

using nt_test::EventLog;
using ntnet_test::NetFixture;
using ntnet_test::WaitUntil;
using wpi::nt::EventFlags;
using wpi::nt::PubSubOptions;

using ServerClientTest = NetFixture;

TEST_F(ServerClientTest, ValueSetOnOneClientReachesTheOtherAsNetworkEventWithLocalTime) {
  auto subTopic = clientB.GetIntegerTopic("/net/value");
  auto sub = subTopic.Subscribe(-1);
  EventLog log;
  clientB.AddListener(sub, EventFlags::kValueAll, log.Callback());
  auto pub = clientA.GetIntegerTopic("/net/value").Publish();

  const int64_t before = wpi::nt::Now();
  pub.Set(42);
  clientA.Flush();
  ASSERT_TRUE(log.WaitFor(1));
  const int64_t after = wpi::nt::Now();
  auto event = log.Events().front();
  EXPECT_TRUE(event.Is(EventFlags::kValueRemote));
  EXPECT_FALSE(event.Is(EventFlags::kValueLocal));
  const auto* data = event.GetValueEventData();
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->value.GetInteger(), 42);
  // Both ends share this process's clock, so the converted time lies within the set's window
  // give or take the clock estimate's error (half a round trip).
  EXPECT_GE(data->value.time(), before - 20'000);
  EXPECT_LE(data->value.time(), after + 20'000);
  EXPECT_NE(data->value.server_time(), 0);
  EXPECT_EQ(sub.Get(), 42);
}

}  // namespace
