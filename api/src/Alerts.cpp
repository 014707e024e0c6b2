// The Alert family and PYX_PCM_Tokenize: argument checks, then the alert registry. An alert
// itself belongs to the program until it destroys it. Once the library is torn down an alert
// that the program kept stays valid to pass but does nothing: create, destroy and the setters
// give PYX_ERR_STATE, the getters PYX_NO_DATA with their outputs zeroed.

#include "AlertRegistry.h"
#include "CallerText.h"
#include "LibraryState.h"
#include "pyxcomm/pyxcomm.h"

using pyx::api::AlertRegistry;
using pyx::api::CallerText;
using pyx::api::LibraryAccess;

namespace {

// A getter's answer once the library is torn down.
template <typename Out>
int32_t NoData(Out* out) {
  *out = Out{};
  return PYX_NO_DATA;
}

}  // namespace

extern "C" {

PYX_EXPORT int32_t PYX_Alert_CreateAlert(const PYX_String* group, const PYX_String* name,
                                         const PYX_String* text, int32_t level, PYX_Alert** out) {
  if (out == nullptr) return PYX_ERR_NULL;
  LibraryAccess state;
  if (!state) {
    *out = nullptr;
    return PYX_ERR_STATE;
  }
  return state->Alerts().Create(CallerText(group), CallerText(name), CallerText(text), level, out);
}

PYX_EXPORT int32_t PYX_Alert_DestroyAlert(PYX_Alert* alert) {
  if (alert == nullptr) return PYX_ERR_NULL;
  LibraryAccess state;
  if (!state) return PYX_ERR_STATE;
  state->Alerts().Destroy(alert);
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Alert_SetAlertText(PYX_Alert* alert, const PYX_String* text) {
  if (alert == nullptr) return PYX_ERR_NULL;
  LibraryAccess state;
  if (!state) return PYX_ERR_STATE;
  return AlertRegistry::SetText(*alert, CallerText(text));
}

PYX_EXPORT int32_t PYX_Alert_SetAlertActive(PYX_Alert* alert, PYX_Bool active) {
  if (alert == nullptr) return PYX_ERR_NULL;
  LibraryAccess state;
  if (!state) return PYX_ERR_STATE;
  AlertRegistry::SetActive(*alert, active != 0);
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Alert_IsAlertActive(PYX_Alert* alert, PYX_Bool* active) {
  if (alert == nullptr || active == nullptr) return PYX_ERR_NULL;
  LibraryAccess state;
  if (!state) return NoData(active);
  *active = alert->activeSince.load() != 0 ? 1 : 0;
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Alert_GetAlertLevel(PYX_Alert* alert, int32_t* level) {
  if (alert == nullptr || level == nullptr) return PYX_ERR_NULL;
  LibraryAccess state;
  if (!state) return NoData(level);
  *level = alert->level;
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Alert_GetAlertText(PYX_Alert* alert, PYX_String* text) {
  if (alert == nullptr || text == nullptr) return PYX_ERR_NULL;
  LibraryAccess state;
  if (!state) return NoData(text);
  return AlertRegistry::CopyText(*alert, text, nullptr);
}

PYX_EXPORT int32_t PYX_Alert_GetAlertTextExternalAlloc(PYX_Alert* alert, PYX_String* text,
                                                       PYX_AllocateFunction allocate) {
  if (alert == nullptr || text == nullptr || allocate == nullptr) return PYX_ERR_NULL;
  LibraryAccess state;
  if (!state) return NoData(text);
  return AlertRegistry::CopyText(*alert, text, allocate);
}

PYX_EXPORT int32_t PYX_Alert_GetAlertInfo(PYX_Alert* alert, PYX_AlertInfo* info) {
  if (alert == nullptr || info == nullptr) return PYX_ERR_NULL;
  LibraryAccess state;
  if (!state) return NoData(info);
  return AlertRegistry::CopyInfo(*alert, info, nullptr);
}

PYX_EXPORT int32_t PYX_Alert_GetAlertInfoExternalAlloc(PYX_Alert* alert, PYX_AlertInfo* info,
                                                       PYX_AllocateFunction allocate) {
  if (alert == nullptr || info == nullptr || allocate == nullptr) return PYX_ERR_NULL;
  LibraryAccess state;
  if (!state) return NoData(info);
  return AlertRegistry::CopyInfo(*alert, info, allocate);
}

PYX_EXPORT int32_t PYX_PCM_Tokenize(void) { return PYX_OK; }

}  // extern "C"
