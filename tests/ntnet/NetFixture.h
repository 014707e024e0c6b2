#pragma once

// A server instance and two client instances of the kit in one process, over loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "ScopedListener.h"
#include "pyx/nt/NetworkTableInstance.h"

namespace ntnet_test {

// Generous: only a broken kit waits this long.
inline constexpr std::chrono::seconds kWaitTimeout{10};

// An instance that goes with the test's scope, also when an assertion ends it early: declared
// after what its listeners and its client's server use, it goes before them.
struct ScopedInstance {
  wpi::nt::NetworkTableInstance inst = wpi::nt::NetworkTableInstance::Create();
  ScopedInstance() = default;
  ScopedInstance(const ScopedInstance&) = delete;
  ScopedInstance& operator=(const ScopedInstance&) = delete;
  ~ScopedInstance() { wpi::nt::NetworkTableInstance::Destroy(inst); }
};

// How many of an instance's connections have ended while the object lived. Its listener goes
// with it, before the count does.
class DisconnectCount {
 public:
  explicit DisconnectCount(wpi::nt::NetworkTableInstance inst)
      : m_listener{inst.AddConnectionListener(false, [this](const wpi::nt::Event& event) {
          if (event.Is(wpi::nt::EventFlags::kDisconnected)) ++m_count;
        })} {}
  int load() const { return m_count.load(); }

 private:
  std::atomic<int> m_count{0};
  nt_test::ScopedListener m_listener;
};

// A TCP port on the loopback address that nothing listens on right now.
unsigned FreePort();

// Polls `done` until it holds or the timeout passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWaitTimeout);

class NetFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void StartServer();
  void StopServer();
  // Starts a client instance pointed at the server and waits until it is connected.
  void StartClient(wpi::nt::NetworkTableInstance inst, std::string_view identity);

  unsigned port = 0;
  wpi::nt::NetworkTableInstance server;
  wpi::nt::NetworkTableInstance clientA = wpi::nt::NetworkTableInstance::Create();
  wpi::nt::NetworkTableInstance clientB = wpi::nt::NetworkTableInstance::Create();
};

}  // namespace ntnet_test
