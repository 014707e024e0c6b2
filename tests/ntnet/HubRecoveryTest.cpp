// The kit's server and client together when the client's link stalls and the client gives it
// up while the server still holds it: the client connects again and publishes while the old
// link lives on in the server, and once that goes too, the server holds exactly what the
// program's publishers hold now, as a new client sees it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "NetFixture.h"
#include "StallingProxy.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace {

using ntnet_test::FreePort;
using ntnet_test::ScopedInstance;
using ntnet_test::StallingProxy;
using ntnet_test::WaitUntil;
using wpi::nt::EventFlags;

// The options of a device output: every value goes, duplicates too.
constexpr wpi::nt::PubSubOptions kDeviceOptions{
    .periodic = 0.005, .sendAll = true, .keepDuplicates = true};

// A device channel as the program opens it: its mode, and an output value that only some
// modes set.
struct Channel {
  Channel(wpi::nt::NetworkTableInstance inst, int64_t mode, std::optional<int64_t> output)
      : type(inst.GetIntegerTopic("/io/1/type").Publish(kDeviceOptions)),
        valset(inst.GetIntegerTopic("/io/1/valset").Publish(kDeviceOptions)) {
    if (output) valset.Set(*output);
    type.Set(mode);
  }
  wpi::nt::IntegerPublisher type;
  wpi::nt::IntegerPublisher valset;
};

TEST(HubRecovery, AProgramThatReconnectsWhileTheHubHoldsItsOldLinkEndsWithItsLatestValues) {
  ScopedInstance hub;
  const unsigned hubPort = FreePort();
  ASSERT_NE(hubPort, 0u);
  hub.inst.StartServer("", "127.0.0.1", "", hubPort);
  std::atomic<int> departures{0};
  hub.inst.AddConnectionListener(false, [&](const wpi::nt::Event& event) {
    if (event.Is(EventFlags::kDisconnected)) ++departures;
  });
  // What the hub passes on of the program's text.
  auto hubText = hub.inst.GetStringTopic("/alert/text").Subscribe("");

  StallingProxy proxy(hubPort);
  ASSERT_NE(proxy.port(), 0u);
  ScopedInstance program;
  program.inst.SetServer("127.0.0.1", proxy.port());
  program.inst.StartClient4("program");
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
  EXPECT_EQ(departures.load(), 0) << "the hub let the old link go before the case was made";

  // Now the old connection ends too.
  proxy.ReleaseServerSides();
  ASSERT_TRUE(WaitUntil([&] { return departures.load() == 1; }));

  ScopedInstance fresh;
  fresh.inst.SetServer("127.0.0.1", hubPort);
  fresh.inst.StartClient4("fresh");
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

}  // namespace
