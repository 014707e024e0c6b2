// The Reporting family: name tests first (versions only), then the publisher cache. Once the
// library is torn down reports go nowhere.

#include <string>
#include <string_view>

#include "LibraryState.h"
#include "ReportingPublishers.h"
#include "pyxcomm/pyxcomm.h"

namespace {

// A null record or a null data pointer is the empty text; the bytes are taken as they are.
std::string_view TextOf(const PYX_String* text) {
  if (text == nullptr || text->data == nullptr) return {};
  return {text->data, text->length};
}

// A version name is required and is one level of the topic name: no "/" in it.
bool ValidVersionName(const PYX_String* name) {
  if (name == nullptr || name->data == nullptr || name->length == 0) return false;
  return std::string_view(name->data, name->length).find('/') == std::string_view::npos;
}

void Publish(const std::string& topic, std::string_view text) {
  if (pyx::api::LibraryAccess state; state) state->Reporting().Publish(topic, text);
}

int32_t PublishVersion(uint8_t type, uint32_t id, std::string_view name,
                       const PYX_String* version) {
  Publish(pyx::api::VersionTopicName(type, id, name), TextOf(version));
  return PYX_OK;
}

}  // namespace

extern "C" {

PYX_EXPORT int32_t PYX_Reporting_ReportUsage(const PYX_String* name, const PYX_String* value) {
  std::string topic(pyx::api::kUsageTopicPrefix);
  topic += TextOf(name);
  Publish(topic, TextOf(value));
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Reporting_PublishVersion(const PYX_String* name, const PYX_String* version) {
  if (!ValidVersionName(name)) return PYX_ERR_NULL;
  return PublishVersion(pyx::api::kProgramVersionType, 0, TextOf(name), version);
}

PYX_EXPORT int32_t PYX_Reporting_PublishCanVersion(uint8_t type, uint32_t id,
                                                   const PYX_String* name,
                                                   const PYX_String* version) {
  if (!ValidVersionName(name)) return PYX_ERR_NULL;
  return PublishVersion(type, id, TextOf(name), version);
}

PYX_EXPORT int32_t PYX_Reporting_PublishWpilibVersion(const PYX_String* version) {
  return PublishVersion(pyx::api::kProgramVersionType, 0, pyx::api::kFrameworkVersionName, version);
}

}  // extern "C"
