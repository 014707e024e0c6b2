// Many threads using one instance at once: sets, reads, publishers and subscribers coming and
// going, listeners added and removed, user values, while other instances are created and
// destroyed. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EventLog.h"
#include "TestRecord.h"
#include "pyx/nt/NetworkTableInstance.h"
#include "pyx/nt/ProtobufTopic.h"

namespace {

using wpi::nt::EventFlags;
using wpi::nt::NetworkTableInstance;

// Together these give the expected event count of the first test: 4 threads times 300 sets.
constexpr int kThreads = 4;
constexpr int kRounds = 300;

TEST(Concurrency, OneInstanceSharedByManyThreads) {
  auto inst = NetworkTableInstance::Create();
  auto shared = inst.GetIntegerTopic("/shared");
  auto sharedSub = shared.Subscribe(0);
  std::atomic<int> events{0};
  // Counts local value events on /shared; threads set the same numbers 0..299, so only
  // keepDuplicates (on the publishers) makes every set an event.
  inst.AddListener(sharedSub, EventFlags::kValueLocal, [&](const wpi::nt::Event&) { ++events; });
  wpi::nt::PubSubOptions keep;
  keep.keepDuplicates = true;

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto pub = shared.Publish(keep);
      // All threads publish on one protobuf topic, so its schema is registered while other threads
      // do the same.
      auto proto = inst.GetProtobufTopic<nt_test::TestRecord>("/proto").Publish();
      for (int i = 0; i < kRounds; ++i) {
        pub.Set(i);
        (void)sharedSub.Get();
        proto.Set({i, "x"});
        // i % 7 gives each thread seven topic names reused every seventh round, so publishers and
        // listeners on the same topic come and go repeatedly.
        auto own = inst.GetDoubleTopic("/t" + std::to_string(t) + "/" + std::to_string(i % 7));
        auto ownPub = own.Publish();
        ownPub.Set(i);
        // kImmediate makes the add itself queue events for what already exists, and the listener
        // is removed again later in the same round.
        auto listener = inst.AddListener(own, EventFlags::kImmediate | EventFlags::kValueAll,
                                         [](const wpi::nt::Event&) {});
        wpi::nt::SetTopicUserValue(own.GetHandle(), static_cast<uint64_t>(i));
        (void)wpi::nt::GetTopicUserValue(shared.GetHandle());
        (void)inst.GetTable("/")->GetSubTables();
        NetworkTableInstance::RemoveListener(listener);
      }
    });
  }
  // Creates and destroys 50 separate instances while the other threads work on inst.
  threads.emplace_back([] {
    for (int i = 0; i < 50; ++i) {
      auto other = NetworkTableInstance::Create();
      auto pub = other.GetStringTopic("/other").Publish();
      pub.Set("value");
      NetworkTableInstance::Destroy(other);
    }
  });
  for (auto& thread : threads) thread.join();
  // Listener events are delivered on another thread, so the count is read only once everything
  // queued has been delivered.
  nt_test::DrainListeners(inst.GetHandle());
  // Expects exactly 1200 events: none lost and none doubled by the concurrent publishers,
  // listeners and instances.
  EXPECT_EQ(events, kThreads * kRounds) << "every set delivered exactly once";
  EXPECT_TRUE(inst.HasSchema("proto:TestRecord.proto"));
  NetworkTableInstance::Destroy(inst);
}

// Four threads share one protobuf publisher for 200 sets in all; expects a single publish event on
// a topic under /.schema/, however the first sets interleave.
TEST(Concurrency, ProtobufPublisherSharedByThreadsRegistersTheSchemaOnce) {
  auto inst = NetworkTableInstance::Create();
  nt_test::EventLog schemaPublishes;
  const std::string_view prefixes[] = {"/.schema/"};
  inst.AddListener(prefixes, EventFlags::kPublish, schemaPublishes.Callback());
  auto pub = inst.GetProtobufTopic<nt_test::TestRecord>("/Netcomm/Console/ErrorInfo").Publish();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) pub.Set({t * 100 + i, "report"});
    });
  }
  for (auto& thread : threads) thread.join();
  nt_test::DrainListeners(inst.GetHandle());
  EXPECT_EQ(schemaPublishes.Size(), 1u);
  NetworkTableInstance::Destroy(inst);
}

}  // namespace
