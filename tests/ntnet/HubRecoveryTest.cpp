// The kit's server and client together when the client's link stalls and the client gives it
// up while the server still holds it: the client connects again and publishes while the old
// link lives on in the server, and once that goes too, the server holds exactly what the
// program's publishers hold now, as a new client sees it, unless another client set a topic
// after the program's own last value of it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "NetFixture.h"
#include "StallingProxy.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace {

using ntnet_test::FreePort;
using ntnet_test::ScopedInstance;
using ntnet_test::StallingProxy;
using ntnet_test::WaitUntil;

// The options of a device output: every value goes, duplicates too.
constexpr wpi::nt::PubSubOptions kDeviceOptions{
    .periodic = 0.005, .sendAll = true, .keepDuplicates = true};

// A device channel as the program opens it: its mode, and an output value that only some
// modes set.
struct Channel {
  Channel(wpi::nt::NetworkTableInstance inst, int64_t mode, std::optional<int64_t> output,
          int index = 1)
      : type(inst.GetIntegerTopic(Name(index, "type")).Publish(kDeviceOptions)),
        valset(inst.GetIntegerTopic(Name(index, "valset")).Publish(kDeviceOptions)) {
    if (output) valset.Set(*output);
    type.Set(mode);
  }
  static std::string Name(int index, const char* what) {
    return "/io/" + std::to_string(index) + "/" + what;
  }
  wpi::nt::IntegerPublisher type;
  wpi::nt::IntegerPublisher valset;
};

// A client that connects to `port`: the hub's (a dashboard, a fresh client) or the relay's.
void Connect(wpi::nt::NetworkTableInstance inst, const char* identity, unsigned port) {
  inst.SetServer("127.0.0.1", port);
  inst.StartClient4(identity);
}

// The hub, and how many of its clients' connections have ended.
struct Hub {
  Hub() {
    if (port != 0) inst.StartServer("", "127.0.0.1", "", port);
  }
  ScopedInstance scoped;
  wpi::nt::NetworkTableInstance inst = scoped.inst;
  ntnet_test::DisconnectCount departures{inst};
  unsigned port = FreePort();
};

TEST(HubRecovery, AProgramThatReconnectsWhileTheHubHoldsItsOldLinkEndsWithItsLatestValues) {
  Hub hub;
  ASSERT_NE(hub.port, 0u);
  // What the hub passes on of the program's text.
  auto hubText = hub.inst.GetStringTopic("/alert/text").Subscribe("");

  StallingProxy proxy(hub.port);
  ASSERT_NE(proxy.port(), 0u);
  ScopedInstance program;
  Connect(program.inst, "program", proxy.port());
  ASSERT_TRUE(WaitUntil([&] { return program.inst.IsConnected(); }));

  auto text = program.inst.GetStringTopic("/alert/text").Publish();
  text.Set("one");
  auto channel = std::make_unique<Channel>(program.inst, 1, 1);  // a digital output, set
  program.inst.Flush();
  ASSERT_TRUE(WaitUntil([&] { return hubText.Get() == "one"; }));

  // The link stalls: the program's changes wait in its socket and its client.
  proxy.Stall();
  text.Set("two");
  channel.reset();
  channel = std::make_unique<Channel>(program.inst, 2, std::nullopt);  // an input: no output
  program.inst.Flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // The program's side of the link is cut; the hub keeps the old connection.
  proxy.CutClientSide();
  ASSERT_TRUE(WaitUntil([&] { return proxy.links() == 2 && program.inst.IsConnected(); }));
  EXPECT_TRUE(WaitUntil([&] { return hubText.Get() == "two"; }))
      << "the new link's value lost to the old link's \"" << hubText.Get() << "\"";
  EXPECT_EQ(hub.departures.load(), 0) << "the hub let the old link go before the case was made";

  // Now the old connection ends too.
  proxy.ReleaseServerSides();
  ASSERT_TRUE(WaitUntil([&] { return hub.departures.load() == 1; }));

  ScopedInstance fresh;
  Connect(fresh.inst, "fresh", hub.port);
  auto freshText = fresh.inst.GetStringTopic("/alert/text").Subscribe("");
  auto freshType = fresh.inst.GetIntegerTopic("/io/1/type").Subscribe(-1);
  auto freshValset = fresh.inst.GetIntegerTopic("/io/1/valset").Subscribe(-1);
  EXPECT_TRUE(WaitUntil([&] { return freshText.Get() == "two" && freshType.Get() == 2; }))
      << "the hub holds text \"" << freshText.Get() << "\" and type " << freshType.Get();
  // The hub sends a new subscriber every value it holds at once: a value of /io/1/valset would
  // have come with the others.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(freshValset.GetCurrentValue().IsValid())
      << "the hub still holds the old link's output value " << freshValset.Get();
}

// The program sets a digital output; a dashboard overrides it 200 ms later; the program then
// drives another output for half a second, and its link is cut on its side only. The program's
// value sent again on the new link is older than the dashboard's: the dashboard's stays, in the
// hub, in its live subscribers and for a new client, while the hub holds the old link and once
// that has gone.
TEST(HubRecovery, AnotherClientsNewerValueWinsOverTheProgramsValueSentAgain) {
  Hub hub;
  ASSERT_NE(hub.port, 0u);
  auto hubOutput = hub.inst.GetIntegerTopic("/io/0/valset").Subscribe(-1);
  auto hubPwm = hub.inst.GetIntegerTopic("/io/1/valset").Subscribe(-1);

  StallingProxy proxy(hub.port);
  ASSERT_NE(proxy.port(), 0u);
  ScopedInstance program;
  Connect(program.inst, "program", proxy.port());
  ScopedInstance dashboard;
  Connect(dashboard.inst, "dashboard", hub.port);
  ASSERT_TRUE(
      WaitUntil([&] { return program.inst.IsConnected() && dashboard.inst.IsConnected(); }));
  ASSERT_TRUE(WaitUntil([&] {
    return program.inst.GetServerTimeOffset().has_value() &&
           dashboard.inst.GetServerTimeOffset().has_value();
  }));

  Channel output(program.inst, 1, 1, 0);  // channel 0: a digital output, set
  program.inst.Flush();
  ASSERT_TRUE(WaitUntil([&] { return hubOutput.Get() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto dashboardOutput = dashboard.inst.GetIntegerTopic("/io/0/valset").Publish(kDeviceOptions);
  dashboardOutput.Set(0);
  dashboard.inst.Flush();
  ASSERT_TRUE(WaitUntil([&] { return hubOutput.Get() == 0; }));

  // A PWM output on channel 1, driven for half a second: the program's newest stamps are now
  // far above its value of channel 0.
  Channel pwm(program.inst, 3, 0, 1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  for (int64_t duty = 1; std::chrono::steady_clock::now() < until; ++duty) {
    pwm.valset.Set(duty);
    program.inst.Flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(WaitUntil([&] { return hubPwm.Get() > 1; }));

  proxy.CutClientSide();
  ASSERT_TRUE(WaitUntil([&] { return proxy.links() == 2 && program.inst.IsConnected(); }));
  // A value set on the new link goes after those sent again: once the hub has it, it has them.
  pwm.valset.Set(-7);
  program.inst.Flush();
  ASSERT_TRUE(WaitUntil([&] { return hubPwm.Get() == -7; }));
  EXPECT_EQ(hub.departures.load(), 0) << "the hub let the old link go before the case was made";
  EXPECT_EQ(hubOutput.Get(), 0) << "the program's older value replaced the dashboard's";

  proxy.ReleaseServerSides();
  ASSERT_TRUE(WaitUntil([&] { return hub.departures.load() == 1; }));
  auto dashboardView = dashboard.inst.GetIntegerTopic("/io/0/valset").Subscribe(-1);
  ScopedInstance fresh;
  Connect(fresh.inst, "fresh", hub.port);
  auto freshOutput = fresh.inst.GetIntegerTopic("/io/0/valset").Subscribe(-1);
  auto freshPwm = fresh.inst.GetIntegerTopic("/io/1/valset").Subscribe(-1);
  ASSERT_TRUE(WaitUntil([&] { return freshPwm.Get() == -7; }));
  EXPECT_TRUE(WaitUntil([&] { return freshOutput.Get() == 0 && dashboardView.Get() == 0; }))
      << "a new client reads " << freshOutput.Get() << ", the dashboard " << dashboardView.Get();
  EXPECT_EQ(hubOutput.Get(), 0);
}

// Two publishers of one topic in the program: the second sets "old", the first sets "new" 50 ms
// later, and the link is cut on the program's side. Both values go again on the new link, both
// lifted to the topic's floor; the hub must end with "new", as the program reads it, while it
// holds the old link and once that has gone.
TEST(HubRecovery, ValuesOfOneTopicSentAgainKeepTheOrderTheyWereSetIn) {
  Hub hub;
  ASSERT_NE(hub.port, 0u);
  auto hubText = hub.inst.GetStringTopic("/t/text").Subscribe("");
  auto hubMark = hub.inst.GetIntegerTopic("/t/mark").Subscribe(-1);

  StallingProxy proxy(hub.port);
  ASSERT_NE(proxy.port(), 0u);
  ScopedInstance program;
  Connect(program.inst, "program", proxy.port());
  ASSERT_TRUE(WaitUntil([&] {
    return program.inst.IsConnected() && program.inst.GetServerTimeOffset().has_value();
  }));

  auto first = program.inst.GetStringTopic("/t/text").Publish();
  auto second = program.inst.GetStringTopic("/t/text").Publish();
  auto mark = program.inst.GetIntegerTopic("/t/mark").Publish();
  second.Set("old");
  program.inst.Flush();
  ASSERT_TRUE(WaitUntil([&] { return hubText.Get() == "old"; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  first.Set("new");
  program.inst.Flush();
  ASSERT_TRUE(WaitUntil([&] { return hubText.Get() == "new"; }));

  proxy.CutClientSide();
  ASSERT_TRUE(WaitUntil([&] { return proxy.links() == 2 && program.inst.IsConnected(); }));
  // A value set on the new link goes after those sent again: once the hub has it, it has them.
  mark.Set(1);
  program.inst.Flush();
  ASSERT_TRUE(WaitUntil([&] { return hubMark.Get() == 1; }));
  EXPECT_EQ(hub.departures.load(), 0) << "the hub let the old link go before the case was made";
  EXPECT_EQ(hubText.Get(), "new") << "the value set first replaced the one set after it";

  proxy.ReleaseServerSides();
  ASSERT_TRUE(WaitUntil([&] { return hub.departures.load() == 1; }));
  ScopedInstance fresh;
  Connect(fresh.inst, "fresh", hub.port);
  auto freshText = fresh.inst.GetStringTopic("/t/text").Subscribe("");
  EXPECT_TRUE(WaitUntil([&] { return freshText.Get() == "new"; }))
      << "a new client reads \"" << freshText.Get() << "\"";
  EXPECT_EQ(hubText.Get(), "new");
}

}  // namespace
