// The instance table is destroyed at process exit after every object created on first use, so
// such objects can still release their handles on live instances.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "pyx/nt/NetworkTableInstance.h"

namespace {

using wpi::nt::NetworkTableInstance;

// A process-wide object created on first use, as the robot-program API keeps them. It is
// complete before it creates its instance, so its exit-time destructor is registered before
// any instance exists.
struct FirstUseHolder {
  FirstUseHolder() = default;
  void Fill() {
    inst = NetworkTableInstance::Create();
    pub = inst.GetIntegerTopic("/exit").Publish();
    pub.Set(1);
    listener = inst.AddListener(inst.GetTopic("/exit"), wpi::nt::EventFlags::kValueAll,
                                [](const wpi::nt::Event&) {});
  }
  FirstUseHolder(const FirstUseHolder&) = delete;
  FirstUseHolder& operator=(const FirstUseHolder&) = delete;
  ~FirstUseHolder() {
    bool alive = wpi::nt::GetInstanceFromHandle(pub.GetHandle()) == inst.GetHandle() &&
                 pub.GetTopic().Exists();
    NetworkTableInstance::RemoveListener(listener);
    std::fprintf(stderr, "instance alive at exit: %s\n", alive ? "yes" : "no");
  }

  NetworkTableInstance inst;
  wpi::nt::IntegerPublisher pub;
  wpi::nt::NT_Listener listener = 0;
};

FirstUseHolder& GetHolder() {
  static FirstUseHolder holder;
  return holder;
}

TEST(InstanceExit, ObjectsCreatedOnFirstUseReleaseOnALiveInstanceAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        GetHolder().Fill();
        GetHolder().pub.Set(2);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "instance alive at exit: yes");
}

TEST(InstanceExit, InstancesLeftAliveAreDestroyedAtExitWithTheirThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto inst = NetworkTableInstance::Create();
        auto topic = inst.GetIntegerTopic("/left");
        auto sub = topic.Subscribe(0);
        inst.AddListener(sub, wpi::nt::EventFlags::kValueLocal, [](const wpi::nt::Event&) {});
        topic.Publish().Set(1);
        std::fprintf(stderr, "leaving\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "leaving");
}

}  // namespace
