#pragma once

// What the C interface's tests share: running a case in a child process (the interface's
// state is process-wide, so every case that needs it fresh gets a process of its own), and a
// real NT4 server of our kit on the system server's port, 6810, that plays the system server.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pyx/nt/NetworkTableInstance.h"
#include "pyxcomm/pyxcomm.h"

namespace api_test {

// Generous: only a broken library waits this long.
inline constexpr std::chrono::seconds kWaitTimeout{15};
inline constexpr unsigned kSystemServerPort = 6810;

// Polls `done` until it holds or the timeout passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kWaitTimeout);

// Runs `body` in a forked child that ends with exit() (so the interface's exit-time
// destructors run too) and expects it to exit with 0 within `timeout`. Failures inside the
// child are printed by the child and make its exit code 1. Call it before this process starts
// any thread.
void RunInChild(const std::function<void()>& body,
                std::chrono::seconds timeout = std::chrono::seconds(90));

// Waits for a child's exit; its exit code, or -1 when it did not end in time (it is then
// killed) or was killed by a signal.
int WaitForChild(int pid, std::chrono::seconds timeout);

// Fails with a clear message when another process holds the system server's port.
void ExpectSystemServerPortFree();

PYX_String Text(std::string_view text);

// The system server: our kit's NT4 server on 127.0.0.1:6810; its own local client publishes
// and subscribes what the system server does.
class SystemServer {
 public:
  SystemServer();
  ~SystemServer();
  SystemServer(const SystemServer&) = delete;
  SystemServer& operator=(const SystemServer&) = delete;

  wpi::nt::NetworkTableInstance& Instance() { return m_instance; }
  // Waits until some client (the interface's) is connected.
  bool WaitForClient();
  // Waits until a topic exists (is published by someone) on the server.
  bool WaitForTopic(std::string_view name);

 private:
  wpi::nt::NetworkTableInstance m_instance;
};

// Every value of one topic that reaches the server, in order.
class ValueLog {
 public:
  ValueLog(wpi::nt::NetworkTableInstance& server, std::string_view topic);
  ~ValueLog();
  ValueLog(const ValueLog&) = delete;
  ValueLog& operator=(const ValueLog&) = delete;

  std::vector<wpi::nt::Value> Values() const;
  bool WaitForCount(size_t count) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> m_shared;
  wpi::nt::NT_Subscriber m_subscriber = 0;
  wpi::nt::NT_Listener m_listener = 0;
};

}  // namespace api_test
