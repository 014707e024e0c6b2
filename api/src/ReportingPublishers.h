#pragma once

// Usage and version reports: one string topic per report key, under
// "/Netcomm/Reporting/Usage/" and "/Netcomm/Reporting/Versions/<type>/<id>/<name>". Publishers
// are made on the first report to a topic and kept until exit, so a report topic stays
// published with its latest text.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pyx/nt/NetworkTableInstance.h"

namespace pyx::api {

inline constexpr std::string_view kUsageTopicPrefix = "/Netcomm/Reporting/Usage/";
inline constexpr std::string_view kVersionTopicPrefix = "/Netcomm/Reporting/Versions/";
inline constexpr uint8_t kProgramVersionType = 31;  // the robot program's own software
inline constexpr std::string_view kFrameworkVersionName = "WPILib";

std::string VersionTopicName(uint8_t type, uint32_t id, std::string_view name);

// Made by the first report and kept by the library's owner (LibraryState.h).
class ReportingPublishers {
 public:
  explicit ReportingPublishers(wpi::nt::NetworkTableInstance instance) : m_instance(instance) {}
  // The mutex is held across look-up, creation and set: two first reports to one topic make
  // one publisher, and reports are set in the order they take the mutex. False, with nothing
  // kept, when the kit refuses a new topic's topic or publisher (it holds all it can).
  bool Publish(const std::string& topic, std::string_view text);

 private:
  wpi::nt::NetworkTableInstance m_instance;
  std::mutex m_mutex;
  std::unordered_map<std::string, wpi::nt::StringPublisher> m_publishers;
};

}  // namespace pyx::api
