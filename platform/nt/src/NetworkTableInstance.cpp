/*
 * Wraps instance-level calls: a topic's instance is recovered from its handle, a multi-subscriber
 * subscribes to its prefixes when constructed, and topic and table lookups turn handles and keys
 * into wrapper objects.
 */
#include "pyx/nt/NetworkTableInstance.h"

namespace wpi::nt {

NetworkTableInstance Topic::GetInstance() const {
  return NetworkTableInstance(GetInstanceFromHandle(m_handle));
}

MultiSubscriber::MultiSubscriber(const NetworkTableInstance& inst,
                                 std::span<const std::string_view> prefixes,
                                 const PubSubOptions& options)
    : m_handle(SubscribeMultiple(inst.GetHandle(), prefixes, options)) {}

std::vector<Topic> NetworkTableInstance::GetTopics(std::string_view prefix, unsigned types) const {
  std::vector<Topic> topics;
  for (NT_Topic handle : ::wpi::nt::GetTopics(m_handle, prefix, types)) {
    topics.emplace_back(handle);
  }
  return topics;
}

std::shared_ptr<NetworkTable> NetworkTableInstance::GetTable(std::string_view key) const {
  std::string path;
  // A key without a leading separator gets one, so a key with or without it names the same table
  // path.
  if (!key.starts_with(NetworkTable::kPathSeparator)) path += NetworkTable::kPathSeparator;
  path += key;
  return std::make_shared<NetworkTable>(m_handle, path);
}

}  // namespace wpi::nt
