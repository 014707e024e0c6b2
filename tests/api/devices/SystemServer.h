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
  // The names of the topics that exist under `prefix`, sorted.
  std::vector<std::string> TopicNames(std::string_view prefix) const;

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

// Caller texts for the parts of topic names, which travel in the server's JSON text and so must
// be UTF-8: one valid text of every sequence length, then one of each kind that is not.
struct NameEncodingCase {
  std::string bytes;
  bool valid;
  const char* what;
};
inline const std::vector<NameEncodingCase>& NameEncodingCases() {
  static const std::vector<NameEncodingCase> cases = {
      {"\xC3\xA9lan \xE2\x82\xAC \xF0\x9F\x98\x80", true, "sequences of 2, 3 and 4 bytes"},
      {"cut \xE2\x82", false, "a sequence cut at the end"},
      {"\xF0\x9F\x98 cut", false, "a sequence cut before a letter"},
      {"over \xC0\xAF", false, "an overlong encoding"},
      {"over \xE0\x80\xAF", false, "an overlong encoding of 3 bytes"},
      {"half \xED\xA0\x80", false, "a surrogate"},
      {"byte \xFF", false, "the byte FF"},
      {"lone \x80", false, "a lone continuation byte"},
      // Within PYX_MAX_NAME_BYTES, but past the server's limit on topic names once each byte is
      // sent as a replacement character of three.
      {"many " + std::string(1400, '\xFF'), false, "bytes FF within the limit in bytes"},
  };
  return cases;
}

// Values set locally on the server reach the library's subscriber after a network round;
// these wait until the library reports something other than PYX_NO_DATA or the given check
// passes.
bool WaitForStatus(const std::function<int32_t()>& call, int32_t status);

}  // namespace devtest
