#include "SystemServer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace devtest {
namespace {

constexpr unsigned kSystemServerPort = 6810;

// The kit's server reports nothing when it cannot listen; a test that then waits ten seconds
// for a connection would hide the reason. Probe the port first.
void RequireFreePort() {
  // SO_REUSEADDR lets a port left in TIME_WAIT still count as free, so only a process actually
  // bound to it fails the probe. The probe socket is closed before the server binds.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kSystemServerPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  if (!bound) {
    std::fprintf(stderr,
                 "FATAL: TCP port %u on 127.0.0.1 is held by another process (%s); these tests "
                 "need it for their NT4 system server\n",
                 kSystemServerPort, std::strerror(errno));
    // Ends the whole program at once rather than letting each test fail on its own.
    std::exit(2);
  }
}

}  // namespace

// The condition is checked first, and then again every 5 ms. A zero timeout still gives one check.
// After the deadline passes, one more check runs before false is returned.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Points at text's bytes without copying them or adding a terminator, so it is valid only while
// text's storage lives.
PYX_String Str(std::string_view text) { return PYX_String{text.data(), text.size()}; }

SystemServer& SystemServer::Get() {
  // Built on the first call, so the first test pays for the setup; never deleted, so no destructor
  // runs at exit.
  static SystemServer* server = new SystemServer();  // lives until the process ends
  return *server;
}

SystemServer::SystemServer() {
  // Probing before StartServer surfaces a held port as a clear message instead of a connection
  // timeout.
  RequireFreePort();
  m_instance = wpi::nt::NetworkTableInstance::Create();
  m_instance.StartServer("", "127.0.0.1", "", kSystemServerPort);
  const std::string_view prefixes[] = {"/io/", "/Netcomm/", "/sys/", "/imu/"};
  // The listener is added before PYX_Initialize so that values the library publishes as soon as it
  // connects are recorded too.
  m_instance.AddListener(std::span<const std::string_view>(prefixes),
                         wpi::nt::EventFlags::kValueAll, [this](const wpi::nt::Event& event) {
                           const auto* data = event.GetValueEventData();
                           // Events without value data, such as topic announcements, are skipped.
                           if (data == nullptr) return;
                           std::scoped_lock lock(m_mutex);
                           // Appended per topic name in arrival order, until TakeValues drains
                           // them.
                           m_values[wpi::nt::GetTopicName(data->topic)].push_back(data->value);
                         });
  PYX_String identity = Str("DeviceTests");
  if (PYX_Initialize(&identity) != PYX_OK) {
    std::fprintf(stderr, "FATAL: PYX_Initialize refused the identity\n");
    std::exit(2);
  }
  // Waits until the server sees at least one connection, so every test starts with the library's
  // client online.
  if (!WaitUntil([&] { return !wpi::nt::GetConnections(m_instance.GetHandle()).empty(); })) {
    std::fprintf(stderr, "FATAL: the library's client did not connect to 127.0.0.1:%u\n",
                 kSystemServerPort);
    std::exit(2);
  }
}

// Creates a topic's publisher on first use and returns the same one afterwards. A later call with
// another type reuses the first publisher, so a name keeps its first type until Unpublish.
wpi::nt::NT_Publisher SystemServer::PublisherFor(const std::string& name, wpi::nt::NT_Type type,
                                                 std::string_view typeString) {
  std::scoped_lock lock(m_mutex);
  auto it = m_publishers.find(name);
  if (it != m_publishers.end()) return it->second;
  wpi::nt::NT_Publisher publisher =
      wpi::nt::Publish(wpi::nt::GetTopic(m_instance.GetHandle(), name), type, typeString);
  m_publishers.emplace(name, publisher);
  return publisher;
}

void SystemServer::SetDouble(const std::string& name, double value) {
  wpi::nt::SetEntryValue(PublisherFor(name, wpi::nt::NT_DOUBLE, "double"),
                         wpi::nt::Value::MakeDouble(value));
}

void SystemServer::SetInteger(const std::string& name, int64_t value) {
  wpi::nt::SetEntryValue(PublisherFor(name, wpi::nt::NT_INTEGER, "int"),
                         wpi::nt::Value::MakeInteger(value));
}

void SystemServer::SetString(const std::string& name, std::string_view value) {
  wpi::nt::SetEntryValue(PublisherFor(name, wpi::nt::NT_STRING, "string"),
                         wpi::nt::Value::MakeString(value));
}

void SystemServer::SetDoubleArray(const std::string& name, std::span<const double> value) {
  wpi::nt::SetEntryValue(PublisherFor(name, wpi::nt::NT_DOUBLE_ARRAY, "double[]"),
                         wpi::nt::Value::MakeDoubleArray(value));
}

void SystemServer::SetRaw(const std::string& name, std::string_view typeString,
                          std::span<const uint8_t> value) {
  wpi::nt::SetEntryValue(PublisherFor(name, wpi::nt::NT_RAW, typeString),
                         wpi::nt::Value::MakeRaw(value));
}

void SystemServer::Unpublish(const std::string& name) {
  std::scoped_lock lock(m_mutex);
  auto it = m_publishers.find(name);
  if (it == m_publishers.end()) return;
  // Releasing the publisher lets the topic disappear from the server. A later Set on the name
  // creates a new publisher, possibly with another type.
  wpi::nt::Release(it->second);
  m_publishers.erase(it);
}

bool SystemServer::Exists(const std::string& name) const {
  return wpi::nt::GetTopicExists(wpi::nt::GetTopic(m_instance.GetHandle(), name));
}

std::string SystemServer::TypeString(const std::string& name) const {
  return wpi::nt::GetTopicTypeString(wpi::nt::GetTopic(m_instance.GetHandle(), name));
}

wpi::nt::Value SystemServer::Latest(const std::string& name) const {
  // Returns an invalid Value when the topic has none yet, which WaitForValue checks for.
  return wpi::nt::GetEntryValue(wpi::nt::GetTopic(m_instance.GetHandle(), name));
}

bool SystemServer::WaitForValue(const std::string& name,
                                const std::function<bool(const wpi::nt::Value&)>& check,
                                std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        // Existence is checked first so that a removed topic does not match on a value it once
        // had.
        if (!Exists(name)) return false;
        wpi::nt::Value value = Latest(name);
        return value.IsValid() && check(value);
      },
      timeout);
}

bool SystemServer::WaitForInteger(const std::string& name, int64_t value) const {
  return WaitForValue(
      name, [&](const wpi::nt::Value& v) { return v.IsInteger() && v.GetInteger() == value; });
}

bool SystemServer::WaitForString(const std::string& name, std::string_view value) const {
  return WaitForValue(
      name, [&](const wpi::nt::Value& v) { return v.IsString() && v.GetString() == value; });
}

bool SystemServer::WaitForDouble(const std::string& name, double value) const {
  return WaitForValue(
      name, [&](const wpi::nt::Value& v) { return v.IsDouble() && v.GetDouble() == value; });
}

bool SystemServer::WaitForRaw(const std::string& name, std::span<const uint8_t> value) const {
  return WaitForValue(name, [&](const wpi::nt::Value& v) {
    auto raw = v.GetRaw();
    // Both the length and the bytes must match, so an empty value matches only an empty raw value.
    return v.IsRaw() && std::equal(raw.begin(), raw.end(), value.begin(), value.end());
  });
}

bool SystemServer::WaitUntilGone(const std::string& name) const {
  // Polls until the server no longer lists the topic, for example after the library closes a
  // channel.
  return WaitUntil([&] { return !Exists(name); });
}

std::vector<std::string> SystemServer::TopicNames(std::string_view prefix) const {
  std::vector<std::string> names;
  for (const wpi::nt::TopicInfo& info : m_instance.GetTopicInfo(prefix)) names.push_back(info.name);
  // Sorted so that callers can compare the list against a fixed expected order.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<wpi::nt::Value> SystemServer::TakeValues(const std::string& name) {
  std::scoped_lock lock(m_mutex);
  // Returns the values recorded since the last take and leaves the list empty. An unknown name
  // gives an empty list.
  return std::exchange(m_values[name], {});
}

bool WaitForStatus(const std::function<int32_t()>& call, int32_t status) {
  // Repeats the call until it returns status; any other status just means polling again until the
  // timeout.
  return WaitUntil([&] { return call() == status; });
}

}  // namespace devtest
