// Console exports: null texts are empty; only a line past the header's value limit is refused
// (report texts are cut far below it). Once the library is torn down they do nothing.

#include "CallerText.h"
#include "ConsolePublishers.h"
#include "LibraryState.h"
#include "pyxcomm/pyxcomm.h"

using pyx::api::CallerText;
using pyx::api::FitsValue;
using pyx::api::LibraryAccess;

extern "C" {

PYX_EXPORT int32_t PYX_Console_WriteLine(const PYX_String* line) {
  const std::string_view text = CallerText(line);
  if (!FitsValue(text.size())) return PYX_ERR_VALUE;
  if (LibraryAccess state; state) state->Console().WriteLine(text);
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Console_WriteError(PYX_Bool isError, int32_t errorCode,
                                          const PYX_String* details, const PYX_String* location,
                                          const PYX_String* callStack) {
  if (LibraryAccess state; state) {
    state->Console().WriteError(isError != 0, errorCode, CallerText(details), CallerText(location),
                                CallerText(callStack));
  }
  return PYX_OK;
}

PYX_EXPORT int32_t PYX_Console_WriteProgramCrash(const PYX_String* details,
                                                 const PYX_String* location,
                                                 const PYX_String* callStack) {
  if (LibraryAccess state; state) {
    state->Console().WriteProgramCrash(CallerText(details), CallerText(location),
                                       CallerText(callStack));
  }
  return PYX_OK;
}

}  // extern "C"
