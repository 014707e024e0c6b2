#pragma once

// A table: the topics under a path, seen as keys (topics directly under it) and sub-tables
// (the next path segment of deeper topics). Only topics that exist are listed.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pyx/nt/NtTypes.h"
#include "pyx/nt/Topic.h"
#include "pyx/nt/TypedTopics.h"
#include "pyx/nt/Value.h"

namespace wpi::nt {

class NetworkTableInstance;

class NetworkTable {
 public:
  static constexpr char kPathSeparator = '/';

  // `path` without a trailing separator: "" is the root, "/a/b" a table.
  NetworkTable(NT_Inst inst, std::string_view path);

  const std::string& GetPath() const noexcept { return m_path; }
  NetworkTableInstance GetInstance() const;
  std::shared_ptr<NetworkTable> GetSubTable(std::string_view key) const;

  Topic GetTopic(std::string_view key) const;
  BooleanTopic GetBooleanTopic(std::string_view key) const { return BooleanTopic(GetTopic(key)); }
  IntegerTopic GetIntegerTopic(std::string_view key) const { return IntegerTopic(GetTopic(key)); }
  DoubleTopic GetDoubleTopic(std::string_view key) const { return DoubleTopic(GetTopic(key)); }
  StringTopic GetStringTopic(std::string_view key) const { return StringTopic(GetTopic(key)); }
  RawTopic GetRawTopic(std::string_view key) const { return RawTopic(GetTopic(key)); }

  // Names of the keys directly under this table whose type is in `types` (an OR of type
  // codes, 0 for all), in ascending byte order.
  std::vector<std::string> GetKeys(unsigned types = 0) const;
  // Names of the sub-tables, in ascending byte order.
  std::vector<std::string> GetSubTables() const;
  bool ContainsKey(std::string_view key) const;
  bool ContainsSubTable(std::string_view key) const;

  // The key's latest value (NT_UNASSIGNED when none).
  Value GetValue(std::string_view key) const;
  // The key's latest string, or the default when it holds none.
  std::string GetString(std::string_view key, std::string_view defaultValue) const;

 private:
  std::string PathOf(std::string_view key) const;

  NT_Inst m_inst;
  std::string m_path;
};

}  // namespace wpi::nt
