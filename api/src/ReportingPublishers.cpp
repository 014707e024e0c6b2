/*
 * Caches one string publisher per report topic on the shared instance, creating it on first report
 * and setting each later text on it.
 */
#include "ReportingPublishers.h"

namespace pyx::api {

// Example: type 31, id 0, name "WPILib" gives "/Netcomm/Reporting/Versions/31/0/WPILib"; the type
// is written as a decimal number, not as a character.
std::string VersionTopicName(uint8_t type, uint32_t id, std::string_view name) {
  std::string topic(kVersionTopicPrefix);
  topic.append(std::to_string(type)).append("/").append(std::to_string(id)).append("/");
  topic.append(name);
  return topic;
}

bool ReportingPublishers::Publish(const std::string& topic, std::string_view text) {
  std::scoped_lock lock(m_mutex);
  auto it = m_publishers.find(topic);
  if (it == m_publishers.end()) {
    wpi::nt::StringPublisher publisher = m_instance.GetStringTopic(topic).Publish();
    if (!publisher) return false;
    it = m_publishers.emplace(topic, std::move(publisher)).first;
  }
  it->second.Set(text);
  return true;
}

}  // namespace pyx::api
