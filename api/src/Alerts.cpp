// The Alert family and PYX_PCM_Tokenize: argument checks, then the alert registry. An alert
// itself belongs to the program until it destroys it. Once the library is torn down no alert is
// created or destroyed (PYX_ERR_STATE); an alert's own exports go on working, its topics gone
// with the instance.

#include <string_view>

#include "AlertRegistry.h"
#include "LibraryState.h"
#include "pyxcomm/pyxcomm.h"

namespace {

// Texts are optional: a null record or a null data pointer is the empty text.
std::string_view TextOf(const PYX_String* text) {
  if (text == nullptr || text->data == nullptr) return {};
  return {text->data, text->length};
}

}  // namespace

extern "C" {

PYX_EXPORT int32_t PYX_Alert_CreateAlert(const PYX_String* group, const PYX_String* name,
                                         const PYX_String* text, int32_t level, PYX_Alert** out) {
  if (out == nullptr) return PYX_ERR_NULL;
  pyx::api::LibraryAccess state;
  if (!state) {
    *out = nullptr;
    return PYX_ERR_STATE;
  }
  return state->Alerts().Create(TextOf(group), TextOf(name), TextOf(text), level, out);
}

PYX_EXPORT int32_t PYX_Alert_DestroyAlert(PYX_Alert* alert) {
  if (alert == nullptr) return PYX_ERR_NULL;
  pyx::api::LibraryAccess state;
  if (!state) return PYX_ERR_STATE;
  state->Alerts().Destroy(alert);
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Alert_SetAlertText(PYX_Alert* alert, const PYX_String* text) {
  if (alert == nullptr) return PYX_ERR_NULL;
  pyx::api::AlertRegistry::SetText(*alert, TextOf(text));
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Alert_SetAlertActive(PYX_Alert* alert, PYX_Bool active) {
  if (alert == nullptr) return PYX_ERR_NULL;
  pyx::api::AlertRegistry::SetActive(*alert, active != 0);
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Alert_IsAlertActive(PYX_Alert* alert, PYX_Bool* active) {
  if (alert == nullptr || active == nullptr) return PYX_ERR_NULL;
  *active = alert->activeSince.load() != 0 ? 1 : 0;
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Alert_GetAlertLevel(PYX_Alert* alert, int32_t* level) {
  if (alert == nullptr || level == nullptr) return PYX_ERR_NULL;
  *level = alert->level;
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Alert_GetAlertText(PYX_Alert* alert, PYX_String* text) {
  if (alert == nullptr || text == nullptr) return PYX_ERR_NULL;
  return pyx::api::AlertRegistry::CopyText(*alert, text, nullptr);
}

PYX_EXPORT int32_t PYX_Alert_GetAlertTextExternalAlloc(PYX_Alert* alert, PYX_String* text,
                                                       PYX_AllocateFunction allocate) {
  if (alert == nullptr || text == nullptr || allocate == nullptr) return PYX_ERR_NULL;
  return pyx::api::AlertRegistry::CopyText(*alert, text, allocate);
}

PYX_EXPORT int32_t PYX_Alert_GetAlertInfo(PYX_Alert* alert, PYX_AlertInfo* info) {
  if (alert == nullptr || info == nullptr) return PYX_ERR_NULL;
  return pyx::api::AlertRegistry::CopyInfo(*alert, info, nullptr);
}

PYX_EXPORT int32_t PYX_Alert_GetAlertInfoExternalAlloc(PYX_Alert* alert, PYX_AlertInfo* info,
                                                       PYX_AllocateFunction allocate) {
  if (alert == nullptr || info == nullptr || allocate == nullptr) return PYX_ERR_NULL;
  return pyx::api::AlertRegistry::CopyInfo(*alert, info, allocate);
}

PYX_EXPORT int32_t PYX_PCM_Tokenize(void) { return PYX_OK; }

}  // extern "C"
