// The Reporting family: name tests first (versions only), then the header's limits on the name
// and the text, then the publisher cache. Once the library is torn down reports go nowhere.

#include <string>
#include <string_view>

#include "CallerText.h"
#include "LibraryState.h"
#include "ReportingPublishers.h"
#include "pyx/nt/wire/TextMessages.h"
#include "pyxcomm/pyxcomm.h"

namespace {

using pyx::api::CallerText;
using pyx::api::FitsName;
using pyx::api::FitsValue;

// The longest report topic names (a name at its limit; for versions a three-digit type and a
// ten-digit id) are ones that the server takes.
static_assert(pyx::api::kUsageTopicPrefix.size() + PYX_MAX_NAME_BYTES <=
              pyx::nt::wire::kMaxTopicNameBytes);
static_assert(pyx::api::kVersionTopicPrefix.size() + std::string_view("255/4294967295/").size() +
                  PYX_MAX_NAME_BYTES <=
              pyx::nt::wire::kMaxTopicNameBytes);

// A version name is required and is one level of the topic name: no "/" in it.
bool ValidVersionName(const PYX_String* name) {
  if (name == nullptr || name->data == nullptr || name->length == 0) return false;
  return std::string_view(name->data, name->length).find('/') == std::string_view::npos;
}

int32_t Publish(const std::string& topic, std::string_view text) {
  if (!FitsValue(text.size())) return PYX_ERR_VALUE;
  pyx::api::LibraryAccess state;
  if (state && !state->Reporting().Publish(topic, text)) return PYX_ERR_VALUE;
  return PYX_OK;
}

int32_t PublishVersion(uint8_t type, uint32_t id, std::string_view name,
                       const PYX_String* version) {
  if (!FitsName(name)) return PYX_ERR_VALUE;
  return Publish(pyx::api::VersionTopicName(type, id, name), CallerText(version));
}

}  // namespace

extern "C" {

PYX_EXPORT int32_t PYX_Reporting_ReportUsage(const PYX_String* name, const PYX_String* value) {
  const std::string_view usage = CallerText(name);
  if (!FitsName(usage)) return PYX_ERR_VALUE;
  std::string topic(pyx::api::kUsageTopicPrefix);
  topic += usage;
  return Publish(topic, CallerText(value));
}

PYX_EXPORT int32_t PYX_Reporting_PublishVersion(const PYX_String* name, const PYX_String* version) {
  if (!ValidVersionName(name)) return PYX_ERR_NULL;
  return PublishVersion(pyx::api::kProgramVersionType, 0, CallerText(name), version);
}

PYX_EXPORT int32_t PYX_Reporting_PublishCanVersion(uint8_t type, uint32_t id,
                                                   const PYX_String* name,
                                                   const PYX_String* version) {
  if (!ValidVersionName(name)) return PYX_ERR_NULL;
  return PublishVersion(type, id, CallerText(name), version);
}

PYX_EXPORT int32_t PYX_Reporting_PublishWpilibVersion(const PYX_String* version) {
  return PublishVersion(pyx::api::kProgramVersionType, 0, pyx::api::kFrameworkVersionName, version);
}

}  // extern "C"
