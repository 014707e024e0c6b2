// The SimSystemServer family of the C interface.

#include <optional>
#include <string_view>

#include "PyxSimSystemServer.h"
#include "pyxcomm/pyxcomm.h"

extern "C" {

PYX_EXPORT int32_t PYX_SimSystemServer_Initialize(void) { return pyx::InitializeSimSystemServer(); }

PYX_EXPORT int32_t PYX_SimSystemServer_SetBatteryVoltage(double volts) {
  return pyx::SetSimServerBatteryVoltage(volts);
}

PYX_EXPORT int32_t PYX_SimSystemServer_SetTeam(const PYX_String* team) {
  // A missing record or text is the empty team text; the bytes are taken as they are.
  std::optional<std::string_view> text;
  if (team != nullptr && team->data != nullptr) {
    text = std::string_view{team->data, team->length};
    // The server refuses a value that no message to its clients can carry.
    if (text->size() > PYX_MAX_VALUE_BYTES) return PYX_ERR_VALUE;
  }
  return pyx::SetSimServerTeam(text);
}

}  // extern "C"
