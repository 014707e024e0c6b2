#include "AlertRegistry.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "CallerText.h"
#include "pyx/nt/wire/TextMessages.h"
#include "pyx/platform/ByteBuffer.h"

namespace pyx::api {
namespace {

constexpr std::string_view kTextTopicSuffix = "/text";
constexpr std::string_view kActiveTopicSuffix = "/active";
// The longest topic name of an alert (group and name at their limit, a three-digit level, the
// longer suffix) is one that the server takes.
static_assert(kAlertTopicPrefix.size() + PYX_MAX_NAME_BYTES + std::string_view("/255/").size() +
                  kActiveTopicSuffix.size() <=
              pyx::nt::wire::kMaxTopicNameBytes);

void* LibraryAllocate(size_t size) {
  void* block = std::malloc(size);
  if (block == nullptr) pyx::util::AllocationFailed();
  return block;
}

// An empty text gives {null, 0} without calling `allocate`; false when `allocate` refused.
bool CopyToCallerString(std::string_view text, PYX_AllocateFunction allocate, PYX_String* out) {
  if (text.empty()) {
    *out = PYX_String{nullptr, 0};
    return true;
  }
  void* block = allocate != nullptr ? allocate(text.size()) : LibraryAllocate(text.size());
  if (block == nullptr) return false;
  std::memcpy(block, text.data(), text.size());
  *out = PYX_String{static_cast<const char*>(block), text.size()};
  return true;
}

}  // namespace

std::string FormatAlertKey(std::string_view group, std::string_view levelText,
                           std::string_view name) {
  std::string key;
  key.reserve(group.size() + levelText.size() + name.size() + 2);
  key.append(group).append("/").append(levelText).append("/").append(name);
  return key;
}

int32_t AlertRegistry::Create(std::string_view group, std::string_view name, std::string_view text,
                              int32_t level, PYX_Alert** out) {
  if (!FitsName(group, name) || !FitsValue(text.size())) {
    *out = nullptr;
    return PYX_ERR_VALUE;
  }
  int32_t clamped = level < 0 ? 0 : (level > kMaxAlertLevel ? kMaxAlertLevel : level);
  std::string key = FormatAlertKey(group, std::to_string(clamped), name);
  std::string base = std::string(kAlertTopicPrefix) + key;

  PYX_Alert* alert = nullptr;
  wpi::nt::StringTopic textTopic;
  wpi::nt::IntegerTopic activeTopic;
  {
    std::scoped_lock lock(m_mutex);
    textTopic = m_instance.GetStringTopic(base + std::string(kTextTopicSuffix));
    activeTopic = m_instance.GetIntegerTopic(base + std::string(kActiveTopicSuffix));
    if (!textTopic || !activeTopic) {  // the kit holds all the topics it can
      *out = nullptr;
      return PYX_ERR_VALUE;
    }
    if (wpi::nt::GetTopicUserValue(textTopic.GetHandle()) != 0) {
      *out = nullptr;
      return PYX_ERR_BUSY;
    }
    alert = new PYX_Alert;
    wpi::nt::SetTopicUserValue(textTopic.GetHandle(), reinterpret_cast<uintptr_t>(alert));
  }
  alert->key = std::move(key);
  alert->level = clamped;
  alert->text.assign(text);
  alert->group.assign(group);
  alert->name.assign(name);
  alert->textPublisher = textTopic.Publish();
  alert->activePublisher = activeTopic.Publish();
  if (!alert->textPublisher || !alert->activePublisher) {  // out of publisher handles
    std::scoped_lock lock(m_mutex);
    wpi::nt::SetTopicUserValue(textTopic.GetHandle(), 0);
    delete alert;  // with the publisher that was made, if one was
    *out = nullptr;
    return PYX_ERR_VALUE;
  }
  alert->textPublisher.Set(alert->text);
  alert->activePublisher.Set(0);
  *out = alert;
  return PYX_OK;
}

void AlertRegistry::Destroy(PYX_Alert* alert) {
  std::scoped_lock lock(m_mutex);
  wpi::nt::SetTopicUserValue(wpi::nt::GetTopicFromHandle(alert->textPublisher.GetHandle()), 0);
  // Active first, then text: both topics are withdrawn from the server.
  alert->activePublisher = wpi::nt::IntegerPublisher();
  alert->textPublisher = wpi::nt::StringPublisher();
  delete alert;
}

int32_t AlertRegistry::SetText(PYX_Alert& alert, std::string_view text) {
  if (!FitsValue(text.size())) return PYX_ERR_VALUE;
  // The topic is set under the alert's mutex so that texts reach it in the order of the calls.
  std::scoped_lock lock(alert.mutex);
  alert.text.assign(text);
  alert.textPublisher.Set(alert.text);
  return PYX_OK;
}

void AlertRegistry::SetActive(PYX_Alert& alert, bool active) {
  // The change and its topic value under one lock: two racing calls set the topic in the order
  // in which they changed the state, so the topic ends with the state that is read back.
  // `activeSince` stays atomic for the readers that take no lock.
  std::scoped_lock lock(alert.mutex);
  if (!active) {
    alert.activeSince.store(0);
    alert.activePublisher.Set(0);
    return;
  }
  if (alert.activeSince.load() != 0) return;  // keeps the first activation time
  // The kit's clock never reads 0 in practice; 1 keeps "0 = inactive" unambiguous anyway.
  int64_t now = wpi::nt::Now();
  if (now == 0) now = 1;
  alert.activeSince.store(now);
  alert.activePublisher.Set(now);
}

// The caller's allocation function may call back into this alert's exports: it runs on copies
// taken under the alert's mutex, never while the mutex is held.
int32_t AlertRegistry::CopyText(PYX_Alert& alert, PYX_String* out, PYX_AllocateFunction allocate) {
  std::string text;
  {
    std::scoped_lock lock(alert.mutex);
    text = alert.text;
  }
  PYX_String copy{};
  if (!CopyToCallerString(text, allocate, &copy)) return PYX_ERR_ALLOC;
  *out = copy;
  return PYX_OK;
}

int32_t AlertRegistry::CopyInfo(PYX_Alert& alert, PYX_AlertInfo* out,
                                PYX_AllocateFunction allocate) {
  std::string text;
  {
    std::scoped_lock lock(alert.mutex);
    text = alert.text;
  }
  // Field by field: on a refusal the copies already made stay in the record for the caller.
  // The group and the name are fixed at creation and need no lock.
  PYX_String copy{};
  if (!CopyToCallerString(text, allocate, &copy)) return PYX_ERR_ALLOC;
  out->text = copy;
  if (!CopyToCallerString(alert.group, allocate, &copy)) return PYX_ERR_ALLOC;
  out->group = copy;
  if (!CopyToCallerString(alert.name, allocate, &copy)) return PYX_ERR_ALLOC;
  out->name = copy;
  out->level = alert.level;
  out->activeSince = alert.activeSince.load();
  return PYX_OK;
}

}  // namespace pyx::api
