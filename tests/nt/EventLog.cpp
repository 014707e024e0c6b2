/*
 * Waits for an instance's listener thread to deliver everything queued before the call by sending
 * a marker value through a listener of its own.
 */
#include "EventLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "pyx/nt/NetworkTableInstance.h"

namespace nt_test {

void DrainListeners(wpi::nt::NT_Inst inst) {
  static std::atomic<int> counter{0};
  wpi::nt::NetworkTableInstance instance(inst);
  // The counter gives every call its own topic, so a marker of an earlier call cannot satisfy this
  // one.
  auto topic = instance.GetIntegerTopic("/.drain/" + std::to_string(counter++));
  auto publisher = topic.Publish();
  auto subscriber = topic.Subscribe(0);
  EventLog log;
  wpi::nt::NT_Listener listener =
      instance.AddListener(subscriber, wpi::nt::EventFlags::kValueLocal, log.Callback());
  publisher.Set(1);
  EXPECT_TRUE(log.WaitFor(1));
  wpi::nt::NetworkTableInstance::RemoveListener(listener);
}

}  // namespace nt_test
