#pragma once

// The system server of the device-family tests: our kit's NT4 server on 127.0.0.1:6810 in the
// test process (a copy of the kit linked into the test, separate from the one hidden inside
// the library under test, so the two meet only over loopback). It plays the controller's
// services: it publishes what they would (channel data, IMU samples, battery, ...) and reads
// back what the library publishes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pyx/nt/NetworkTableInstance.h"
#include "pyxcomm/pyxcomm.h"

namespace devtest {

// Generous: only a broken library or kit waits this long.
inline constexpr std::chrono::seconds kTimeout{10};

// Polls `condition` every few milliseconds until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = kTimeout);

// A PYX_String over a literal or a std::string (no copy).
PYX_String Str(std::string_view text);

class SystemServer {
 public:
  // The server, started on first use; the library's client is started (identity
  // "DeviceTests") and connected before this returns. A held port fails the test program with
  // a clear message.
  static SystemServer& Get();

  wpi::nt::NetworkTableInstance Instance() const { return m_instance; }

  // Values as the controller's services publish them; a topic keeps its first type until
  // Unpublish.
  void SetDouble(const std::string& name, double value);
  void SetInteger(const std::string& name, int64_t value);
  void SetString(const std::string& name, std::string_view value);
  void SetDoubleArray(const std::string& name, std::span<const double> value);
  void SetRaw(const std::string& name, std::string_view typeString, std::span<const uint8_t> value);
  void Unpublish(const std::string& name);

  // What the library published, as the server sees it.
  bool Exists(const std::string& name) const;
  std::string TypeString(const std::string& name) const;
  wpi::nt::Value Latest(const std::string& name) const;
  // Waits until the topic exists with a value for which `check` holds.
  bool WaitForValue(const std::string& name,
                    const std::function<bool(const wpi::nt::Value&)>& check,
                    std::chrono::milliseconds timeout = kTimeout) const;
  bool WaitForInteger(const std::string& name, int64_t value) const;
  bool WaitForString(const std::string& name, std::string_view value) const;
  bool WaitForDouble(const std::string& name, double value) const;
  bool WaitForRaw(const std::string& name, std::span<const uint8_t> value) const;
  bool WaitUntilGone(const std::string& name) const;

  // Every value of a topic that arrived since the last Take, in order (the library's topics
  // under "/io/" and "/Netcomm/" and "/sys/" and "/imu/").
  std::vector<wpi::nt::Value> TakeValues(const std::string& name);

 private:
  SystemServer();

  // Waits for the client's values to reach the server: the library flushes only periodically.
  wpi::nt::NT_Publisher PublisherFor(const std::string& name, wpi::nt::NT_Type type,
                                     std::string_view typeString);

  wpi::nt::NetworkTableInstance m_instance;
  std::mutex m_mutex;
  std::map<std::string, wpi::nt::NT_Publisher> m_publishers;
  std::map<std::string, std::vector<wpi::nt::Value>> m_values;
};

// Values set locally on the server reach the library's subscriber after a network round;
// these wait until the library reports something other than PYX_NO_DATA or the given check
// passes.
bool WaitForStatus(const std::function<int32_t()>& call, int32_t status);

}  // namespace devtest
