/*
 * A view of one path in an instance's topic namespace, holding only the instance handle and the
 * path. A key and a table path are joined with kPathSeparator. The listing calls query topic info
 * under the prefix "path/" and look at the rest of each name: if it has no separator it is a key
 * of this table, and if it has one it begins a subtable. Results pass through std::set, so they
 * come back sorted and without duplicates.
 */
#include "pyx/nt/NetworkTable.h"

#include <algorithm>
#include <set>

#include "pyx/nt/NetworkTableInstance.h"

namespace wpi::nt {

// Trailing separators are stripped, so "/SmartDashboard/" and "/SmartDashboard" name the same
// table. "/" becomes an empty path, which makes PathOf("x") give "/x".
NetworkTable::NetworkTable(NT_Inst inst, std::string_view path) : m_inst(inst), m_path(path) {
  while (!m_path.empty() && m_path.back() == kPathSeparator) m_path.pop_back();
}

NetworkTableInstance NetworkTable::GetInstance() const { return NetworkTableInstance(m_inst); }

std::string NetworkTable::PathOf(std::string_view key) const {
  std::string path = m_path;
  path += kPathSeparator;
  path += key;
  return path;
}

std::shared_ptr<NetworkTable> NetworkTable::GetSubTable(std::string_view key) const {
  return std::make_shared<NetworkTable>(m_inst, PathOf(key));
}

Topic NetworkTable::GetTopic(std::string_view key) const {
  return Topic(::wpi::nt::GetTopic(m_inst, PathOf(key)));
}

// With prefix "/a/", topic "/a/x" gives key "x", while "/a/b/y" is skipped because it lies in a
// subtable. A topic named exactly "/a/" leaves an empty rest and is skipped too.
std::vector<std::string> NetworkTable::GetKeys(unsigned types) const {
  const std::string prefix = m_path + kPathSeparator;
  std::set<std::string> keys;
  for (const TopicInfo& info : GetTopicInfo(m_inst, prefix, types)) {
    std::string_view rest = std::string_view(info.name).substr(prefix.size());
    if (!rest.empty() && rest.find(kPathSeparator) == std::string_view::npos) {
      keys.emplace(rest);
    }
  }
  return {keys.begin(), keys.end()};
}

// Topics "/a/b/y" and "/a/b/z" under prefix "/a/" both give "b", and the set keeps it once.
std::vector<std::string> NetworkTable::GetSubTables() const {
  const std::string prefix = m_path + kPathSeparator;
  std::set<std::string> tables;
  for (const TopicInfo& info : GetTopicInfo(m_inst, prefix, 0)) {
    std::string_view rest = std::string_view(info.name).substr(prefix.size());
    size_t end = rest.find(kPathSeparator);
    if (end != std::string_view::npos) tables.emplace(rest.substr(0, end));
  }
  return {tables.begin(), tables.end()};
}

// An empty key is refused before any lookup; otherwise PathOf would name the table path itself
// followed by a separator.
bool NetworkTable::ContainsKey(std::string_view key) const {
  return !key.empty() && GetTopicExists(::wpi::nt::GetTopic(m_inst, PathOf(key)));
}

// True when any topic lies under "path/key/", whatever its type.
bool NetworkTable::ContainsSubTable(std::string_view key) const {
  return !GetTopics(m_inst, PathOf(key) + kPathSeparator, 0).empty();
}

Value NetworkTable::GetValue(std::string_view key) const {
  return GetEntryValue(::wpi::nt::GetTopic(m_inst, PathOf(key)));
}

// The default is returned both when there is no value and when the value is not a string.
std::string NetworkTable::GetString(std::string_view key, std::string_view defaultValue) const {
  Value value = GetValue(key);
  return std::string(value.IsString() ? value.GetString() : defaultValue);
}

}  // namespace wpi::nt
